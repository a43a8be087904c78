// Running a dataset plan and describing it.
//
// `materialize_plan` walks a plan from the node asked for down to its source, evaluating
// each node's parent first, and applies the node's operation to the parent's rows. In plain
// mode (no `dataset_row_budget` on the machine) it only computes rows; in tracked mode it
// also charges row units against the budget, enforces the row limits, gives every derived
// row a provenance node (`row_provenance`) and appends a `DatasetExclusion` for every
// dropped row that has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The most rows a tracked source or result may have, and the longest label.
inline constexpr uint64_t kTrackedRowLimit = 100'000;
inline constexpr uint64_t kLabelLimit = uint64_t{1} << 26;  // 64 MiB

// The rows of a step: a vector of slots that grows as the standard vector does (exactly to
// what `reserve` and a range ask for, else to twice its length) and whose storage becomes the
// materialised array's as it is, without a copy (`release`). The storage is not charged to
// the heap until then; the array is charged for its capacity, as for any vector it adopts.
class RowVec {
 public:
  RowVec() noexcept = default;
  RowVec(const Slot* first, const Slot* last) { assign(first, last); }
  RowVec(RowVec&&) noexcept = default;
  RowVec& operator=(RowVec&&) noexcept = default;

  uint64_t size() const noexcept { return v_.size(); }
  uint64_t capacity() const noexcept { return v_.capacity(); }
  bool empty() const noexcept { return v_.empty(); }
  Slot& operator[](uint64_t i) noexcept { return v_[i]; }
  const Slot& operator[](uint64_t i) const noexcept { return v_[i]; }
  Slot* begin() noexcept { return v_.begin(); }
  Slot* end() noexcept { return v_.end(); }
  const Slot* begin() const noexcept { return v_.begin(); }
  const Slot* end() const noexcept { return v_.end(); }

  // Room for n rows, exactly, when there is less.
  void reserve(uint64_t n) {
    if (n > v_.capacity()) move_to(n);
  }
  void push_back(Slot&& row) {
    if (v_.size() == v_.capacity()) move_to(v_.size() + (v_.empty() ? 1 : v_.size()));
    (void)v_.push(std::move(row));  // within capacity, no heap, no cell: cannot fail
  }
  void push_back(const Slot& row) { push_back(Slot(row)); }
  void assign(const Slot* first, const Slot* last);
  // Keeps the first n rows (n at most the size); the capacity stays.
  void truncate(uint64_t n) noexcept { v_.truncate(n); }
  void clear() noexcept { v_.clear(); }
  // The storage, uncharged and without a cell, leaving this empty.
  AccountedVec<Slot> release() noexcept { return std::move(v_); }

 private:
  void move_to(uint64_t capacity);
  AccountedVec<Slot> v_;  // no heap and no cell while it is a step's
};
using Rows = RowVec;

// The array value of materialised rows, adopting their storage: charged 88 + 104 x its
// capacity, then given a collector cell, as an array made from a vector is.
SlotResult rows_array_value(const Rc<Heap>& heap, Rows rows);

// The rows of the plan, or the first failure's status.
Expected<Rows, ErrorCode> materialize_plan(Vm& vm, const DatasetPlan& plan);

// Attaches the row's provenance node in tracked mode: operation `operation`, the
// derivations of `inputs` (one or two slots) as its inputs, and the label `label` when
// given (join and group ids), else the first input's label (37 when it has none).
ErrorCode row_provenance(Vm& vm, Slot& row, std::string_view operation,
                         std::initializer_list<const Slot*> inputs,
                         std::optional<std::string_view> label = std::nullopt);

// The description of a plan as nested maps.
SlotResult explain_plan(Vm& vm, const DatasetPlan& plan);

}  // namespace tuvo::vm
