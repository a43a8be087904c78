// The collector owner's lifetime and the checks over its graph: dropping a machine, detached
// owners collected through the thread's registry, registrations dropped under contention,
// thread exit, the owner's last reference, reachability checks, reclaiming uniquely held
// payloads, and collections racing a thread that keeps changing a shared container.
#include "vm/collector/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vm/collector/collector_support.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::collector_owner_test {
namespace {

using testing::HeldElsewhere;
using testing::length_of;
using testing::make_cycle;
using testing::new_tracked_array;
using testing::push_slot;
using testing::register_root;
using testing::run_unlimited;
using testing::slot_of;

std::unique_ptr<Vm> halting_machine() {
  return testing::machine(testing::make_chunk({testing::ins(bytecode::Opcode::HALT)}));
}

struct Owned {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
};

// ---- Owner lifetime --------------------------------------------------------------------------

TEST(OwnerLifetime, DroppingAMachineFreesWhatOnlyItsRegistersHeld) {
  auto vm = halting_machine();
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(vm->heap, &a);
  vm->frames.back().registers[0] = slot_of(a);
  a.reset();
  Rc<SharedArray> outside = new_tracked_array(vm->heap);
  push_slot(outside, Slot(Value::number(7)));
  Rc<CollectorOwner> owner = vm->collector_owner;
  ASSERT_TRUE(p.a.alive());

  vm_release_collector(*vm);
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_TRUE(owner->detached.load());
  vm.reset();
  EXPECT_EQ(length_of(outside), 1u);  // held from outside the machine: kept whole
}

TEST(OwnerLifetime, DroppingAMachineFreesItsContainerChainsAndKeepsWhatIsHeldFromOutside) {
  // A chain of containers only the registers held (the newest first and the oldest first),
  // with a cycle at its end, goes; a container held from outside keeps its whole chain.
  auto vm = halting_machine();
  Rc<SharedArray> inner = new_tracked_array(vm->heap);
  Rc<SharedArray> cycle_head;
  testing::Pair p = make_cycle(vm->heap, &cycle_head);
  push_slot(inner, slot_of(cycle_head));
  cycle_head.reset();
  Rc<SharedArray> outer = new_tracked_array(vm->heap);
  push_slot(outer, slot_of(inner));
  Rc<SharedArray> older_parent = new_tracked_array(vm->heap);
  Rc<SharedArray> newer_child = new_tracked_array(vm->heap);
  push_slot(older_parent, slot_of(newer_child));
  Rc<SharedArray> kept = new_tracked_array(vm->heap);
  Rc<SharedArray> kept_child = new_tracked_array(vm->heap);
  push_slot(kept_child, Slot(Value::number(3)));
  push_slot(kept, slot_of(kept_child));
  vm->frames.back().registers[0] = slot_of(outer);
  vm->frames.back().registers[1] = slot_of(older_parent);
  vm->frames.back().registers[2] = slot_of(kept);
  const Weak<SharedArray> gone[] = {outer.downgrade(), inner.downgrade(),
                                    older_parent.downgrade(), newer_child.downgrade()};
  const Weak<SharedArray> child = kept_child.downgrade();
  outer.reset();
  inner.reset();
  older_parent.reset();
  newer_child.reset();
  kept_child.reset();

  vm_release_collector(*vm);
  for (const Weak<SharedArray>& w : gone) EXPECT_FALSE(w.alive());
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  vm.reset();
  ASSERT_EQ(length_of(kept), 1u);
  Rc<SharedArray> still = child.upgrade();
  ASSERT_TRUE(still);
  EXPECT_EQ(length_of(still), 1u);
}

// Containers that only their cells' pins hold once the registers are gone are freed before
// the collection, whichever order they were made in; a container held from outside keeps
// itself and what it holds.
TEST(OwnerLifetime, ContainersOnlyTheirPinsHoldGoWithTheMachine) {
  auto vm = testing::machine(testing::assemble_text(
      "LOAD_CONST R0 0\n"
      "ARRAY_NEW R1 R0 1\n"  // an outer array made before its row
      "ARRAY_NEW R2 R0 1\n"
      "ARRAY_SET R1 R0 R2\n"
      "ARRAY_NEW R3 R0 1\n"  // a row made before the array that holds it
      "ARRAY_NEW R4 R3 1\n"
      "ARRAY_NEW R5 R0 1\n"  // the same, the holder then held from outside
      "ARRAY_NEW R6 R5 1\n"
      "HALT\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  std::vector<Weak<SharedArray>> gone;
  for (uint32_t r : {1u, 2u, 3u, 4u}) {
    gone.push_back(vm->frames.back().registers[r].value.share<Variant::Array>().downgrade());
  }
  Rc<SharedArray> outside = vm->frames.back().registers[6].value.share<Variant::Array>();
  Weak<SharedArray> inner = vm->frames.back().registers[5].value.share<Variant::Array>().downgrade();

  vm_release_collector(*vm);
  for (size_t i = 0; i < gone.size(); ++i) EXPECT_FALSE(gone[i].alive()) << i;
  ASSERT_TRUE(inner.alive());
  ASSERT_EQ(length_of(outside), 1u);
  EXPECT_EQ(outside->object.slots()[0].value.identity(), inner.upgrade().get());
  Rc<Heap> heap = vm->heap;
  vm.reset();
  outside.reset();
  heap_sweep(*heap);
  EXPECT_FALSE(inner.alive());
  EXPECT_EQ(heap_used(*heap), 0u);
}

// A value registered and let go at once (as a host call's checked result is) stays in its
// record until a collection; dropping the machine frees it and its chain whichever order the
// chain was made in, while a value whose handle is still held keeps itself and its chain,
// and its registration still roots it afterwards.
TEST(OwnerLifetime, ValuesOfDroppedRegistrationsGoWithTheMachine) {
  auto vm = halting_machine();
  Rc<CollectorOwner> owner = vm->collector_owner;
  Rc<SharedArray> child = new_tracked_array(vm->heap);
  Rc<SharedArray> parent = new_tracked_array(vm->heap);
  push_slot(parent, slot_of(child));
  Rc<SharedArray> older = new_tracked_array(vm->heap);
  Rc<SharedArray> newer = new_tracked_array(vm->heap);
  push_slot(older, slot_of(newer));
  Rc<SharedArray> kept = new_tracked_array(vm->heap);
  Rc<SharedArray> kept_child = new_tracked_array(vm->heap);
  push_slot(kept_child, Slot(Value::number(4)));
  push_slot(kept, slot_of(kept_child));
  (void)register_root(owner, slot_of(parent));  // handle dropped at once
  (void)register_root(owner, slot_of(older));
  Rc<RegistrationHandle> held = register_root(owner, slot_of(kept));
  const Weak<SharedArray> gone[] = {child.downgrade(), parent.downgrade(), older.downgrade(),
                                    newer.downgrade()};
  const Weak<SharedArray> kept_weak = kept.downgrade();
  const Weak<SharedArray> kept_child_weak = kept_child.downgrade();
  child.reset();
  parent.reset();
  older.reset();
  newer.reset();
  kept.reset();
  kept_child.reset();

  vm_release_collector(*vm);
  for (size_t i = 0; i < std::size(gone); ++i) EXPECT_FALSE(gone[i].alive()) << i;
  Rc<SharedArray> still = kept_weak.upgrade();
  ASSERT_TRUE(still);
  ASSERT_EQ(length_of(still), 1u);
  EXPECT_EQ(still->object.slots()[0].value.identity(), kept_child_weak.upgrade().get());
  still.reset();
  vm.reset();
  EXPECT_TRUE(kept_weak.alive());  // the live registration still roots it
  held.reset();
  EXPECT_FALSE(kept_weak.alive());
  EXPECT_FALSE(kept_child_weak.alive());
}

TEST(OwnerLifetime, AProgramsCyclesGoWithItsMachine) {
  auto vm = testing::machine(testing::assemble_text(
      "LOAD_CONST R0 0\n"
      "ARRAY_NEW R1 R0 1\n"
      "ARRAY_NEW R2 R0 1\n"
      "ARRAY_SET R1 R0 R2\n"
      "ARRAY_SET R2 R0 R1\n"
      "HALT\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  Rc<Heap> heap = vm->heap;
  ASSERT_GT(heap_used(*heap), 0u);
  vm.reset();
  heap_sweep(*heap);
  EXPECT_EQ(heap_used(*heap), 0u);
}

TEST(OwnerLifetime, TheLastHandleOfADetachedOwnerCollectsOnTheDroppingThread) {
  Owned m;
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(m.heap, &a);
  Rc<RegistrationHandle> handle = register_root(m.owner, slot_of(a));
  a.reset();
  m.owner->detached.store(true);
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  ASSERT_TRUE(p.a.alive());  // rooted by the registration
  handle.reset();
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_TRUE(m.owner->registrations.empty());
  EXPECT_FALSE(m.owner->queued.load());
}

// Destroyed while the first collection frees the array holding it: drops a second handle of
// the same owner, then (being destroyed after that handle) looks at the owner.
struct SecondDrop {
  Rc<RegistrationHandle> handle;
  struct Probe {
    CollectorOwner* owner;
    bool* queued_during_collection;
    ~Probe() { *queued_during_collection = owner->queued.load(); }
  };
  Rc<Probe> probe;
  ~SecondDrop() {
    probe.reset();
    handle.reset();
  }
};

TEST(OwnerLifetime, ASecondDropDuringTheCollectionQueuesTheOwnerOnce) {
  Owned m;
  bool queued_during_collection = false;
  Weak<SharedArray> first, second;
  Rc<RegistrationHandle> h1;
  {
    Rc<SharedArray> c = new_tracked_array(m.heap);
    push_slot(c, slot_of(c));
    second = c.downgrade();
    auto drop = make_rc<SecondDrop>();
    drop->handle = register_root(m.owner, slot_of(c));
    drop->probe = make_rc<SecondDrop::Probe>(
        SecondDrop::Probe{m.owner.get(), &queued_during_collection});
    Rc<Tensor> tensor = make_rc<Tensor>();
    tensor->device_buffer = RcAny(std::move(drop));
    Rc<SharedArray> a = new_tracked_array(m.heap);
    push_slot(a, Slot(Value::shared<Variant::Tensor>(std::move(tensor))));
    first = a.downgrade();
    h1 = register_root(m.owner, slot_of(a));
  }
  h1.reset();  // not detached yet: the record is only marked free
  ASSERT_TRUE(first.alive());
  m.owner->detached.store(true);
  m.owner->queued.store(true);
  registry_push(m.owner);
  EXPECT_EQ(registry_flush(), ErrorCode::Ok);
  EXPECT_TRUE(queued_during_collection);
  EXPECT_FALSE(first.alive());
  EXPECT_FALSE(second.alive());  // the queued owner was collected again by the same flush
  EXPECT_TRUE(m.owner->registrations.empty());
  EXPECT_FALSE(m.owner->queued.load());
}

TEST(OwnerLifetime, AHandleDroppedWhileTheRegistrationsAreLockedLeavesItsRecord) {
  Owned m;
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(m.heap, &a);
  Rc<RegistrationHandle> handle = register_root(m.owner, slot_of(a));
  a.reset();
  {
    HeldElsewhere held(m.owner->registrations_lock);
    handle.reset();
  }
  ASSERT_EQ(m.owner->registrations.size(), 1u);
  EXPECT_NE(m.owner->registrations[0].id, 0u);
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_TRUE(m.owner->registrations.empty());
  EXPECT_FALSE(p.a.alive());
}

TEST(OwnerLifetime, AtThreadExitTheQueuedOwnersAreCollected) {
  Owned m;
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(m.heap, &a);
  Rc<RegistrationHandle> handle = register_root(m.owner, slot_of(a));
  a.reset();
  m.owner->detached.store(true);
  std::mutex mu;
  std::condition_variable cv;
  bool dropped = false, release = false;
  std::thread worker;
  {
    HeldElsewhere held(m.owner->mark_lock);
    worker = std::thread([&] {
      handle.reset();  // its collection cannot run yet: the owner stays queued here
      std::unique_lock<std::mutex> l(mu);
      dropped = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return dropped; });
  }
  EXPECT_TRUE(p.a.alive());
  EXPECT_TRUE(m.owner->queued.load());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_FALSE(m.owner->queued.load());
}

TEST(OwnerLifetime, TheLastReferenceToAnOwnerWithSomethingLeftCollectsOnce) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(heap, &a);
  Rc<SharedArray> outside = new_tracked_array(heap);
  register_root(owner, slot_of(a)).reset();  // a dead registration is left
  a.reset();
  owner.reset();
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_FALSE(heap_owner(*heap));
  EXPECT_FALSE(outside->object.cell->pinned.load());  // survivors are held only by counts
  Weak<SharedArray> w = outside.downgrade();
  outside.reset();
  EXPECT_FALSE(w.alive());
}

// ---- Reachability checks -----------------------------------------------------------------------

TEST(Reachability, TraceReachableRaisesThePhaseOfWhatTheValueReaches) {
  auto vm = halting_machine();
  Rc<SharedArray> outer = new_tracked_array(vm->heap);
  Rc<SharedArray> inner = new_tracked_array(vm->heap);
  Rc<SharedArray> other = new_tracked_array(vm->heap);
  push_slot(outer, slot_of(inner));
  Rc<ArenaEntry> entry = make_rc<ArenaEntry>();
  Rc<ClassHandle> instance = make_rc<ClassHandle>();
  instance->entry = entry.downgrade();
  push_slot(inner, Slot(Value::shared<Variant::Class>(instance)));
  inner->object.cell->phase.store(3);  // higher phases stay

  EXPECT_EQ(trace_reachable(*vm, slot_of(outer)), ErrorCode::Ok);
  EXPECT_EQ(outer->object.cell->phase.load(), 2);
  EXPECT_EQ(inner->object.cell->phase.load(), 3);
  EXPECT_EQ(entry->phase.load(), 2);
  EXPECT_EQ(other->object.cell->phase.load(), 0);
  EXPECT_EQ(vm->collector_owner->mark_arrays.nodes.size(), 0u);
  // A number reaches nothing.
  EXPECT_EQ(trace_reachable(*vm, Slot(Value::number(1))), ErrorCode::Ok);

  HeldElsewhere held(vm->collector_owner->mark_lock);
  EXPECT_EQ(trace_reachable(*vm, slot_of(other)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(other->object.cell->phase.load(), 0);
}

TEST(Reachability, TraceReachableChargesTheInstructionBudget) {
  auto vm = halting_machine();
  Rc<SharedArray> a = new_tracked_array(vm->heap);
  vm->instruction_limit = 1;
  EXPECT_EQ(trace_reachable(*vm, slot_of(a)), ErrorCode::Limit);
  vm->instruction_limit = 1000;
  vm->cancel_flag->raise();
  EXPECT_EQ(trace_reachable(*vm, slot_of(a)), ErrorCode::Cancelled);
}

// Emptying the graph after a check or a collection leaves no cell it held marked as being in
// a collection, whether or not the walk itself flagged it.
TEST(Reachability, ChecksAndCollectionsLeaveNoCellFlaggedAsInACollection) {
  auto vm = halting_machine();
  Rc<SharedArray> outer = new_tracked_array(vm->heap);
  Rc<SharedArray> inner = new_tracked_array(vm->heap);
  push_slot(outer, slot_of(inner));
  inner->object.cell->in_collection.store(1);  // left by an interrupted pass

  ASSERT_TRUE(collect_live_roots(*vm, slot_of(outer), true).ok());
  EXPECT_EQ(outer->object.cell->in_collection.load(), 0);
  EXPECT_EQ(inner->object.cell->in_collection.load(), 0);

  inner->object.cell->in_collection.store(1);
  EXPECT_EQ(trace_reachable(*vm, slot_of(outer)), ErrorCode::Ok);
  EXPECT_EQ(inner->object.cell->in_collection.load(), 0);

  vm->frames.back().registers[0] = slot_of(outer);
  ASSERT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_EQ(outer->object.cell->in_collection.load(), 0);
  EXPECT_EQ(inner->object.cell->in_collection.load(), 0);
}

TEST(Reachability, CollectLiveRootsChecksWhatTheValueReaches) {
  auto vm = halting_machine();
  auto stranger = halting_machine();
  Rc<SharedArray> own = new_tracked_array(vm->heap);
  Rc<SharedArray> foreign_holder = new_tracked_array(vm->heap);
  push_slot(foreign_holder, slot_of(new_tracked_array(stranger->heap)));

  auto instance_slot = [&](bool complete, Rc<VmIdentityToken> token, Rc<ArenaEntry>* keep) {
    return testing::instance_slot(complete, Rc<Heap>(), std::move(token), keep);
  };
  Rc<ArenaEntry> e1, e2, e3;
  struct Case {
    const char* name;
    Slot value;
    ErrorCode expected;
  } cases[] = {
      {"own array", slot_of(own), ErrorCode::Ok},
      {"number", Slot(Value::number(3)), ErrorCode::Ok},
      {"another machine's array", slot_of(foreign_holder), ErrorCode::Task},
      {"complete instance", instance_slot(true, vm->vm_identity_token, &e1), ErrorCode::Ok},
      {"incomplete instance", instance_slot(false, vm->vm_identity_token, &e2),
       ErrorCode::UnsupportedOperation},
      {"another machine's instance", instance_slot(true, stranger->vm_identity_token, &e3),
       ErrorCode::Task},
      {"unregistered possibility",
       Slot(Value::shared<Variant::Possibility>(make_rc<Possibility>())), ErrorCode::Task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootedSlot r = collect_live_roots(*vm, c.value, true);
    EXPECT_EQ(r.error(), c.expected);
    if (c.expected == ErrorCode::Ok) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.owner, vm->collector_owner);
      // Only a value reaching traced objects is registered.
      EXPECT_EQ(static_cast<bool>(r.handle), !c.value.value.is_number());
      EXPECT_EQ(r.slot.value.identity(), c.value.value.identity());
    }
    EXPECT_EQ(vm->collector_owner->mark_arrays.nodes.size(), 0u);
  }

  // A pending construction refuses unless forced.
  vm->construction_records.emplace_back();
  EXPECT_EQ(collect_live_roots(*vm, slot_of(own), false).error(), ErrorCode::UnsupportedOperation);
  EXPECT_TRUE(collect_live_roots(*vm, slot_of(own), true).ok());
  vm->construction_records.clear();
  HeldElsewhere held(vm->collector_owner->mark_lock);
  EXPECT_EQ(collect_live_roots(*vm, slot_of(own), true).error(), ErrorCode::UnsupportedOperation);
}

// ---- Reclaiming a uniquely held payload ---------------------------------------------------

Rc<Possibility> registered_possibility(Vm& vm) {
  Possibility parts;
  parts.alternatives.push_back(Slot(Value::number(1)));
  parts.alternatives.push_back(Slot(Value::number(2)));
  SlotResult s = possibility_slot(vm, std::move(parts));
  EXPECT_TRUE(s.ok());
  return s.slot.value.share<Variant::Possibility>();
}

Rc<CollectorCell> cell_of(Heap& heap, RcHeader* object) {
  for (uint64_t i = 0; i < heap_cell_count(heap); ++i) {
    Rc<CollectorCell> c = heap_cell_at(heap, i);
    if (c && c->container.header() == object) return c;
  }
  return nullptr;
}

TEST(Reclaim, AUniquelyHeldPossibilityGivesItsPayloadAndBytesBack) {
  auto vm = halting_machine();
  Rc<Possibility> p = registered_possibility(*vm);
  Weak<Possibility> w = p.downgrade();
  Rc<CollectorCell> cell = cell_of(*vm->heap, p.header());
  ASSERT_TRUE(cell);
  const uint64_t object_bytes = cell->object_charge.bytes;
  ASSERT_GT(object_bytes, 0u);
  const uint64_t before = heap_used(*vm->heap);
  auto taken = reclaim_unique_possibility(*vm->heap, p);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->alternatives.size(), 2u);
  EXPECT_FALSE(p);
  EXPECT_FALSE(w.alive());
  EXPECT_FALSE(cell->pinned.load());
  EXPECT_EQ(before - heap_used(*vm->heap), object_bytes);
}

TEST(Reclaim, AnotherHolderGives18AndAHeldPinGives22) {
  auto vm = halting_machine();
  Rc<Possibility> p = registered_possibility(*vm);
  {
    Rc<Possibility> other = p;
    auto refused = reclaim_unique_possibility(*vm->heap, p);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrorCode::Task);
    EXPECT_EQ(p->alternatives.size(), 2u);
  }
  Rc<CollectorCell> cell = cell_of(*vm->heap, p.header());
  ASSERT_TRUE(cell);
  {
    HeldElsewhere held(cell->pin_lock);
    auto refused = reclaim_unique_possibility(*vm->heap, p);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrorCode::UnsupportedOperation);
    EXPECT_TRUE(p);
  }
  // An object no cell links is taken when the caller is its only holder.
  Rc<Possibility> bare = make_rc<Possibility>();
  EXPECT_TRUE(reclaim_unique_possibility(*vm->heap, bare).has_value());
}

// ---- Collections racing another thread ------------------------------------------------------

TEST(ConcurrentCollection, ChangesByAnotherThreadAbandonRunsAndNothingReachableIsFreed) {
  Owned m;
  Rc<SharedArray> shared = new_tracked_array(m.heap, 4);
  Rc<SharedArray> kept;
  testing::Pair live = make_cycle(m.heap, &kept);
  testing::Pair garbage = make_cycle(m.heap);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> damaged{0}, rounds{0};

  std::thread mutator([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      // A new array (refused while a collection holds the graph storage), stored in the
      // shared container, later taken out again; this thread holds it throughout.
      auto object = new_array_with_capacity(m.heap, 1);
      if (!object) continue;
      Slot s = array_slot_from_object(make_rc<SharedArray>(std::move(*object)));
      Rc<SharedArray> mine = s.value.share<Variant::Array>();
      push_slot(mine, Slot(Value::number(1)));
      {
        auto g = shared->lock.lock();
        if (push_value(shared->object.slots(), std::move(s)) != ErrorCode::Ok) continue;
      }
      std::this_thread::yield();
      {
        auto g = shared->lock.lock();
        shared->object.slots().truncate(shared->object.size() - 1);
        collector_write_barrier(*shared->object.cell);
      }
      if (length_of(mine) != 1) damaged.fetch_add(1);
      rounds.fetch_add(1);
    }
  });

  uint64_t completed = 0, abandoned = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rounds.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
    // Leave the other thread room to allocate between runs.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    CollectorOutcome out = run_unlimited(*m.owner);
    ASSERT_EQ(out.error, ErrorCode::Ok);
    (out.completed ? completed : abandoned) += 1;
    ASSERT_TRUE(live.b.alive());
    ASSERT_EQ(length_of(kept), 1u);
    ASSERT_EQ(length_of(live.b.upgrade()), 1u);
    if (abandoned >= 20 && completed >= 20 && rounds.load() >= 100) break;
  }
  stop.store(true);
  mutator.join();
  EXPECT_EQ(damaged.load(), 0u);
  EXPECT_GT(abandoned, 0u);
  EXPECT_GT(rounds.load(), 0u);
  EXPECT_EQ(length_of(shared), 0u);
  EXPECT_FALSE(garbage.a.alive());
  // Once the other thread is gone, the garbage left behind goes in one collection.
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_EQ(length_of(kept), 1u);
}

}  // namespace
}  // namespace tuvo::vm::collector_owner_test
