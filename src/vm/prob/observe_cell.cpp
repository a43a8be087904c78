// The cell-bound route of observation: which new value a source cell takes, before the
// propagation engine recomputes what depends on it.
#include "vm/prob/observe_cell.hpp"

#include "vm/values/equality.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/conditioning.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Turns an observation into the next value of a source cell and hands it on for propagation. The
// entry point copies what it needs out of the cell under its lock, then takes one of two routes:
// conditioning the current value on the evidence, or admitting the observed value itself. Either
// route yields only a candidate, so a refusal returns before propagation has been asked to change
// anything.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kCellPoisoned = "information cell lock poisoned";
// From this bytecode version on, an unshared cell is conditioned on the evidence.
constexpr uint32_t kEvidenceVersion = 5;

bool any_equal(const Slot& observed, const Possibility& p) {
  for (const Slot& alt : p.alternatives) {
    if (value_eq(alt, observed)) return true;
  }
  return false;
}

bool any_equal(const Slot& observed, const PathSet& p) {
  for (const PathEntry& e : p.entries) {
    if (value_eq(e.value, observed)) return true;
  }
  return false;
}

bool two_element_array(const Value& v) {
  if (!v.is(Variant::Array)) return false;
  SharedArray& a = *v.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return a.object.size() == 2;
}

// The value route: the observed value itself, when the cell's current value admits it.
SlotResult admitted_value(Vm& vm, const Slot& current, const Slot& observed, bool shared) {
  Slot value = resolve_slot(observed);
  // Isolation precedes the admission test, so the slot that is compared is the same one that is
  // returned.
  if (ErrorCode e = isolate_value(value, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
      e != kOk) {
    return e;
  }
  const Value& c = current.value;
  bool admitted;
  // Membership alone decides here and weights are not consulted: with alternatives 1, 2 and 3,
  // observing 2 yields 2, observing 5 is InvalidConditioning, and an empty set admits nothing.
  if (c.is(Variant::Possibility)) {
    admitted = any_equal(value, *c.get<Variant::Possibility>());
  } else if (c.is(Variant::Paths)) {
    admitted = any_equal(value, *c.get<Variant::Paths>());
  } else if (shared) {
    // A shared cell's plain current value is never compared; the array's length is the whole test.
    if (!two_element_array(value.value)) return ErrorCode::InvalidParameters;
    admitted = true;
  } else {
    admitted = value_eq(current, value);
  }
  if (!admitted) return ErrorCode::InvalidConditioning;
  return value;
}

}  // namespace

SlotResult observe_cell(Vm& vm, const Slot& target, const Slot& observed, uint32_t b) {
  const Rc<InformationRecord>& cell = target.information;
  if (!cell) return ErrorCode::Format;
  bool shared;
  {
    auto g = cell->lock.lock(kCellPoisoned);
    if (cell->state.recompute_mode != 0) return ErrorCode::Format;
    shared = cell->state.shared != 0;
  }
  if (vm.live_paths > 1) return ErrorCode::UnresolvedValue;
  // Stays a default slot when the cell holds nothing. The block drops the lock before conditioning
  // and propagation run, because two cell locks must never be held together.
  Slot current;
  {
    auto g = cell->lock.lock(kCellPoisoned);
    if (!cell->state.current.is_empty()) current = cell->state.current;
  }
  const bool evidence = vm.chunk && vm.chunk->version >= kEvidenceVersion && !shared;
  SlotResult next = evidence ? joint_condition_map(vm, current, observed)
                             : admitted_value(vm, current, observed, shared);
  if (!next.ok()) return next;
  if (ErrorCode e = propagate_observation(vm, cell, next.slot, b); e != kOk) return e;
  // Counted only once propagation has succeeded, so failed observations leave the counter alone.
  ++vm.observations;
  return clone_slot(target);
}

}  // namespace tuvo::vm
