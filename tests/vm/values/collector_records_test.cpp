// Collector records: cells and their pins, the heap's cell list, reservations against the
// owner's arrays, the write barrier, and registration of managed objects with its failures.
#include "vm/values/collector_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "vm/collector/collector.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/possibility.hpp"

namespace tuvo::vm::collector_records_test {
namespace {

// Reservations that leave the owner's graph arrays with room above the totals: 64 nodes and
// 4096 edges grow them to exactly that, one more of each doubles them.
struct Warmth {
  HeapCharge exact, more;
  explicit Warmth(const Rc<Heap>& heap) {
    exact = heap_charge(heap, 0).value();
    more = heap_charge(heap, 0).value();
    EXPECT_EQ(collector_reserve(exact, 64, 4096), ErrorCode::Ok);
    exact.reserved_nodes = 64;
    exact.reserved_edges = 4096;
    EXPECT_EQ(collector_reserve(more, 1, 1), ErrorCode::Ok);
    more.reserved_nodes = 1;
    more.reserved_edges = 1;
  }
};

// A machine's memory as registration sees it: heap, owner, retained cells and a budget.
struct Machine {
  Rc<Heap> heap;
  Rc<CollectorOwner> owner;
  AccountedVec<Rc<CollectorCell>> retained;
  uint64_t instruction_count = 0;
  uint64_t instruction_limit = 1000;
  std::atomic<bool> cancel{false};
  ManagedContext ctx;

  explicit Machine(uint64_t limit = kDefaultHeapLimit, bool with_owner = true)
      : heap(new_heap(limit)) {
    if (with_owner) owner = new_collector_owner(heap);
    retained = new_accounted_vec<Rc<CollectorCell>>(heap, 0, 0).value();
    ctx.heap = heap;
    ctx.retained_cells = &retained;
    ctx.budget = InstructionBudget{&instruction_count, instruction_limit, &cancel};
  }
  uint64_t live_cells() {
    auto g = heap->lock.lock();
    return heap->live_cells;
  }
};

// Holds a lock on another thread until released, so this thread's try-lock sees it held.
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
  bool held_ = false, release_ = false;
  std::thread t_;
};

TEST(CollectorCells, ACellChargesItsRecordAndIsListedWeakly) {
  Machine m(kDefaultHeapLimit, /*with_owner=*/false);
  uint64_t before = heap_used(*m.heap);
  auto cell = new_collector_cell(m.heap, 10);
  ASSERT_TRUE(cell);
  EXPECT_EQ((*cell)->charge.bytes, 152u);
  EXPECT_EQ((*cell)->charge.reserved_nodes, 1u);
  EXPECT_EQ((*cell)->charge.reserved_edges, 10u);
  // 152 for the cell and 16 list slots of 8 bytes.
  EXPECT_EQ(heap_used(*m.heap), before + 152 + 128);
  EXPECT_EQ(heap_cell_count(*m.heap), 1u);
  EXPECT_EQ(heap_cell_at(*m.heap, 0), *cell);
  EXPECT_FALSE(heap_cell_at(*m.heap, 1));
  EXPECT_EQ(m.live_cells(), 1u);
}

TEST(CollectorCells, WhenTheLastCellDiesTheListIsFreed) {
  Machine m(kDefaultHeapLimit, false);
  uint64_t before = heap_used(*m.heap);
  {
    auto a = new_collector_cell(m.heap, 0);
    auto b = new_collector_cell(m.heap, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(m.live_cells(), 2u);
  }
  EXPECT_EQ(m.live_cells(), 0u);
  EXPECT_EQ(heap_used(*m.heap), before);
  EXPECT_EQ(heap_cell_count(*m.heap), 0u);
}

TEST(CollectorCells, AFullListIsCompactedBeforeItGrows) {
  Machine m(kDefaultHeapLimit, false);
  std::vector<Rc<CollectorCell>> keep;
  for (int i = 0; i < 16; ++i) keep.push_back(*new_collector_cell(m.heap, 0));
  keep.erase(keep.begin(), keep.begin() + 4);  // four dead entries
  uint64_t used = heap_used(*m.heap);
  keep.push_back(*new_collector_cell(m.heap, 0));
  EXPECT_EQ(heap_cell_count(*m.heap), 13u);
  EXPECT_EQ(heap_used(*m.heap), used + 152);  // no list growth
  // The live entries keep their order of creation, the new cell last.
  for (uint64_t i = 0; i < 13; ++i) EXPECT_EQ(heap_cell_at(*m.heap, i), keep[i]) << i;
  for (int i = 0; i < 3; ++i) keep.push_back(*new_collector_cell(m.heap, 0));
  keep.push_back(*new_collector_cell(m.heap, 0));  // 17th live entry: grows to 32 slots
  EXPECT_EQ(heap_used(*m.heap), used + 5 * 152 + 16 * 8);
}

TEST(CollectorCells, ACellThatDoesNotFitLeavesNothing) {
  Machine m(152 + 127, false);
  auto cell = new_collector_cell(m.heap, 0);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*m.heap), 0u);
  EXPECT_EQ(m.live_cells(), 0u);
}

// A cell is charged, then reserves, then takes its list slot: each step that does not fit
// gives back what the earlier ones took, while the peak and the growth steps keep them.
TEST(CollectorCells, EachFailurePointUnderTheLimitLeavesTheSameFigures) {
  // With an owner, the first cell grows both graph arrays: 80 (a node), 8 (a worklist slot)
  // and 384 (16 index slots) each; the list then takes 16 slots of 8 bytes.
  struct Case {
    uint64_t room;  // bytes allowed above the heap's use before the cell
    ErrorCode code;
    uint64_t peak_rise;
    uint64_t steps;
  };
  const Case cases[] = {
      {151, ErrorCode::Oom, 0, 0},                 // the record itself
      {152 + 79, ErrorCode::Oom, 152, 1},          // the pending arrays' nodes
      {152 + 944 + 127, ErrorCode::Oom, 1096, 7},  // the cell list
      {152 + 944 + 128, ErrorCode::Ok, 1224, 8},
  };
  for (const Case& c : cases) {
    Machine m;
    const uint64_t before = heap_used(*m.heap);
    ASSERT_EQ(heap_set_limit(*m.heap, before + c.room), ErrorCode::Ok);
    const uint64_t peak = m.heap->peak;
    const uint64_t steps = heap_allocation_count(*m.heap, 0);
    {
      auto cell = new_collector_cell(m.heap, 0);
      EXPECT_EQ(cell ? ErrorCode::Ok : cell.error(), c.code) << c.room;
      EXPECT_EQ(m.heap->peak, std::max(peak, before + c.peak_rise)) << c.room;
      EXPECT_EQ(heap_allocation_count(*m.heap, 0), steps + c.steps) << c.room;
      EXPECT_EQ(m.owner->reserved_nodes_total.load(), cell ? 1u : 0u) << c.room;
      EXPECT_EQ(m.live_cells(), cell ? 1u : 0u) << c.room;
    }
    // Once nothing is reserved, the idle owner drops its graph storage again.
    EXPECT_EQ(heap_used(*m.heap), before) << c.room;
    EXPECT_EQ(m.owner->reserved_nodes_total.load(), 0u) << c.room;
  }
}

TEST(CollectorCells, WithoutOwnerNothingIsPinnedOrReserved) {
  Machine m(kDefaultHeapLimit, false);
  auto arr = new_array_with_capacity(m.heap, 4);
  ASSERT_TRUE(arr);
  Rc<CollectorCell> cell = arr->cell;
  Slot s = array_slot_from_object(make_rc<SharedArray>(std::move(*arr)));
  EXPECT_FALSE(cell->pinned.load());
  EXPECT_FALSE(cell->pinned_ref.present());
  EXPECT_EQ(s.value.shared_header()->strong.load(), 1u);
  EXPECT_EQ(cell->container_kind, ManagedKind::Array);
}

TEST(CollectorCells, WithOwnerTheCellPinsItsObject) {
  Machine m;
  auto arr = new_array_with_capacity(m.heap, 0);
  ASSERT_TRUE(arr);
  Rc<CollectorCell> cell = arr->cell;
  Slot s = array_slot_from_object(make_rc<SharedArray>(std::move(*arr)));
  EXPECT_TRUE(cell->pinned.load());
  EXPECT_EQ(static_cast<uint64_t>(cell->pinned_ref.kind), 3u);
  EXPECT_EQ(s.value.shared_header()->strong.load(), 2u);
  // Until the collector gives the pin up, the array and its cell keep each other alive.
  Weak<SharedArray> w = s.value.share<Variant::Array>().downgrade();
  drop_slot(s);
  EXPECT_TRUE(w.alive());
  EXPECT_TRUE(release_pin(*cell));
  EXPECT_FALSE(cell->pinned.load());
  EXPECT_FALSE(w.alive());
}

TEST(CollectorCells, WhenTheOwnerGoesThePinsGoWithIt) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  SlotResult kept = array_value_from_slots(heap, {});
  SlotResult dropped = array_value_from_slots(heap, {});
  ASSERT_TRUE(kept.ok() && dropped.ok());
  Weak<SharedArray> w = dropped.slot.value.share<Variant::Array>().downgrade();
  drop_slot(dropped.slot);
  EXPECT_TRUE(w.alive());  // pinned by its cell
  owner.reset();
  EXPECT_FALSE(w.alive());
  EXPECT_EQ(kept.slot.value.shared_header()->strong.load(), 1u);
  EXPECT_FALSE(kept.slot.value.get<Variant::Array>()->object.cell->pinned.load());
}

// An empty charge carrying a reservation of n nodes and e edges, as a vector's charge does.
void reserve_charge(const Rc<Heap>& heap, uint64_t n, uint64_t e, HeapCharge* out) {
  auto c = heap_charge(heap, 0);
  ASSERT_TRUE(c);
  ASSERT_EQ(collector_reserve(*c, n, e), ErrorCode::Ok);
  c->reserved_nodes = n;
  c->reserved_edges = e;
  *out = std::move(*c);
}

TEST(Reservations, OwnerTotalsFollowTheCharges) {
  Machine m;
  {
    HeapCharge c;
    ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 3, 40, &c));
    EXPECT_EQ(m.owner->reserved_nodes_total.load(), 3u);
    EXPECT_EQ(m.owner->reserved_edges_total.load(), 40u);
    auto g = m.owner->pending_lock.lock();
    EXPECT_GE(m.owner->pending_arrays.nodes.capacity(), 3u);
    EXPECT_GE(m.owner->pending_arrays.edges.capacity(), 40u);
    EXPECT_GE(m.owner->pending_arrays.worklist.capacity(), 3u);
    EXPECT_EQ(m.owner->pending_arrays.index.capacity(), 16u);
  }
  // The charge is gone: totals are back at 0 and the idle arrays are fresh again.
  EXPECT_EQ(m.owner->reserved_nodes_total.load(), 0u);
  EXPECT_EQ(m.owner->reserved_edges_total.load(), 0u);
  auto g = m.owner->mark_lock.lock();
  EXPECT_EQ(m.owner->mark_arrays.nodes.capacity(), 0u);
  EXPECT_EQ(m.owner->mark_arrays.nodes.charge.bytes, 0u);
  EXPECT_EQ(m.owner->mark_arrays.index.capacity(), 0u);
  EXPECT_EQ(m.owner->mark_arrays.edges.charge.bytes, 0u);
}

// Bytes each of the owner's graph arrays is charged must follow its capacity exactly.
void expect_exact_graph_charges(CollectorArrays& a) {
  EXPECT_EQ(a.nodes.charge.bytes, 80 * a.nodes.capacity());
  EXPECT_EQ(a.edges.charge.bytes, 8 * a.edges.capacity());
  EXPECT_EQ(a.worklist.charge.bytes, 8 * a.worklist.capacity());
  EXPECT_EQ(a.index.charge.bytes, 24 * a.index.capacity());
  // Slots are written all at once, when the graph first uses the index.
  EXPECT_TRUE(a.index.size() == 0 || a.index.size() == a.index.capacity());
}

TEST(Reservations, GraphStorageShrinksWhenALargeReservationGoes) {
  Machine m;
  HeapCharge small;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 3, 40, &small));
  const uint64_t before = heap_used(*m.heap);
  {
    HeapCharge big;
    ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 20'000, 200'000, &big));
    EXPECT_GT(heap_used(*m.heap), before + 2 * 200'000 * 8);
  }
  // Only the small reservation is left: the storage is back at what it needs.
  EXPECT_EQ(heap_used(*m.heap), before);
  for (auto [lock, arrays] : {std::pair{&m.owner->pending_lock, &m.owner->pending_arrays},
                              std::pair{&m.owner->mark_lock, &m.owner->mark_arrays}}) {
    auto g = lock->lock();
    EXPECT_EQ(arrays->nodes.capacity(), 3u);
    EXPECT_EQ(arrays->edges.capacity(), 40u);
    EXPECT_EQ(arrays->index.capacity(), 16u);
    expect_exact_graph_charges(*arrays);
  }
  // And it grows again for the next large reservation.
  HeapCharge again;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 100, 1'000, &again));
  auto g = m.owner->mark_lock.lock();
  EXPECT_GE(m.owner->mark_arrays.edges.capacity(), 1'040u);
  EXPECT_GE(m.owner->mark_arrays.index.capacity(), 256u);
}

// The storage a trim gives back stays with the node, edge and worklist vectors, charged no
// more, and the next growth takes it back; the graph built then sees nothing of the one before.
TEST(Reservations, TrimmedGraphStorageIsKeptAndComesBackClear) {
  Machine m;
  HeapCharge small;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 3, 40, &small));
  std::vector<Rc<Possibility>> objects;
  {
    HeapCharge big;
    ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 20'000, 20'000, &big));
    auto g = m.owner->mark_lock.lock();
    CollectorArrays& a = m.owner->mark_arrays;
    for (int i = 0; i < 5'000; ++i) {
      objects.push_back(make_rc<Possibility>());
      auto n = intern_node(a, ManagedRef{CollectorNodeKind::Possibility, RcAny(objects.back())},
                           0, nullptr, CollectorBudget::unlimited());
      ASSERT_TRUE(n);
    }
    clear_collector_arrays(a);
  }
  const uint64_t used_small = heap_used(*m.heap);
  uint64_t node_storage = 0, edge_storage = 0;
  {
    auto g = m.owner->mark_lock.lock();
    CollectorArrays& a = m.owner->mark_arrays;
    expect_exact_graph_charges(a);
    EXPECT_LT(a.nodes.capacity(), 1024u);
    EXPECT_GE(a.nodes.storage_capacity(), 20'000u);
    EXPECT_GE(a.edges.storage_capacity(), 20'000u);
    node_storage = a.nodes.storage_capacity();
    edge_storage = a.edges.storage_capacity();
  }
  HeapCharge again;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 10'000, 10'000, &again));
  EXPECT_GT(heap_used(*m.heap), used_small);
  auto g = m.owner->mark_lock.lock();
  CollectorArrays& a = m.owner->mark_arrays;
  expect_exact_graph_charges(a);
  EXPECT_EQ(a.nodes.storage_capacity(), node_storage);
  EXPECT_EQ(a.edges.storage_capacity(), edge_storage);
  EXPECT_GE(a.nodes.capacity(), 10'000u);
  EXPECT_GE(a.index.capacity(), 20'000u);
  // Every earlier object is new to this graph and gets a node of its own.
  for (uint64_t i = 0; i < 100; ++i) {
    auto n = intern_node(a, ManagedRef{CollectorNodeKind::Possibility, RcAny(objects[i])}, 0,
                         nullptr, CollectorBudget::unlimited());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, i);
  }
  uint64_t in_use = 0;
  for (const IndexSlot& slot : a.index) in_use += slot.occupied;
  EXPECT_EQ(in_use, 100u);
  clear_collector_arrays(a);
}

TEST(Reservations, SmallSlackIsKept) {
  Machine m;
  HeapCharge kept;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 1, 100, &kept));
  {
    // 5,000 edges go: four times too many, but less than 64 KiB of slack.
    HeapCharge gone;
    ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 0, 5'000, &gone));
  }
  auto g = m.owner->mark_lock.lock();
  EXPECT_EQ(m.owner->mark_arrays.edges.capacity(), 5'100u);
}

TEST(Reservations, IndexSizeIsAPowerOfTwoAtLeastTwiceTheNodes) {
  Machine m;
  struct Row {
    uint64_t nodes, index;
  };
  for (const Row& r : {Row{1, 16}, Row{8, 16}, Row{9, 32}, Row{16, 32}, Row{17, 64}}) {
    CollectorArrays a = new_collector_arrays(m.heap);
    ASSERT_EQ(ensure_collector_capacity(a, r.nodes, 0), ErrorCode::Ok);
    EXPECT_EQ(a.index.capacity(), r.index) << r.nodes;
    EXPECT_EQ(a.index.charge.bytes, 24 * r.index);
    // A reservation leaves the slots unwritten; the first insertion writes all of them free
    // and uses the reserved index as it is, without growing it.
    EXPECT_EQ(a.index.size(), 0u);
    Rc<Possibility> object = make_rc<Possibility>();
    auto n = intern_node(a, ManagedRef{CollectorNodeKind::Possibility, RcAny(object)}, 0, nullptr,
                         CollectorBudget::unlimited());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(a.index.size(), r.index);
    EXPECT_EQ(a.index.capacity(), r.index);
    EXPECT_EQ(collector_find_node(a, collector_key(ManagedRef{CollectorNodeKind::Possibility,
                                                              RcAny(object)})),
              0u);
    uint64_t in_use = 0;
    for (const IndexSlot& slot : a.index) in_use += slot.occupied;
    EXPECT_EQ(in_use, 1u);
    clear_collector_arrays(a);
  }
}

TEST(Reservations, AHeldArrayLockGives22AndLeavesTheTotals) {
  Machine m;
  auto c = heap_charge(m.heap, 0);
  ASSERT_TRUE(c);
  {
    HeldElsewhere held(m.owner->mark_lock);
    EXPECT_EQ(collector_reserve(*c, 1, 5), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(m.owner->reserved_nodes_total.load(), 0u);
    EXPECT_EQ(m.owner->reserved_edges_total.load(), 0u);
    // A cell cannot be made meanwhile either, and leaves nothing behind.
    uint64_t used = heap_used(*m.heap);
    auto cell = new_collector_cell(m.heap, 0);
    ASSERT_FALSE(cell);
    EXPECT_EQ(cell.error(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(heap_used(*m.heap), used);
  }
  EXPECT_EQ(collector_reserve(*c, 1, 5), ErrorCode::Ok);
  c->reserved_nodes = 1;
  c->reserved_edges = 5;
}

TEST(Reservations, ArraysThatCannotGrowGive16AndLeaveTheTotals) {
  Machine m(2224 + 100);
  auto c = heap_charge(m.heap, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(collector_reserve(*c, 1000, 0), ErrorCode::Oom);
  EXPECT_EQ(m.owner->reserved_nodes_total.load(), 0u);
  EXPECT_EQ(collector_reserve(*c, 0, ~uint64_t{0}), ErrorCode::Oom);
  EXPECT_EQ(m.owner->reserved_edges_total.load(), 0u);
}

// A new array, set or map reserves its cell's node and 5 edges per element; the vector ends
// up carrying the edges and the cell none. Under every limit below the one that fits, a
// failure gives back every reserved unit, whether the owner's arrays already had room (warm:
// and every byte too) or had to grow (cold).
TEST(Reservations, ANewContainerReservesItsNodeAndEdgesOrLeavesNothing) {
  enum class Kind { Array, Set, Map, SharedMap };
  struct Case {
    Kind kind;
    uint64_t n;
    bool warm;
  };
  const Case cases[] = {
      {Kind::Array, 3, true},  {Kind::Array, 3, false},    {Kind::Array, 0, true},
      {Kind::Set, 4, true},    {Kind::Set, 4, false},      {Kind::Map, 3, true},
      {Kind::Map, 3, false},   {Kind::SharedMap, 3, true}, {Kind::SharedMap, 0, false},
  };
  // The vector's charge and the cell's, or an error.
  struct Made {
    ErrorCode code = ErrorCode::Ok;
    uint64_t vector_edges = 0;
    uint64_t cell_edges = 0;
  };
  auto make = [](Kind kind, const Rc<Heap>& heap, uint64_t n) {
    Made r;
    auto take = [&r](const HeapCharge& vector, const Rc<CollectorCell>& cell) {
      r.vector_edges = vector.reserved_edges;
      r.cell_edges = cell->charge.reserved_edges;
      EXPECT_EQ(vector.reserved_nodes, 0u);
      EXPECT_EQ(cell->charge.reserved_nodes, 1u);
    };
    switch (kind) {
      case Kind::Array: {
        auto a = new_array_with_capacity(heap, n);
        if (!a) return Made{a.error()};
        take(a->charge(), a->cell);
        break;
      }
      case Kind::Set: {
        auto s = new_set(heap, n);
        if (!s) return Made{s.error()};
        take(s->values.charge, s->cell);
        break;
      }
      case Kind::Map: {
        auto m = new_map(heap, n);
        if (!m) return Made{m.error()};
        take(m->entries.charge, m->cell);
        break;
      }
      case Kind::SharedMap: {
        auto m = new_shared_map(heap, n);
        if (!m) return Made{m.error()};
        take((*m)->object.entries.charge, (*m)->object.cell);
        break;
      }
    }
    return r;
  };
  for (const Case& c : cases) {
    bool made = false;
    for (uint64_t room = 0; room < 8192 && !made; ++room) {
      Machine m;
      std::optional<Warmth> warmth;
      if (c.warm) warmth.emplace(m.heap);
      const uint64_t nodes = m.owner->reserved_nodes_total.load();
      const uint64_t edges = m.owner->reserved_edges_total.load();
      const uint64_t before = heap_used(*m.heap);
      ASSERT_EQ(heap_set_limit(*m.heap, before + room), ErrorCode::Ok);
      {
        Made r = make(c.kind, m.heap, c.n);
        made = r.code == ErrorCode::Ok;
        if (made) {
          EXPECT_EQ(r.vector_edges, 5 * c.n) << c.n << " " << c.warm;
          EXPECT_EQ(r.cell_edges, 0u);
        } else {
          EXPECT_EQ(r.code, ErrorCode::Oom);
          // Cold arrays that grew before the failure keep their storage while reserved.
          if (c.warm) {
            EXPECT_EQ(heap_used(*m.heap), before) << room;
          }
          EXPECT_EQ(m.owner->reserved_nodes_total.load(), nodes) << room;
          EXPECT_EQ(m.owner->reserved_edges_total.load(), edges) << room;
        }
      }
      // Made and dropped (the containers above were never linked, so nothing pins them).
      EXPECT_EQ(m.owner->reserved_nodes_total.load(), nodes) << room;
      EXPECT_EQ(m.owner->reserved_edges_total.load(), edges) << room;
      if (c.warm) {
        EXPECT_EQ(heap_used(*m.heap), before) << room;
      }
    }
    EXPECT_TRUE(made) << static_cast<int>(c.kind) << " " << c.n;
  }
}

// While the owner's arrays have room, a new container's reservations charge nothing: its
// vector, its cell and the cell list's first 16 slots are its only growth steps.
TEST(Reservations, AContainerWithinTheReservedRoomChargesOnlyItsOwnBytes) {
  Machine m;
  Warmth warmth(m.heap);
  const uint64_t used = heap_used(*m.heap);
  const uint64_t steps = heap_allocation_count(*m.heap, 0);
  {
    auto a = new_array_with_capacity(m.heap, 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(heap_used(*m.heap), used + 88 + 3 * 104 + 152 + 16 * 8);
    EXPECT_EQ(heap_allocation_count(*m.heap, 0), steps + 3);
    EXPECT_EQ(m.owner->reserved_nodes_total.load(), 66u);
    EXPECT_EQ(m.owner->reserved_edges_total.load(), 4097u + 15u);
  }
  EXPECT_EQ(heap_used(*m.heap), used);
  EXPECT_EQ(m.owner->reserved_nodes_total.load(), 65u);
  EXPECT_EQ(m.owner->reserved_edges_total.load(), 4097u);
}

TEST(WriteBarrier, CountsMutationsOnlyWhileWatched) {
  Machine m;
  auto cell = new_collector_cell(m.heap, 0);
  ASSERT_TRUE(cell);
  CollectorCell& c = **cell;
  struct Row {
    uint8_t phase, in_collection;
    uint64_t mutations;
    uint8_t dirty;
  };
  for (const Row& r : {Row{0, 0, 0, 0}, Row{1, 0, 1, 1}, Row{2, 0, 1, 0}, Row{0, 1, 1, 0},
                       Row{3, 0, 0, 0}}) {
    c.phase = r.phase;
    c.in_collection = r.in_collection;
    c.dirty = 0;
    uint64_t before = m.heap->mutations.load();
    collector_write_barrier(c);
    EXPECT_EQ(m.heap->mutations.load() - before, r.mutations) << int(r.phase);
    EXPECT_EQ(c.dirty.load(), r.dirty) << int(r.phase);
  }
}

TEST(Registration, AnObjectAlreadyGoneGives18AndLeavesNoCell) {
  Machine m;
  Rc<Possibility> p = make_rc<Possibility>();
  WeakAny w = weak_any(p);
  p.reset();
  uint64_t used = heap_used(*m.heap);
  auto c = heap_charge(m.heap, 72);
  ASSERT_TRUE(c);
  EXPECT_EQ(register_managed(m.ctx, ManagedKind::Possibility, w, std::move(*c)), ErrorCode::Task);
  EXPECT_EQ(heap_used(*m.heap), used);  // the given charge went back
  EXPECT_EQ(m.live_cells(), 0u);
  EXPECT_EQ(m.retained.size(), 0u);
}

TEST(Registration, EstimatesBytesWhenNoChargeIsGiven) {
  Machine m;
  auto info = make_rc<InformationRecord>();
  info->state.history.reserve(3);
  ASSERT_EQ(register_managed(m.ctx, ManagedKind::InformationRecord, weak_any(info)), ErrorCode::Ok);
  ASSERT_EQ(m.retained.size(), 1u);
  CollectorCell& cell = *m.retained[0];
  EXPECT_EQ(cell.object_charge.bytes, 112 * 3 + 416u);
  EXPECT_EQ(cell.charge.reserved_edges, 5 * (3 + 5u));
  EXPECT_EQ(cell.container_kind, ManagedKind::InformationRecord);
  EXPECT_TRUE(cell.pinned.load());
  EXPECT_EQ(info.strong_count(), 2u);

  auto effect = make_rc<PlannedEffect>();
  effect->state.executions.reserve(2);
  ASSERT_EQ(register_managed(m.ctx, ManagedKind::PlannedEffect, weak_any(effect)), ErrorCode::Ok);
  EXPECT_EQ(m.retained[1]->object_charge.bytes, 112 * 2 + 184u);
  EXPECT_EQ(m.retained[1]->charge.reserved_edges, 5 * 3u);

  auto task = make_rc<Possibility>();  // a stand-in object: the task kind reads nothing
  ASSERT_EQ(register_managed(m.ctx, ManagedKind::Task, weak_any(task)), ErrorCode::Ok);
  EXPECT_EQ(m.retained[2]->object_charge.bytes, 605u);
  EXPECT_EQ(m.retained[2]->charge.reserved_edges, 5u);
}

TEST(Registration, APoisonedLockWhileEstimatingGives22) {
  Machine m;
  auto info = make_rc<InformationRecord>();
  info->lock.poison();
  EXPECT_EQ(register_managed(m.ctx, ManagedKind::InformationRecord, weak_any(info)),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(m.live_cells(), 0u);
  EXPECT_EQ(info.strong_count(), 1u);
}

TEST(Registration, KernelRegistrationChargesTheInstructionBudget) {
  Machine m;
  m.instruction_count = 998;  // 2 units left
  Kernel k;
  k.inputs.resize(3);
  auto before = heap_used(*m.heap);
  auto r = alloc_kernel(m.ctx, std::move(k));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorCode::Limit);
  EXPECT_EQ(heap_used(*m.heap), before);
  EXPECT_EQ(m.instruction_count, 998u);
  EXPECT_EQ(m.live_cells(), 0u);

  m.cancel = true;
  Kernel k2;
  k2.inputs.resize(1);
  auto r2 = alloc_kernel(m.ctx, std::move(k2));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), ErrorCode::Cancelled);
  // The cancel flag is tested even when there is nothing to charge.
  auto r_empty = alloc_kernel(m.ctx, Kernel{});
  ASSERT_FALSE(r_empty);
  EXPECT_EQ(r_empty.error(), ErrorCode::Cancelled);
  auto j_empty = alloc_joint_state(m.ctx, JointState{});
  ASSERT_FALSE(j_empty);
  EXPECT_EQ(j_empty.error(), ErrorCode::Cancelled);

  m.cancel = false;
  Kernel k3;
  k3.inputs.resize(2);
  ASSERT_TRUE(alloc_kernel(m.ctx, std::move(k3)));
  EXPECT_EQ(m.instruction_count, 1000u);
}

TEST(Registration, ARetainedListThatCannotGrowLeavesNothingRegistered) {
  Machine m;
  // A live reservation keeps the owner's arrays grown and a live cell keeps the heap's cell
  // list, so the attempts below pay only for the object (72), its cell (152) and the first
  // slot of the retained-cells list (8).
  HeapCharge warm;
  ASSERT_NO_FATAL_FAILURE(reserve_charge(m.heap, 20, 100, &warm));
  auto keep_list = new_collector_cell(m.heap, 0);
  ASSERT_TRUE(keep_list);
  const uint64_t used = heap_used(*m.heap);
  const uint64_t live = m.live_cells();

  ASSERT_EQ(heap_set_limit(*m.heap, used + 72 + 152 + 7), ErrorCode::Ok);
  auto p = alloc_possibility(m.ctx, Possibility{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), ErrorCode::Oom);
  EXPECT_EQ(m.retained.size(), 0u);
  EXPECT_EQ(m.live_cells(), live);
  EXPECT_EQ(heap_used(*m.heap), used);
  EXPECT_EQ(m.owner->reserved_nodes_total.load(), 21u);

  ASSERT_EQ(heap_set_limit(*m.heap, used + 72 + 152 + 8), ErrorCode::Ok);
  auto ok = alloc_possibility(m.ctx, Possibility{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.retained.size(), 1u);
  EXPECT_EQ(heap_used(*m.heap), used + 72 + 152 + 8);
  EXPECT_EQ(m.retained[0]->object_charge.bytes, 72u);
  EXPECT_EQ((*ok).strong_count(), 2u);  // the caller and the pin
}

// A container's vector and its cell are charged under one hold of the heap lock; at every limit
// around the container's creation the figures it leaves (and those after it is dropped) are the
// ones the charges made one after the other leave, with and without the machine's owner scope
// on this thread.
TEST(Reservations, AContainerChargedWithItsCellLeavesTheFiguresOfSeparateCharges) {
  enum class Kind { Array, PackedArray, ArrayFromSlots, Set, Map, SharedMap };
  struct Figures {
    ErrorCode code = ErrorCode::Ok;
    uint64_t used = 0, peak = 0, steps = 0, live_cells = 0, cells_created = 0, list = 0;
    uint64_t nodes = 0, edges = 0;
    bool operator==(const Figures&) const = default;
  };
  auto figures = [](Machine& m, ErrorCode code) {
    Figures f;
    f.code = code;
    f.steps = heap_allocation_count(*m.heap, 0);
    auto g = m.heap->lock.lock();
    f.used = m.heap->used;
    f.peak = m.heap->peak;
    f.live_cells = m.heap->live_cells;
    f.cells_created = m.heap->cells_created;
    f.list = m.heap->cells_capacity;
    f.nodes = m.owner->reserved_nodes_total.load();
    f.edges = m.owner->reserved_edges_total.load();
    return f;
  };
  // The one-hold construction, or (`separate`) the charges one after the other.
  auto make = [](Kind kind, const Rc<Heap>& heap, uint64_t n, bool separate) -> ErrorCode {
    auto code_of = [](const auto& r) { return r ? ErrorCode::Ok : r.error(); };
    switch (kind) {
      case Kind::Array:
      case Kind::PackedArray: {
        if (kind == Kind::PackedArray) {
          if (separate) {
            auto v = new_accounted_vec<PackedScalar>(heap, n, kArrayBaseBytes);
            if (!v) return v.error();
            return code_of(new_array_object(std::move(*v)));
          }
          AccountedVec<PackedScalar> v;
          EXPECT_TRUE(start_uncharged_values(v, n));
          return code_of(new_array_object_charging(heap, std::move(v)));
        }
        if (separate) return code_of(new_array_with_capacity(heap, n));
        AccountedVec<Slot> v;
        EXPECT_TRUE(start_uncharged_values(v, n));
        for (uint64_t i = 0; i < n; ++i) (void)v.push(Slot(Value::number(double(i))));
        return code_of(new_array_object_charging(heap, std::move(v)));
      }
      case Kind::ArrayFromSlots: {
        std::vector<Slot> slots(n, Slot(Value::number(1)));
        if (!separate) {
          SlotResult r = array_value_from_slots(heap, std::move(slots));
          return r.ok() ? ErrorCode::Ok : r.error();
        }
        auto v = new_value_vec(heap, n, kArrayBaseBytes);
        if (!v) return v.error();
        auto a = new_array_object(std::move(*v));
        if (!a) return a.error();
        for (Slot& e : slots) EXPECT_EQ(push_value(a->slots(), std::move(e)), ErrorCode::Ok);
        Slot made = array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
        return ErrorCode::Ok;
      }
      case Kind::Set:
      case Kind::Map:
      case Kind::SharedMap: {
        if (!separate) {
          if (kind == Kind::Set) return code_of(new_set(heap, n));
          if (kind == Kind::Map) return code_of(new_map(heap, n));
          return code_of(new_shared_map(heap, n));
        }
        // The cell first, then the vector's own charge, its storage and its edges.
        const bool set = kind == Kind::Set;
        auto cell = new_container_cell(heap, set ? sizeof(SharedSet) : sizeof(SharedMap), 5 * n);
        if (!cell) return cell.error();
        if (set) {
          AccountedVec<Slot> v;
          if (ErrorCode e = start_accounted_vec(v, heap, n, kSetBaseBytes); e != ErrorCode::Ok) {
            return e;
          }
          return reserve_container_edges(*cell, v.charge, 5 * n);
        }
        AccountedVec<MapEntry> v;
        if (ErrorCode e = start_accounted_vec(v, heap, n, kMapBaseBytes); e != ErrorCode::Ok) {
          return e;
        }
        return reserve_container_edges(*cell, v.charge, 5 * n);
      }
    }
    return ErrorCode::InvalidState;
  };
  struct Case {
    Kind kind;
    uint64_t n;
  };
  const Case cases[] = {{Kind::Array, 3},          {Kind::Array, 0}, {Kind::PackedArray, 20},
                        {Kind::ArrayFromSlots, 2}, {Kind::Set, 4},   {Kind::Set, 0},
                        {Kind::Map, 3},            {Kind::SharedMap, 5}};
  for (const Case& c : cases) {
    for (int variant = 0; variant < 4; ++variant) {
      const bool warm = variant & 1;
      const bool scoped = variant & 2;
      bool made = false;
      for (uint64_t room = 0; room < 65536 && !made; ++room) {
        Figures after[2], dropped[2];
        for (int separate = 0; separate < 2; ++separate) {
          Machine m;
          std::optional<Warmth> warmth;
          if (warm) warmth.emplace(m.heap);
          // A dead string that a sweep on shortage takes out, as a running program has them.
          ASSERT_EQ(heap_set_limit(*m.heap, heap_used(*m.heap) + 5 + room), ErrorCode::Ok);
          ASSERT_TRUE(new_string(*m.heap, "gone"));
          std::optional<OwnerScope> scope;
          if (scoped) scope.emplace(*m.owner);
          after[separate] = figures(m, make(c.kind, m.heap, c.n, separate == 1));
          dropped[separate] = figures(m, ErrorCode::Ok);
          if (separate == 0) made = after[0].code == ErrorCode::Ok;
        }
        const auto where = ::testing::Message() << "kind " << static_cast<int>(c.kind) << " n "
                                                << c.n << " variant " << variant << " room "
                                                << room;
        EXPECT_TRUE(after[0] == after[1]) << where;
        EXPECT_TRUE(dropped[0] == dropped[1]) << where;
      }
      EXPECT_TRUE(made) << static_cast<int>(c.kind);
    }
  }
}

// The owner scope serves its own heap: under it, a container of that heap is pinned as with a
// look-up, while one of a heap without an owner is neither pinned nor reserved for.
TEST(Reservations, TheOwnerScopeServesOnlyItsHeap) {
  Machine m;
  Machine bare(kDefaultHeapLimit, false);
  OwnerScope scope(*m.owner);
  for (Machine* machine : {&m, &bare}) {
    const bool owned = machine == &m;
    auto arr = new_array_with_capacity(machine->heap, 2);
    ASSERT_TRUE(arr);
    Rc<CollectorCell> cell = arr->cell;
    EXPECT_EQ(arr->charge().reserved_edges, 10u);
    Slot s = array_slot_from_object(make_rc<SharedArray>(std::move(*arr)));
    EXPECT_EQ(cell->pinned.load(), owned);
    EXPECT_EQ(m.owner->reserved_nodes_total.load(), owned ? 1u : 0u);
    EXPECT_EQ(m.owner->reserved_edges_total.load(), owned ? 10u : 0u);
    if (owned) {
      EXPECT_TRUE(release_pin(*cell));
    }
  }
  EXPECT_EQ(m.owner->reserved_nodes_total.load(), 0u);
  EXPECT_EQ(m.owner->reserved_edges_total.load(), 0u);
}

}  // namespace
}  // namespace tuvo::vm::collector_records_test
