// Helpers that the row-wise operations and the combining operations (group_by, aggregate,
// join) share. Internal to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/dataset/materialize.hpp"
#include "vm/value.hpp"

namespace tuvo::vm {

struct Vm;

namespace dataset_detail {

bool tracked(const Vm& vm);
// One row unit: 17 when the budget is present and spent, else it shrinks by one.
ErrorCode charge_row_unit(Vm& vm);
// n units at once: 17 (budget left at 0) when fewer remain.
ErrorCode charge_row_units(Vm& vm, uint64_t n);
// A clone of the named cell of a map row: 4 when the row is no map or lacks it.
ErrorCode read_cell(const Slot& row, std::string_view column, Slot& out);
// The key read: a clone of the cell, checked for leaving the machine within the remaining
// memory (30, 16) and read through its shared cell.
ErrorCode read_key(Vm& vm, const Slot& row, std::string_view column, Slot& out);
// Copies a function's result out under the same checks as a key.
ErrorCode settle_value(Vm& vm, const Slot& in, Slot& out);
// Appends an exclusion record (charged to the heap, 16 when refused).
ErrorCode add_exclusion(Vm& vm, std::string_view operation, std::string_view reason,
                        const Rc<Derivation>& input, const Rc<Derivation>& predicate,
                        uint8_t predicate_value);
// The label text of a slot's derivation, or empty.
std::string_view label_of(const Slot& s);
// The parent plan of a node: 4 unless the slot holds a dataset value.
Expected<Rows, ErrorCode> materialize_parent(Vm& vm, const Slot& input);
// A new map value holding copies of the entries, whose keys must be distinct.
SlotResult map_from_entries(Vm& vm, const std::vector<std::pair<Rc<StringObject>, Slot>>& entries);

ErrorCode group_by_rows(Vm& vm, const DatasetPlan& plan, Rows& out);
ErrorCode aggregate_rows(Vm& vm, const DatasetPlan& plan, Rows& out);
ErrorCode join_rows(Vm& vm, const DatasetPlan& plan, Rows& out);

}  // namespace dataset_detail

// The group-key encoding behind group ids: appends the bytes of `value` at nesting depth
// `depth` to `out`. 37 for kinds and values it cannot encode, 17 past depth 64 or 64 MiB.
ErrorCode encode_group_key(const Value& value, uint32_t depth, std::string& out);
// "g{}:{}" of a key.
Expected<std::string, ErrorCode> group_label(const Value& key);
// "j{}:{}{}:{}" of two row labels.
std::string join_label(std::string_view left, std::string_view right);

}  // namespace tuvo::vm
