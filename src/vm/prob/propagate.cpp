// The propagation engine of observation: gather the cells the machine reaches in dependency
// order, recompute those an observation affects, reserve room for their history, then commit
// all of them under one revision. Nothing changes before the commit, so any failure leaves
// every cell as it was. Walks use explicit stacks: chains of cells and nested values may be
// far deeper than the native stack.
#include <cstddef>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vm/values/accounted_vec.hpp"
#include "vm/values/equality.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/registered_cell.hpp"
#include "vm/objects/object_model.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/tensor/training.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kCellPoisoned = "information cell lock poisoned";

constexpr uint32_t kModeSource = 0;
constexpr uint32_t kModeBinary = 1;
constexpr uint32_t kModeCompare = 2;
constexpr uint32_t kModeUnary = 3;
constexpr uint32_t kModeTraining = 4;

// Room kept in a cell's collector reservation beyond its history entries.
constexpr uint64_t kReservedLinks = 6;
// What one history entry of capacity costs the heap.
constexpr uint64_t kHistoryEntryBytes = 112;

// The kinds whose elements the gather walk descends into.
bool holds_values(const Value& v) {
  switch (v.variant()) {
    case Variant::JointState:
    case Variant::Array:
    case Variant::Map:
    case Variant::Possibility:
    case Variant::Paths:
    case Variant::Adt:
    case Variant::Set:
    case Variant::ValueObject:
    case Variant::Class: return true;
    default: return false;
  }
}

// The cells reached, each after the cells it was computed from.
class Gathering {
 public:
  const std::vector<Rc<InformationRecord>>& list() const { return list_; }

  // Position of a cell in the list, or none.
  const size_t* position(const InformationRecord* cell) const {
    auto at = position_.find(cell);
    return at == position_.end() ? nullptr : &at->second;
  }

  // Every slot reachable from `root`, its cells added.
  void walk(const Slot& root) {
    visit(root);
    while (!values_.empty()) {
      Slot container = std::move(values_.back());
      values_.pop_back();
      for (uint64_t i = 0;; ++i) {
        SlotResult child = collection_element_at(container.value, i);
        if (!child.ok()) break;
        visit(child.slot);
      }
    }
  }

  // A cell and, before it, its input cells (first input before second).
  void add(const Rc<InformationRecord>& cell) {
    if (position(cell.get())) return;
    struct Step {
      Rc<InformationRecord> cell;
      Rc<InformationRecord> inputs[2];
      int next = -1;  // -1: inputs not read yet
    };
    std::vector<Step> stack;
    stack.push_back(Step{cell, {}, -1});
    while (!stack.empty()) {
      Step& top = stack.back();
      if (top.next < 0) {
        auto g = top.cell->lock.lock(kCellPoisoned);
        top.inputs[0] = top.cell->state.first_dependency;
        top.inputs[1] = top.cell->state.second_dependency;
        top.next = 0;
      }
      if (top.next < 2) {
        Rc<InformationRecord> input = std::move(top.inputs[top.next++]);
        if (input && !position(input.get())) stack.push_back(Step{std::move(input), {}, -1});
        continue;
      }
      if (!position(top.cell.get())) {
        position_.emplace(top.cell.get(), list_.size());
        list_.push_back(std::move(top.cell));
      }
      stack.pop_back();
    }
  }

 private:
  void visit(const Slot& slot) {
    if (slot.information) add(slot.information);
    if (!holds_values(slot.value)) return;
    if (!visited_.insert(slot.value.identity()).second) return;
    values_.push_back(slot);
  }

  std::vector<Rc<InformationRecord>> list_;
  std::unordered_map<const InformationRecord*, size_t> position_;
  std::unordered_set<const void*> visited_;
  std::vector<Slot> values_;
};

void gather_reachable(Vm& vm, Gathering& g) {
  for (const Frame& frame : vm.frames) {
    for (const Slot& s : frame.registers) g.walk(s);
  }
  g.walk(vm.result);
  for (const auto& [name, registration] : vm.live_registry) g.walk(registration.value);
}

// What a derived cell was computed from, read under its lock.
struct Recipe {
  uint32_t mode = 0;
  uint32_t op = 0;
  Rc<InformationRecord> inputs[2];
  Slot operands[2];
  Slot training_result;  // the current value of a training cell
};

Recipe read_recipe(InformationRecord& cell) {
  Recipe r;
  auto g = cell.lock.lock(kCellPoisoned);
  const InformationState& st = cell.state;
  r.mode = st.recompute_mode;
  r.op = st.op;
  r.inputs[0] = st.first_dependency;
  r.inputs[1] = st.second_dependency;
  if (st.first_operand && !st.first_operand->is_empty()) r.operands[0] = *st.first_operand;
  if (st.second_operand && !st.second_operand->is_empty()) r.operands[1] = *st.second_operand;
  if (st.current.value.is(Variant::TrainingResult)) r.training_result = st.current;
  return r;
}

Slot current_value(InformationRecord& cell) {
  auto g = cell.lock.lock(kCellPoisoned);
  return cell.state.current.is_empty() ? Slot() : cell.state.current;
}

ErrorCode slot_code(const Slot& s) {
  if (!s.is_empty()) return kOk;
  const ErrorCode e = s.empty_code();
  return e == kOk ? ErrorCode::Oom : e;
}

// The method-call re-run of a cell a method call on an information value made.
ErrorCode convert_object_value(Vm& vm, const Slot& first, const Slot& second, uint32_t op,
                               uint32_t b, Slot& out) {
  Slot result;
  if (ErrorCode e = lift_method_call(vm, first, second, op, b, result); e != kOk) return e;
  detached_copy(out, vm, result);
  return slot_code(out);
}

// The register the re-runs return into, kept and put back after each of them.
class SavedRegister {
 public:
  SavedRegister(Vm& vm, uint32_t b) : vm_(vm), b_(b) {
    if (present()) saved_ = vm.top_frame().registers[b];
  }
  void restore() {
    if (present()) vm_.top_frame().registers[b_] = saved_;
  }

 private:
  bool present() const { return !vm_.frames.empty() && b_ < vm_.top_frame().registers.size(); }
  Vm& vm_;
  uint32_t b_;
  Slot saved_;
};

// The training re-run: one epoch over the one-item dataset [value].
ErrorCode retrain(Vm& vm, const Slot& result, const Slot& value, uint32_t b,
                  SavedRegister& saved, Slot& out) {
  if (!result.value.is(Variant::TrainingResult)) return ErrorCode::Type;
  SlotResult data = new_array_value(vm, {clone_slot(value)});
  if (!data.ok()) return data.error();
  const ErrorCode e = train_epochs(vm, result, data.slot, 1, 1, b, out);
  saved.restore();
  return e == kTrainingSuccess ? kOk : e;
}

ErrorCode recompute(Vm& vm, const Recipe& r, const Slot& first, const Slot& second, uint32_t b,
                    SavedRegister& saved, Slot& out) {
  switch (r.mode) {
    case kModeSource: return ErrorCode::UnsupportedOperation;
    case kModeBinary: return lift_binary_op(vm, first, second, 0, r.op, out);
    case kModeCompare: return lift_binary_op(vm, first, second, 1, r.op, out);
    case kModeUnary: return lift_unary_op(vm, first, out, r.op);
    case kModeTraining:
      return retrain(vm, r.training_result, first, b, saved, out);
    default: {
      ErrorCode e = convert_object_value(vm, first, second, r.op, b, out);
      saved.restore();
      return e;
    }
  }
}

struct Change {
  Rc<InformationRecord> cell;
  Slot value;
  Rc<CollectorCell> collector;
};

// Recomputes every affected cell in list order; the first failure ends it.
ErrorCode recompute_affected(Vm& vm, const Gathering& g, const InformationRecord* observed,
                             const Slot& value, uint32_t b, std::vector<Change>& changes) {
  const auto& list = g.list();
  // Index into `changes` of each listed cell's new value, or -1 when it is unaffected.
  std::vector<ptrdiff_t> pending(list.size(), -1);
  SavedRegister saved(vm, b);
  for (size_t i = 0; i < list.size(); ++i) {
    const Rc<InformationRecord>& cell = list[i];
    Slot next;
    if (cell.get() == observed) {
      SnapshotContext ctx = new_snapshot_context();
      detach_and_capture(next, vm, value, ctx);
      if (ErrorCode e = slot_code(next); e != kOk) return e;
    } else {
      Recipe r = read_recipe(*cell);
      auto new_value = [&](int k) -> const Slot* {
        if (!r.inputs[k]) return nullptr;
        const size_t* at = g.position(r.inputs[k].get());
        return at && pending[*at] >= 0 ? &changes[pending[*at]].value : nullptr;
      };
      const Slot* fresh[2] = {new_value(0), new_value(1)};
      if (!fresh[0] && !fresh[1]) continue;
      Slot operands[2];
      for (int k = 0; k < 2; ++k) {
        if (fresh[k]) {
          operands[k] = *fresh[k];
        } else if (r.inputs[k]) {
          operands[k] = current_value(*r.inputs[k]);
        } else {
          operands[k] = std::move(r.operands[k]);
        }
      }
      if (ErrorCode e = recompute(vm, r, operands[0], operands[1], b, saved, next); e != kOk) {
        return e;
      }
    }
    pending[i] = static_cast<ptrdiff_t>(changes.size());
    changes.push_back(Change{cell, std::move(next), {}});
  }
  return kOk;
}

// Makes room for one more history entry in every changed cell: collector edges and, when the
// history is full, the bytes of its growth.
ErrorCode reserve_history(Vm& vm, std::vector<Change>& changes) {
  std::vector<const RcHeader*> objects;
  objects.reserve(changes.size());
  for (const Change& c : changes) objects.push_back(c.cell.header());
  std::vector<Rc<CollectorCell>> cells = registered_cells_of(vm, objects);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!cells[i]) return ErrorCode::Task;
    InformationRecord& cell = *changes[i].cell;
    uint64_t length, capacity;
    {
      auto g = cell.lock.lock(kCellPoisoned);
      length = cell.state.history.size();
      capacity = cell.state.history.capacity();
    }
    const uint64_t want = length < capacity ? capacity : (capacity == 0 ? 1 : capacity * 2);
    if (ErrorCode e = reserve_cell_growth(*cells[i], length + kReservedLinks,
                                          (want - capacity) * kHistoryEntryBytes);
        e != kOk) {
      return e;
    }
    if (want != capacity) {
      auto g = cell.lock.lock(kCellPoisoned);
      try {
        cell.state.history.reserve(want);
      } catch (const std::bad_alloc&) {
        return ErrorCode::Oom;
      }
    }
    changes[i].collector = std::move(cells[i]);
  }
  return kOk;
}

void commit(Vm& vm, std::vector<Change>& changes) {
  const uint64_t revision = vm.revision + 1;
  for (Change& c : changes) {
    collector_write_barrier(*c.collector);
    auto g = c.cell->lock.lock(kCellPoisoned);
    InformationState& st = c.cell->state;
    st.history.emplace_back(st.revision, std::move(st.current));
    st.current = std::move(c.value);
    st.revision = revision;
  }
  vm.revision = revision;
}

}  // namespace

ErrorCode propagate_observation(Vm& vm, const Rc<InformationRecord>& cell, const Slot& value,
                                uint32_t b) {
  Gathering g;
  gather_reachable(vm, g);
  g.add(cell);
  std::vector<Change> changes;
  if (ErrorCode e = recompute_affected(vm, g, cell.get(), value, b, changes); e != kOk) return e;
  if (ErrorCode e = reserve_history(vm, changes); e != kOk) return e;
  commit(vm, changes);
  return kOk;
}

}  // namespace tuvo::vm
