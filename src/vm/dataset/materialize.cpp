// The walk of materialisation, the row-wise operations (source, filter, map, select, limit,
// sort), row provenance and the plan description.
#include "vm/dataset/materialize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "vm/dataset/plan_internal.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

// The source range must not point into this vector's own storage, because the old elements are
// cleared before the new ones are read. Room for the whole range is secured before the loop, which
// is why the push results can be dropped.
void RowVec::assign(const Slot* first, const Slot* last) {
  v_.clear();
  const auto n = static_cast<uint64_t>(last - first);
  if (n > v_.capacity()) move_to(n);
  for (const Slot* s = first; s != last; ++s) (void)v_.push(Slot(*s));
}

// Moves the elements into a fresh block of the given capacity. The block is allocated uncharged,
// so working rows are not counted against the heap until rows_array_value charges for them. An
// impossible capacity and a failed allocation both end in bad_alloc rather than an error code.
void RowVec::move_to(uint64_t capacity) {
  AccountedVec<Slot> next;
  if (capacity > AccountedVec<Slot>::max_elements() || !next.allocate_uncharged(capacity)) {
    throw std::bad_alloc();  // what the standard vector does when memory runs out
  }
  for (Slot& s : v_) (void)next.push(std::move(s));
  v_ = std::move(next);
}

// Turns working rows into an array value, taking over their storage instead of copying it. The
// charge follows capacity, not size: 5 rows in a block with room for 8 pay for 8 slots plus the
// array base. A byte count that overflows is reported as Oom.
SlotResult rows_array_value(const Rc<Heap>& heap, Rows rows) {
  AccountedVec<Slot> values = rows.release();
  uint64_t bytes;
  if (!checked_mul(values.capacity(), kSlotChargeBytes, &bytes) ||
      !checked_add(bytes, kArrayBaseBytes, &bytes)) {
    return ErrorCode::Oom;
  }
  auto charge = heap_charge(heap, bytes);
  if (!charge) return charge.error();
  // The charge travels inside the vector, so it has to be attached before the vector is moved into
  // the array object.
  values.charge = std::move(*charge);
  values.base = kArrayBaseBytes;
  auto array = new_array_object(std::move(values));
  if (!array) return array.error();
  return array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
}

namespace dataset_detail {

// The presence of a row budget is the switch for tracked mode. Without one, the charge functions
// succeed at once and row_provenance does nothing.
bool tracked(const Vm& vm) { return vm.dataset_row_budget.has_value(); }

// Takes one unit, testing for zero first so that the unsigned budget cannot wrap. A budget of 1
// allows one call, and the next returns Limit.
ErrorCode charge_row_unit(Vm& vm) {
  if (!vm.dataset_row_budget) return ErrorCode::Ok;
  if (*vm.dataset_row_budget == 0) return ErrorCode::Limit;
  --*vm.dataset_row_budget;
  return ErrorCode::Ok;
}

// All or nothing for the caller, but a shortfall also empties the budget: with 5 units left, a
// request for 8 returns Limit and leaves 0, so a later single-unit charge fails too.
ErrorCode charge_row_units(Vm& vm, uint64_t n) {
  if (!vm.dataset_row_budget) return ErrorCode::Ok;
  if (*vm.dataset_row_budget < n) {
    *vm.dataset_row_budget = 0;
    return ErrorCode::Limit;
  }
  *vm.dataset_row_budget -= n;
  return ErrorCode::Ok;
}

// Remembers where the column was last found, since rows of one dataset often have the same key
// order. If a column sits at position 2 in one row, position 2 is tried first in the next. The key
// is compared there too, so a stale position costs a search and not a wrong cell. The returned
// pointer leads into the map's entries, so the caller must hold the map's lock while using it.
const Slot* ColumnReader::find(const MapObject& map) noexcept {
  const AccountedVec<MapEntry>& entries = map.entries;
  auto is_column = [&](const MapEntry& e) {
    return e.key->length == column_.size() &&
           (column_.empty() || std::memcmp(e.key->data(), column_.data(), column_.size()) == 0);
  };
  if (position_ < entries.size() && is_column(entries[position_])) {
    return &entries[position_].value;
  }
  // Bigger maps go through map_lookup; smaller ones are scanned below. A miss returns null and
  // leaves the remembered position as it was.
  if (entries.size() > kMapIndexMinEntries) {
    const Slot* cell = map_lookup(map, column_);
    if (cell) {
      // The entry's position, from the distance between value members of one array.
      position_ = static_cast<uint64_t>(reinterpret_cast<const char*>(cell) -
                                        reinterpret_cast<const char*>(&entries[0].value)) /
                  sizeof(MapEntry);
    }
    return cell;
  }
  for (uint64_t i = 0; i < entries.size(); ++i) {
    if (is_column(entries[i])) {
      position_ = i;
      return &entries[i].value;
    }
  }
  return nullptr;
}

// A row that is not a map and a row without the column both give Type. The cell is copied while
// the lock is held, so `out` stays usable after the map is unlocked.
ErrorCode read_cell(const Slot& row, ColumnReader& column, Slot& out) {
  if (!row.value.is(Variant::Map)) return ErrorCode::Type;
  SharedMap& map = *row.value.get<Variant::Map>();
  auto guard = map.lock.lock("map lock poisoned");
  const Slot* cell = column.find(map.object);
  if (!cell) return ErrorCode::Type;
  out = *cell;
  return ErrorCode::Ok;
}

// For single reads: the reader starts afresh on each call, so nothing learned about the column's
// position carries over. Loops over rows should keep one ColumnReader and use the other overload.
ErrorCode read_cell(const Slot& row, std::string_view column, Slot& out) {
  ColumnReader reader(column);
  return read_cell(row, reader, out);
}

// Resolves a slot to a finished value, writing `out` only on success. Row functions may return
// something still unresolved, so filter_rows passes their result through here before testing it as
// a bool.
ErrorCode settle_value(Vm& vm, const Slot& in, Slot& out) {
  if (ErrorCode e = isolate_value(in, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
      e != ErrorCode::Ok) {
    return e;
  }
  Slot resolved = resolve_slot(in);
  // An empty slot may carry the code Ok. That is turned into UnresolvedValue, because returning it
  // unchanged would report success with `out` never set.
  if (resolved.is_empty()) {
    return resolved.empty_code() == ErrorCode::Ok ? ErrorCode::UnresolvedValue
                                                  : resolved.empty_code();
  }
  out = std::move(resolved);
  return ErrorCode::Ok;
}

// Plain scalars with no information attached can serve as keys directly, which lets read_key skip
// settle_value. Other kinds, and scalars that do carry information, take the full route.
bool key_reads_as_is(const Slot& cell) noexcept {
  const Variant kind = cell.value.variant();
  return !cell.information && (kind == Variant::Null || kind == Variant::Bool ||
                               kind == Variant::Number || kind == Variant::String);
}

ErrorCode read_key(Vm& vm, const Slot& row, ColumnReader& column, Slot& out) {
  Slot cell;
  if (ErrorCode e = read_cell(row, column, cell); e != ErrorCode::Ok) return e;
  if (key_reads_as_is(cell)) {
    out = std::move(cell);
    return ErrorCode::Ok;
  }
  return settle_value(vm, cell, out);
}

ErrorCode read_key(Vm& vm, const Slot& row, std::string_view column, Slot& out) {
  ColumnReader reader(column);
  return read_key(vm, row, reader, out);
}

// The heap charge is taken before the record is built and then stored in it, so a refused charge
// leaves the exclusion list unchanged. Filter passes the predicate's derivation and 0; limit has
// no predicate and passes a null reference and 2.
ErrorCode add_exclusion(Vm& vm, std::string_view operation, std::string_view reason,
                        const Rc<Derivation>& input, const Rc<Derivation>& predicate,
                        uint8_t predicate_value) {
  auto charge = heap_charge(vm.heap, kExclusionChargeBytes);
  if (!charge) return charge.error();
  DatasetExclusion record;
  record.operation = operation;
  record.reason = reason;
  record.input = input;
  record.predicate = predicate;
  record.predicate_value = predicate_value;
  record.charge = std::move(*charge);
  vm.exclusions.push_back(std::move(record));
  return ErrorCode::Ok;
}

// The view borrows from the derivation's label, so it is good only while that derivation lives. A
// missing derivation and a missing label both read as empty text.
std::string_view label_of(const Slot& s) {
  if (!s.derivation || !s.derivation->label) return {};
  return s.derivation->label->view();
}

Expected<Rows, ErrorCode> materialize_parent(Vm& vm, const Slot& input) {
  if (!input.value.is(Variant::Dataset)) return unexpected(ErrorCode::Type);
  // Holding a reference keeps the parent alive while its rows are made.
  Rc<DatasetPlan> parent = input.value.share<Variant::Dataset>();
  return materialize_plan(vm, *parent);
}

// Builds a map with the entries in the order given. Keys must be distinct, since the short path
// pushes entries without looking for repeats. Its size limit is the one ColumnReader::find uses to
// choose a plain scan.
SlotResult map_from_entries(Vm& vm,
                            const std::vector<std::pair<Rc<StringObject>, Slot>>& entries) {
  auto map = new_shared_map(vm.heap, entries.size());
  if (!map) return map.error();
  MapObject& m = (*map)->object;
  if (entries.size() <= kMapIndexMinEntries) {
    // Distinct keys and too few entries for a lookup index: the immutable key strings are
    // shared rather than made again, which is most of a small row's cost.
    for (const auto& [key, value] : entries) {
      if (ErrorCode e = m.entries.push(MapEntry{key, value}); e != ErrorCode::Ok) return e;
    }
  } else {
    for (const auto& [key, value] : entries) {
      if (ErrorCode e = map_insert(m, key->view(), value, false); e != ErrorCode::Ok) return e;
    }
  }
  return map_slot_from_object(std::move(*map));
}

}  // namespace dataset_detail

using namespace dataset_detail;

namespace {

constexpr uint64_t kMaxPlanDepth = 2048;

// Calls a row function with one argument. The return register of the caller's frame is
// saved around the call by the host call that started the walk.
ErrorCode call_row_function(Vm& vm, int32_t function, const Slot& row, Slot& out) {
  // The plan holds the function index as a signed number; a negative one is refused here, before
  // the cast would turn it into a huge index.
  if (function < 0) return ErrorCode::Type;
  return call_function(vm, static_cast<uint32_t>(function), std::span<const Slot>(&row, 1), 0,
                       out);
}

// The leaf of the walk, where rows come from an array or from calling a function with the indexes
// 0 to bound - 1. Other input kinds give Type.
ErrorCode source_rows(Vm& vm, const DatasetPlan& plan, Rows& rows) {
  const Value& data = plan.input.value;
  if (data.is(Variant::Array)) {
    SharedArray& array = *data.get<Variant::Array>();
    auto guard = array.lock.lock("array lock poisoned");
    const uint64_t n = array.object.size();
    // The whole array is tested before a row is copied, so an oversized one fails with the budget
    // untouched. With 10 units left, 12 rows return Limit, while 7 rows are copied and leave 3.
    if (tracked(vm) && (n > kTrackedRowLimit || n > *vm.dataset_row_budget)) {
      return ErrorCode::Limit;
    }
    if (tracked(vm)) *vm.dataset_row_budget -= n;
    rows.assign(array.object.slots().begin(), array.object.slots().end());
    return ErrorCode::Ok;
  }
  if (data.is(Variant::Lazy)) {
    const LazySpec lazy = data.as_lazy();
    // An early refusal, before the function is called at all. The units are still taken one by one
    // in the loop, because the calls run on the same vm and its budget may shrink between rows.
    if (tracked(vm) && (lazy.bound > kTrackedRowLimit || lazy.bound > *vm.dataset_row_budget)) {
      return ErrorCode::Limit;
    }
    for (uint64_t i = 0; i < lazy.bound; ++i) {
      if (ErrorCode e = charge_row_unit(vm); e != ErrorCode::Ok) return e;
      Slot result;
      Slot index(Value::number(static_cast<double>(i)));
      if (ErrorCode e = call_row_function(vm, static_cast<int32_t>(lazy.function), index, result);
          e != ErrorCode::Ok) {
        return e;
      }
      rows.push_back(std::move(result));
    }
    return ErrorCode::Ok;
  }
  return ErrorCode::Type;
}

// Calls the function on each row in order and keeps the rows whose settled result is true. A
// result that is not a bool stops the whole filter with Type; there is no truthiness. `rows` is
// replaced only after the last row has passed through.
ErrorCode filter_rows(Vm& vm, const DatasetPlan& plan, Rows& rows) {
  Rows kept;
  for (Slot& row : rows) {
    if (ErrorCode e = charge_row_unit(vm); e != ErrorCode::Ok) return e;
    Slot returned;
    if (ErrorCode e = call_row_function(vm, plan.function, row, returned); e != ErrorCode::Ok) {
      return e;
    }
    Slot predicate;
    if (ErrorCode e = settle_value(vm, returned, predicate); e != ErrorCode::Ok) return e;
    if (!predicate.value.is_bool()) return ErrorCode::Type;
    if (predicate.value.as_bool()) {
      // Provenance goes on a copy, so the original row can still be read as the input it derives
      // from.
      Slot copy = row;
      if (ErrorCode e = row_provenance(vm, copy, "filter", {&row, &predicate});
          e != ErrorCode::Ok) {
        return e;
      }
      kept.push_back(std::move(copy));
    } else if (tracked(vm) && row.derivation) {
      if (ErrorCode e = add_exclusion(vm, "filter", "filter_false", row.derivation,
                                      predicate.derivation, 0);
          e != ErrorCode::Ok) {
        return e;
      }
    }
  }
  rows = std::move(kept);
  return ErrorCode::Ok;
}

// Replaces each row in place with the function's result, which need not be a map and is not
// settled here. If an error occurs partway, the earlier rows have already been replaced, so the
// caller must discard `rows`.
ErrorCode map_rows(Vm& vm, const DatasetPlan& plan, Rows& rows) {
  for (Slot& row : rows) {
    if (ErrorCode e = charge_row_unit(vm); e != ErrorCode::Ok) return e;
    Slot result;
    if (ErrorCode e = call_row_function(vm, plan.function, row, result); e != ErrorCode::Ok) {
      return e;
    }
    // Both inputs are copied because row_provenance writes to `result`. The old row comes first,
    // so the new node takes its label from there.
    const Slot input = row;
    const Slot produced = result;
    if (ErrorCode e = row_provenance(vm, result, "map", {&input, &produced}); e != ErrorCode::Ok) {
      return e;
    }
    row = std::move(result);
  }
  return ErrorCode::Ok;
}

// The elements of an array slot, copied under its lock.
Expected<Rows, ErrorCode> array_elements(const Slot& s) {
  if (!s.value.is(Variant::Array)) return unexpected(ErrorCode::Type);
  SharedArray& array = *s.value.get<Variant::Array>();
  auto guard = array.lock.lock("array lock poisoned");
  return Rows(array.object.slots().begin(), array.object.slots().end());
}

// Builds a new map per row holding the listed columns in list order. A row lacking one of them
// fails with Type. The checks on names run inside the row loop, so a list with a non-string name
// is accepted when there are no rows.
ErrorCode select_rows(Vm& vm, const Rows& columns, Rows& rows) {
  // The selected rows share the column list's name strings as their keys when the names
  // are distinct strings and too few for a map's lookup index; otherwise each row is built
  // with map_insert, which also settles repeated names.
  bool shared_keys = columns.size() <= kMapIndexMinEntries;
  // Compares each name with those before it. For the list a, b, a the third name matches the
  // first, so shared_keys turns false and rows are built with map_insert.
  for (uint64_t i = 0; shared_keys && i < columns.size(); ++i) {
    shared_keys = columns[i].value.is_string();
    for (uint64_t j = 0; shared_keys && j < i; ++j) {
      shared_keys = columns[i].value.string_view() != columns[j].value.string_view();
    }
  }
  // One reader per column, so each keeps its own remembered position from row to row. The readers
  // view the name strings held by `columns`, which must outlive them. A non-string name gets an
  // empty placeholder that is not read, as the loop returns Type first.
  std::vector<ColumnReader> readers;
  readers.reserve(columns.size());
  for (const Slot& name : columns) {
    readers.emplace_back(name.value.is_string() ? name.value.string_view() : std::string_view());
  }
  for (Slot& row : rows) {
    // With an empty column list read_cell is not called, so this test is what rejects a row that
    // is not a map.
    if (!row.value.is(Variant::Map)) return ErrorCode::Type;
    auto map = new_shared_map(vm.heap, columns.size());
    if (!map) return map.error();
    MapObject& m = (*map)->object;
    for (uint64_t i = 0; i < columns.size(); ++i) {
      const Slot& name = columns[i];
      if (!name.value.is_string()) return ErrorCode::Type;
      Slot cell;
      if (ErrorCode e = read_cell(row, readers[i], cell); e != ErrorCode::Ok) return e;
      ErrorCode e =
          shared_keys
              ? m.entries.push(MapEntry{name.value.share<Variant::String>(), std::move(cell)})
              : map_insert(m, name.value.string_view(), std::move(cell), false);
      if (e != ErrorCode::Ok) return e;
    }
    Slot selected = map_slot_from_object(std::move(*map));
    if (ErrorCode e = row_provenance(vm, selected, "select", {&row}); e != ErrorCode::Ok) return e;
    row = std::move(selected);
  }
  return ErrorCode::Ok;
}

// Infinities and NaN fail the finite test, and negative numbers such as -0.5 are refused even
// though they would truncate to zero. Fractions are allowed, and so is negative zero.
bool valid_limit(const Slot& s) {
  return s.value.is_number() && std::isfinite(s.value.as_number()) && !(s.value.as_number() < 0);
}

// Expects a count that valid_limit has accepted. 2.7 keeps 2 rows, and 10 over 4 rows keeps all 4.
// The comparison is done in double before the cast, so a count too large for uint64_t is never
// converted.
ErrorCode limit_rows(Vm& vm, double n, Rows& rows) {
  const double whole = std::trunc(n);
  const uint64_t keep =
      whole >= static_cast<double>(rows.size()) ? rows.size() : static_cast<uint64_t>(whole);
  for (uint64_t i = 0; i < keep; ++i) {
    const Slot input = rows[i];
    if (ErrorCode e = row_provenance(vm, rows[i], "limit", {&input}); e != ErrorCode::Ok) return e;
  }
  // Exclusions must be recorded before the truncation below, while the dropped rows and their
  // derivations still exist.
  if (tracked(vm)) {
    for (uint64_t i = keep; i < rows.size(); ++i) {
      if (!rows[i].derivation) continue;
      if (ErrorCode e = add_exclusion(vm, "limit", "limit_excluded", rows[i].derivation, {}, 2);
          e != ErrorCode::Ok) {
        return e;
      }
    }
  }
  rows.truncate(keep);
  return ErrorCode::Ok;
}

// Whether key `a` sorts after key `b`.
bool key_greater(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.as_number() > b.as_number();
  if (a.is_bool() && b.is_bool()) return a.as_bool() && !b.as_bool();
  if (a.is_string() && b.is_string()) return a.string_view() > b.string_view();
  return value_kind(a) > value_kind(b);
}

// Sorts ascending by a column, with equal keys keeping their input order. Keys are read once up
// front, so a bad row fails before any sorting, and an order of indexes is sorted instead of the
// rows themselves.
ErrorCode sort_rows(Vm& vm, std::string_view key, Rows& rows) {
  std::vector<Slot> keys;
  keys.reserve(rows.size());
  bool has_nan = false;
  ColumnReader column(key);
  for (const Slot& row : rows) {
    Slot k;
    if (ErrorCode e = read_key(vm, row, column, k); e != ErrorCode::Ok) return e;
    if (k.value.is_number() && std::isnan(k.value.as_number())) has_nan = true;
    keys.push_back(std::move(k));
  }
  std::vector<uint64_t> order(rows.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!tracked(vm) && !has_nan) {
    // Without NaN the order is a strict weak one, so a stable sort gives the insertion
    // sort's result.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
      return key_greater(keys[y].value, keys[x].value);
    });
  } else {
    // Insertion sort, paying one unit per comparison in tracked mode. Keys 3, 1, 2 cost three
    // units: 3 against 1, 3 against 2, then 1 against 2, which stops the move. NaN is not greater
    // than anything nor anything greater than it, so 2, NaN, 1 stays as it is.
    for (uint64_t i = 1; i < order.size(); ++i) {
      const uint64_t placing = order[i];
      uint64_t j = i;
      while (j > 0) {
        if (ErrorCode e = charge_row_unit(vm); e != ErrorCode::Ok) return e;
        if (!key_greater(keys[order[j - 1]].value, keys[placing].value)) break;
        order[j] = order[j - 1];
        --j;
      }
      order[j] = placing;
    }
  }
  Rows sorted;
  sorted.reserve(rows.size());
  for (uint64_t i : order) {
    Slot copy = rows[i];
    if (ErrorCode e = row_provenance(vm, copy, "sort", {&rows[i]}); e != ErrorCode::Ok) return e;
    sorted.push_back(std::move(copy));
  }
  rows = std::move(sorted);
  return ErrorCode::Ok;
}

// Produces one node's rows, first materialising its parent where there is one. The limit and the
// sort key are checked before that, so a malformed node fails without running the row functions
// below it. A kind outside the enum falls through to Type.
ErrorCode run_node(Vm& vm, const DatasetPlan& plan, Rows& rows) {
  switch (plan.kind) {
    case PlanKind::Source: return source_rows(vm, plan, rows);
    case PlanKind::Filter:
    case PlanKind::Map: {
      auto parent = materialize_parent(vm, plan.input);
      if (!parent) return parent.error();
      rows = std::move(*parent);
      return plan.kind == PlanKind::Filter ? filter_rows(vm, plan, rows) : map_rows(vm, plan, rows);
    }
    case PlanKind::Select: {
      // The column list is copied once, before the parent runs bytecode.
      auto columns = array_elements(plan.columns);
      if (!columns) return columns.error();
      auto parent = materialize_parent(vm, plan.input);
      if (!parent) return parent.error();
      rows = std::move(*parent);
      return select_rows(vm, *columns, rows);
    }
    case PlanKind::Limit: {
      if (!valid_limit(plan.limit)) return ErrorCode::Type;
      auto parent = materialize_parent(vm, plan.input);
      if (!parent) return parent.error();
      rows = std::move(*parent);
      return limit_rows(vm, plan.limit.value.as_number(), rows);
    }
    case PlanKind::Sort: {
      if (!plan.key.value.is_string()) return ErrorCode::Type;
      auto parent = materialize_parent(vm, plan.input);
      if (!parent) return parent.error();
      rows = std::move(*parent);
      return sort_rows(vm, plan.key.value.string_view(), rows);
    }
    case PlanKind::GroupBy: return group_by_rows(vm, plan, rows);
    case PlanKind::Aggregate: return aggregate_rows(vm, plan, rows);
    case PlanKind::Join: return join_rows(vm, plan, rows);
  }
  return ErrorCode::Type;
}

// Shared by materialize_plan and explain_plan on one thread, so a walk started from inside a row
// function on that thread adds to the same count. 2048 nested nodes pass, and one more gives
// Limit.
thread_local uint64_t plan_depth = 0;

}  // namespace

Expected<Rows, ErrorCode> materialize_plan(Vm& vm, const DatasetPlan& plan) {
  // A chain of plan nodes is walked by recursion; a bound keeps the walk off the end of the
  // native stack.
  if (plan_depth >= kMaxPlanDepth) return unexpected(ErrorCode::Limit);
  ++plan_depth;
  Rows rows;
  ErrorCode code = run_node(vm, plan, rows);
  --plan_depth;
  if (code != ErrorCode::Ok) return unexpected(code);
  return rows;
}

namespace dataset_detail {

// Gives just the map handles of the parent's rows, dropping whatever else the row slots carry. A
// row that is not a map becomes a null handle, so positions still match the rows and the caller
// must test each handle before use.
Expected<MapRows, ErrorCode> materialize_parent_maps(Vm& vm, const Slot& input) {
  if (tracked(vm)) return unexpected(ErrorCode::Type);  // tracked steps keep whole rows
  if (!input.value.is(Variant::Dataset)) return unexpected(ErrorCode::Type);
  Rc<DatasetPlan> parent = input.value.share<Variant::Dataset>();
  MapRows maps;
  auto take = [&](const Value& v) {
    maps.push_back(v.is(Variant::Map) ? v.share<Variant::Map>() : Rc<SharedMap>());
  };
  // An array source is read directly, which avoids building an intermediate Rows.
  if (parent->kind == PlanKind::Source && parent->input.value.is(Variant::Array)) {
    // What materialize_plan would do for this node in plain mode: the depth check, then
    // the array's elements at one moment.
    if (plan_depth >= kMaxPlanDepth) return unexpected(ErrorCode::Limit);
    SharedArray& array = *parent->input.value.get<Variant::Array>();
    auto guard = array.lock.lock("array lock poisoned");
    maps.reserve(array.object.size());
    for (const Slot& row : array.object.slots()) take(row.value);
    return maps;
  }
  auto rows = materialize_plan(vm, *parent);
  if (!rows) return unexpected(rows.error());
  maps.reserve(rows->size());
  for (const Slot& row : *rows) take(row.value);
  return maps;
}

}  // namespace dataset_detail

// In tracked mode, gives `row` a derivation node built from its inputs. The order of inputs
// matters: without an explicit label, the text comes from the first one.
ErrorCode row_provenance(Vm& vm, Slot& row, std::string_view operation,
                         std::initializer_list<const Slot*> inputs,
                         std::optional<std::string_view> label) {
  if (!tracked(vm)) return ErrorCode::Ok;
  std::vector<Rc<Derivation>> nodes;
  bool any = false;
  for (const Slot* s : inputs) {
    nodes.push_back(s->derivation);
    any = any || static_cast<bool>(s->derivation);
  }
  // If no input has a derivation there is nothing to link, and the row stays as it is. Getting
  // past this also proves the input list is not empty, which the access to its first element
  // relies on.
  if (!any) return ErrorCode::Ok;
  std::string_view text;
  if (label) {
    text = *label;
  } else {
    const Slot* first = *inputs.begin();
    // Reached when a later input has a derivation but the first has none. No label can be taken
    // from it, so the step fails unless the caller supplied one.
    if (!first->derivation) return ErrorCode::UnsupportedValue;
    text = label_of(*first);
  }
  if (text.size() > kLabelLimit) return ErrorCode::Limit;
  Rc<Derivation> node = new_provenance_value(vm, kDerivationOperation, operation, nodes, text, 0,
                                             "dataset_row",
                                             operation == "filter" ? "true" : "none");
  row.derivation = node;
  if (!node || !row.value.is(Variant::Map)) return ErrorCode::Ok;

  // Cells without a derivation inherit the row's node. The map may be shared with other rows or
  // values, so its entries are copied under the lock and a new map is built, leaving the original
  // unchanged. If each cell already has a derivation, the existing map is kept.
  std::vector<std::pair<Rc<StringObject>, Slot>> entries;
  bool missing = false;
  {
    SharedMap& map = *row.value.get<Variant::Map>();
    auto guard = map.lock.lock("map lock poisoned");
    entries.reserve(map.object.entries.size());
    for (const MapEntry& e : map.object.entries) {
      missing = missing || !e.value.derivation;
      entries.emplace_back(e.key, e.value);
    }
  }
  if (!missing) return ErrorCode::Ok;
  for (auto& [key, value] : entries) {
    if (!value.derivation) value.derivation = node;
  }
  SlotResult rebuilt = map_from_entries(vm, entries);
  if (!rebuilt.ok()) return rebuilt.error();
  row.value = std::move(rebuilt.slot.value);
  return ErrorCode::Ok;
}

// Describes a plan as nested maps without running it. A limit of 2 over a three-row array gives op
// "limit", a source map with op "source" and rows 3, and limit 2. Arguments are shown as stored,
// so a limit of 2.7 is not truncated here.
SlotResult explain_plan(Vm& vm, const DatasetPlan& plan) {
  static constexpr std::string_view kNames[] = {"source", "filter",   "map",       "select", "limit",
                                                "sort",   "group_by", "aggregate", "join"};
  const auto kind = static_cast<uint8_t>(plan.kind);
  // Guards the name table below against a kind past its last entry.
  if (kind > 8) return ErrorCode::Type;
  if (plan_depth >= kMaxPlanDepth) return ErrorCode::Limit;
  // Four entries is the most a node can have: a join with op, source, key and other.
  auto map = new_map(vm.heap, 4);
  if (!map) return map.error();
  auto put_text = [&](std::string_view key, std::string_view text) -> ErrorCode {
    auto s = new_string(*vm.heap, text);
    if (!s) return s.error();
    return map_insert(*map, key, Slot(Value::string(std::move(*s))), false);
  };
  auto put_plan = [&](std::string_view key, const Slot& s) -> ErrorCode {
    if (!s.value.is(Variant::Dataset)) return ErrorCode::Type;
    Rc<DatasetPlan> parent = s.value.share<Variant::Dataset>();
    ++plan_depth;
    SlotResult inner = explain_plan(vm, *parent);
    --plan_depth;
    if (!inner.ok()) return inner.error();
    return map_insert(*map, key, std::move(inner.slot), false);
  };
  if (ErrorCode e = put_text("op", kNames[kind]); e != ErrorCode::Ok) return e;
  ErrorCode e = ErrorCode::Ok;
  // Source is the one kind whose input is data and not another plan, so it has no nested
  // description.
  if (plan.kind != PlanKind::Source) {
    if ((e = put_plan("source", plan.input)) != ErrorCode::Ok) return e;
  }
  switch (plan.kind) {
    case PlanKind::Source: {
      const Value& data = plan.input.value;
      if (data.is(Variant::Array)) {
        SharedArray& array = *data.get<Variant::Array>();
        uint64_t n;
        {
          // The lock covers only the size read and is released before the result map is touched.
          auto guard = array.lock.lock("array lock poisoned");
          n = array.object.size();
        }
        e = map_insert(*map, "rows", Slot(Value::number(static_cast<double>(n))), false);
      } else if (data.is(Variant::Lazy)) {
        e = map_insert(*map, "bound",
                       Slot(Value::number(static_cast<double>(data.as_lazy().bound))), false);
      } else {
        e = ErrorCode::Type;
      }
      break;
    }
    case PlanKind::Filter:
    case PlanKind::Map:
      e = map_insert(*map, "function",
                     Slot(Value::function(static_cast<uint32_t>(plan.function))), false);
      break;
    case PlanKind::Select: e = map_insert(*map, "columns", plan.columns, false); break;
    case PlanKind::Limit: e = map_insert(*map, "limit", plan.limit, false); break;
    case PlanKind::Sort:
    case PlanKind::GroupBy: e = map_insert(*map, "key", plan.key, false); break;
    case PlanKind::Aggregate: e = map_insert(*map, "aggregate", plan.aggregate, false); break;
    case PlanKind::Join:
      e = map_insert(*map, "key", plan.key, false);
      // A right side that is not a dataset is left out of the description without an error, unlike
      // the main input, where put_plan returns Type.
      if (e == ErrorCode::Ok && plan.right.value.is(Variant::Dataset)) {
        e = put_plan("other", plan.right);
      }
      break;
  }
  if (e != ErrorCode::Ok) return e;
  return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
}

}  // namespace tuvo::vm
