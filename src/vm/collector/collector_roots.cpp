// Root registrations: a value that leaves the machine (a task's result, a copy held by the
// host) is registered with the collector owner, so the objects it reaches stay live for as
// long as the returned handle is held. (`scan_task_roots`, which checks a task's result
// first, lives with the other reachability checks in collector_owner.cpp.)
#include "vm/collector/collector.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm {

namespace {

constexpr uint64_t kRegistrationBytes = 88;
constexpr uint64_t kRegistrationEdges = 5;

}  // namespace

bool reaches_traced_object(const Slot& slot) noexcept {
  // An empty slot (a failure carrying its code) reaches nothing.
  if (slot.is_empty()) return false;
  return slot.has_links() || variant_traits(slot.value.variant()).collector_traced;
}

RootedSlot scan_slot_roots(const Rc<CollectorOwner>& owner, Slot slot) {
  if (!owner) return RootedSlot::failure(ErrorCode::InvalidState);
  RootedSlot rooted;
  rooted.owner = owner;
  if (!reaches_traced_object(slot)) {
    rooted.slot = std::move(slot);
    return rooted;
  }
  auto charge = heap_charge(owner->heap, kRegistrationBytes);
  if (!charge) return RootedSlot::failure(charge.error());
  if (ErrorCode e = collector_reserve(*charge, 0, kRegistrationEdges); e != ErrorCode::Ok) {
    return RootedSlot::failure(e);
  }
  charge->reserved_edges = kRegistrationEdges;
  Rc<SharedCharge> record_charge = make_rc<SharedCharge>(std::move(*charge));

  auto guard = owner->registrations_lock.lock("called `Result::unwrap()` on an `Err` value");
  if (ErrorCode e = owner->registrations.grow_for_one(); e != ErrorCode::Ok) {
    return RootedSlot::failure(e);
  }
  if (owner->next_registration_id == ~uint64_t{0}) return RootedSlot::failure(ErrorCode::Oom);
  Rc<RegistrationHandle> handle = make_rc<RegistrationHandle>();
  handle->owner = owner.downgrade();
  handle->id = owner->next_registration_id++;
  handle->charge_record = record_charge;
  RegistrationRecord record;
  record.id = handle->id;
  record.charge_record = std::move(record_charge);
  record.handle = handle.downgrade();
  record.slot = clone_slot(slot);
  if (ErrorCode e = owner->registrations.push(std::move(record)); e != ErrorCode::Ok) {
    return RootedSlot::failure(e);
  }
  owner->heap->mutations.fetch_add(1, std::memory_order_acq_rel);
  rooted.handle = std::move(handle);
  rooted.slot = std::move(slot);
  return rooted;
}

}  // namespace tuvo::vm
