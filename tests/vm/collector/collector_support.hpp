// Builders shared by the collector tests: arrays linked to their cells, cycles of them, a
// lock held by another thread, and root registrations made the way the collector makes them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vm/collector/collector.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm::testing {

// A new array of capacity `cap` on the heap, linked to its cell (and so pinned while the heap
// has an owner).
inline Rc<SharedArray> new_tracked_array(const Rc<Heap>& heap, uint64_t cap = 2) {
  auto object = new_array_with_capacity(heap, cap);
  EXPECT_TRUE(object.has_value());
  Slot s = array_slot_from_object(make_rc<SharedArray>(std::move(*object)));
  return s.value.share<Variant::Array>();
}

inline Slot slot_of(const Rc<SharedArray>& a) {
  return Slot(Value::shared<Variant::Array>(Rc<SharedArray>(a)));
}

inline void push_slot(const Rc<SharedArray>& a, Slot s) {
  auto g = a->lock.lock();
  ASSERT_EQ(push_value(a->object.slots(), std::move(s)), ErrorCode::Ok);
}

inline uint64_t length_of(const Rc<SharedArray>& a) {
  auto g = a->lock.lock();
  return a->object.size();
}

// Bytes the array and its cell are charged.
inline uint64_t charged_bytes(const Rc<SharedArray>& a) {
  return a->object.slots().charge.bytes + CollectorCell::kRecordBytes;
}

// Two arrays that contain each other; only weak references are returned.
struct Pair {
  Weak<SharedArray> a, b;
  uint64_t bytes = 0;
};
inline Pair make_cycle(const Rc<Heap>& heap, Rc<SharedArray>* keep_a = nullptr) {
  Rc<SharedArray> a = new_tracked_array(heap);
  Rc<SharedArray> b = new_tracked_array(heap);
  push_slot(a, slot_of(b));
  push_slot(b, slot_of(a));
  Pair p{a.downgrade(), b.downgrade(), charged_bytes(a) + charged_bytes(b)};
  if (keep_a) *keep_a = a;
  return p;
}

// Holds a lock on another thread until destroyed, so this thread's try-lock sees it held.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(PoisonLock& lock)
      : t_([this, &lock] {
          auto g = lock.lock();
          std::unique_lock<std::mutex> l(m_);
          held_ = true;
          cv_.notify_all();
          cv_.wait(l, [this] { return release_; });
        }) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return held_; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard<std::mutex> l(m_);
      release_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool release_ = false;
  std::thread t_;
};

// Registers a copy of the slot as a root of the owner, as the exporting paths do.
inline Rc<RegistrationHandle> register_root(const Rc<CollectorOwner>& owner, const Slot& slot) {
  auto g = owner->registrations_lock.lock();
  auto charge = heap_charge(owner->heap, 88);
  EXPECT_TRUE(charge.has_value());
  Rc<SharedCharge> record_charge = make_rc<SharedCharge>(std::move(*charge));
  Rc<RegistrationHandle> handle = make_rc<RegistrationHandle>();
  handle->owner = owner.downgrade();
  handle->id = owner->next_registration_id++;
  handle->charge_record = record_charge;
  RegistrationRecord rec;
  rec.id = handle->id;
  rec.charge_record = record_charge;
  rec.handle = handle.downgrade();
  rec.slot = clone_slot(slot);
  EXPECT_EQ(owner->registrations.push(std::move(rec)), ErrorCode::Ok);
  owner->heap->mutations.fetch_add(1);
  return handle;
}

// A class instance value whose arena entry (kept in `keep`) is complete or not, charged to
// `heap` when one is given and made by the machine of `token`.
inline Slot instance_slot(bool complete, const Rc<Heap>& heap, Rc<VmIdentityToken> token,
                          Rc<ArenaEntry>* keep) {
  *keep = make_rc<ArenaEntry>();
  (*keep)->complete.store(complete ? 1 : 0);
  if (heap) {
    auto charge = heap_charge(heap, 16);
    EXPECT_TRUE(charge.has_value());
    (*keep)->charge = std::move(*charge);
  }
  Rc<ClassHandle> h = make_rc<ClassHandle>();
  h->entry = keep->downgrade();
  h->vm_identity = std::move(token);
  return Slot(Value::shared<Variant::Class>(std::move(h)));
}

inline CollectorOutcome run_unlimited(CollectorOwner& owner) {
  return collector_run(owner, CollectorBudget::unlimited(), CollectorAction{});
}

}  // namespace tuvo::vm::testing
