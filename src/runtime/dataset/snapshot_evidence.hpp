// Snapshot evidence and exclusions: the row evidence a query records for each result row,
// and the two host calls with which a program reads evidence and exclusions back out of a
// snapshot it holds as a value (read and validated again first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

// One `RowEvidence` per row, in row order, spending `budget` on the decision walks: 38 for
// an empty index or a derivation id it lacks, the walks' codes.
Expected<std::vector<RowEvidence>, ErrorCode> collect_row_evidence(
    const vm::Rc<vm::Heap>& heap, const std::vector<std::string>& row_ids,
    const std::vector<std::string>& derivation_ids,
    const std::vector<std::vector<std::pair<std::string, std::string>>>& cells,
    const std::vector<NodeIdentity>& nodes, const NodeIndex& index, uint64_t& budget);

// A snapshot handed in as a map value, read strictly (records also as arrays, optional
// predicate members absent), then validated against its own query id, revision and plan
// digest: 4 for a value that is not a map, 38 for one that does not read, the validator's
// and the encoder's codes.
Expected<DatasetSnapshot, ErrorCode> snapshot_from_value(const vm::Rc<vm::Heap>& heap,
                                                         const vm::Slot& value);

// The evidence object of the first row whose output id is `output_id` (34 when none): the
// row's own members, every node below its derivation and its cells in snapshot order, and
// its source rows in walk order with repeats.
Expected<vm::JsonValue, ErrorCode> snapshot_evidence_value(const vm::Rc<vm::Heap>& heap,
                                                           const DatasetSnapshot& snapshot,
                                                           std::string_view output_id);

// Host calls `dataset_evidence` and `dataset_exclusions` (the dispatcher has checked the
// argument count).
ErrorCode dataset_evidence_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                uint64_t argc, vm::Slot& result);
ErrorCode dataset_exclusions_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                  uint64_t argc, vm::Slot& result);

}  // namespace tuvo::runtime
