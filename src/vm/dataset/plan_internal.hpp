// Helpers that the row-wise operations and the combining operations (group_by, aggregate,
// join) share. Internal to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/dataset/materialize.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct MapObject;

namespace dataset_detail {

// Finds one column in row after row. Rows of one table share their layout, so the position
// where the last row had the column is tried first, then the map's own lookup. Maps hold
// distinct keys, so an entry found at the remembered position is the column's.
class ColumnReader {
 public:
  explicit ColumnReader(std::string_view column) noexcept : column_(column) {}
  std::string_view column() const noexcept { return column_; }
  // The column's cell in a map whose lock is held, or null.
  const Slot* find(const MapObject& map) noexcept;

 private:
  std::string_view column_;
  uint64_t position_ = 0;
};

bool tracked(const Vm& vm);
// One row unit: 17 when the budget is present and spent, else it shrinks by one.
ErrorCode charge_row_unit(Vm& vm);
// n units at once: 17 (budget left at 0) when fewer remain.
ErrorCode charge_row_units(Vm& vm, uint64_t n);
// A clone of the named cell of a map row: 4 when the row is no map or lacks it.
ErrorCode read_cell(const Slot& row, std::string_view column, Slot& out);
ErrorCode read_cell(const Slot& row, ColumnReader& column, Slot& out);
// The key read: a clone of the cell, checked for leaving the machine within the remaining
// memory (30, 16) and read through its shared cell.
ErrorCode read_key(Vm& vm, const Slot& row, std::string_view column, Slot& out);
ErrorCode read_key(Vm& vm, const Slot& row, ColumnReader& column, Slot& out);
// Whether the key read gives the cell as it is: a scalar or a string outside any shared
// cell, which neither the isolation check nor the resolution can refuse or change.
bool key_reads_as_is(const Slot& cell) noexcept;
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
// Plain mode only, for steps that read nothing of a row but its map: the parent's rows as
// their map records, null for a row that is no map. A source over an array is read without
// making whole row copies.
using MapRows = std::vector<Rc<SharedMap>>;
Expected<MapRows, ErrorCode> materialize_parent_maps(Vm& vm, const Slot& input);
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
