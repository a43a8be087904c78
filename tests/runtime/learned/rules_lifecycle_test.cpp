// Stored rule tasks through the dispatcher: saving, counterexamples and their replay,
// reading at revisions, rollback, tampered records, known facts and failed commits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/sha256.hpp"
#include "runtime/canonical_json.hpp"
#include "rules_task_support.hpp"

namespace tuvo::runtime::learned::testing::rules_lifecycle_test {
namespace {

using store_testing::write_bytes;

// Without a holdout, this example yields a version that is not validated; together with fresh
// holdout rows it yields one that becomes active.
constexpr std::string_view kC1 = R"({"id":"c1","features":{"x":2.5},"target":false})";

std::string canonical(const Slot& s) {
  auto text = value_to_canonical_json(s.value);
  return text ? *text : std::string("<none>");
}

// Makes a commit fail at the point just before the journal is synced and lets the other fault
// points pass.
bool fail_before_sync(StoreFaultPoint p) { return p == StoreFaultPoint::BeforeJournalSync; }

struct RuleLifecycle : RuleTasks {
  // Task t1 saved as version "1" at revision 1.
  void saved() {
    open();
    ASSERT_EQ(save("t1", 0, validated()), ErrorCode::Ok);
    ASSERT_EQ(revision(), 1u);
  }
  // inspect leaves its result in out, so this call replaces whatever an earlier call left there.
  // Going through canonical text lets the tests address the record by path.
  JsonTree inspected(std::string_view id = "t1") {
    EXPECT_EQ(inspect(id), ErrorCode::Ok);
    return parse(canonical(out));
  }
};

TEST_F(RuleLifecycle, SaveStoresOneSelfCheckingVersion) {
  saved();
  EXPECT_EQ(result_text(), "1");
  const JsonTree record = inspected();
  EXPECT_EQ(at(record, "format").text, "learned_task_v1");
  EXPECT_EQ(at(record, "kind").text, "rule");
  EXPECT_EQ(at(record, "active_version").text, "1");
  EXPECT_EQ(text_of(at(record, "receipts")), "[]");
  ASSERT_EQ(at(record, "versions").array.size(), 1u);
  EXPECT_EQ(at(record, "versions.0.parent_version").type, JsonType::Null);

  // The raw stored text is canonical JSON plus exactly one newline. Parsing and printing it again
  // must give the same bytes, which rules out extra spaces or another key order.
  const std::string text = stored();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  JsonTree tree = parse(text);
  EXPECT_EQ(text_of(tree) + "\n", text);
  const std::string digest = at(tree, "digest").text;
  // The digest cannot cover itself, so its member is taken out before hashing. The final newline
  // is not hashed either.
  std::erase_if(tree.object, [](const auto& m) { return m.first == "digest"; });
  EXPECT_EQ(digest, platform::sha256_hex(text_of(tree)));
  // Stored numbers are kept as the 16 hex digits of a double's bits, so they survive a round trip
  // exactly; 3ff0000000000000 is 1.0. Features and targets carry a type tag, while a metric is
  // just the digits.
  EXPECT_EQ(text_of(at(tree, "versions.0.train.0.features.x")), R"({"bits":"3ff0000000000000","tag":"number"})");
  EXPECT_EQ(text_of(at(tree, "versions.0.train.0.target")), R"({"tag":"bool","value":false})");
  EXPECT_EQ(text_of(at(tree, "versions.0.report.metrics.accuracy")), R"("3ff0000000000000")");
  EXPECT_EQ(at(tree, "versions.0.report.status").text, "validated");
}

TEST_F(RuleLifecycle, SaveRefusals) {
  Slot result = validated();
  // No store is open yet, so even a valid result is refused.
  EXPECT_EQ(save("t1", 0, result), ErrorCode::InvalidState);
  open();
  // A revision must be a whole number from 0 up to what 64 bits hold. 18446744073709551616.0 is
  // 2^64, the first double past that range, and infinity and NaN fail as well.
  for (double bad : {1.5, -1.0, 18446744073709551616.0, double(INFINITY), double(NAN)}) {
    EXPECT_EQ(save("t1", bad, result), ErrorCode::InvalidParameters) << bad;
  }
  // A wrong kind of argument is a Type error, unlike a number of the right kind with a bad value:
  // the text "0" is not taken as revision 0.
  EXPECT_EQ(call(HostCall::rules_save, {text("x"), text("t1"), number(0), result}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::rules_save, {Slot(), text("t1"), text("0"), result}), ErrorCode::Type);
  EXPECT_EQ(save("t2", 0, result), ErrorCode::Schema);  // the id differs from the task's
  // Negative zero equals zero, so it counts as revision 0 and does not fall under the refusal of
  // negative numbers.
  ASSERT_EQ(save("t1", -0.0, result), ErrorCode::Ok);
  EXPECT_EQ(revision(), 1u);
  // Revision 1 is current here, so this conflict comes from the task already being stored and not
  // from staleness.
  EXPECT_EQ(save("t1", 1, result), ErrorCode::Conflict);  // never saved twice
  EXPECT_EQ(save("t1", 0, result), ErrorCode::Conflict);  // stale
  EXPECT_EQ(revision(), 1u);
  // Verification comes before the revision: an edited result is refused as such.
  std::string edited = canonical(result);
  // Revision 0 is stale and t1 already exists, and either would give Conflict. Getting Schema
  // proves that the result is checked first.
  const size_t at_status = edited.find("\"validated\"");
  ASSERT_NE(at_status, std::string::npos);
  // The quoted word is 11 characters long, 9 letters and 2 quotes, and so is its replacement; the
  // text stays valid JSON and only the status changes.
  edited.replace(at_status, 11, "\"candidate\"");
  EXPECT_EQ(save("t1", 0, json(edited)), ErrorCode::Schema);
  // A pending write of the program's own blocks the call.
  put("other", number(1));
  EXPECT_EQ(save("t1", 1, result), ErrorCode::InvalidState);
}

TEST_F(RuleLifecycle, CounterexampleAddsAVersionAndReplays) {
  saved();
  ASSERT_EQ(add("t1", 1, kC1), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
  EXPECT_EQ(revision(), 2u);
  const JsonTree record = inspected();
  // The add brought no new holdout rows, so version "2" has insufficient evidence and "1" stays
  // active. The new version is recorded all the same.
  EXPECT_EQ(at(record, "active_version").text, "1");
  EXPECT_EQ(at(record, "versions.1.parent_version").text, "1");
  EXPECT_EQ(at(record, "versions.1.report.status").text, "insufficient_evidence");
  // 4004000000000000 is 2.5, so the relearned rule is x > 2.5. The comparison is strict, which
  // makes the counterexample x = 2.5 come out false as its target demands.
  EXPECT_EQ(text_of(at(record, "versions.1.model")),
            R"({"clauses":[[{"constant":{"bits":"4004000000000000","tag":"number"},"feature":"x","negated":false,"operator":"gt"}]]})");
  // The receipt's digest covers the tagged example together with the holdout rows sent along, here
  // none. That is how a later call is told apart as a replay or a different payload.
  const std::string digest = platform::sha256_hex(
      R"({"example":{"features":{"x":{"bits":"4004000000000000","tag":"number"}},"id":"c1",)"
      R"("target":{"tag":"bool","value":false}},"new_holdout":[]})");
  EXPECT_EQ(text_of(at(record, "receipts")),
            R"([{"counterexample_id":"c1","payload_digest":")" + digest + R"(","version":"2"}])");

  // The same payload again answers with its version and writes nothing, whatever the revision.
  ASSERT_EQ(add("t1", 1, kC1), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
  EXPECT_EQ(revision(), 2u);
  // The id c1 is known but the target differs, so the payload digest differs too. An id cannot be
  // reused for other content, even at the current revision.
  EXPECT_EQ(add("t1", 2, R"({"id":"c1","features":{"x":2.5},"target":true})"), ErrorCode::Conflict);

  // Ids must be new across the whole task: e2 and h3 are taken already, n1 appears twice among the
  // new holdout rows, and h0 clashes from the holdout side. The Schema cases are malformed
  // examples, ids, features or holdouts.
  struct Case {
    std::string example;
    std::string holdout;
    ErrorCode code;
  } cases[] = {
      {R"({"id":"c2","features":{"x":2.2},"target":false})", "[]", ErrorCode::Conflict},  // stale below
      {R"({"id":"e2","features":{"x":2.2},"target":false})", "[]", ErrorCode::Conflict},
      {R"({"id":"h3","features":{"x":2.2},"target":false})", "[]", ErrorCode::Conflict},
      {R"({"id":"c2","features":{"x":2.2},"target":false})",
       R"([{"id":"n1","features":{"x":0},"target":false},{"id":"n1","features":{"x":5},"target":true}])",
       ErrorCode::Conflict},
      {R"({"id":"c2","features":{"x":2.2},"target":false})",
       R"([{"id":"h0","features":{"x":0},"target":false}])", ErrorCode::Conflict},
      {R"([1])", "[]", ErrorCode::Schema},
      {R"({"id":"c2","features":{"x":2.2}})", "[]", ErrorCode::Schema},
      {R"({"id":2,"features":{"x":2.2},"target":false})", "[]", ErrorCode::Schema},
      {R"({"id":"","features":{"x":2.2},"target":false})", "[]", ErrorCode::Schema},
      {R"({"id":"c2","features":[2.2],"target":false})", "[]", ErrorCode::Schema},
      {R"({"id":"c2","features":{"x":2.2},"target":false})", "{}", ErrorCode::Schema},
      {R"({"id":"c2","features":{"x":2.2},"target":false})", "[1]", ErrorCode::Schema},
      {R"({"id":"c2","features":{"x":2.2},"target":false})",
       R"([{"id":3,"features":{"x":0},"target":false}])", ErrorCode::Schema},
      {R"({"id":"c2","features":{"x":2.2},"bad":false})", "[]", ErrorCode::Schema},
  };
  bool first = true;
  for (const Case& c : cases) {
    // The first case alone passes the old revision 1. Its payload is new, so staleness counts,
    // whereas the replay above was answered at that same revision.
    EXPECT_EQ(add("t1", first ? 1 : 2, c.example, c.holdout), c.code) << c.example << c.holdout;
    first = false;
  }
  EXPECT_EQ(add("", 2, kC1), ErrorCode::Schema);
  EXPECT_EQ(add("t9", 2, kC1), ErrorCode::NotFound);
  // None of the refused calls wrote anything; the revision is still the one left by the single
  // successful add.
  EXPECT_EQ(revision(), 2u);
}

TEST_F(RuleLifecycle, RollbackMovesTheActiveVersionBack) {
  saved();
  // With fresh holdout rows the new version is validated and becomes active at once, which gives
  // the rollback something to leave.
  ASSERT_EQ(add("t1", 1, kC1, holdout_json("n")), ErrorCode::Ok);
  EXPECT_EQ(at(inspected(), "active_version").text, "2");
  EXPECT_EQ(rollback("t1", 1, "1"), ErrorCode::Conflict);  // stale
  // The cases run in order on one store. The first moves the active version from "2" to "1"; the
  // second then finds "1" already active. "2" was active a moment ago but is NotFound now, because
  // rollback only goes back. "0" and "3" do not exist, and text that is no canonical decimal is a
  // Schema error.
  struct Case {
    const char* target;
    ErrorCode code;
  } cases[] = {
      {"1", ErrorCode::Ok},        {"1", ErrorCode::Conflict}, {"2", ErrorCode::NotFound},
      {"0", ErrorCode::NotFound},  {"3", ErrorCode::NotFound}, {"01", ErrorCode::Schema},
      {"x", ErrorCode::Schema},    {"", ErrorCode::Schema},    {"+1", ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    // The revision is read anew for each case, since the first one raises it to 3; otherwise the
    // later refusals could be mere staleness.
    EXPECT_EQ(rollback("t1", static_cast<double>(revision()), c.target), c.code) << c.target;
  }
  EXPECT_EQ(revision(), 3u);
  const JsonTree record = inspected();
  EXPECT_EQ(at(record, "active_version").text, "1");
  // Rollback changes which version is active and deletes none: version "2" is still in the record.
  EXPECT_EQ(at(record, "versions").array.size(), 2u);
  EXPECT_EQ(rollback("t9", 3, "1"), ErrorCode::NotFound);
  EXPECT_EQ(call(HostCall::rules_rollback, {Slot(), text("t1"), number(3), number(1)}), ErrorCode::Type);
}

TEST_F(RuleLifecycle, RollbackNeedsAValidatedTarget) {
  saved();
  ASSERT_EQ(add("t1", 1, kC1), ErrorCode::Ok);  // "2", not validated
  // Neither add brings holdout rows, so versions "2" and "3" are both stored without becoming
  // active.
  ASSERT_EQ(add("t1", 2, R"({"id":"c2","features":{"x":2.2},"target":false})"), ErrorCode::Ok);
  const JsonTree record = inspected();
  EXPECT_EQ(at(record, "versions.2.parent_version").text, "2");  // the newest, not the active
  EXPECT_EQ(at(record, "active_version").text, "1");
  EXPECT_EQ(rollback("t1", 3, "2"), ErrorCode::NotFound);
  EXPECT_EQ(rollback("t1", 3, "1"), ErrorCode::Conflict);  // already active
}

TEST_F(RuleLifecycle, InspectAtRevisions) {
  open();
  // This unrelated commit takes revision 1, so the task first exists at revision 2 and there is an
  // earlier revision at which to look for it.
  put("other", number(1));
  commit();
  ASSERT_EQ(save("t1", 1, validated()), ErrorCode::Ok);
  EXPECT_EQ(inspect("t1", number(2)), ErrorCode::Ok);
  EXPECT_EQ(inspect("t1", number(1)), ErrorCode::NotFound);  // before the save
  EXPECT_EQ(inspect("t1", number(3)), ErrorCode::NotFound);  // beyond the current revision
  EXPECT_EQ(inspect("t1", number(1.5)), ErrorCode::InvalidParameters);
  EXPECT_EQ(inspect("t1", text("2")), ErrorCode::Type);
  // An id of 129 characters is refused for its form before any lookup, unlike the well-formed but
  // unknown "t9".
  EXPECT_EQ(inspect(std::string(129, 'a')), ErrorCode::Schema);
  EXPECT_EQ(inspect("t9"), ErrorCode::NotFound);

  // A new host has no store open, so the manifest can be replaced before open() reads it. With
  // retention at 2, revision 1 is reported as compacted, where the same query gave NotFound
  // before.
  host = new_runtime_host();
  write_bytes(path("manifest"), "TUVO_STORE 1\ncurrent 2\nsnapshot 0\nretention 2\n");
  open();
  EXPECT_EQ(inspect("t1", number(1)), ErrorCode::CompactedHistory);
  EXPECT_EQ(inspect("t1", number(2)), ErrorCode::Ok);
  host = new_runtime_host();
  EXPECT_EQ(inspect("t1"), ErrorCode::InvalidState);
}

// Three versions: "1" validated and active, "2" and "3" from the counterexamples "ab" and
// "a" (receipts in id order: "a" first).
struct TamperedRecords : RuleLifecycle {
  // The untouched stored text; each edit below starts from it, so changes do not add up.
  std::string good;
  void SetUp() override {
    saved();
    // The ids are added in the opposite order to their sorting, and one is a prefix of the other,
    // so receipt order differs from version order: receipt 0 belongs to version "3".
    ASSERT_EQ(add("t1", 1, R"({"id":"ab","features":{"x":2.5},"target":false})"), ErrorCode::Ok);
    ASSERT_EQ(add("t1", 2, R"({"id":"a","features":{"x":2.7},"target":false})"), ErrorCode::Ok);
    good = stored();
    const JsonTree record = parse(good);
    ASSERT_EQ(at(record, "receipts.0.counterexample_id").text, "a");
    ASSERT_EQ(at(record, "receipts.0.version").text, "3");
    ASSERT_EQ(at(record, "receipts.1.counterexample_id").text, "ab");
  }
};

TEST_F(TamperedRecords, TextFormsAreRefused) {
  EXPECT_EQ(inspect("t1"), ErrorCode::Ok);
  // These edits leave the JSON content alone or touch only the digest: a missing newline, a second
  // newline, an extra space, a moved key and a changed digest digit. Text that is merely
  // equivalent is still refused.
  const std::function<std::string(std::string)> edits[] = {
      [](std::string s) { return s.substr(0, s.size() - 1); },
      [](std::string s) { return s + "\n"; },
      [](std::string s) { return "{ " + s.substr(1); },
      [](std::string s) {
        const std::string active = "\"active_version\":\"1\",";
        // Position 1 is just after the opening brace. The member goes back in two characters
        // before the end, ahead of the closing brace and newline, with its comma now in front.
        // Only the key order changes.
        s.erase(1, active.size());
        s.insert(s.size() - 2, "," + active.substr(0, active.size() - 1));
        return s;
      },
      [](std::string s) {
        // The searched text is 10 characters long, so d is the first hex digit. Its leading quote
        // keeps it from matching inside "payload_digest". Choosing between 0 and 1 guarantees a
        // different digit.
        const size_t d = s.find("\"digest\":\"") + 10;
        s[d] = s[d] == '0' ? '1' : '0';
        return s;
      },
  };
  for (size_t i = 0; i < std::size(edits); ++i) {
    store_text(edits[i](good));
    EXPECT_EQ(inspect("t1"), ErrorCode::Corruption) << i;
  }
  store_text("not json\n");
  EXPECT_EQ(inspect("t1"), ErrorCode::Corruption);
  // Here the key holds a number where the record's text belongs; that too reads as corruption, not
  // as a Type error.
  ASSERT_EQ(call(HostCall::store_put, {text(learned_task_key("t1")), number(1)}), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  EXPECT_EQ(inspect("t1"), ErrorCode::Corruption);
  // A record of another task under this key.
  store_text(good, "t2");
  EXPECT_EQ(inspect("t2"), ErrorCode::Corruption);
}

TEST_F(TamperedRecords, ResealedEditsAreRefused) {
  using Edit = std::function<void(JsonTree&)>;
  // The edit captures path and value by copy because both parameters are gone once set_text has
  // returned.
  auto set_text = [](std::string path, std::string value) -> Edit {
    return [=](JsonTree& r) { at_mut(r, path) = JsonTree::of_string(value); };
  };
  // store_edited seals each edit with a matching digest, so the content checks have to catch it.
  // Examples: 3ff8000000000000 puts 1.5 in place of the learned threshold, versions end at "3" so
  // "4" is beyond the last, version "3" must name "2" as its parent, and a metric must be exactly
  // 16 lowercase hex digits.
  const std::pair<const char*, Edit> edits[] = {
      {"model", set_text("versions.0.model.clauses.0.0.constant.bits", "3ff8000000000000")},
      {"schema 1.0", [](JsonTree& r) { at_mut(r, "schema_version") = JsonTree::of_float(1.0); }},
      {"equal ids", set_text("receipts.1.counterexample_id", "a")},
      {"descending ids",
       [](JsonTree& r) { std::swap(at_mut(r, "receipts").array[0], at_mut(r, "receipts").array[1]); }},
      {"receipt version", set_text("receipts.0.version", "2")},
      {"payload digest", set_text("receipts.0.payload_digest", std::string(64, 'a'))},
      {"no receipt", [](JsonTree& r) { at_mut(r, "receipts").array.pop_back(); }},
      {"not validated", set_text("active_version", "2")},
      {"active 0", set_text("active_version", "0")},
      {"active 01", set_text("active_version", "01")},
      {"active +1", set_text("active_version", "+1")},
      {"beyond last", set_text("active_version", "4")},
      {"15 digits", set_text("versions.0.report.metrics.accuracy", "3ff000000000000")},
      {"17 digits", set_text("versions.0.report.metrics.accuracy", "3ff00000000000000")},
      {"capitals", set_text("versions.0.report.metrics.accuracy", "3FF0000000000000")},
      {"tree kind", set_text("kind", "tree")},
      {"other id", set_text("task_id", "t2")},
      {"version text", set_text("versions.1.version", "02")},
      {"parent", set_text("versions.2.parent_version", "1")},
      {"train prefix", set_text("versions.1.train.0.id", "e9")},
      {"status", set_text("versions.1.report.status", "validated")},
  };
  for (const auto& [name, edit] : edits) {
    store_edited(good, edit);
    EXPECT_EQ(inspect("t1"), ErrorCode::Corruption) << name;
  }
  // Resealing an unchanged record reproduces it.
  store_edited(good, [](JsonTree&) {});
  // This is the control for the loop above: with no edit the same path gives a readable record, so
  // the refusals come from the edits and not from resealing.
  EXPECT_EQ(stored(), good);
  EXPECT_EQ(inspect("t1"), ErrorCode::Ok);
}

TEST_F(RuleLifecycle, FailedCommitClosesTheStore) {
  open();
  Slot result = validated();
  set_store_fault_hook_for_testing(&fail_before_sync);
  EXPECT_EQ(save("t1", 0, result), ErrorCode::Io);
  // The hook must be cleared before the later save, which would otherwise fail at the same point.
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_TRUE(out.value.is_null());
  // After a failed commit the store counts as closed for plain store calls and rule calls alike,
  // until it is opened again.
  EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::InvalidState);
  EXPECT_EQ(inspect("t1"), ErrorCode::InvalidState);
  EXPECT_EQ(save("t1", 0, result), ErrorCode::InvalidState);
  open();
  // Nothing of the failed save survives reopening, so the same result can be saved at revision 0
  // again.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(inspect("t1"), ErrorCode::NotFound);
  ASSERT_EQ(save("t1", 0, result), ErrorCode::Ok);
}

TEST_F(RuleLifecycle, KnownFactsLeftOutOfCounterexamples) {
  open();
  // The last element of the task states the known fact f = true. The counterexample added below
  // mentions only x.
  constexpr std::string_view task =
      R"(["k1",[["x","number",false,[]],["f","boolean",false,[]]],[false,true],["gt"],{"f":true}])";
  ASSERT_EQ(save("k1", 0, learn(task, kTrain, holdout_json("h"))), ErrorCode::Ok);
  ASSERT_EQ(add("k1", 1, kC1, holdout_json("n")), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
  const JsonTree record = inspected("k1");
  // The stored row has the fact written out, so the record can be checked without the caller's
  // original input.
  EXPECT_EQ(text_of(at(record, "versions.1.train.3.features.f")), R"({"tag":"bool","value":true})");
  // The digest is taken after the facts are merged, hence f in the example. The holdout part is
  // copied from the record, whose rows are already in tagged form.
  const std::string digest = platform::sha256_hex(
      R"({"example":{"features":{"f":{"tag":"bool","value":true},"x":{"bits":"4004000000000000","tag":"number"}},)"
      R"("id":"c1","target":{"tag":"bool","value":false}},"new_holdout":)" +
      text_of(at(record, "versions.1.holdout")) + "}");
  EXPECT_EQ(at(record, "receipts.0.payload_digest").text, digest);
  ASSERT_EQ(add("k1", 1, kC1, holdout_json("n")), ErrorCode::Ok);  // replay
  EXPECT_EQ(revision(), 2u);
  // A counterexample that states the fact has the same payload.
  ASSERT_EQ(add("k1", 1, R"({"id":"c1","features":{"x":2.5,"f":true},"target":false})", holdout_json("n")),
            ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
}

TEST_F(RuleLifecycle, ReadingOutOfInstructionsIsNoCorruption) {
  saved();
  // Reading a record costs instructions, and five are too few. Running out must be told apart from
  // a damaged record, for inspect and for add, which has to read the record too.
  machine->instruction_limit = machine->instructions + 5;
  EXPECT_EQ(inspect("t1"), ErrorCode::Limit);
  EXPECT_EQ(add("t1", 1, kC1), ErrorCode::Limit);
  machine->instruction_limit = vm::kDefaultInstructionLimit;
  // With the limit restored the same record reads normally, so the failed attempts left it
  // unharmed.
  EXPECT_EQ(inspect("t1"), ErrorCode::Ok);
}

}  // namespace
}  // namespace tuvo::runtime::learned::testing::rules_lifecycle_test
