// The dataset snapshot record: the exact canonical text, the byte-exact reader, and the
// validator's identity, order, decision and exclusion checks over a snapshot assembled from
// tracked materialisation.
#include "runtime/dataset/snapshot_record.hpp"

#include <gtest/gtest.h>

#include "snapshot_fixture.hpp"

namespace tuvo::runtime::snapshot_record_test {
namespace {

using snapshot_testing::kPlanDigest;
using snapshot_testing::SnapshotFixture;

// Tests the snapshot record from two sides: plain tests start from the smallest snapshot and its
// literal text, and fixture tests start from the snapshot that SetUp assembled from a real plan.
// Edits to text go through the decoder, which also demands exact bytes; edits to the structure go
// straight to the validator. A case usually breaks one rule on a fresh copy, so the expected error
// code shows which kind of check refused it.
const std::string kZeros(64, '0');
// Written out by hand so that the encoder is compared with something it did not produce. Members
// are sorted by key with no spaces, and row_ids comes before rows because '_' sorts before 's'.
const std::string kEmptyText =
    R"({"calculation_version":"v1","evidence":{"nodes":[],"rows":[]},"exclusions":[],)"
    R"("format":"dataset_snapshot_v1","plan_digest":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("query_id":"q","row_ids":[],"rows":[],"schema_version":1,"source_revision":"0"})";

// Sets just the header members that vary. The format name and schema version appear in the text
// without being set here.
DatasetSnapshot empty_snapshot() {
  DatasetSnapshot s;
  s.query_id = "q";
  s.source_revision = "0";
  s.plan_digest = kZeros;
  s.calculation_version = "v1";
  return s;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

ErrorCode decode_code(const std::string& text, uint64_t revision = 0,
                      const std::string& digest = kZeros) {
  // Each call gets a new heap, so memory charged by one case cannot count against the next.
  auto heap = vm::new_heap(1 << 26);
  auto d = decode_dataset_snapshot(heap, text, "q", revision, digest);
  return d ? ErrorCode::Ok : d.error();
}

TEST(DatasetSnapshotText, EmptySnapshotIsExactlyItsCanonicalText) {
  auto text = encode_dataset_snapshot(empty_snapshot());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kEmptyText);
  auto heap = vm::new_heap(1 << 20);
  EXPECT_EQ(validate_dataset_snapshot(heap, empty_snapshot(), "q", 0, kZeros), ErrorCode::Ok);
  EXPECT_EQ(decode_code(kEmptyText), ErrorCode::Ok);
}

TEST(DatasetSnapshotText, ReaderRefusesAnythingButTheExactText) {
  struct Case {
    std::string text;
    ErrorCode code;
  };
  const std::string swapped = replaced(
      replaced(kEmptyText, R"("query_id":"q","row_ids":[],)", R"("row_ids":[],"query_id":"q",)"), "", "");
  // Corruption is expected for broken JSON, changed spacing, order or members, and for values that
  // differ from what the caller expects: query id "r" is well formed but decode_code asks for "q".
  // Schema is expected when the top level is not an object or a header value such as the format or
  // version is wrong. Version 1.0 is refused although it equals 1 as a number.
  const Case cases[] = {
      {replaced(kEmptyText, R"("query_id":"q")", R"("query_id": "q")"), ErrorCode::Corruption},
      {swapped, ErrorCode::Corruption},
      {kEmptyText + "\n", ErrorCode::Corruption},
      {replaced(kEmptyText, R"("schema_version":1)", R"("schema_version":1.0)"), ErrorCode::Schema},
      {replaced(kEmptyText, R"("schema_version":1)", R"("schema_version":2)"), ErrorCode::Schema},
      {replaced(kEmptyText, R"("format":"dataset_snapshot_v1")", R"("format":"dataset_snapshot_v2")"), ErrorCode::Schema},
      {"[]", ErrorCode::Schema},
      {replaced(kEmptyText, R"("exclusions":[],)", ""), ErrorCode::Corruption},
      {replaced(kEmptyText, R"("exclusions":[],)", R"("exclusions":[],"extra":1,)"), ErrorCode::Corruption},
      {replaced(kEmptyText, R"("evidence":{"nodes":[],)", R"("evidence":{"extra":[],"nodes":[],)"), ErrorCode::Corruption},
      {replaced(kEmptyText, R"("query_id":"q",)", R"("query_id":"q","query_id":"q",)"), ErrorCode::Corruption},
      {kEmptyText.substr(0, kEmptyText.size() - 1), ErrorCode::Corruption},
      {replaced(kEmptyText, R"("calculation_version":"v1")", R"("calculation_version":"")"), ErrorCode::Schema},
      {replaced(kEmptyText, R"("query_id":"q")", R"("query_id":"r")"), ErrorCode::Corruption},
      {replaced(kEmptyText, R"("source_revision":"0")", R"("source_revision":"00")"), ErrorCode::Corruption},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_code(c.text), c.code) << c.text;
  // A trailing line feed still parses; only the byte comparison refuses it.
  EXPECT_EQ(decode_code(std::string(kSnapshotTextLimit + 1, ' ')), ErrorCode::Limit);
  // Nesting: 127 open containers parse, 128 do not.
  EXPECT_EQ(decode_code(std::string(128, '[') + std::string(128, ']')), ErrorCode::Corruption);
  // This text parses and is refused only because its top level is an array, the same Schema answer
  // that "[]" gets above. One level more and the parser itself stops, which gives Corruption.
  EXPECT_EQ(decode_code(std::string(127, '[') + std::string(127, ']')), ErrorCode::Schema);
}

TEST(DatasetSnapshotText, HeaderChecksComeFirst) {
  auto heap = vm::new_heap(1 << 26);
  DatasetSnapshot s = empty_snapshot();
  // "007" has the same numeric value as the expected 7, so the refusal shows that the revision
  // must be written without leading zeros.
  s.source_revision = "007";
  EXPECT_EQ(validate_dataset_snapshot(heap, s, "q", 7, kZeros), ErrorCode::Corruption);
  s = empty_snapshot();
  EXPECT_EQ(validate_dataset_snapshot(heap, s, "q", 0, std::string(63, '0') + "A"), ErrorCode::Corruption);
  // The snapshot now carries the same digest the caller expects, so the mismatch seen just above
  // is gone and the digest's form is what fails. Its length is right at 64 characters; the
  // upper-case A is at fault.
  s.plan_digest = std::string(63, '0') + "A";
  EXPECT_EQ(validate_dataset_snapshot(heap, s, "q", 0, s.plan_digest), ErrorCode::Schema);
  s = empty_snapshot();
  s.query_id = std::string(129, 'q');
  // The long id is also passed as the expected one, so the answer comes from the rule on the id
  // itself and not from a mismatch.
  EXPECT_EQ(validate_dataset_snapshot(heap, s, s.query_id, 0, kZeros), ErrorCode::Schema);
  // Too many rows is refused before any row is looked at (none of these is a valid row).
  s = empty_snapshot();
  s.rows.resize(kSnapshotRowLimit + 1);
  EXPECT_EQ(validate_dataset_snapshot(heap, s, "q", 0, kZeros), ErrorCode::Limit);
  // Exactly the limit passes the count check, so validation goes on and finds the records faulty.
  // Together with the case above, this fixes the boundary.
  s.rows.resize(kSnapshotRowLimit);
  EXPECT_EQ(validate_dataset_snapshot(heap, s, "q", 0, kZeros), ErrorCode::Corruption);
}

TEST_F(SnapshotFixture, TrackedSnapshotValidatesAndRoundTrips) {
  EXPECT_EQ(snapshot.row_ids, std::vector<std::string>{"j7:1:L2:r07:1:R2:q0"});
  EXPECT_EQ(snapshot.evidence.rows[0].decisions.size(), 2u);
  auto again = decode_dataset_snapshot(vm->heap, text, "q", 3, kPlanDigest);
  ASSERT_TRUE(again.has_value()) << static_cast<int>(again.error());
  // Decoding and encoding again must give the same bytes, so nothing in the record is lost or
  // reordered on the way through the structure.
  EXPECT_EQ(*encode_dataset_snapshot(*again), text);
  // Against other expectations the same text is refused.
  EXPECT_EQ(decode_dataset_snapshot(vm->heap, text, "q", 4, kPlanDigest).error(), ErrorCode::Corruption);
  EXPECT_EQ(decode_dataset_snapshot(vm->heap, text, "p", 3, kPlanDigest).error(), ErrorCode::Corruption);
}

TEST_F(SnapshotFixture, ChangingAnyByteOfAnIdIsCorruption) {
  std::vector<std::string> ids;
  for (const NodeIdentity& n : snapshot.evidence.nodes) ids.push_back(n.id);
  ids.push_back(snapshot.row_ids[0]);
  uint64_t tried = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    size_t at = text.find(ids[k]);
    // Visits every place where the id occurs, both where it is defined and where other records
    // refer to it. The search runs on the untouched text, so the positions stay valid while copies
    // are changed.
    for (uint64_t seen = 0; at != std::string::npos; ++seen, at = text.find(ids[k], at + 1)) {
      std::string changed = text;
      // The changed byte moves with the id and the occurrence, so different parts of the ids are
      // tried. For a 64-character id with k = 2 and seen = 2, it is (14 + 2) % 64 = 16.
      char& c = changed[at + (seen * 7 + k) % ids[k].size()];
      // A '0' becomes '1' and any other character becomes '0', so the byte always really changes.
      c = c == '0' ? '1' : '0';
      EXPECT_EQ(decode_code(changed, 3, kPlanDigest), ErrorCode::Corruption) << ids[k] << " #" << seen;
      ++tried;
    }
  }
  // Keeps the loops from passing without work: if ids were not found in the text, too few changes
  // would have been tried.
  EXPECT_GT(tried, ids.size());
}

TEST_F(SnapshotFixture, NodeOrderRepeatsAndFilterReasons) {
  auto code = [&](const DatasetSnapshot& s) {
    return validate_dataset_snapshot(vm->heap, s, "q", 3, kPlanDigest);
  };
  auto& nodes = snapshot.evidence.nodes;
  // The first node that has an input, moved before that input.
  size_t user = 0;
  while (user < nodes.size() && nodes[user].input_ids.empty()) ++user;
  ASSERT_LT(user, nodes.size());
  DatasetSnapshot early = snapshot;
  // Moves one node to the front and keeps the others in order, so [a, b, u, c] becomes [u, a, b,
  // c]. The only thing wrong is that u now stands before its input.
  std::rotate(early.evidence.nodes.begin(), early.evidence.nodes.begin() + user,
              early.evidence.nodes.begin() + user + 1);
  EXPECT_EQ(code(early), ErrorCode::Corruption);

  DatasetSnapshot repeated = snapshot;
  repeated.evidence.nodes.push_back(nodes[0]);
  EXPECT_EQ(code(repeated), ErrorCode::Corruption);

  DatasetSnapshot refused = snapshot;
  bool found = false;
  for (NodeIdentity& n : refused.evidence.nodes) {
    if (n.operation == "filter" && n.details == "dataset_row") {
      n.reason = "false";
      found = true;
    }
  }
  // Separates a snapshot with no such filter node from a validator that lets the changed reason
  // through.
  ASSERT_TRUE(found);
  EXPECT_EQ(code(refused), ErrorCode::Corruption);

  DatasetSnapshot source_kind = snapshot;
  source_kind.evidence.nodes[0].kind = "operation";
  EXPECT_EQ(code(source_kind), ErrorCode::Corruption);

  DatasetSnapshot decisions = snapshot;
  ASSERT_FALSE(decisions.evidence.rows[0].decisions.empty());
  // The row passed two filters, so one remaining decision no longer matches what its nodes say.
  decisions.evidence.rows[0].decisions.pop_back();
  EXPECT_EQ(code(decisions), ErrorCode::Corruption);

  DatasetSnapshot cells = snapshot;
  cells.evidence.rows[0].cell_derivations.pop_back();
  EXPECT_EQ(code(cells), ErrorCode::Corruption);
}

TEST_F(SnapshotFixture, ExclusionGroups) {
  auto code = [&](const DatasetSnapshot& s) {
    return validate_dataset_snapshot(vm->heap, s, "q", 3, kPlanDigest);
  };
  // Each filter node reads its source row twice (the row and the predicate cell), so a
  // row behind a filter has two entries; the joined row dropped last has three, left first.
  std::vector<std::string> seen;
  // Joins source, row and reason, so source L, row r2 reads "Lr2 filter_false". The entries follow
  // the plan's steps: first filter, limit, join, second filter.
  for (const ExclusionIdentity& x : snapshot.exclusions) seen.push_back(x.source_id + x.row_id + " " + x.reason);
  EXPECT_EQ(seen, (std::vector<std::string>{"Lr2 filter_false", "Lr4 limit_excluded", "Lr4 limit_excluded",
                                            "Lr3 no_matching_key", "Lr3 no_matching_key", "Lr1 filter_false",
                                            "Lr1 filter_false", "Rq1 filter_false"}));
  const auto& x = snapshot.exclusions;
  // Entries 5 to 7 come from one dropped joined row, so they share its input derivation although
  // they name different source rows.
  EXPECT_EQ(x[5].input_derivation, x[7].input_derivation);
  ASSERT_TRUE(x[7].predicate_derivation.has_value());

  DatasetSnapshot one = snapshot;
  // Removes q1 from the last group, leaving two of the three source rows that its input derivation
  // leads to.
  one.exclusions.pop_back();
  EXPECT_EQ(code(one), ErrorCode::Corruption);
  DatasetSnapshot swapped = snapshot;
  // The last group now reads left, right, left. The entries are all present, so only their order
  // is wrong.
  std::swap(swapped.exclusions[6], swapped.exclusions[7]);
  EXPECT_EQ(code(swapped), ErrorCode::Corruption);
  DatasetSnapshot paired = snapshot;
  // Both entries of r4 change alike, so the group still agrees with itself. The fault is a
  // predicate value with no predicate derivation beside it.
  paired.exclusions[1].predicate_value = false;
  paired.exclusions[2].predicate_value = false;
  EXPECT_EQ(code(paired), ErrorCode::Corruption);
  DatasetSnapshot reason = snapshot;
  // Both entries of r3 change together here too, and their operation is left alone, so the reason
  // no longer fits the step that dropped the row.
  reason.exclusions[3].reason = "limit_excluded";
  reason.exclusions[4].reason = "limit_excluded";
  DatasetSnapshot unknown = snapshot;
  // The value has the length of a digest but names no stored node.
  unknown.exclusions[0].predicate_derivation = std::string(64, 'a');
  EXPECT_EQ(code(unknown), ErrorCode::Corruption);
  EXPECT_EQ(code(reason), ErrorCode::Corruption);
}

TEST_F(SnapshotFixture, ValidationIsChargedToTheHeap) {
  // The same snapshot passed validation in SetUp, so the tiny heap is the only cause of the
  // refusal.
  EXPECT_EQ(validate_dataset_snapshot(vm::new_heap(64), snapshot, "q", 3, kPlanDigest), ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::runtime::snapshot_record_test
