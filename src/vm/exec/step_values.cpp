// The register and slot helpers of the step: constants, state writes, the isolation check
// of values that leave the machine, container stores, the value operations of BINARY,
// COMPARE and UNARY, array building and printing. Reading a slot through its information
// cell is defined beside the cell's record (info/information_read.cpp).
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "platform/fatal.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/display.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

constexpr ErrorCode kOk = ErrorCode::Ok;

SlotResult constant_to_slot(Vm& vm, const bytecode::Constant& constant) {
  switch (constant.kind()) {
    case bytecode::ConstantKind::Null: return Slot();
    case bytecode::ConstantKind::Number: return Slot(Value::number(constant.as_number()));
    case bytecode::ConstantKind::Bool: return Slot(Value::boolean(constant.as_bool()));
    case bytecode::ConstantKind::String: {
      auto s = new_string(*vm.heap, constant.as_string());
      if (!s) return s.error();
      return Slot(Value::string(std::move(*s)));
    }
  }
  return Slot();
}

namespace {

bool valid_state(const BinaryState& s) {
  if (!std::isfinite(s.p) || !std::isfinite(s.d_re) || !std::isfinite(s.d_im)) return false;
  if (s.p > 1 || s.p < 0) return false;
  double m = s.d_re * s.d_re + s.d_im * s.d_im;
  if (!std::isfinite(m) || m > 1) return false;
  if ((s.p == 0 || s.p == 1) && (s.d_re != 0 || s.d_im != 0)) return false;
  return true;
}

}  // namespace

ErrorCode write_state_register(Vm& vm, uint32_t index, BinaryState state, Rc<StateMetadata> metadata) {
  if (!valid_state(state)) return ErrorCode::InvalidState;
  Frame& top = vm.top_frame();
  if (index >= top.registers.size()) fatal("state write beyond the frame's registers");
  RegisterHistory& history = top.histories[index];
  if (ErrorCode e = history_reserve(vm, history); e != kOk) return e;
  ++vm.state_transitions;
  top.registers[index] = Slot(Value::state(state, metadata));
  history_record(history, StateSnapshot{state, std::move(metadata)});
  return kOk;
}

// ---- Isolation --------------------------------------------------------------------------------

namespace {

ErrorCode refusal(const Value& v, ErrorCode code, bool strict) {
  Variant k = v.variant();
  if (strict && (k == Variant::Distribution || k == Variant::JointState || k == Variant::StateDist)) {
    return code;
  }
  if ((k == Variant::Possibility || k == Variant::Paths) && code == ErrorCode::UnresolvedValue) {
    return ErrorCode::UnresolvedValue;
  }
  if (k == Variant::SharedCapability && code == ErrorCode::ClaimRevoked &&
      v.get<Variant::SharedCapability>()->is_revoked()) {
    return ErrorCode::ClaimRevoked;
  }
  return kOk;
}

constexpr uint64_t kWalkEntryBytes = 128;
constexpr uint64_t kVisitedEntryBytes = 8;
constexpr uint64_t kSeenEntryBytes = 32;  // a hash-set node and its bucket

struct WalkEntry {
  Slot slot;
  uint64_t next = 0;
};

}  // namespace

ErrorCode isolate_value(const Slot& slot, uint64_t budget, ErrorCode code, bool strict) {
  Slot copy = slot;
  if (ErrorCode e = refusal(copy.value, code, strict); e != kOk) return e;
  if (!variant_traits(copy.value.variant()).holds_checked_values) return kOk;
  if (code == ErrorCode::UnresolvedValue && copy.value.is(Variant::Class)) return kOk;

  // The walk's own records are charged to a throw-away heap bounded by the budget.
  Rc<Heap> scratch = new_heap(budget);
  HeapCharge stack_charge;
  HeapCharge visited_charge;
  {
    auto c = heap_charge(scratch, 0);
    if (!c) return c.error();
    stack_charge = std::move(*c);
    auto d = heap_charge(scratch, 0);
    if (!d) return d.error();
    visited_charge = std::move(*d);
  }
  std::vector<WalkEntry> stack;
  std::vector<const void*> visited;
  // The hash set beside the visited list, for constant-time lookups; charged to the same
  // scratch heap, per entry of its capacity.
  std::unordered_set<const void*> seen;
  HeapCharge seen_charge;
  {
    auto c = heap_charge(scratch, 0);
    if (!c) return c.error();
    seen_charge = std::move(*c);
  }
  uint64_t seen_capacity = 0;
  auto push = [&](Slot s) -> ErrorCode {
    if (stack.size() == stack.capacity()) {
      uint64_t want = std::max<uint64_t>(1, stack.capacity() * 2);
      if (heap_recharge(stack_charge, want * kWalkEntryBytes) != kOk) {
        want = stack.size() + 1;
        if (ErrorCode e = heap_recharge(stack_charge, want * kWalkEntryBytes); e != kOk) return e;
      }
      stack.reserve(want);
    }
    stack.push_back(WalkEntry{std::move(s), 0});
    return kOk;
  };
  auto visit = [&](const void* id) -> ErrorCode {
    if (visited.size() == visited.capacity()) {
      uint64_t want = std::max<uint64_t>(1, visited.capacity() * 2);
      if (heap_recharge(visited_charge, want * kVisitedEntryBytes) != kOk) {
        want = visited.size() + 1;
        if (ErrorCode e = heap_recharge(visited_charge, want * kVisitedEntryBytes); e != kOk) return e;
      }
      visited.reserve(want);
    }
    if (seen.size() == seen_capacity) {
      uint64_t want = std::max<uint64_t>(1, seen_capacity * 2);
      if (heap_recharge(seen_charge, want * kSeenEntryBytes) != kOk) {
        want = seen_capacity + 1;
        if (ErrorCode e = heap_recharge(seen_charge, want * kSeenEntryBytes); e != kOk) return e;
      }
      seen.reserve(want);
      seen_capacity = want;
    }
    visited.push_back(id);
    seen.insert(id);
    return kOk;
  };

  if (ErrorCode e = visit(copy.value.identity()); e != kOk) return e;
  if (ErrorCode e = push(std::move(copy)); e != kOk) return e;
  while (!stack.empty()) {
    WalkEntry& top = stack.back();
    SlotResult child = collection_element_at(top.slot.value, top.next);
    if (!child.ok()) {
      stack.pop_back();
      continue;
    }
    ++top.next;
    const Value& v = child.slot.value;
    if (ErrorCode e = refusal(v, code, strict); e != kOk) return e;
    if (!variant_traits(v.variant()).holds_checked_values) continue;
    if (code == ErrorCode::UnresolvedValue && v.is(Variant::Class)) continue;
    if (seen.count(v.identity()) != 0) continue;
    if (ErrorCode e = visit(v.identity()); e != kOk) return e;
    if (ErrorCode e = push(std::move(child.slot)); e != kOk) return e;
  }
  return kOk;
}

// ---- Container stores -----------------------------------------------------------------------------

namespace {

template <class Shared>
ErrorCode check_store_in(Vm& vm, Shared& container, const Slot& value) {
  auto guard = container.lock.try_lock();
  if (!guard) return ErrorCode::UnsupportedOperation;
  if (container.object.frozen) return ErrorCode::UnsupportedOperation;
  uint8_t phase = container.object.cell ? container.object.cell->phase.load(std::memory_order_acquire) : 0;
  guard->unlock();
  if (phase == 2) return trace_reachable(vm, value);
  return kOk;
}

}  // namespace

ErrorCode check_container_store(Vm& vm, const Value& container, const Slot& value) {
  if (container.is(Variant::Array)) return check_store_in(vm, *container.get<Variant::Array>(), value);
  if (container.is(Variant::Map)) return check_store_in(vm, *container.get<Variant::Map>(), value);
  return ErrorCode::Type;
}

// ---- Value operations -----------------------------------------------------------------------------

namespace {

// A map of exactly the entries "prediction" and "uncertainty", both tensors.
bool is_uncertain_tensor(const Value& v) {
  if (!v.is(Variant::Map)) return false;
  SharedMap* m = v.get<Variant::Map>();
  auto guard = m->lock.lock();
  const auto& entries = m->object.entries;
  if (entries.size() != 2) return false;
  const Slot* p = map_lookup(entries, "prediction");
  const Slot* u = map_lookup(entries, "uncertainty");
  return p && u && p->value.is(Variant::Tensor) && u->value.is(Variant::Tensor);
}

bool lifts(const Value& v) {
  return v.is(Variant::Possibility) || v.is(Variant::Paths) || v.is(Variant::Tensor) ||
         is_uncertain_tensor(v);
}

}  // namespace

ErrorCode apply_value_operation(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                                uint32_t op, Slot& out) {
  Slot l = resolve_slot(left);
  Slot r = resolve_slot(right);
  ErrorCode code;
  if (lifts(l.value) || lifts(r.value)) {
    if (mode != 0 && (l.value.is(Variant::Tensor) || r.value.is(Variant::Tensor) ||
                      l.value.is(Variant::Map) || r.value.is(Variant::Map))) {
      return ErrorCode::Type;
    }
    code = lift_binary_op(vm, l, r, mode, op, out);
  } else {
    code = apply_scalar_operator(l, r, mode, op, out);
  }
  if (code != kOk) return code;
  if (left.information || right.information) {
    return write_back_cells(vm, left, &right, mode == 0 ? 1 : 2, op, out);
  }
  return kOk;
}

ErrorCode apply_unary_value_operation(Vm& vm, const Slot& operand, uint32_t op, Slot& out) {
  Slot s = resolve_slot(operand);
  ErrorCode code = lift_unary_op(vm, s, out, op);
  if (code == kOk && operand.information) code = write_back_cells(vm, operand, nullptr, 3, op, out);
  return code;
}

// ---- Arrays --------------------------------------------------------------------------------------------

namespace {

// An array of the registers [first, first + count) up to the first empty one, in a store of T
// (`put` appends a register). The elements go in before the vector has a cell, so the pushes
// (within the capacity: they cannot fail) skip the write barrier; the one barrier after them
// tells a collection watching the new cell the same as one per element would. When the
// storage can be had before the charge, the vector's charge and its cell's are made under one
// hold of the heap lock; otherwise the charged path decides (its failures are the ones that
// count).
template <class T, class Put>
SlotResult array_of_registers(Vm& vm, const Frame& top, uint32_t first, uint32_t count, Put put) {
  uint32_t pushed = 0;
  auto fill = [&](AccountedVec<T>& v) {
    for (; pushed < count; ++pushed) {
      const Slot& s = top.registers[first + pushed];
      if (s.is_empty()) break;
      put(v, s);
    }
  };
  Expected<ArrayObject, ErrorCode> array = unexpected(ErrorCode::Oom);
  AccountedVec<T> uncharged;
  if (start_uncharged_values(uncharged, count)) {
    fill(uncharged);
    array = new_array_object_charging(vm.heap, std::move(uncharged));
  } else {
    auto values = new_accounted_vec<T>(vm.heap, count, kArrayBaseBytes);
    if (!values) return values.error();
    fill(*values);
    array = new_array_object(std::move(*values));
  }
  if (!array) return array.error();
  if (pushed != 0) collector_write_barrier_of(array->cell);
  return array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
}

}  // namespace

SlotResult array_from_registers(Vm& vm, uint32_t first, uint32_t count) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  const Frame& top = vm.top_frame();
  // Registers that all hold null, numbers or booleans without links make a packed array.
  bool packable = true;
  for (uint32_t k = 0; k < count && packable; ++k) {
    const Slot& s = top.registers[first + k];
    uint64_t bits;
    if (s.is_empty()) break;
    packable = pack_scalar(s, &bits);
  }
  if (packable) {
    return array_of_registers<PackedScalar>(
        vm, top, first, count, [](AccountedVec<PackedScalar>& v, const Slot& s) {
          uint64_t bits = 0;
          (void)pack_scalar(s, &bits);
          (void)v.push(PackedScalar{bits});
        });
  }
  return array_of_registers<Slot>(vm, top, first, count,
                                  [](AccountedVec<Slot>& v, const Slot& s) {
                                    (void)v.push(Slot(s));
                                  });
}

SlotResult new_array_from_registers(Vm& vm, uint32_t first, uint32_t count) {
  SlotResult r = array_from_registers(vm, first, count);
  if (r.ok() || r.error() != ErrorCode::Oom || !vm.construction_records.empty()) return r;
  if (ErrorCode e = run_full_collection(vm); e != kOk) return e;
  return array_from_registers(vm, first, count);
}

SlotResult new_array_value(Vm& vm, std::vector<Slot> slots) {
  uint64_t bytes = 0;
  if (!checked_mul(kSlotChargeBytes, slots.size(), &bytes) || !checked_add(bytes, kArrayBaseBytes, &bytes)) {
    return ErrorCode::Oom;
  }
  return array_value_from_slots(vm.heap, std::move(slots));
}

SlotResult ok_value_pair(Vm& vm, bool flag, Slot slot) {
  std::vector<Slot> pair;
  pair.reserve(2);
  pair.emplace_back(Value::boolean(flag));
  pair.push_back(std::move(slot));
  return new_array_value(vm, std::move(pair));
}

std::vector<Slot> clone_slot_range(std::span<const Slot> slots) {
  return std::vector<Slot>(slots.begin(), slots.end());
}

Rc<StringObject> slot_string_or_empty(const Slot& slot) {
  if (slot.value.is_string()) return slot.value.share<Variant::String>();
  return arc_str_from("");
}

// ---- Printing ------------------------------------------------------------------------------------------

ErrorCode print_value(Vm& vm, const Slot& slot) {
  // The text is charged to the machine's heap while it is built and written.
  auto text = display_value(slot, remaining_budget(vm), vm.heap);
  if (!text) return text.error();
  const std::string_view bytes = text->view();
  if (vm.output_capture) {
    OutputCapture& cap = *vm.output_capture;
    auto guard = cap.lock.lock("captured output lock poisoned");
    if (cap.text.size() + bytes.size() >= kCapturedOutputLimit) return ErrorCode::Limit;
    cap.text += bytes;
    cap.text += '\n';
    return kOk;
  }
  // The line goes out under one hold of the stream's lock, so another task's line cannot
  // come between the text and its newline, and the text is not copied to append it.
  ::flockfile(stdout);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);  // an empty text has no storage
  std::putc('\n', stdout);
  ::funlockfile(stdout);
  return kOk;
}

}  // namespace tuvo::vm
