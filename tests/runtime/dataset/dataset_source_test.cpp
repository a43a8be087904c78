// Dataset sources and batches: the source call through the dispatcher, the reading rules of
// stored source and batch records, the batch-entry text and its digest, and the bindings
// registry that a store open empties.
#include "runtime/dataset/dataset_source.hpp"

#include <gtest/gtest.h>

#include "../host_call_support.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/dataset/information_rows.hpp"

namespace tuvo::runtime::dataset_source_test {
namespace {

using namespace store_testing;
using bytecode::HostCall;
using vm::Slot;
using vm::Value;

// Tests the dataset_source call, the readers of stored source and batch records, the batch text
// with its digest, and the bindings held by the host. Call tests open a store, then compare the
// returned code, the value left in `out` and the store's revision. get_json itself goes through a
// call and so overwrites `out`; check an earlier result before using it. Reader tests start from a
// valid base and change one thing at a time with map_with, which sets members and drops the ones
// named last. Bindings tests encode first and then match, since matching is what adds to the
// registry.
struct DatasetSourceCall : HostCalls {
  Slot array_of(std::vector<Slot> items) { return vm::hostcall_testing::array_of(*machine, std::move(items)); }
  Members empty_record(std::string_view id) {
    return {{"schema_version", number(1)}, {"format", text("dataset_source_v1")},
            {"source_id", text(id)}, {"row_ids", array_of({})}, {"rows", array_of({})}};
  }
  // "<error>" is not JSON, so a failed read can't pass for an expected record.
  std::string get_json(std::string_view key) {
    if (call(HostCall::store_get, {text(key)}) != ErrorCode::Ok) return "<error>";
    return *value_to_canonical_json(out.value);
  }
};

TEST_F(DatasetSourceCall, FirstCallCommitsTheEmptyRecordOnce) {
  open();
  ASSERT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(revision(), 1u);
  // The key ends in the hex of the source id: "a" is 0x61.
  EXPECT_EQ(get_json("dataset/source/61"),
            R"({"format":"dataset_source_v1","row_ids":[],"rows":[],"schema_version":1,"source_id":"a"})");
  // The journal holds the record as the same canonical text, members sorted and without spaces.
  EXPECT_NE(read_bytes(path("journal"))
                .find(R"({"format":"dataset_source_v1","row_ids":[],"rows":[],"schema_version":1,"source_id":"a"})"),
            std::string::npos);
  ASSERT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  // Still 1: the second call found the record and committed nothing.
  EXPECT_EQ(revision(), 1u);
}

TEST_F(DatasetSourceCall, ArgumentsAndState) {
  EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::InvalidState);  // no store
  open();
  struct Case {
    std::vector<Slot> args;
    ErrorCode code;
  };
  // Only the 128-character id succeeds, and its commit accounts for the revision of 1 checked
  // after the loop. An id of 129 characters or of none is refused by value, a number or a second
  // argument by type.
  const Case cases[] = {
      {{text(std::string(128, 'x'))}, ErrorCode::Ok},
      {{text("")}, ErrorCode::InvalidParameters},
      {{text(std::string(129, 'x'))}, ErrorCode::InvalidParameters},
      {{number(1)}, ErrorCode::Type},
      {{text("a"), text("b")}, ErrorCode::Type},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(HostCall::dataset_source, c.args), c.code) << c.args.size();
  }
  EXPECT_EQ(revision(), 1u);
  // An uncommitted put makes the call answer InvalidState even with a store open. The one pending
  // entry counted below is this put.
  put("k", number(1));
  EXPECT_EQ(call(HostCall::dataset_source, {text("b")}), ErrorCode::InvalidState);
  EXPECT_EQ(host->store->pending.size(), 1u);  // nothing of its own staged
}

TEST_F(DatasetSourceCall, RecordOfTheWrongShapeIsCorruption) {
  open();
  const Members base = empty_record("a");
  // One departure from the base each: another source's id, another schema version, rows that are
  // no array, a missing member, and a value that is no map.
  const Slot wrong[] = {
      map_with(base, {{"source_id", text("b")}}),
      map_with(base, {{"schema_version", number(2)}}),
      map_with(base, {{"rows", text("x")}}),
      map_with(base, {}, {"format"}),
      text("not a map"),
  };
  for (const Slot& record : wrong) {
    put("dataset/source/61", record);
    commit();
    // Taken after the record's own commit, so the comparison covers the refused call alone.
    const uint64_t before = revision();
    EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Corruption);
    EXPECT_EQ(revision(), before);
  }
  // Rows are not looked at, and an extra member is not refused here.
  put("dataset/source/61", map_with(base, {{"rows", array_of({number(5)})}, {"extra", number(1)}}));
  commit();
  // One row stands against an empty row_ids here, and the call still answers Ok;
  // read_source_record refuses such a mismatch.
  EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Ok);
}

// Answers true whatever the point, so the commit fails without the test having to name a step.
bool fail_every_step(StoreFaultPoint) { return true; }

TEST_F(DatasetSourceCall, FailedCommitDropsTheStore) {
  open();
  set_store_fault_hook_for_testing(&fail_every_step);
  EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Io);
  // The hook is set without naming a host and would also act on the reopening below. The check
  // before it is an EXPECT, so a failure there still reaches this reset.
  set_store_fault_hook_for_testing(nullptr);
  EXPECT_EQ(store_availability(*host), StoreAvailability::None);
  // The whole store is gone after the failed commit: an unrelated read is refused too, until the
  // store is opened again.
  EXPECT_EQ(call(HostCall::store_get, {text("k")}), ErrorCode::InvalidState);
  EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::InvalidState);
  open();
  EXPECT_EQ(call(HostCall::dataset_source, {text("a")}), ErrorCode::Ok);
  EXPECT_EQ(revision(), 1u);
}

TEST_F(DatasetSourceCall, SourceReadingRules) {
  const Members base = empty_record("s");
  auto ids_of = [&](std::vector<std::string> ids) {
    std::vector<Slot> slots;
    for (const auto& id : ids) slots.push_back(text(id));
    return array_of(std::move(slots));
  };
  // A row is a text that contains JSON, not a map; the refused list has a number in its place.
  auto rows_of = [&](size_t n) {
    std::vector<Slot> slots(n, text(R"({"tag":"null"})"));
    return array_of(std::move(slots));
  };
  std::vector<std::string> many;
  // One id more than a source may hold; all_but_one has exactly 10000 and is read.
  for (int k = 0; k < 10001; ++k) many.push_back("r" + std::to_string(k));
  const std::vector<std::string> all_but_one(many.begin(), many.end() - 1);

  auto good = read_source_record(map_with(base, {{"row_ids", ids_of({"r1", "r2"})}, {"rows", rows_of(2)}}), "s", true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->row_ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(read_source_record(map_with(base, {{"row_ids", ids_of(all_but_one)}, {"rows", rows_of(10000)}}), "s", true));

  // In order: too many rows, a repeated id, an id of 129 characters, an empty id, fewer ids than
  // rows, a row that is no text, and another source's id.
  const Slot refused[] = {
      map_with(base, {{"row_ids", ids_of(many)}, {"rows", rows_of(10001)}}),
      map_with(base, {{"row_ids", ids_of({"r1", "r1"})}, {"rows", rows_of(2)}}),
      map_with(base, {{"row_ids", ids_of({std::string(129, 'r')})}, {"rows", rows_of(1)}}),
      map_with(base, {{"row_ids", ids_of({""})}, {"rows", rows_of(1)}}),
      map_with(base, {{"row_ids", ids_of({"r1"})}, {"rows", rows_of(2)}}),
      map_with(base, {{"row_ids", ids_of({"r1"})}, {"rows", array_of({number(1)})}}),
      map_with(base, {{"source_id", text("t")}}),
  };
  for (const Slot& record : refused) {
    // Read with the flag false, the looser setting, so these refusals don't depend on it.
    auto r = read_source_record(record, "s", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::Corruption);
  }
  // The base has five members. A sixth is let through with the flag false and is Corruption with
  // it true.
  const Slot sixth = map_with(base, {{"extra", number(1)}});
  EXPECT_TRUE(read_source_record(sixth, "s", false).has_value());
  EXPECT_EQ(read_source_record(sixth, "s", true).error(), ErrorCode::Corruption);
}

TEST(DatasetBatch, EntryTextAndDigest) {
  // An entry is an action, a row id and an optional text; an absent text is written as null.
  auto one = batch_entries_to_json({{"delete", "r1", std::nullopt}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, R"([["delete","r1",null]])");
  EXPECT_EQ(one->size(), 22u);
  // The digest is taken over the exact text, so even an added space would change it, and
  // read_batch_record answers Conflict when a stored digest differs.
  EXPECT_EQ(*batch_payload_digest(*one),
            "c1549daf8d15e36f3f87fb6bae6940f29efb87a199eef8512d43309a2052a16e");
  // Quotes and control characters are escaped while é stays as it is. The "{}" remains a quoted
  // string and does not become a nested object.
  auto escaped = batch_entries_to_json(
      {{"add", "r2", std::string("a\"b\nc\x1f" "é")}, {"correct", "r3", std::string("{}")}});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, "[[\"add\",\"r2\",\"a\\\"b\\nc\\u001fé\"],[\"correct\",\"r3\",\"{}\"]]");
  EXPECT_EQ(*batch_entries_to_json({}), "[]");
  // The limit is inclusive: kBatchTextLimit bytes are digested, one more is refused.
  EXPECT_EQ(batch_payload_digest(std::string(kBatchTextLimit + 1, ' ')).error(), ErrorCode::Limit);
  EXPECT_TRUE(batch_payload_digest(std::string(kBatchTextLimit, ' ')).has_value());
  // Both ids are in hex: "s" is 73, and "b1" is 62 31.
  EXPECT_EQ(dataset_batch_key("s", "b1"), "dataset/batch/73/6231");
}

TEST_F(DatasetSourceCall, BatchReadingRules) {
  const std::string digest(64, 'a');
  const Members base = {{"format", text("dataset_batch_v1")}, {"payload_digest", text(digest)},
                        {"revision", text("4")}, {"source_id", text("s")}};
  auto plain = read_batch_record(map(base), "s", digest);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->revision, 4u);
  // A record without information_bindings reads as two empty maps.
  EXPECT_EQ(plain->bindings, "[{},{}]");
  auto bound = read_batch_record(map_with(base, {{"information_bindings", text("[{\"1\":\"x\"},{}]")}}), "s", digest);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->bindings, "[{\"1\":\"x\"},{}]");
  EXPECT_EQ(read_batch_record(map_with(base, {{"revision", text("9007199254740991")}}), "s", digest)->revision,
            9007199254740991u);

  struct Case {
    Slot record;
    ErrorCode code;
  };
  // A payload digest that differs, has the wrong type or is missing gives Conflict; the other
  // departures give Corruption. The revision must be text without a leading zero, at most
  // 9007199254740991.
  const Case cases[] = {
      {text("x"), ErrorCode::Corruption},
      {map_with(base, {{"format", text("dataset_batch_v2")}}), ErrorCode::Corruption},
      {map_with(base, {{"source_id", text("t")}}), ErrorCode::Corruption},
      {map_with(base, {{"payload_digest", text(std::string(64, 'b'))}}), ErrorCode::Conflict},
      {map_with(base, {{"payload_digest", number(1)}}), ErrorCode::Conflict},
      {map_with(base, {}, {"payload_digest"}), ErrorCode::Conflict},
      {map_with(base, {{"revision", text("04")}}), ErrorCode::Corruption},
      {map_with(base, {{"revision", number(4)}}), ErrorCode::Corruption},
      {map_with(base, {{"revision", text("9007199254740992")}}), ErrorCode::Corruption},
      {map_with(base, {{"information_bindings", number(1)}}), ErrorCode::Corruption},
  };
  for (const Case& c : cases) {
    auto r = read_batch_record(c.record, "s", digest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.code) << *value_to_canonical_json(c.record.value);
  }
}

TEST_F(DatasetSourceCall, BindingsKeepTheirFirstTextUntilTheStoreIsOpened) {
  RowEncodingContext first;
  first.dependency_ids[77] = "1";
  // The result is a pair of maps, dependencies first and joints second. Dependency 77 has no
  // binding yet, so it gets one made from this source, this batch and its key "1".
  auto text1 = encode_relationship_records(first, host->bindings, "s", "b1");
  ASSERT_TRUE(text1.has_value());
  const std::string s_b1 = binding_text("s", "b1", "dependency", "1");
  EXPECT_EQ(*text1, "[{\"1\":" + *value_to_canonical_json(text(s_b1).value) + "},{}]");
  // A match records the binding of 77, which the next encoding relies on.
  ASSERT_EQ(check_bindings_match(first, host->bindings, *text1), ErrorCode::Ok);

  // Dependency 77 returns under key "2" and keeps the text made for batch b1, while the new
  // dependency 5 gets one made for b2.
  RowEncodingContext later;
  later.dependency_ids[5] = "1";
  later.dependency_ids[77] = "2";
  auto text2 = encode_relationship_records(later, host->bindings, "s", "b2");
  ASSERT_TRUE(text2.has_value());
  auto maps = parse_binding_maps(*text2);
  ASSERT_TRUE(maps.has_value());
  EXPECT_EQ(maps->dependencies.at("1"), binding_text("s", "b2", "dependency", "1"));
  EXPECT_EQ(maps->dependencies.at("2"), s_b1);

  // A count mismatch is 38, a dependency bound to another text 33; neither changes anything.
  RowEncodingContext other;
  other.dependency_ids[77] = "1";
  const auto before = host->bindings.dependencies;
  // Two dependencies against a text that holds one.
  EXPECT_EQ(check_bindings_match(later, host->bindings, *text1), ErrorCode::Corruption);
  // The count fits here, but 77 is already bound to the text from "s" and "b1", not to this one
  // from "t" and "b9".
  const std::string rebound = "[{\"1\":" + *value_to_canonical_json(text(binding_text("t", "b9", "dependency", "1")).value) + "},{}]";
  EXPECT_EQ(check_bindings_match(other, host->bindings, rebound), ErrorCode::Conflict);
  EXPECT_EQ(host->bindings.dependencies, before);

  // After a store open the same dependency is named by the batch that next stores it.
  open();
  EXPECT_TRUE(host->bindings.dependencies.empty());
  auto text3 = encode_relationship_records(later, host->bindings, "s", "b3");
  ASSERT_TRUE(text3.has_value());
  // With the old binding gone, 77 is named after batch b3 and its present key "2".
  EXPECT_EQ(parse_binding_maps(*text3)->dependencies.at("2"), binding_text("s", "b3", "dependency", "2"));
  // A failed open leaves the registry as it was.
  ASSERT_EQ(check_bindings_match(later, host->bindings, *text3), ErrorCode::Ok);
  // The store is still open, so opening it again is refused, and the two bindings just recorded
  // remain.
  EXPECT_EQ(call(HostCall::store_open, {text(dir)}), ErrorCode::Conflict);
  EXPECT_EQ(host->bindings.dependencies.size(), 2u);

  // The text follows the context and not the registry: nothing is written for the two bindings the
  // host still holds.
  RowEncodingContext none;
  EXPECT_EQ(*encode_relationship_records(none, host->bindings, "s", "b4"), "[{},{}]");
  EXPECT_EQ(check_bindings_match(none, host->bindings, "[{},{}]"), ErrorCode::Ok);
}

TEST_F(DatasetSourceCall, JointStatesAreBoundByIdentity) {
  // Only the address is a key: these stand-ins are never read.
  const int first_joint = 0, second_joint = 0;
  const auto* a = reinterpret_cast<const vm::JointState*>(&first_joint);
  const auto* b = reinterpret_cast<const vm::JointState*>(&second_joint);
  RowEncodingContext one;
  one.relationship_ids[a] = {Slot(), "1"};
  auto bound = encode_relationship_records(one, host->bindings, "s", "b1");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(parse_binding_maps(*bound)->joints.at("1"), binding_text("s", "b1", "joint", "1"));
  ASSERT_EQ(check_bindings_match(one, host->bindings, *bound), ErrorCode::Ok);

  // The joint bound earlier comes second this time; it keeps its first text, and the new joint is
  // named by batch b2.
  RowEncodingContext two;
  two.relationship_ids[b] = {Slot(), "1"};
  two.relationship_ids[a] = {Slot(), "2"};
  // From here on `text` is this result and hides the helper of the same name.
  auto text = encode_relationship_records(two, host->bindings, "s", "b2");
  ASSERT_TRUE(text.has_value());
  auto maps = parse_binding_maps(*text);
  EXPECT_EQ(maps->joints.at("1"), binding_text("s", "b2", "joint", "1"));
  EXPECT_EQ(maps->joints.at("2"), binding_text("s", "b1", "joint", "1"));
  // The same text with the keys of the two joints exchanged names `a` anew: refused.
  RowEncodingContext swapped;
  swapped.relationship_ids[b] = {Slot(), "2"};
  swapped.relationship_ids[a] = {Slot(), "1"};
  EXPECT_EQ(check_bindings_match(swapped, host->bindings, *text), ErrorCode::Conflict);
  // One joint in the context against two in the text.
  EXPECT_EQ(check_bindings_match(one, host->bindings, *text), ErrorCode::Corruption);
  // Neither the encoding nor the refused matches added a binding; the accepted match below brings
  // the second.
  EXPECT_EQ(host->bindings.joints.size(), 1u);
  ASSERT_EQ(check_bindings_match(two, host->bindings, *text), ErrorCode::Ok);
  EXPECT_EQ(host->bindings.joints.size(), 2u);
  // The count of one fits, yet "x" gives Corruption, not the Conflict that a binding text
  // belonging to another joint gives.
  EXPECT_EQ(check_bindings_match(one, host->bindings, "[{},{\"1\":\"x\"}]"), ErrorCode::Corruption);
}

TEST(DatasetSourceRows, KeptSlotsInOrder) {
  auto heap = vm::new_heap(1 << 20);
  // Ids, texts and flags are parallel lists. The row flagged false drops out of both results and
  // the rest close up, so "c" moves from index 2 to 1 and stays paired with "tc".
  auto kept = collect_source_row_slots(*heap, {"a", "b", "c"}, {"ta", "tb", "tc"}, {true, false, true});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->first.size(), 2u);
  EXPECT_EQ(kept->first[1].value.string_view(), "c");
  EXPECT_EQ(kept->second[0].value.string_view(), "ta");
  EXPECT_EQ(kept->second[1].value.string_view(), "tc");
}

}  // namespace
}  // namespace tuvo::runtime::dataset_source_test
