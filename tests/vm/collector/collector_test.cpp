// The collector's graph and full collection: cycles found and freed, live objects kept and
// promoted, pins, class instances, abandoning on held locks and concurrent changes, budget
// and growth failures, and the node index.
#include "vm/collector/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "vm/collector/collector_support.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm::collector_test {
namespace {

using testing::charged_bytes;
using testing::HeldElsewhere;
using testing::length_of;
using testing::make_cycle;
using testing::new_tracked_array;
using testing::push_slot;
using testing::run_unlimited;
using testing::slot_of;

// The heap is declared first because the owner is built from it, and members are initialised in
// declaration order. Each test makes its own pair, so byte counts and the mutation count start
// fresh and no test sees another's cells.
struct Owned {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
};

// The pair comes back as weak references only, so when the run starts the two arrays are held by
// each other's slot and by their pins. Neither counts as an outside holder, so both must go.
TEST(FullCollection, AnUnheldCycleIsClearedAndFreed) {
  Owned m;
  Rc<SharedArray> keep = new_tracked_array(m.heap);  // keeps the graph storage in use
  testing::Pair p = make_cycle(m.heap);
  // Read after both arrays exist, so the difference taken below covers only what the run gives
  // back.
  const uint64_t before = heap_used(*m.heap);
  CollectorOutcome out = run_unlimited(*m.owner);
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(out.error, ErrorCode::Ok);
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  // An exact equality: the slot storage of both arrays plus one cell record for each, as
  // charged_bytes summed them. Graph storage given back in the same run would break it, hence the
  // third array that stays alive.
  EXPECT_EQ(before - heap_used(*m.heap), p.bytes);
  EXPECT_EQ(m.owner->mark_arrays.nodes.size(), 0u);
}

// Only the first array has a holder outside the heap; the second is reached through the first
// one's slot. Its survival shows that marking follows links and does not just look at outside
// counts.
TEST(FullCollection, ACycleHeldFromARegisterIsMarkedAndPromoted) {
  Owned m;
  Rc<SharedArray> held;
  testing::Pair p = make_cycle(m.heap, &held);
  CollectorOutcome out = run_unlimited(*m.owner);
  ASSERT_TRUE(out.completed);
  ASSERT_TRUE(p.b.alive());
  Rc<SharedArray> b = p.b.upgrade();
  // A length of 1 on both sides shows that the links are still in place. An array could be alive
  // and yet have been emptied by the clearing step.
  EXPECT_EQ(length_of(held), 1u);
  EXPECT_EQ(length_of(b), 1u);
  EXPECT_EQ(held->object.cell->phase.load(), 1);
  EXPECT_EQ(b->object.cell->phase.load(), 1);
  // Both stay pinned: only unreachable objects give up their pins.
  EXPECT_TRUE(held->object.cell->pinned.load());
  EXPECT_TRUE(b->object.cell->pinned.load());
}

TEST(FullCollection, APinnedObjectWithNoOtherHolderIsFreed) {
  Owned m;
  Weak<SharedArray> w;
  // The test holds the cell by its own reference, so the pin flag can still be read after the
  // array it belonged to is gone.
  Rc<CollectorCell> cell;
  {
    Rc<SharedArray> a = new_tracked_array(m.heap);
    w = a.downgrade();
    cell = a->object.cell;
  }
  ASSERT_TRUE(w.alive());  // the pin holds it
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_FALSE(w.alive());
  EXPECT_FALSE(cell->pinned.load());
}

// The heap holds no objects here. Storage and state are given non-zero values first, so the zeros
// checked at the end must come from the run and not from the way the owner was built.
TEST(FullCollection, NothingToDoCompletesRunsTheActionAndRenewsTheMarkArrays) {
  Owned m;
  ASSERT_EQ(ensure_collector_capacity(m.owner->mark_arrays, 8, 8), ErrorCode::Ok);
  ASSERT_GT(m.owner->mark_arrays.nodes.capacity(), 0u);
  m.owner->collector_state.store(2);
  bool ran = false;
  // An action is a data pointer and a plain function, so the lambda can capture nothing and
  // reaches the flag through the pointer.
  CollectorAction action{&ran, [](void* p) { *static_cast<bool*>(p) = true; }};
  CollectorOutcome out = collector_run(*m.owner, CollectorBudget::unlimited(), action);
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(out.error, ErrorCode::Ok);
  EXPECT_TRUE(ran);
  EXPECT_EQ(m.owner->collector_state.load(), 0);
  EXPECT_EQ(m.owner->mark_arrays.nodes.capacity(), 0u);
  EXPECT_EQ(m.owner->mark_arrays.index.size(), 0u);
}

// Takes the four owner locks in turn. A lock that is held counts as a reason to stop, not as a
// failure: the run reports not completed with code Ok, and a later run can do the work.
TEST(FullCollection, AnOwnerLockHeldElsewhereGivesNotCompleted) {
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    Owned m;
    testing::Pair p = make_cycle(m.heap);
    PoisonLock* locks[] = {&m.owner->arena_lock, &m.owner->pending_lock,
                           &m.owner->registrations_lock, &m.owner->mark_lock};
    {
      HeldElsewhere held(*locks[which]);
      CollectorOutcome out = run_unlimited(*m.owner);
      EXPECT_FALSE(out.completed);
      EXPECT_EQ(out.error, ErrorCode::Ok);
      EXPECT_TRUE(p.a.alive());
    }
    // The holder's destructor has released the lock and joined its thread by now. That this run
    // completes and frees the pair shows that the abandoned one left nothing behind that blocks a
    // retry.
    EXPECT_TRUE(run_unlimited(*m.owner).completed);
    EXPECT_FALSE(p.a.alive());
  }
}

TEST(FullCollection, AnObjectLockHeldDuringTracingAbandonsWithNothingCleared) {
  Owned m;
  Rc<SharedArray> a;
  testing::Pair p = make_cycle(m.heap, &a);
  Weak<SharedArray> wa = a.downgrade();
  // The reference to the lock outlives the strong pointer dropped on the next line. It stays valid
  // because the pin and the other array's slot still hold the array. Dropping the pointer matters:
  // with it, the cycle would be reachable and its survival would prove nothing.
  PoisonLock& lock = a->lock;
  a.reset();
  {
    // The block has to end before the lengths are read. length_of waits for the same lock, and the
    // holder lets go only in its destructor, so a call inside the block would never return.
    HeldElsewhere held(lock);
    CollectorOutcome out = run_unlimited(*m.owner);
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(out.error, ErrorCode::Ok);
  }
  ASSERT_TRUE(p.b.alive());
  EXPECT_EQ(length_of(p.b.upgrade()), 1u);
  EXPECT_EQ(length_of(wa.upgrade()), 1u);
  EXPECT_EQ(m.owner->mark_arrays.nodes.size(), 0u);
}

TEST(FullCollection, AContainerChangedByAnotherThreadAbandonsTheRun) {
  Owned m;
  testing::Pair p = make_cycle(m.heap);
  // Created with room for 8, so the one push made during the run fits without growing the array.
  Rc<SharedArray> shared = new_tracked_array(m.heap, 8);
  // The action runs between tracing and marking; it has another thread store into a traced
  // container and waits for it.
  struct Poke {
    Rc<SharedArray> target;
    static void run(void* d) {
      Poke& self = *static_cast<Poke*>(d);
      std::thread t([&] { push_slot(self.target, Slot(Value::number(1))); });
      // Waiting here makes sure the store has happened before the run goes on to marking. It also
      // keeps the references captured by the thread valid, and destroying a joinable std::thread
      // would end the program.
      t.join();
    }
  } poke{shared};
  const uint64_t m0 = m.heap->mutations.load();
  CollectorOutcome out =
      collector_run(*m.owner, CollectorBudget::unlimited(), CollectorAction{&poke, &Poke::run});
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.error, ErrorCode::Ok);
  // The mutation count is how the store becomes visible to the run: it has risen since before
  // tracing, so the traced links can no longer be relied on.
  EXPECT_GT(m.heap->mutations.load(), m0);
  // The pair is unreachable all along, so only the abandoned run explains why it is alive with its
  // links intact.
  EXPECT_TRUE(p.a.alive());
  EXPECT_EQ(length_of(p.a.upgrade()), 1u);
  EXPECT_EQ(length_of(shared), 1u);
}

TEST(FullCollection, ABudgetTooSmallGives17AndLeavesTheObjects) {
  Owned m;
  testing::Pair p = make_cycle(m.heap);
  uint64_t count = 0;
  std::atomic<bool> cancel{false};
  // Three units are too few to work through two linked arrays, so the refusal comes partway. The
  // checks below show that it comes before anything is cleared and that the graph is emptied on
  // the way out.
  InstructionBudget ib{&count, 3, &cancel};
  CollectorOutcome out =
      collector_run(*m.owner, CollectorBudget::instructions(ib), CollectorAction{});
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.error, ErrorCode::Limit);
  ASSERT_TRUE(p.a.alive());
  EXPECT_EQ(length_of(p.a.upgrade()), 1u);
  EXPECT_EQ(length_of(p.b.upgrade()), 1u);
  EXPECT_EQ(m.owner->mark_arrays.nodes.size(), 0u);

  cancel.store(true);
  // The count goes back to 0 and the limit rises to a million, so the cancel flag alone can stop
  // this second run.
  count = 0;
  ib.instruction_limit = 1'000'000;
  out = collector_run(*m.owner, CollectorBudget::instructions(ib), CollectorAction{});
  EXPECT_EQ(out.error, ErrorCode::Cancelled);
  EXPECT_TRUE(p.a.alive());
}

// A machine's budget is charged in line by the collector; it must agree with the machine's
// own charge on every path: the code, and the count left as it was on a refusal.
TEST(CollectorBudgetTest, ChargesAMachineBudgetAsTheMachineDoes) {
  struct Case {
    const char* name;
    bool counted;  // false: no count, an unlimited budget
    uint64_t count, limit, n;
    bool cancelled;
    ErrorCode code;
    uint64_t after;
  };
  // With count 10 and limit 20, asking for 10 gives 20, while asking for 11 is refused and leaves
  // 10. The rows with count 25 matter because limit minus count would wrap in unsigned arithmetic
  // and look like plenty of room: zero units must pass there and one must fail.
  const Case cases[] = {
      {"room", true, 10, 20, 4, false, ErrorCode::Ok, 14},
      {"exactly the rest", true, 10, 20, 10, false, ErrorCode::Ok, 20},
      {"one short", true, 10, 20, 11, false, ErrorCode::Limit, 10},
      {"count past the limit", true, 25, 20, 0, false, ErrorCode::Ok, 25},
      {"count past the limit, one unit", true, 25, 20, 1, false, ErrorCode::Limit, 25},
      {"cancelled with room", true, 10, 20, 1, true, ErrorCode::Cancelled, 10},
      {"unlimited", false, 0, 0, 1'000, false, ErrorCode::Ok, 0},
      {"unlimited, cancelled", false, 0, 0, 1, true, ErrorCode::Cancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancelled};
    // Two counters with the same start, so that neither charge sees the effect of the other. The
    // budgets are const but point at the counters, which therefore still change.
    uint64_t ours = c.count, theirs = c.count;
    const InstructionBudget a{c.counted ? &ours : nullptr, c.limit, &cancel};
    const InstructionBudget b{c.counted ? &theirs : nullptr, c.limit, &cancel};
    EXPECT_EQ(CollectorBudget::instructions(a).charge(c.n), c.code);
    EXPECT_EQ(charge_instruction_budget(b, c.n), c.code);
    EXPECT_EQ(ours, c.after);
    EXPECT_EQ(theirs, c.after);
  }
  // Without a cancel flag only the count decides.
  uint64_t count = 0;
  const InstructionBudget plain{&count, 2, nullptr};
  const CollectorBudget budget = CollectorBudget::instructions(plain);
  // Taking 2 of 2 uses up the limit exactly. The next unit is refused and the count stays at 2.
  EXPECT_EQ(budget.charge(2), ErrorCode::Ok);
  EXPECT_EQ(budget.charge(1), ErrorCode::Limit);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(CollectorBudget::unlimited().charge(~uint64_t{0}), ErrorCode::Ok);
}

// A run of unit charges made at once ends as the units one after the other would: the same
// code, and on a shortfall the units that were left spent.
TEST(CollectorBudgetTest, ARunOfUnitChargesEndsAsTheUnitsOneByOne) {
  struct Case {
    const char* name;
    bool counted;
    uint64_t count, limit, n;
    bool cancelled;
  };
  // A shortfall differs here from a single charge: at count 10 and limit 20, eleven units spend
  // ten and end with Limit at count 20, where one charge of 11 would leave 10. With no units the
  // result is Ok even when cancelled, since no charge is made that could notice the flag.
  const Case cases[] = {
      {"room", true, 10, 20, 4, false},
      {"exactly the rest", true, 10, 20, 10, false},
      {"short by one", true, 10, 20, 11, false},
      {"short by many", true, 10, 20, 500, false},
      {"count at the limit", true, 20, 20, 3, false},
      {"count past the limit", true, 25, 20, 3, false},
      {"no units", true, 25, 20, 0, false},
      {"cancelled", true, 10, 20, 5, true},
      {"no units, cancelled", true, 10, 20, 0, true},
      {"unlimited", false, 0, 0, 1'000, false},
      {"unlimited, cancelled", false, 0, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.cancelled};
    uint64_t at_once = c.count, one_by_one = c.count;
    const InstructionBudget a{c.counted ? &at_once : nullptr, c.limit, &cancel};
    const InstructionBudget b{c.counted ? &one_by_one : nullptr, c.limit, &cancel};
    ErrorCode expected = ErrorCode::Ok;
    // The loop is the reference: it charges single units and stops at the first refusal, so the
    // count it leaves is what the combined call must leave too.
    for (uint64_t i = 0; i < c.n && expected == ErrorCode::Ok; ++i) {
      expected = CollectorBudget::instructions(b).charge(1);
    }
    EXPECT_EQ(CollectorBudget::instructions(a).charge_each(c.n), expected);
    EXPECT_EQ(at_once, one_by_one);
  }
  // A budget of a callback is charged unit by unit, up to its first refusal.
  struct Units {
    uint64_t calls = 0;
    uint64_t left = 3;
  } units;
  CollectorBudget counted{&units, [](void* d, uint64_t n) {
                            auto* u = static_cast<Units*>(d);
                            ++u->calls;
                            if (u->left < n) return ErrorCode::Limit;
                            u->left -= n;
                            return ErrorCode::Ok;
                          }};
  // Three calls bring the units left from 3 to 0, the fourth is refused and the fifth is never
  // made. That gives 4 calls for 5 units asked.
  EXPECT_EQ(counted.charge_each(5), ErrorCode::Limit);
  EXPECT_EQ(units.calls, 4u);
  EXPECT_EQ(units.left, 0u);
}

TEST(FullCollection, ARefusedGrowthGives16WithTheGraphCleared) {
  Owned m;
  testing::Pair p = make_cycle(m.heap);
  // Fresh graph storage, and a heap with no room left for it to grow.
  m.owner->mark_arrays = new_collector_arrays(m.heap);
  // The limit is set to the bytes in use after the storage was replaced, so whatever the old
  // arrays gave back is not available as room. Any further charge must then fail.
  ASSERT_EQ(heap_set_limit(*m.heap, heap_used(*m.heap)), ErrorCode::Ok);
  CollectorOutcome out = run_unlimited(*m.owner);
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(out.error, ErrorCode::Oom);
  EXPECT_EQ(m.owner->mark_arrays.nodes.size(), 0u);
  EXPECT_TRUE(p.a.alive());
  EXPECT_EQ(length_of(p.a.upgrade()), 1u);
  // With room again the next run collects the cycle.
  ASSERT_EQ(heap_set_limit(*m.heap, kDefaultHeapLimit), ErrorCode::Ok);
  EXPECT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_FALSE(p.a.alive());
}

// The arena holds the entry, the entry's field holds the instance, and the instance points back to
// its entry only weakly. Without an outside holder, the instance therefore lives only through its
// own field.
TEST(FullCollection, AClassInstanceHoldingItselfIsClearedAndLeavesTheArena) {
  for (bool held_outside : {false, true}) {
    SCOPED_TRACE(held_outside);
    Owned m;
    Rc<ClassHandle> keep;
    Weak<ArenaEntry> we;
    Weak<ClassHandle> wi;
    {
      Rc<ArenaEntry> entry = make_rc<ArenaEntry>();
      Rc<ClassHandle> instance = make_rc<ClassHandle>();
      instance->entry = entry.downgrade();
      instance->vm_identity = make_rc<VmIdentityToken>();
      entry->instance = instance.downgrade();
      entry->complete.store(1);
      entry->fields.push_back(Slot(Value::shared<Variant::Class>(instance)));
      m.owner->class_arena.push_back(entry);
      we = entry.downgrade();
      wi = instance.downgrade();
      if (held_outside) keep = instance;
    }
    ASSERT_TRUE(run_unlimited(*m.owner).completed);
    if (held_outside) {
      ASSERT_EQ(m.owner->class_arena.size(), 1u);
      EXPECT_EQ(m.owner->class_arena[0]->fields.size(), 1u);
      EXPECT_EQ(m.owner->class_arena[0]->phase.load(), 1);
      EXPECT_TRUE(wi.alive());
    } else {
      // Clearing the field alone would not be enough: the arena's strong reference has to go as
      // well for the entry to die.
      EXPECT_TRUE(m.owner->class_arena.empty());
      EXPECT_FALSE(we.alive());
      EXPECT_FALSE(wi.alive());
    }
  }
}

TEST(FullCollection, AnInformationRecordLinkedToItselfIsTakenApartAndFreed) {
  Owned m;
  // The context below points into this optional, so the list has to exist before its address is
  // taken. Registering a record adds its cell here.
  m.owner->retained_cells = new_accounted_vec<Rc<CollectorCell>>(m.heap, 0, 0).value();
  ManagedContext ctx;
  ctx.heap = m.heap;
  ctx.retained_cells = &*m.owner->retained_cells;
  Weak<InformationRecord> w;
  Rc<InformationRecord> kept = make_rc<InformationRecord>();
  ASSERT_EQ(register_managed(ctx, ManagedKind::InformationRecord, weak_any(kept)), ErrorCode::Ok);
  {
    Rc<InformationRecord> rec = make_rc<InformationRecord>();
    ASSERT_EQ(register_managed(ctx, ManagedKind::InformationRecord, weak_any(rec)),
              ErrorCode::Ok);
    rec->state.first_dependency = rec;
    rec->state.second_dependency = kept;
    Slot bound(Value::number(1));
    bound.information = rec;
    // Each copy of the slot carries the link to the record. Together with the first dependency
    // that makes four references from the record to itself, and a single one left in place would
    // keep it alive.
    rec->state.first_operand = bound;
    rec->state.current = bound;
    rec->state.history.emplace_back(1, bound);
    w = rec.downgrade();
  }
  ASSERT_TRUE(w.alive());
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_FALSE(w.alive());
  // The record held from outside survives, and only its cell stays retained.
  EXPECT_EQ(kept.strong_count(), 2u);  // this test and its pin
  ASSERT_TRUE(m.owner->retained_cells.has_value());
  EXPECT_EQ(m.owner->retained_cells->size(), 1u);
}

TEST(FullCollection, AnArrayHeldThroughADeadRegistrationIsFreed) {
  Owned m;
  testing::Pair p = make_cycle(m.heap);
  // The strong reference made by upgrade ends with this statement, so from here on the
  // registration's copy of the slot is what keeps the pair reachable.
  Rc<RegistrationHandle> live = testing::register_root(m.owner, slot_of(p.a.upgrade()));
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_TRUE(p.a.alive());  // a live registration is a root
  EXPECT_EQ(m.owner->registrations.size(), 1u);
  {
    auto g = m.owner->registrations_lock.lock();
    // The handle is still held by the test, so it is the zero id, not a dropped handle, that ends
    // the record's role as a root. The block frees the lock before the next run, which needs it.
    m.owner->registrations[0].id = 0;  // the record is free
  }
  ASSERT_TRUE(run_unlimited(*m.owner).completed);
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_TRUE(m.owner->registrations.empty());
}

TEST(CollectorGraph, TheIndexStartsAt16AndGrowsTo32AtTheNinthNode) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  CollectorArrays g = new_collector_arrays(heap);
  std::vector<Rc<Possibility>> objects;
  // All objects stay alive in the vector throughout, so no address, and hence no key, can occur
  // twice.
  for (int i = 0; i < 9; ++i) objects.push_back(make_rc<Possibility>());
  for (int i = 0; i < 9; ++i) {
    auto n = intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(objects[i])}, 1,
                         nullptr, CollectorBudget::unlimited());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<uint64_t>(i));
    // Eight nodes fill half of the 16 slots; the ninth would pass half, so the index doubles to 32
    // first.
    EXPECT_EQ(g.index.size(), i < 8 ? 16u : 32u);
  }
  // Interning an object again finds its node and adds the weight.
  auto again = intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(objects[3])}, 2,
                           nullptr, CollectorBudget::unlimited());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 3u);
  // The weight was 1 when the object was first interned, and this call adds 2. The node count
  // stays at 9.
  EXPECT_EQ(g.nodes[3].internal, 3u);
  EXPECT_EQ(g.nodes.size(), 9u);
  // Every key sits on its probe path: from (rotate_right(key, 4) × 0x9E3779B9) AND 31 on,
  // through occupied slots only.
  for (int i = 0; i < 9; ++i) {
    const uint64_t key = reinterpret_cast<uint64_t>(objects[i].get());
    const uint64_t rotated = (key >> 4) | (key << 60);
    // The mask works as a remainder because the index size is a power of two: 32 slots give the
    // mask 31.
    EXPECT_EQ(collector_probe_start(key, 32), (rotated * 0x9E3779B9ULL) & 31);
    uint64_t slot = collector_probe_start(key, 32);
    // A lookup stops at a free slot, so a gap between the start and the key would hide the node.
    // The assertion in the loop fails on such a gap.
    while (g.index[slot].key != key) {
      ASSERT_EQ(g.index[slot].occupied, 1u);
      slot = (slot + 1) & 31;
    }
    EXPECT_EQ(g.index[slot].node, static_cast<uint64_t>(i));
    EXPECT_EQ(collector_find_node(g, key), static_cast<uint64_t>(i));
  }
  // The graph holds one reference on each object; clearing gives them back.
  EXPECT_EQ(objects[0].strong_count(), 2u);
  clear_collector_arrays(g);
  EXPECT_EQ(objects[0].strong_count(), 1u);
  // Clearing empties the slots but keeps the index at its grown size.
  EXPECT_EQ(g.index.size(), 32u);
  EXPECT_EQ(collector_find_node(g, reinterpret_cast<uint64_t>(objects[0].get())), kNoNode);
}

// The index is never filled: its free slots are the zero bytes its storage starts with, so
// every slot a collection gives back must return to all zero bytes, or a later graph using the
// same storage would find a stale node.
TEST(CollectorGraph, ClearedIndexSlotsAreZeroBytesAndFindNothingLater) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  CollectorArrays g = new_collector_arrays(heap);
  ASSERT_EQ(ensure_collector_capacity(g, 40, 0), ErrorCode::Ok);
  // With the index at most half full, 64 slots would serve only 32 nodes, so 40 nodes need 128. At
  // 24 bytes a slot that is 3,072 bytes charged.
  EXPECT_EQ(g.index.capacity(), 128u);
  EXPECT_EQ(g.index.charge.bytes, 24u * 128);
  // Compares raw bytes rather than fields, so a slot that is marked free but still holds an old
  // key or node number fails too.
  auto all_zero = [&] {
    const IndexSlot zero{};
    for (const IndexSlot& slot : g.index) {
      if (std::memcmp(&slot, &zero, sizeof slot) != 0) return false;
    }
    return true;
  };
  std::vector<Rc<Possibility>> first, second;
  for (int i = 0; i < 40; ++i) first.push_back(make_rc<Possibility>());
  // Both groups exist at the same time on purpose. Had the first been freed earlier, an object of
  // the second could take over one of its addresses, and looking up the old key would rightly find
  // a node.
  for (int i = 0; i < 40; ++i) second.push_back(make_rc<Possibility>());
  for (const auto& o : first) {
    ASSERT_TRUE(intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(o)}, 0, nullptr,
                            CollectorBudget::unlimited()));
  }
  EXPECT_EQ(g.index.size(), 128u);  // used as reserved, not grown
  // Shows that the check can fail, so that its success after clearing means something.
  EXPECT_FALSE(all_zero());
  clear_collector_arrays(g);
  EXPECT_TRUE(all_zero());
  for (int i = 0; i < 40; ++i) {
    auto n = intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(second[i])}, 0,
                         nullptr, CollectorBudget::unlimited());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<uint64_t>(i));
  }
  for (const auto& o : first) {
    EXPECT_EQ(collector_find_node(g, reinterpret_cast<uint64_t>(o.get())), kNoNode);
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(collector_find_node(g, reinterpret_cast<uint64_t>(second[i].get())),
              static_cast<uint64_t>(i));
  }
  clear_collector_arrays(g);
  EXPECT_TRUE(all_zero());
}

// While deferring, an insertion adds no node: it is noted in the pending fields, and the call
// succeeds with kNoNode in place of a node number. It needs an index to compute the probe start
// from, so without one it is refused.
TEST(CollectorGraph, ADeferringGraphRecordsTheInsertionInstead) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  CollectorArrays g = new_collector_arrays(heap);
  Rc<Possibility> o = make_rc<Possibility>();
  g.deferring = true;
  auto refused = intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(o)}, 1, nullptr,
                             CollectorBudget::unlimited());
  ASSERT_FALSE(refused.has_value());  // no index yet
  EXPECT_EQ(refused.error(), ErrorCode::Oom);
  ASSERT_EQ(ensure_collector_capacity(g, 4, 4), ErrorCode::Ok);
  auto n = intern_node(g, ManagedRef{CollectorNodeKind::Possibility, RcAny(o)}, 1, nullptr,
                       CollectorBudget::unlimited());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, kNoNode);
  EXPECT_EQ(g.pending_step, 0u);
  // The noted position is the start of the object's probe path for the present index size; no slot
  // has been examined yet.
  EXPECT_EQ(g.pending_probe,
            collector_probe_start(reinterpret_cast<uint64_t>(o.get()), g.index.size()));
  EXPECT_EQ(g.pending_flags[0], 1);
  EXPECT_EQ(g.pending_flags[3], 1);
  EXPECT_TRUE(g.nodes.empty());
  // A full collection seeded from these arrays takes the pending object.
  g.deferring = false;
  CollectorArrays t = new_collector_arrays(heap);
  ASSERT_EQ(seed_from_arrays(t, g, CollectorBudget::unlimited()), ErrorCode::Ok);
  ASSERT_EQ(t.nodes.size(), 1u);
  // The object was deferred with weight 1, but seeding brings it in with 0: it becomes a node
  // without any internal reference counted for it.
  EXPECT_EQ(t.nodes[0].internal, 0u);
  clear_collector_arrays(g);
  EXPECT_EQ(g.pending_step, kCollectorIdle);
  EXPECT_FALSE(g.pending_ref.present());
}

// Tracing the slot adds only the possibility it names. The contents come in when that node is
// traced in turn: the array gives a node, the number gives none.
TEST(CollectorGraph, TracingASlotFollowsItsLinksAndItsValue) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  CollectorArrays g = new_collector_arrays(heap);
  Possibility inner;
  Rc<SharedArray> a = new_tracked_array(heap);
  inner.alternatives.push_back(slot_of(a));
  inner.alternatives.push_back(Slot(Value::number(2)));
  Slot s(Value::shared<Variant::Possibility>(make_rc<Possibility>(std::move(inner))));
  ASSERT_EQ(trace_slot(g, s, CollectorBudget::unlimited()), ErrorCode::Ok);
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].kind, static_cast<uint64_t>(CollectorNodeKind::Possibility));
  // The reference is copied out of the node into a temporary, so it stays good if the node list
  // moves while tracing adds to it.
  CollectorOutcome t = trace_node(
      g, ManagedRef{CollectorNodeKind::Possibility, g.nodes[0].object}, CollectorBudget::unlimited());
  EXPECT_TRUE(t.completed);
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[1].kind, static_cast<uint64_t>(CollectorNodeKind::Array));
  // One edge for each traced object found: the first from the slot to node 0, the second from the
  // possibility to node 1. The number adds no edge.
  ASSERT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.edges[0], 0u);
  EXPECT_EQ(g.edges[1], 1u);
  clear_collector_arrays(g);
}

// The three results of break_cycle appear in turn: 0 when the budget ran out with elements left, 2
// when the lock was held, 1 when the container is empty. Only the first and the last remove
// elements, here two of three and then the one remaining.
TEST(CollectorGraph, BreakingACycleHonoursTheBudgetAndTheLock) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<SharedArray> a = new_tracked_array(heap, 4);
  for (int i = 0; i < 3; ++i) push_slot(a, Slot(Value::number(i)));
  CollectorNode node;
  node.kind = static_cast<uint64_t>(CollectorNodeKind::Array);
  node.object = RcAny(a);
  EXPECT_EQ(break_cycle(node, 2), 0);
  EXPECT_EQ(length_of(a), 1u);
  {
    HeldElsewhere held(a->lock);
    // The call has to return at once instead of waiting, as the holder releases the lock only at
    // the end of this block.
    EXPECT_EQ(break_cycle(node, ~uint64_t{0}), 2);
  }
  EXPECT_EQ(length_of(a), 1u);
  EXPECT_EQ(break_cycle(node, ~uint64_t{0}), 1);
  EXPECT_EQ(length_of(a), 0u);
}

TEST(CollectorGraph, PruningDropsCellsWhoseContainerIsGone) {
  // No owner is made for this heap, so its arrays are not pinned and resetting the last reference
  // really frees one.
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto cells = new_accounted_vec<Rc<CollectorCell>>(heap, 0, 0);
  ASSERT_TRUE(cells.has_value());
  Rc<SharedArray> kept = new_tracked_array(heap);
  Rc<SharedArray> gone = new_tracked_array(heap);
  // A cell that was never linked to a container must be dropped just like one whose container has
  // died.
  Rc<CollectorCell> unlinked = new_collector_cell(heap, 0).value();
  ASSERT_EQ(cells->push(Rc<CollectorCell>(gone->object.cell)), ErrorCode::Ok);
  ASSERT_EQ(cells->push(Rc<CollectorCell>(unlinked)), ErrorCode::Ok);
  // The survivor is pushed last, so pruning has to move it from position 2 to position 0.
  ASSERT_EQ(cells->push(Rc<CollectorCell>(kept->object.cell)), ErrorCode::Ok);
  gone.reset();
  prune_cell_list(*cells);
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0], kept->object.cell);
}

}  // namespace
}  // namespace tuvo::vm::collector_test
