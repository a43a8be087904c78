// Containers that only their cells hold give up their element storage, and the collector then
// does to them exactly what it does to a container that kept its storage: the same work
// charged to the program, the same bytes given back, the same strings left to the sweep.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vm/collector/collector_support.hpp"
#include "vm/values/container_husk.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::container_release_test {
namespace {

using namespace tuvo::vm::testing;

std::unique_ptr<Vm> idle_machine() { return machine(make_chunk({ins(Opcode::HALT)})); }

// Links as many containers as the thread remembers, so each one linked before is looked at.
void link_many_more() {
  for (int i = 0; i < 64; ++i) note_linked_container(ManagedKind::Array, WeakAny());
}

Slot packed_array(const Rc<Heap>& heap) {
  auto v = new_accounted_vec<PackedScalar>(heap, 6, kArrayBaseBytes);
  EXPECT_TRUE(v.has_value());
  auto a = new_array_object(std::move(*v));
  EXPECT_TRUE(a.has_value());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a->push(Slot(Value::number(i))), ErrorCode::Ok);
  return array_slot_from_object(make_rc<SharedArray>(std::move(*a)));
}

Slot slot_array(const Rc<Heap>& heap, Slot element) {
  std::vector<Slot> slots;
  slots.push_back(Slot(Value::number(1)));
  slots.push_back(Slot(Value::boolean(true)));
  slots.push_back(std::move(element));
  SlotResult r = array_value_from_slots(heap, std::move(slots));
  EXPECT_TRUE(r.ok());
  return std::move(r.slot);
}

Slot number_set(const Rc<Heap>& heap) {
  auto s = new_set(heap, 4);
  EXPECT_TRUE(s.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(push_value(s->values, Slot(Value::number(i))), ErrorCode::Ok);
  return set_slot_from_object(make_rc<SharedSet>(std::move(*s)));
}

Slot map_of(const Rc<Heap>& heap, Slot last_value) {
  auto m = new_map(heap, 3);
  EXPECT_TRUE(m.has_value());
  EXPECT_EQ(map_insert(*m, "alpha", Slot(Value::number(1)), true), ErrorCode::Ok);
  EXPECT_EQ(map_insert(*m, "b", Slot(Value::null()), true), ErrorCode::Ok);
  EXPECT_EQ(map_insert(*m, "gamma", std::move(last_value), true), ErrorCode::Ok);
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

// A map large enough to keep a lookup index beside its entries.
Slot wide_map(const Rc<Heap>& heap) {
  auto m = new_map(heap, 16);
  EXPECT_TRUE(m.has_value());
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(map_insert(*m, "key" + std::to_string(i), Slot(Value::number(i)), true),
              ErrorCode::Ok);
  }
  EXPECT_FALSE(map_index_view(*m).cells.empty());
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

// Whether the container that `weak` names has given up its storage (looked at through a
// reference of its own, which the check drops again).
bool released(const WeakAny& weak, Variant kind) {
  RcAny held = weak.upgrade();
  if (!held) return false;
  switch (kind) {
    case Variant::Array: return storage_released(*std::move(held).cast<SharedArray>());
    case Variant::Set: return storage_released(*std::move(held).cast<SharedSet>());
    case Variant::Map: return storage_released(*std::move(held).cast<SharedMap>());
    default: return false;
  }
}

struct Figures {
  uint64_t instructions = 0;
  uint64_t used = 0;
  uint64_t peak = 0;
  uint64_t allocations = 0;
  bool gone = false;
  bool operator==(const Figures&) const = default;
};

struct Case {
  std::string name;
  std::function<Slot(const Rc<Heap>&)> make;
  bool releasable;  // its elements hold no references
};

// Makes the case's container in a fresh machine and drops it, after letting it give up its
// storage (`release`) or while it is still held (so it keeps it); then collects, fully or
// through the incremental pass, sweeps the strings, and reports what the collection did.
Figures collect_dropped(const Case& c, bool release, bool incremental, bool* was_released) {
  auto vm = idle_machine();
  vm->instruction_limit = ~uint64_t{0};
  Slot s = c.make(vm->heap);
  const Variant kind = s.value.variant();
  WeakAny weak = WeakAny::share(s.value.shared_header());
  if (release) {
    s = Slot();
    link_many_more();
  } else {
    link_many_more();  // looked at while the program holds it
    s = Slot();
  }
  *was_released = released(weak, kind);
  EXPECT_TRUE(weak.alive());  // its cell holds it until a collection
  const uint64_t before = vm->instructions;
  if (incremental) {
    bool completed = false;
    for (int i = 0; i < 1000 && !completed; ++i) {
      CyclesOutcome out = collect_cycles(*vm, true);
      EXPECT_FALSE(out.error);
      completed = out.completed;
    }
    EXPECT_TRUE(completed);
  } else {
    EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  }
  heap_sweep(*vm->heap);
  Figures f;
  f.instructions = vm->instructions - before;
  f.used = heap_used(*vm->heap);
  f.peak = vm->heap->peak;
  f.allocations = heap_allocation_count(*vm->heap, 0);
  f.gone = !weak.alive();
  return f;
}

std::vector<Case> cases() {
  auto text = [](const Rc<Heap>& heap) {
    auto str = new_string(*heap, "text");
    EXPECT_TRUE(str.has_value());
    return Slot(Value::shared<Variant::String>(std::move(*str)));
  };
  return {
      {"packed array of numbers", packed_array, true},
      {"slot array of scalars", [](const Rc<Heap>& h) { return slot_array(h, Slot(Value::null())); },
       true},
      {"set of numbers", number_set, true},
      {"map of scalars", [](const Rc<Heap>& h) { return map_of(h, Slot(Value::number(3))); },
       true},
      {"map of twelve scalars, with a lookup index", wide_map, true},
      {"array holding a string", [=](const Rc<Heap>& h) { return slot_array(h, text(h)); }, false},
      {"map holding a string", [=](const Rc<Heap>& h) { return map_of(h, text(h)); }, false},
      {"map holding an array",
       [](const Rc<Heap>& h) { return map_of(h, packed_array(h)); }, false},
  };
}

TEST(ContainerRelease, ADroppedContainerCostsTheCollectionWhatItCostWithItsStorage) {
  for (const Case& c : cases()) {
    for (bool incremental : {false, true}) {
      SCOPED_TRACE(c.name + (incremental ? ", incremental pass" : ", full collection"));
      bool kept_released = true;
      bool dropped_released = false;
      const Figures kept = collect_dropped(c, false, incremental, &kept_released);
      const Figures dropped = collect_dropped(c, true, incremental, &dropped_released);
      EXPECT_FALSE(kept_released);
      EXPECT_EQ(dropped_released, c.releasable);
      EXPECT_TRUE(kept.gone);
      EXPECT_GT(kept.instructions, 0u);
      EXPECT_EQ(dropped.instructions, kept.instructions);
      EXPECT_EQ(dropped.used, kept.used);
      EXPECT_EQ(dropped.peak, kept.peak);
      EXPECT_EQ(dropped.allocations, kept.allocations);
      EXPECT_EQ(dropped.gone, kept.gone);
    }
  }
}

// A map's keys outlive its storage: they are strings the heap accounts for until a sweep
// finds them dead, which is only once the collector has cleared the map.
TEST(ContainerRelease, AReleasedMapKeepsItsKeysUntilTheCollectorClearsIt) {
  auto vm = idle_machine();
  const uint64_t empty = heap_used(*vm->heap);
  Slot m = map_of(vm->heap, Slot(Value::number(3)));
  WeakAny weak = WeakAny::share(m.value.shared_header());
  m = Slot();
  link_many_more();
  ASSERT_TRUE(released(weak, Variant::Map));
  const uint64_t used = heap_used(*vm->heap);
  heap_sweep(*vm->heap);
  EXPECT_EQ(heap_used(*vm->heap), used);  // no key has died yet
  ASSERT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_FALSE(weak.alive());
  heap_sweep(*vm->heap);
  // The map, its cell and its keys have all given their bytes back.
  EXPECT_EQ(heap_used(*vm->heap), empty);
}

// A container is only ever released while nothing but its cell holds it: one the program
// still holds, or one on a heap without a collector owner (which counting frees), keeps
// its storage and its elements.
TEST(ContainerRelease, AHeldContainerKeepsItsStorage) {
  auto vm = idle_machine();
  Slot held = packed_array(vm->heap);
  Slot copy = held;
  link_many_more();
  EXPECT_FALSE(storage_released(*held.value.share<Variant::Array>()));
  {
    auto a = held.value.share<Variant::Array>();
    auto g = a->lock.lock();
    ASSERT_EQ(a->object.size(), 5u);
    EXPECT_EQ(a->object.element(4).value.as_number(), 4);
  }

  Rc<Heap> bare = new_heap(1 << 20);
  Slot loose = packed_array(bare);
  WeakAny weak = WeakAny::share(loose.value.shared_header());
  loose = Slot();
  link_many_more();
  EXPECT_FALSE(weak.alive());  // no pin: its last reference freed it
}

// What the program can see of an incremental pass after each call.
struct CallFigures {
  uint64_t instructions = 0;
  uint64_t used = 0;
  uint64_t cells = 0;
  bool completed = false;
  bool operator==(const CallFigures&) const = default;
};

// Drops containers of several kinds, many at once, with or without letting them give up
// their storage first, and runs one forced pass call by call. A container without storage
// takes its steps in runs; the calls must end where one step at a time ends them.
std::vector<CallFigures> pass_call_by_call(bool release) {
  auto vm = idle_machine();
  vm->instruction_limit = ~uint64_t{0};
  auto make = [&](int i) {
    switch (i % 4) {
      case 0: return map_of(vm->heap, Slot(Value::number(i)));
      case 1: return packed_array(vm->heap);
      case 2: return number_set(vm->heap);
      default: return wide_map(vm->heap);
    }
  };
  std::vector<Slot> held;
  std::vector<WeakAny> weak;
  for (int i = 0; i < 40; ++i) {
    Slot s = make(i);
    weak.push_back(WeakAny::share(s.value.shared_header()));
    if (!release) held.push_back(std::move(s));
  }
  link_many_more();
  held.clear();
  EXPECT_EQ(released(weak[0], Variant::Map), release);
  EXPECT_EQ(released(weak[3], Variant::Map), release);
  std::vector<CallFigures> calls;
  uint64_t before = vm->instructions;
  for (int i = 0; i < 10'000; ++i) {
    CyclesOutcome out = collect_cycles(*vm, true);
    EXPECT_FALSE(out.error);
    calls.push_back({vm->instructions - before, heap_used(*vm->heap), heap_cell_count(*vm->heap),
                     out.completed});
    before = vm->instructions;
    if (out.completed) break;
  }
  EXPECT_TRUE(!calls.empty() && calls.back().completed);
  for (const WeakAny& w : weak) EXPECT_FALSE(w.alive());
  return calls;
}

TEST(ContainerRelease, APassEndsEachCallWhereItWouldWithTheStorageKept) {
  const std::vector<CallFigures> kept = pass_call_by_call(false);
  const std::vector<CallFigures> released_first = pass_call_by_call(true);
  EXPECT_GT(kept.size(), 8u);
  ASSERT_EQ(released_first.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(released_first[i], kept[i]);
  }
}

// The cells are read several at a time, but a container whose cell's lock is held elsewhere
// still pauses the pass at that cell, with exactly the cells before it in the graph, until
// the lock is free.
TEST(ContainerRelease, AHeldCellLockPausesThePassAtThatCell) {
  auto vm = idle_machine();
  vm->instruction_limit = ~uint64_t{0};
  std::vector<WeakAny> weak;
  for (int i = 0; i < 20; ++i) {
    Slot s = map_of(vm->heap, Slot(Value::number(i)));
    weak.push_back(WeakAny::share(s.value.shared_header()));
  }
  link_many_more();
  Rc<CollectorCell> chosen;
  uint64_t before_it = 0;
  for (uint64_t i = 0; i < heap_cell_count(*vm->heap) && !chosen; ++i) {
    Rc<CollectorCell> cell = heap_cell_at(*vm->heap, i);
    if (!cell) continue;
    auto g = cell->container_lock.lock();
    if (cell->container.header() == weak[10].header()) {
      chosen = cell;
    } else if (cell->container_kind != ManagedKind::None && cell->container.alive()) {
      ++before_it;
    }
  }
  ASSERT_TRUE(chosen);
  {
    auto held = chosen->container_lock.lock();
    for (int i = 0; i < 3; ++i) {
      CyclesOutcome out = collect_cycles(*vm, true);
      EXPECT_FALSE(out.error);
      EXPECT_FALSE(out.completed);
      EXPECT_EQ(vm->collector_owner->pending_arrays.nodes.size(), before_it);
    }
  }
  chosen.reset();
  bool completed = false;
  for (int i = 0; i < 1000 && !completed; ++i) completed = collect_cycles(*vm, true).completed;
  EXPECT_TRUE(completed);
  for (const WeakAny& w : weak) EXPECT_FALSE(w.alive());
}

}  // namespace
}  // namespace tuvo::vm::container_release_test
