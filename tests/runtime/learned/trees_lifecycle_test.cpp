// Stored tree tasks through the dispatcher: saving versions, loading at revisions, refused
// results and tampered records, byte-stable texts and failed commits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/sha256.hpp"
#include "runtime/learned/trees_lifecycle.hpp"
#include "trees_task_support.hpp"

namespace tuvo::runtime::learned::testing::trees_lifecycle_test {
namespace {

// Answers true at a single fault point, just before the journal sync, so the commit breaks there
// and the other points pass.
bool fail_before_sync(StoreFaultPoint p) { return p == StoreFaultPoint::BeforeJournalSync; }

struct TreeLifecycle : TreeTasks {
  Slot result;
  // The forest of seed 7 saved as version "1" at revision 1 (expected as -0, which is 0).
  void saved() {
    // The ASSERT macros return from the enclosing function, so saved() has to stay void, and a
    // failure ends this helper rather than the test that called it.
    open();
    result = fit();
    // The default 20 holdout examples start at x = 0.25 in steps of 1.5, so ten lie below 15 and
    // ten above; both labels are covered.
    ASSERT_EQ(string_of(member(result, "status")), "validated");
    ASSERT_EQ(tsave("m", -0.0, result), ErrorCode::Ok);
    ASSERT_EQ(result_text(), "1");
    ASSERT_EQ(revision(), 1u);
  }
};

TEST_F(TreeLifecycle, SaveThenLoadGivesTheStoredForm) {
  saved();
  const JsonTree record = loaded();
  EXPECT_EQ(at(record, "kind").text, "tree");
  EXPECT_EQ(at(record, "format").text, "learned_task_v1");
  EXPECT_EQ(text_of(at(record, "receipts")), "[]");
  EXPECT_EQ(at(record, "active_version").text, "1");
  ASSERT_EQ(at(record, "versions").array.size(), 1u);
  EXPECT_EQ(at(record, "versions.0.parent_version").type, JsonType::Null);
  // Example 1 has x = 0 + 1 * 1 = 1, kept as the bits of the double 1.0; its b is true because 1
  // is odd and no multiple of 3.
  EXPECT_EQ(text_of(at(record, "versions.0.train.1.features.x")), R"({"bits":"3ff0000000000000","tag":"number"})");
  EXPECT_EQ(text_of(at(record, "versions.0.train.1.features.b")), R"({"tag":"bool","value":true})");
  EXPECT_EQ(text_of(at(record, "versions.0.train.0.target")), R"({"tag":"string","value":"lo"})");
  const JsonTree& accuracy = at(record, "versions.0.report.metrics.accuracy");
  ASSERT_EQ(accuracy.type, JsonType::String);
  EXPECT_EQ(accuracy.text.size(), 16u);
  EXPECT_EQ(text_of(at(record, "versions.0.report.search_status")), "null");
  EXPECT_EQ(text_of(at(record, "versions.0.report.rejections")), "[]");
  // forest_options(7) names no min_leaf, so the 2 is a filled-in default; the seed went in as the
  // number 7 and is kept as text.
  EXPECT_EQ(text_of(at(record, "versions.0.options")),
            R"({"ensemble_size":25,"family":"forest","max_depth":3,"min_leaf":2,"seed":"7"})");

  // The stored text: canonical with one line feed, its digest over the rest.
  const std::string text = stored("m");
  JsonTree tree = parse(text);
  EXPECT_EQ(text_of(tree) + "\n", text);
  const std::string digest = at(tree, "digest").text;
  // The digest cannot cover itself: its member is taken out, and the hash runs over the remaining
  // text without the final line feed.
  std::erase_if(tree.object, [](const auto& m) { return m.first == "digest"; });
  EXPECT_EQ(digest, platform::sha256_hex(text_of(tree)));
}

TEST_F(TreeLifecycle, LaterVersionsChainAndOnlyValidatedOnesBecomeActive) {
  saved();
  ASSERT_EQ(tsave("m", 1, fit(forest_options(8))), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
  // Another family and too few holdout examples to validate: stored, not active.
  ASSERT_EQ(tsave("m", 2, fit(R"({"max_depth":2})", 5)), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "3");
  EXPECT_EQ(revision(), 3u);
  const JsonTree record = loaded();
  EXPECT_EQ(at(record, "versions.1.parent_version").text, "1");
  EXPECT_EQ(at(record, "versions.2.parent_version").text, "2");
  EXPECT_EQ(at(record, "versions.1.options.seed").text, "8");
  EXPECT_EQ(at(record, "versions.2.report.status").text, "insufficient_evidence");
  // Version 3 is the newest and part of the parent chain, yet the active version stays at 2, the
  // last validated one.
  EXPECT_EQ(at(record, "active_version").text, "2");
}

TEST_F(TreeLifecycle, SaveRefusals) {
  // Verification comes before the store: an edited result is refused as such without one.
  const Slot good = fit();
  const Slot metric = edited(good, [](JsonTree& t) { at_mut(t, "validation_report.metrics.correct").u += 1; });
  EXPECT_EQ(tsave("m", 0, metric), ErrorCode::Schema);
  // The untouched result passes verification and then meets a store that is not open, which shows
  // the order of the two checks.
  EXPECT_EQ(tsave("m", 0, good), ErrorCode::InvalidState);
  open();
  for (int i = 0; i < 5; ++i) {
    put("k" + std::to_string(i), number(i));
    commit();
  }
  ASSERT_EQ(revision(), 5u);
  using Edit = std::function<void(JsonTree&)>;
  // Flipping missing_left keeps the node well-formed, so a check of its shape would not catch it.
  // "007", "+7" and the number 7 all mean seven but are not the accepted spelling, the text "7".
  const std::pair<const char*, Edit> edits[] = {
      {"trace", [](JsonTree& t) { at_mut(t, "validation_report.holdout_trace.0.prediction") = JsonTree::of_string("hi"); }},
      {"node", [](JsonTree& t) { at_mut(t, "model_or_rule.trees.3.nodes.0.missing_left").boolean ^= true; }},
      {"seed 007", [](JsonTree& t) { at_mut(t, "options.seed") = JsonTree::of_string("007"); }},
      {"seed +7", [](JsonTree& t) { at_mut(t, "options.seed") = JsonTree::of_string("+7"); }},
      {"seed number", [](JsonTree& t) { at_mut(t, "options.seed") = JsonTree::of_unsigned(7); }},
      {"no options", [](JsonTree& t) { std::erase_if(t.object, [](const auto& m) { return m.first == "options"; }); }},
      {"extra key", [](JsonTree& t) { json_set(t, "note", JsonTree::null()); }},
  };
  for (const auto& [name, edit] : edits) EXPECT_EQ(tsave("m", 5, edited(good, edit)), ErrorCode::Schema) << name;

  // Whole argument lists are spelled out because tsave() fixes the count and the kinds. A wrong
  // kind gives Type, an impossible revision InvalidParameters (2^64 is one past the largest 64-bit
  // unsigned value), a possible but outdated 4 gives Conflict.
  struct Case {
    const char* name;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      {"stale", {Slot(), text("m"), number(4), good}, ErrorCode::Conflict},
      {"fraction", {Slot(), text("m"), number(4.5), good}, ErrorCode::InvalidParameters},
      {"negative", {Slot(), text("m"), number(-1), good}, ErrorCode::InvalidParameters},
      {"infinite", {Slot(), text("m"), number(INFINITY), good}, ErrorCode::InvalidParameters},
      {"2^64", {Slot(), text("m"), number(18446744073709551616.0), good}, ErrorCode::InvalidParameters},
      {"first not null", {text("x"), text("m"), number(5), good}, ErrorCode::Type},
      {"id not text", {Slot(), number(1), number(5), good}, ErrorCode::Type},
      {"revision text", {Slot(), text("m"), text("5"), good}, ErrorCode::Type},
      {"three", {Slot(), text("m"), number(5)}, ErrorCode::Type},
      {"other id", {Slot(), text("n"), number(5), good}, ErrorCode::Schema},
  };
  for (const Case& c : cases) EXPECT_EQ(call(HostCall::trees_save, c.args), c.code) << c.name;
  EXPECT_EQ(revision(), 5u);
  // -0 is revision 0 (stale here), so it is judged against the store, not refused.
  EXPECT_EQ(tsave("m", -0.0, good), ErrorCode::Conflict);

  // This moves the store to revision 6, so the Conflict below comes from the changed task and not
  // from a stale number.
  ASSERT_EQ(tsave("m", 5, good), ErrorCode::Ok);
  // The labels in another order make another task.
  task = R"({"id":"m","feature_schema":[{"name":"x","kind":"number","nullable":false,"categories":[]},)"
         R"({"name":"b","kind":"boolean","nullable":true,"categories":[]}],"problem":"classification",)"
         R"("labels":["hi","lo"]})";
  EXPECT_EQ(tsave("m", 6, fit()), ErrorCode::Conflict);
  EXPECT_EQ(revision(), 6u);
  // A pending write of the program's own blocks the call.
  put("other", number(1));
  EXPECT_EQ(tsave("m", 6, good), ErrorCode::InvalidState);
}

TEST_F(TreeLifecycle, LoadRefusalsAndRevisions) {
  open();
  put("other", number(1));
  commit();
  Slot first = fit();
  ASSERT_EQ(tsave("m", 1, first), ErrorCode::Ok);
  EXPECT_EQ(tload("m", number(2)), ErrorCode::Ok);
  EXPECT_EQ(tload("m", number(1)), ErrorCode::NotFound);  // before the save
  EXPECT_EQ(tload("m", number(3)), ErrorCode::NotFound);  // beyond the current revision
  EXPECT_EQ(tload("m", number(1.5)), ErrorCode::InvalidParameters);
  EXPECT_EQ(tload("m", text("2")), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::trees_load, {Slot(), text("m")}), ErrorCode::Type);
  // An id of 129 letters or of none is refused as malformed, whereas the well-formed but unused
  // "z" is looked up and not found.
  EXPECT_EQ(tload(std::string(129, 'a')), ErrorCode::Schema);
  EXPECT_EQ(tload(""), ErrorCode::Schema);
  EXPECT_EQ(tload("z"), ErrorCode::NotFound);

  // A rule task under a key cannot be read as a tree task, nor extended by one.
  ASSERT_EQ(save("t1", 2, validated()), ErrorCode::Ok);
  EXPECT_EQ(tload("t1"), ErrorCode::Corruption);

  // The edits below that reach into versions.1 need this second version; the rule task saved above
  // is why the revision is now 3.
  ASSERT_EQ(tsave("m", 3, fit(forest_options(9))), ErrorCode::Ok);
  const std::string good = stored("m");
  const std::function<std::string(std::string)> texts[] = {
      [](std::string s) { return s.substr(0, s.size() - 1); },
      [](std::string s) { return s + "\n"; },
      [](std::string s) { return "{ " + s.substr(1); },
      [](std::string s) {
        // The searched text is ten characters long, so d lands on the first hex digit of the
        // digest.
        const size_t d = s.find("\"digest\":\"") + 10;
        // A 0 becomes 1 and anything else becomes 0, so the digit is sure to differ and stays
        // valid hex.
        s[d] = s[d] == '0' ? '1' : '0';
        return s;
      },
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    store_text(texts[i](good), "m");
    EXPECT_EQ(tload("m"), ErrorCode::Corruption) << i;
  }
  using Edit = std::function<void(JsonTree&)>;
  // store_edited() seals the record again after the edit, so the digest fits and the refusal has
  // to come from the contents: a wrong parent, an active version that does not exist, uppercase
  // hex, or 1.0 where an integer belongs.
  const std::pair<const char*, Edit> edits[] = {
      {"receipt", [](JsonTree& r) { at_mut(r, "receipts").array.push_back(JsonTree::of_object()); }},
      {"parent", [](JsonTree& r) { at_mut(r, "versions.1.parent_version") = JsonTree::of_string("2"); }},
      {"no parent", [](JsonTree& r) { at_mut(r, "versions.1.parent_version") = JsonTree::null(); }},
      {"rule kind", [](JsonTree& r) { at_mut(r, "kind") = JsonTree::of_string("rule"); }},
      {"other id", [](JsonTree& r) { at_mut(r, "task_id") = JsonTree::of_string("n"); }},
      {"active 3", [](JsonTree& r) { at_mut(r, "active_version") = JsonTree::of_string("3"); }},
      {"leaf", [](JsonTree& r) { at_mut(r, "versions.0.model.trees.0.nodes.0.missing_left").boolean ^= true; }},
      {"accuracy", [](JsonTree& r) { at_mut(r, "versions.1.report.metrics.accuracy") = JsonTree::of_string("3FF0000000000000"); }},
      {"8 report keys", [](JsonTree& r) {
         std::erase_if(at_mut(r, "versions.0.report").object, [](const auto& m) { return m.first == "rejections"; });
       }},
      {"schema 1.0", [](JsonTree& r) { at_mut(r, "schema_version") = JsonTree::of_float(1.0); }},
  };
  for (const auto& [name, edit] : edits) {
    store_edited(good, edit, "m");
    EXPECT_EQ(tload("m"), ErrorCode::Corruption) << name;
  }
  // The same record under another id's key belongs to another task.
  store_text(good, "n");
  EXPECT_EQ(tload("n"), ErrorCode::Corruption);
  // Resealing the unchanged record reproduces it.
  store_edited(good, [](JsonTree&) {}, "m");
  // The control for the table above: an edit that changes nothing still loads, so resealing by
  // itself causes none of those refusals.
  EXPECT_EQ(stored("m"), good);
  EXPECT_EQ(tload("m"), ErrorCode::Ok);
  host = new_runtime_host();
  EXPECT_EQ(tload("m"), ErrorCode::InvalidState);
}

TEST_F(TreeLifecycle, NewVersionRefusals) {
  auto verified = trees_verify_artifact(fit().value, *machine);
  ASSERT_TRUE(verified.has_value());
  const JsonTree& result = *verified;
  // The explicit length 2 keeps the zero byte; built from the pointer alone the view would be "m",
  // which matches the task.
  for (std::string_view id : {std::string_view(""), std::string_view("m\0", 2), std::string_view("n")}) {
    auto made = trees_new_learned_task(std::nullopt, id, result, *machine);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ErrorCode::Schema) << id;
  }
  // A task id that is not UTF-8 cannot be written.
  JsonTree odd = result;
  // The same byte goes into the task and the id argument, so the refusal is not a mismatch between
  // the two.
  at_mut(odd, "task.id") = JsonTree::of_string("\xff");
  auto unwritable = trees_new_learned_task(std::nullopt, "\xff", odd, *machine);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error(), ErrorCode::Schema);

  auto first = trees_new_learned_task(std::nullopt, "m", result, *machine);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, "1");
  auto record = trees_decode_learned_task(first->text, *machine);
  ASSERT_TRUE(record.has_value());
  // Another task than the first version's.
  JsonTree other = result;
  std::swap(at_mut(other, "task.labels").array[0], at_mut(other, "task.labels").array[1]);
  auto conflict = trees_new_learned_task(*record, "m", other, *machine);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), ErrorCode::Conflict);
  // No room after 10,000 versions; nothing is fitted to find that out.
  JsonTree full = *record;
  JsonTree& versions = at_mut(full, "versions");
  // The 9,999 added entries are blank and could not be read as versions, so the count has to be
  // judged before the contents.
  versions.array.resize(10000);
  const uint64_t before = machine->instructions;
  auto limit = trees_new_learned_task(full, "m", result, *machine);
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error(), ErrorCode::Limit);
  EXPECT_EQ(machine->instructions, before);

  // A key holding a value that is no text, or a rule task, cannot be extended.
  open();
  put(learned_task_key("m"), number(1));
  commit();
  EXPECT_EQ(tsave("m", 1, fit()), ErrorCode::Corruption);
  ASSERT_EQ(save("t1", 1, validated()), ErrorCode::Ok);
  const JsonTree t1_result = tree_of(fit());
  JsonTree as_t1 = t1_result;
  // Renaming the task keeps the result in step with the id "t1", so the rule record under that key
  // is what stops the save.
  at_mut(as_t1, "task.id") = JsonTree::of_string("t1");
  EXPECT_EQ(tsave("t1", 2, json(text_of(as_t1))), ErrorCode::Corruption);
  EXPECT_EQ(revision(), 2u);
}

TEST_F(TreeLifecycle, TheSameResultGivesTheSameTextInAnyStore) {
  saved();
  const std::string text = stored("m");
  const std::string first = dir;
  dir = store_testing::make_temp_dir();
  host = new_runtime_host();
  open();
  EXPECT_EQ(tsave("m", 0, result), ErrorCode::Ok);
  EXPECT_EQ(stored("m"), text);
  // The second directory has to be removed before dir is pointed back to the fixture's own, or its
  // path would be lost.
  std::filesystem::remove_all(dir);
  dir = first;
}

TEST_F(TreeLifecycle, ReadingOutOfInstructionsIsNoCorruption) {
  saved();
  // Fifty instructions beyond those already used are too few to read the record, and the shortage
  // must show as Limit, not as a damaged record.
  machine->instruction_limit = machine->instructions + 50;
  EXPECT_EQ(tload("m"), ErrorCode::Limit);
  EXPECT_EQ(tsave("m", 1, result), ErrorCode::Limit);
  machine->instruction_limit = vm::kDefaultInstructionLimit;
  EXPECT_EQ(tload("m"), ErrorCode::Ok);
}

TEST_F(TreeLifecycle, FailedCommitClosesTheStore) {
  open();
  result = fit();
  set_store_fault_hook_for_testing(&fail_before_sync);
  // An EXPECT lets the next line run even on a mismatch; an ASSERT would return and leave the hook
  // set for later tests.
  EXPECT_EQ(tsave("m", 0, result), ErrorCode::Io);
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(tload("m"), ErrorCode::InvalidState);
  open();
  // Reopening finds revision 0 and no record: the commit that broke before the sync left nothing
  // behind, so the save can be repeated at 0.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(tload("m"), ErrorCode::NotFound);
  ASSERT_EQ(tsave("m", 0, result), ErrorCode::Ok);
}

}  // namespace
}  // namespace tuvo::runtime::learned::testing::trees_lifecycle_test
