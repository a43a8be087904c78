// Snapshot evidence and exclusions through the dispatcher, on the map that the runtime JSON
// reader makes of a snapshot's text: answers per row, strict reading of every record, and
// the walks' order and repeats.
#include "runtime/dataset/snapshot_evidence.hpp"

#include <gtest/gtest.h>

#include "bytecode/host_calls.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "snapshot_fixture.hpp"

namespace tuvo::runtime::snapshot_evidence_test {
namespace {

using bytecode::HostCall;
using snapshot_testing::SnapshotFixture;
using vm::Slot;
using vm::Value;

// Sends evidence and exclusion requests along the path a program's host call takes: JSON text is
// parsed into a runtime value, passed to the dispatcher by call number, and the answer is read
// back from the shared out slot as JSON. The inherited SetUp has already filled snapshot and its
// encoded text, so tests edit that text and expect an answer or an error code. Because out is
// overwritten by later calls, out_json has to be read before the next successful call. The last
// test stands outside the fixture and calls collect_row_evidence directly on hand-made lists.
struct EvidenceCalls : SnapshotFixture {
  std::unique_ptr<RuntimeHost> host = new_runtime_host();
  Slot out;

  Slot value_of(const std::string& json) {
    auto v = parse_json_value(json);
    EXPECT_TRUE(v.has_value()) << json;
    return v ? *v : Slot();
  }
  ErrorCode call(HostCall which, std::vector<Slot> args) {
    // The dispatcher sees a pointer and a count, so the length of args alone decides how many
    // arguments arrive. The tests use this to send too few or too many.
    return runtime_host_call(*host, *vm, bytecode::host_call_number(which), args.data(),
                             args.size(), out);
  }
  ErrorCode evidence(const std::string& json, std::string_view id) {
    return call(HostCall::dataset_evidence, {value_of(json), str(id)});
  }
  std::string out_json() {
    auto t = value_to_json_text(out.value);
    return t ? *t : "<unwritable>";
  }
  static std::string with(std::string text, std::string_view from, std::string_view to) {
    // Only the first match is replaced. A missing pattern fails here with the pattern printed, so
    // a change in the encoded form is not mistaken for a wrong verdict of the reader.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  // Adds quotes but no escapes, so it suits only text that JSON writes unchanged, such as the row
  // ids and digests here.
  static std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
};

TEST_F(EvidenceCalls, EvidenceOfTheJoinedRow) {
  const std::string& row = snapshot.row_ids[0];
  ASSERT_EQ(evidence(text, row), ErrorCode::Ok);
  const auto& nodes = snapshot.evidence.nodes;
  const RowEvidence& e = snapshot.evidence.rows[0];
  // The row reaches the left row twice through the first filter (row and predicate) and the
  // right row twice (join and second predicate); each node is listed once, in stored order.
  std::string node_list;
  // The fixture walks the kept row before the exclusions, so this row's nodes stand at the front
  // of the stored list. The sixth, nodes[5], is the row's own node, as the last check on
  // derivation_id confirms, and it comes after its inputs.
  for (size_t k = 0; k < 6; ++k) {
    std::string one;
    // Nodes and cells are written with the library's own converters, so this test pins which nodes
    // are listed and in what order, not how one node is spelled.
    vm::write_json(node_identity_to_json(nodes[k]), one);
    node_list += (k > 0 ? "," : "") + one;
  }
  std::string cells;
  vm::write_json(cell_derivations_to_json(e.cell_derivations), cells);
  // Members are in sorted key order. The first decision names nodes[0], the left source row's
  // node, because the fixture's cells carry the node of the row they came from.
  const std::string expected =
      "{\"cell_derivations\":" + cells + ",\"decisions\":[{\"operation\":\"filter\",\"predicate_derivation\":" +
      quoted(nodes[0].id) + ",\"predicate_value\":true},{\"operation\":\"filter\",\"predicate_derivation\":" +
      quoted(nodes[3].id) + ",\"predicate_value\":true}],\"derivation_id\":" + quoted(e.derivation_id) +
      ",\"input_ids\":[\"j7:1:L2:r07:1:R2:q0\",\"1:R2:q0\"],\"nodes\":[" + node_list +
      "],\"operation\":\"filter\",\"output_id\":" + quoted(row) +
      ",\"source_rows\":[{\"row_id\":\"r0\",\"source_id\":\"L\"},{\"row_id\":\"r0\",\"source_id\":\"L\"},"
      "{\"row_id\":\"q0\",\"source_id\":\"R\"},{\"row_id\":\"q0\",\"source_id\":\"R\"}]}";
  EXPECT_EQ(out_json(), expected);
  EXPECT_EQ(e.derivation_id, nodes[5].id);

  ASSERT_EQ(call(HostCall::dataset_exclusions, {value_of(text)}), ErrorCode::Ok);
  std::string list;
  vm::JsonArray all;
  // The call returns the whole list in stored order, repeats included, so the expected text is
  // built by a plain loop over the snapshot.
  for (const ExclusionIdentity& x : snapshot.exclusions) all.push_back(exclusion_to_json(x));
  vm::write_json(vm::JsonValue::of_array(std::move(all)), list);
  EXPECT_EQ(out_json(), list);
}

TEST_F(EvidenceCalls, ArgumentsAndUnknownRows) {
  // The parsed snapshot is valid, so the refusals that use it below come from the argument count
  // or from the type of the id.
  Slot snap = value_of(text);
  EXPECT_EQ(evidence(text, "nope"), ErrorCode::NotFound);
  EXPECT_EQ(evidence(text, ""), ErrorCode::NotFound);
  EXPECT_EQ(call(HostCall::dataset_evidence, {snap}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::dataset_evidence, {snap, Slot(Value::number(1))}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::dataset_evidence, {str(text), str("x")}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::dataset_exclusions, {str(text)}), ErrorCode::Type);
  EXPECT_EQ(call(HostCall::dataset_exclusions, {snap, snap}), ErrorCode::Type);
  // No call in this test succeeds, so a value in out would mean that a refused call had left a
  // partial answer behind.
  EXPECT_TRUE(out.value.is_null());
}

TEST_F(EvidenceCalls, RecordsAreReadStrictly) {
  const std::string row = snapshot.row_ids[0];
  const NodeIdentity& n = snapshot.evidence.nodes[0];
  // The node's id is part of the pattern, so the edit lands on this node and not on another with
  // the same details and exactness.
  const std::string node_start = "{\"details\":\"source_row\",\"exactness\":\"exact\",\"id\":" + quoted(n.id);
  const std::string decision_start = "{\"operation\":\"filter\",\"predicate_derivation\":";
  const std::string exclusion_start = "{\"input_derivation\":";
  // The first six cases add an unknown member to each record kind in turn: snapshot, evidence,
  // node, row, decision and exclusion. Taking substr(1) drops the opening brace, so the new member
  // is placed first inside the same object. The rest remove a required member, insert an empty
  // record, write revision 3 as "03" or "+3", or put null where a decision needs a boolean.
  const std::string refused[] = {
      with(text, "{\"calculation_version\"", "{\"extra\":1,\"calculation_version\""),
      with(text, "\"evidence\":{\"nodes\"", "\"evidence\":{\"extra\":1,\"nodes\""),
      with(text, node_start, "{\"extra\":1," + node_start.substr(1)),
      with(text, "{\"cell_derivations\"", "{\"extra\":1,\"cell_derivations\""),
      with(text, decision_start, "{\"extra\":1," + decision_start.substr(1)),
      with(text, exclusion_start, "{\"extra\":1," + exclusion_start.substr(1)),
      with(text, ",\"label\":\"1:L2:r0\"", ""),
      with(text, ",\"exclusions\":[", ",\"exclusions\":[{},"),
      with(text, "\"source_revision\":\"3\"", "\"source_revision\":\"03\""),
      with(text, "\"source_revision\":\"3\"", "\"source_revision\":\"+3\""),
      with(text, "\"calculation_version\":\"v1\",", ""),
      with(text, "\"predicate_value\":true", "\"predicate_value\":null"),
  };
  // The row id exists in the snapshot, so Corruption can only come from reading or validating the
  // records, not from the lookup.
  for (const std::string& t : refused) {
    EXPECT_EQ(evidence(t, row), ErrorCode::Corruption) << t.substr(0, 300);
  }
  // The optional predicate members may be left out, and a record may be an array of its
  // members in declaration order.
  const ExclusionIdentity& x = snapshot.exclusions[1];
  // Row r4 has two equal exclusion entries, and the replacement changes the first. The edited list
  // then mixes both spellings of the same record.
  const std::string limit_object =
      "{\"input_derivation\":" + quoted(x.input_derivation) +
      ",\"operation\":\"limit\",\"predicate_derivation\":null,\"predicate_value\":null,"
      "\"reason\":\"limit_excluded\",\"row_id\":\"r4\",\"source_id\":\"L\"}";
  // Declaration order is not the sorted order of the object form: a decision as an array is
  // operation, value, derivation, while the object has predicate_derivation before
  // predicate_value.
  const std::string accepted[] = {
      with(text, limit_object,
           "{\"input_derivation\":" + quoted(x.input_derivation) +
               ",\"operation\":\"limit\",\"reason\":\"limit_excluded\",\"row_id\":\"r4\",\"source_id\":\"L\"}"),
      with(text, limit_object,
           "[\"L\",\"r4\",\"limit\",\"limit_excluded\"," + quoted(x.input_derivation) + ",null,null]"),
      with(text, "{\"operation\":\"filter\",\"predicate_derivation\":" + quoted(n.id) + ",\"predicate_value\":true}",
           "[\"filter\",true," + quoted(n.id) + "]"),
  };
  // These texts are no longer canonical, yet they are accepted, because this path reads a parsed
  // map and does not compare bytes as decode_dataset_snapshot does.
  for (const std::string& t : accepted) {
    EXPECT_EQ(evidence(t, row), ErrorCode::Ok) << t.substr(0, 300);
  }
  // A changed decision is still refused: validation recomputes it.
  EXPECT_EQ(evidence(with(text, "{\"operation\":\"filter\",\"predicate_derivation\":" + quoted(n.id) +
                                    ",\"predicate_value\":true}",
                          "{\"operation\":\"filter\",\"predicate_value\":true}"),
                     row),
            ErrorCode::Corruption);
}

TEST_F(EvidenceCalls, RowWithoutCellsAndNoExclusions) {
  // SetUp has already run its plan, and assemble reads the machine's exclusions as well as the
  // rows it is given. Without this clear, the old exclusions would end up in the new snapshot.
  vm->exclusions.clear();
  snapshot = DatasetSnapshot{};
  assemble({source_row("E", "e0", {}), source_row("E", "e1", {{"v", Slot(Value::number(2))}})});
  // A failed ASSERT inside assemble returns only from assemble, so the test has to stop itself
  // here before it reads a half-filled snapshot.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(evidence(text, "1:E2:e0"), ErrorCode::Ok);
  std::string only;
  vm::write_json(node_identity_to_json(snapshot.evidence.nodes[0]), only);
  const std::string id = snapshot.evidence.nodes[0].id;
  // The second row, e1, has its own node in the snapshot. The answer for e0 must list only
  // nodes[0] and keep its empty lists as [] instead of leaving the members out.
  EXPECT_EQ(out_json(), "{\"cell_derivations\":[],\"decisions\":[],\"derivation_id\":" + quoted(id) +
                            ",\"input_ids\":[],\"nodes\":[" + only +
                            "],\"operation\":\"dataset_source\",\"output_id\":\"1:E2:e0\","
                            "\"source_rows\":[{\"row_id\":\"e0\",\"source_id\":\"E\"}]}");
  ASSERT_EQ(call(HostCall::dataset_exclusions, {value_of(text)}), ErrorCode::Ok);
  EXPECT_EQ(out_json(), "[]");
}

TEST(RowEvidence, NeedsKnownDerivations) {
  auto heap = vm::new_heap(1 << 20);
  uint64_t budget = kStoredWalkBudget;
  NodeIndex empty;
  // One row names derivation "x", which the empty index cannot resolve, so the result is
  // Corruption. With no rows there is nothing to look up, and the same empty index gives an empty
  // list.
  auto none = collect_row_evidence(heap, {"r"}, {"x"}, {{}}, {}, empty, budget);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrorCode::Corruption);
  auto nothing = collect_row_evidence(heap, {}, {}, {}, {}, empty, budget);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace tuvo::runtime::snapshot_evidence_test
