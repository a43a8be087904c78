// Snapshot evidence and exclusions: row evidence for a query, and the evidence and
// exclusion calls over a snapshot value.
#include "runtime/dataset/snapshot_evidence.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/utf8.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/heap_meter.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/info/json_tree.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace {

using vm::JsonArray;
using vm::JsonValue;
using vm::Slot;

// Builds the evidence rows of a query result and answers the two host calls that read evidence and
// exclusions from a snapshot value. Both calls start with snapshot_from_value, which turns the map
// into JSON, reads it and validates it before anything is taken from it. The answer is gathered as
// a JSON tree, and give_json parses its text into the result slot. Nodes are found through a
// NodeIndex from id to position, and the evidence walks draw on a step budget.
Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// What one visited id and one stack entry cost while the node walk runs.
constexpr uint64_t kWalkEntryBytes = 48;

JsonValue str_list(const std::vector<std::string>& list) {
  JsonArray out;
  for (const std::string& s : list) out.push_back(JsonValue::of_string(s));
  return JsonValue::of_array(std::move(out));
}

// Compact text of a JSON tree, parsed into a value in a fresh heap: 36 when it cannot be
// written, 38 for text that is not UTF-8, the reader's codes.
ErrorCode give_json(const JsonValue& json, Slot& result) {
  std::string text;
  if (!vm::write_json(json, text)) return ErrorCode::Schema;
  if (!platform::is_valid_utf8(text)) return ErrorCode::Corruption;
  auto value = parse_json_value(text);
  if (!value) return value.error();
  // The slot is assigned only on success, so a failed call leaves it as it was.
  result = std::move(*value);
  return ErrorCode::Ok;
}

}  // namespace

// Joins the parallel lists by row number with the node that each derivation id names. The
// validator's check_row later demands that the evidence repeat that node's fields and decisions,
// so the two must change together.
Expected<std::vector<RowEvidence>, ErrorCode> collect_row_evidence(
    const vm::Rc<vm::Heap>& heap, const std::vector<std::string>& row_ids,
    const std::vector<std::string>& derivation_ids,
    const std::vector<std::vector<std::pair<std::string, std::string>>>& cells,
    const std::vector<NodeIdentity>& nodes, const NodeIndex& index, uint64_t& budget) {
  // The loop reads all three lists with the same i.
  if (derivation_ids.size() != row_ids.size() || cells.size() != row_ids.size()) {
    return fail(ErrorCode::Corruption);
  }
  std::vector<RowEvidence> out;
  out.reserve(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    // Tested inside the loop, so a result without rows succeeds even when there are no nodes.
    if (index.empty()) return fail(ErrorCode::Corruption);
    auto at = index.find(derivation_ids[i]);
    if (at == index.end()) return fail(ErrorCode::Corruption);
    const NodeIdentity& node = nodes[at->second];
    RowEvidence e;
    e.output_id = row_ids[i];
    e.derivation_id = derivation_ids[i];
    e.operation = node.operation;
    // These are the node's input row ids, not the ids of its input nodes; check_row compares them
    // with input_row_ids.
    e.input_ids = node.input_row_ids;
    e.cell_derivations = cells[i];
    // The budget is passed by reference and shared by all rows, so an expensive row leaves fewer
    // steps for the ones after it.
    auto decisions = stored_row_decisions(heap, e.derivation_id, nodes, index, budget);
    if (!decisions) return fail(decisions.error());
    e.decisions = std::move(*decisions);
    out.push_back(std::move(e));
  }
  return out;
}

Expected<DatasetSnapshot, ErrorCode> snapshot_from_value(const vm::Rc<vm::Heap>& heap,
                                                         const Slot& value) {
  if (!value.value.is(vm::Variant::Map)) return fail(ErrorCode::Type);
  auto text = value_to_canonical_json(value.value);
  if (!text) return fail(text.error());
  // Going through JSON text lets values and stored snapshots share snapshot_from_json; only the
  // reading mode differs.
  auto json = vm::read_json(*text, vm::kJsonMaxOpenContainers);
  if (!json) return fail(ErrorCode::Corruption);
  auto snapshot = snapshot_from_json(*json, SnapshotReading::Value);
  if (!snapshot) return snapshot;
  // The validator takes the revision as a number and compares its decimal text with the stored
  // one, so "7" is parsed to 7 here and must come back as "7".
  auto revision = parse_canonical_decimal(snapshot->source_revision);
  if (!revision) return fail(ErrorCode::Corruption);
  // The query id and plan digest are compared with themselves and cannot differ; the checks that
  // matter here are those on form, nodes, rows and exclusions.
  if (ErrorCode c = validate_dataset_snapshot(heap, *snapshot, snapshot->query_id, *revision,
                                              snapshot->plan_digest);
      c != ErrorCode::Ok) {
    return fail(c);
  }
  // Only a failure counts: a value need not be its own canonical text.
  if (auto again = encode_dataset_snapshot(*snapshot); !again) return fail(again.error());
  return snapshot;
}

Expected<JsonValue, ErrorCode> snapshot_evidence_value(const vm::Rc<vm::Heap>& heap,
                                                       const DatasetSnapshot& snapshot,
                                                       std::string_view output_id) {
  const auto& rows = snapshot.evidence.rows;
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const RowEvidence& e) { return e.output_id == output_id; });
  if (found == rows.end()) return fail(ErrorCode::NotFound);
  const RowEvidence& row = *found;
  const std::vector<NodeIdentity>& nodes = snapshot.evidence.nodes;

  HeapMeter meter(heap);
  NodeIndex index;
  for (const NodeIdentity& n : nodes) {
    // The estimated cost is reported before the entry is made, so a refusal comes before the
    // growth.
    if (ErrorCode c = meter.add(kWalkEntryBytes + n.id.size()); c != ErrorCode::Ok) return fail(c);
    // The size is read before the insertion and so equals the node's position: 0, 1, 2 and so on.
    // This holds only while ids are unique, which check_node enforces.
    index.emplace(n.id, index.size());
  }
  uint64_t budget = kStoredWalkBudget;
  auto sources = stored_source_rows(heap, row.derivation_id, nodes, index, budget);
  if (!sources) return fail(sources.error());

  // The views point into the snapshot's own strings, so the snapshot must stay unchanged during
  // the walk.
  std::vector<std::string_view> stack{row.derivation_id};
  // Cells are starting points too, so nodes reached only through a cell's derivation are listed as
  // well.
  for (const auto& cell : row.cell_derivations) stack.push_back(cell.second);
  std::vector<bool> visited(nodes.size(), false);
  while (!stack.empty()) {
    // Each popped entry costs a step, repeats included: a node pushed three times costs three
    // steps but is expanded once. The budget is what the source row walk above left over.
    if (budget == 0) return fail(ErrorCode::Limit);
    --budget;
    const std::string_view id = stack.back();
    stack.pop_back();
    auto at = index.find(std::string(id));
    if (at == index.end()) return fail(ErrorCode::Corruption);
    if (visited[at->second]) continue;
    visited[at->second] = true;
    for (const std::string& input : nodes[at->second].input_ids) {
      if (ErrorCode c = meter.add(kWalkEntryBytes); c != ErrorCode::Ok) return fail(c);
      stack.push_back(input);
    }
  }

  JsonArray reached;
  // Scanning the flags makes the output independent of stack order: nodes reached as 4, 0, 2 are
  // written as 0, 2, 4.
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (visited[k]) reached.push_back(node_identity_to_json(nodes[k]));
  }
  JsonArray decisions;
  for (const RowDecision& d : row.decisions) decisions.push_back(row_decision_to_json(d));
  JsonArray source_rows;
  for (const SourceRow& s : *sources) {
    source_rows.push_back(JsonValue::of_object(
        {{"row_id", JsonValue::of_string(s.row_id)}, {"source_id", JsonValue::of_string(s.source_id)}}));
  }
  return JsonValue::of_object({{"cell_derivations", cell_derivations_to_json(row.cell_derivations)},
                               {"decisions", JsonValue::of_array(std::move(decisions))},
                               {"derivation_id", JsonValue::of_string(row.derivation_id)},
                               {"input_ids", str_list(row.input_ids)},
                               {"nodes", JsonValue::of_array(std::move(reached))},
                               {"operation", JsonValue::of_string(row.operation)},
                               {"output_id", JsonValue::of_string(row.output_id)},
                               {"source_rows", JsonValue::of_array(std::move(source_rows))}});
}

ErrorCode dataset_evidence_call(RuntimeHost&, vm::Vm& vm, const Slot* args, uint64_t argc,
                                Slot& result) {
  // The count is tested first, so args[1] is read only when it exists.
  if (argc != 2 || !args[1].value.is_string()) return ErrorCode::Type;
  auto snapshot = snapshot_from_value(vm.heap, args[0]);
  if (!snapshot) return snapshot.error();
  auto evidence = snapshot_evidence_value(vm.heap, *snapshot, args[1].value.string_view());
  if (!evidence) return evidence.error();
  return give_json(*evidence, result);
}

// Exclusions keep their snapshot order, and a snapshot without any gives an empty array, not an
// error.
ErrorCode dataset_exclusions_call(RuntimeHost&, vm::Vm& vm, const Slot* args, uint64_t argc,
                                  Slot& result) {
  if (argc != 1) return ErrorCode::Type;
  auto snapshot = snapshot_from_value(vm.heap, args[0]);
  if (!snapshot) return snapshot.error();
  JsonArray list;
  list.reserve(snapshot->exclusions.size());
  for (const ExclusionIdentity& x : snapshot->exclusions) list.push_back(exclusion_to_json(x));
  return give_json(JsonValue::of_array(std::move(list)), result);
}

}  // namespace tuvo::runtime
