// Accounted vectors: byte charges by capacity, growth by doubling with the exact fallback,
// failures that leave the vector as it was, and the containers built on them.
#include "vm/values/accounted_vec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vm/values/collector_records.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::vm::accounted_vec_test {
namespace {

Slot text_slot(std::string_view s) { return Slot(Value::string(arc_str_from(s))); }

AccountedVec<Slot> full_vec(const Rc<Heap>& heap, uint64_t cap) {
  auto v = new_value_vec(heap, cap, 0);
  EXPECT_TRUE(v);
  for (uint64_t i = 0; i < cap; ++i) EXPECT_EQ(push_value(*v, Slot(Value::number(i))), ErrorCode::Ok);
  return std::move(*v);
}

TEST(AccountedVec, NewValueVecChargesBasePlusSlotsOfCapacity) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  struct Row {
    uint64_t n, base, bytes;
  };
  for (const Row& r : {Row{0, 88, 88}, Row{0, 0, 0}, Row{3, 80, 80 + 312}, Row{10, 0, 1040}}) {
    auto v = new_value_vec(heap, r.n, r.base);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->capacity(), r.n);
    EXPECT_EQ(v->size(), 0u);
    EXPECT_EQ(v->charge.bytes, r.bytes);
    EXPECT_EQ(heap_used(*heap), r.bytes);
    if (r.n == 0) {
      EXPECT_EQ(v->data(), nullptr);  // no storage
    }
  }
  EXPECT_EQ(heap_used(*heap), 0u);
}

TEST(AccountedVec, SizeOverflowAndHugeCountsGiveOom) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto over = new_value_vec(heap, ~uint64_t{0} / 50, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrorCode::Oom);
  auto buf = heap_register_buffer(heap, uint64_t{1} << 61);
  ASSERT_FALSE(buf);
  EXPECT_EQ(buf.error(), ErrorCode::Oom);
  auto ok = heap_register_buffer(heap, 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->charge.bytes, 32u);
  EXPECT_EQ(heap_used(*heap), 32u);
}

TEST(AccountedVec, FirstPushIntoEmptyGrowsToOne) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto v = new_value_vec(heap, 0, 0);
  ASSERT_TRUE(v);
  ASSERT_EQ(push_value(*v, Slot(Value::number(1))), ErrorCode::Ok);
  EXPECT_EQ(v->capacity(), 1u);
  EXPECT_EQ(v->charge.bytes, 104u);
}

TEST(AccountedVec, PushIntoFullVectorDoubles) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  AccountedVec<Slot> v = full_vec(heap, 3);
  ASSERT_EQ(push_value(v, Slot(Value::number(9))), ErrorCode::Ok);
  EXPECT_EQ(v.capacity(), 6u);
  EXPECT_EQ(v.charge.bytes, 6 * 104u);
  EXPECT_EQ(v[3].value.as_number(), 9);
  EXPECT_EQ(v[0].value.as_number(), 0);
}

TEST(AccountedVec, DoublingThatDoesNotFitFallsBackToOneMore) {
  Rc<Heap> heap = new_heap(4 * 104);  // room for 4 slots, not 6
  AccountedVec<Slot> v = full_vec(heap, 3);
  ASSERT_EQ(push_value(v, Slot(Value::number(9))), ErrorCode::Ok);
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(heap_used(*heap), 4 * 104u);
}

// Near the limit the exact retry is had once: the vector does not go on growing (and
// copying itself) one element at a time. A doubling that fits again gives the retry back.
TEST(AccountedVec, ExactFallbackHappensOnceThenThePushFails) {
  Rc<Heap> heap = new_heap(10 * 104);  // room for 10 slots: 4 doubles to 8, not to 16
  AccountedVec<Slot> v = full_vec(heap, 4);
  ASSERT_EQ(push_value(v, Slot(Value::number(4))), ErrorCode::Ok);
  EXPECT_EQ(v.capacity(), 8u);
  for (uint64_t i = 5; i < 8; ++i) ASSERT_EQ(push_value(v, Slot(Value::number(i))), ErrorCode::Ok);
  const uint64_t steps = heap_allocation_count(*heap, 0);
  ASSERT_EQ(push_value(v, Slot(Value::number(8))), ErrorCode::Ok);  // the exact retry: 9
  EXPECT_EQ(v.capacity(), 9u);
  EXPECT_EQ(heap_allocation_count(*heap, 0), steps + 1);
  // Room for one more slot is left, but the retry was had: 16 at once, nothing changed.
  EXPECT_EQ(push_value(v, Slot(Value::number(9))), ErrorCode::Oom);
  EXPECT_EQ(v.size(), 9u);
  EXPECT_EQ(v.capacity(), 9u);
  EXPECT_EQ(heap_used(*heap), 9 * 104u);
  EXPECT_EQ(heap_allocation_count(*heap, 0), steps + 1);
  EXPECT_EQ(push_value(v, Slot(Value::number(9))), ErrorCode::Oom);

  // With room for the doubling again, the vector doubles, and later gets one retry more.
  ASSERT_EQ(heap_set_limit(*heap, 19 * 104), ErrorCode::Ok);
  ASSERT_EQ(push_value(v, Slot(Value::number(9))), ErrorCode::Ok);
  EXPECT_EQ(v.capacity(), 18u);
  for (uint64_t i = 10; i < 18; ++i) ASSERT_EQ(push_value(v, Slot(Value::number(i))), ErrorCode::Ok);
  ASSERT_EQ(push_value(v, Slot(Value::number(18))), ErrorCode::Ok);
  EXPECT_EQ(v.capacity(), 19u);
  EXPECT_EQ(push_value(v, Slot(Value::number(19))), ErrorCode::Oom);

  // A moved vector keeps the record of its retry (room for one more slot again).
  ASSERT_EQ(heap_set_limit(*heap, 20 * 104), ErrorCode::Ok);
  AccountedVec<Slot> moved(std::move(v));
  EXPECT_EQ(push_value(moved, Slot(Value::number(19))), ErrorCode::Oom);
  EXPECT_EQ(moved.size(), 19u);
}

TEST(AccountedVec, PushThatCannotGrowDropsTheElementAndChangesNothing) {
  Rc<Heap> heap = new_heap(3 * 104 + 50);
  AccountedVec<Slot> v = full_vec(heap, 3);
  Slot s = text_slot("dropped");
  Rc<StringObject> text = s.value.share<Variant::String>();
  EXPECT_EQ(text.strong_count(), 2u);
  EXPECT_EQ(push_value(v, std::move(s)), ErrorCode::Oom);
  EXPECT_EQ(text.strong_count(), 1u);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.capacity(), 3u);
  EXPECT_EQ(v.charge.bytes, 3 * 104u);
  EXPECT_EQ(heap_used(*heap), 3 * 104u);
}

TEST(AccountedVec, GrowNeverShrinksAndDropReleasesEverything) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  {
    AccountedVec<Slot> v = full_vec(heap, 4);
    EXPECT_EQ(v.grow(2), ErrorCode::Ok);
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v.grow(10), ErrorCode::Ok);
    EXPECT_EQ(v.charge.bytes, 1040u);
    v.erase(1);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].value.as_number(), 2);
  }
  EXPECT_EQ(heap_used(*heap), 0u);
  EXPECT_EQ(heap.strong_count(), 1u);
}

struct OwnedHeap : ::testing::Test {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  uint64_t nodes() const { return owner->reserved_nodes_total.load(); }
  uint64_t edges() const { return owner->reserved_edges_total.load(); }
};

TEST_F(OwnedHeap, ArrayChargesItsRecordAndSlotsAndReservesFiveEdgesEach) {
  for (uint64_t n : {0u, 1u, 7u}) {
    SCOPED_TRACE(n);
    auto a = new_array_with_capacity(heap, n);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->slots().charge.bytes, 88 + 104 * n);
    EXPECT_EQ(a->slots().charge.reserved_edges, 5 * n);
    EXPECT_EQ(a->slots().cell, a->cell);
    EXPECT_FALSE(a->frozen);
    EXPECT_EQ(nodes(), 1u);  // the array's cell
    EXPECT_EQ(edges(), 5 * n);
  }
  EXPECT_EQ(nodes(), 0u);
  EXPECT_EQ(edges(), 0u);
}

TEST_F(OwnedHeap, GrowingATrackedVectorMovesItsEdgeReservation) {
  auto a = new_array_with_capacity(heap, 2);
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(push_value(a->slots(), Slot(Value::number(i))), ErrorCode::Ok);
  EXPECT_EQ(a->slots().capacity(), 4u);
  EXPECT_EQ(a->slots().charge.reserved_edges, 20u);
  EXPECT_EQ(edges(), 20u);
  {
    auto g = owner->mark_lock.lock();
    EXPECT_GE(owner->mark_arrays.edges.capacity(), 20u);
    EXPECT_GE(owner->mark_arrays.nodes.capacity(), 1u);
    EXPECT_GE(owner->mark_arrays.index.capacity(), 16u);
  }
}

TEST_F(OwnedHeap, SetAndMapChargeTheirRecordsAndEntries) {
  auto s = new_set(heap, 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values.charge.bytes, 80 + 104 * 5u);
  EXPECT_EQ(s->values.charge.reserved_edges, 25u);
  auto m = new_map(heap, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries.charge.bytes, 88 + 120 * 3u);
  EXPECT_EQ(m->entries.charge.reserved_edges, 15u);
  EXPECT_EQ(nodes(), 2u);
}

TEST_F(OwnedHeap, ArrayFromVecChargesByCapacityNotLength) {
  std::vector<Slot> slots;
  slots.reserve(10);
  slots.emplace_back(Value::number(1));
  slots.emplace_back(Value::number(2));
  auto a = array_object_from_vec(heap, std::move(slots));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(a->slots().charge.bytes, 88 + 104 * 10u);
  EXPECT_EQ(a->slots().charge.reserved_edges, 50u);
}

TEST_F(OwnedHeap, ArrayValueFromSlotsKeepsOrderAndLinksTheCell) {
  std::vector<Slot> slots;
  slots.push_back(text_slot("a"));
  slots.emplace_back(Value::number(2));
  SlotResult r = array_value_from_slots(heap, std::move(slots));
  ASSERT_TRUE(r.ok());
  SharedArray* arr = r.slot.value.get<Variant::Array>();
  ASSERT_EQ(arr->object.size(), 2u);
  EXPECT_EQ(arr->object.slots()[0].value.string_view(), "a");
  EXPECT_EQ(arr->object.slots().charge.bytes, 88 + 208u);
  CollectorCell& cell = *arr->object.cell;
  EXPECT_EQ(cell.container_kind, ManagedKind::Array);
  EXPECT_EQ(cell.container.header(), r.slot.value.shared_header());
  // The owner lives, so the cell pins the array: the slot's reference and the pin.
  EXPECT_TRUE(cell.pinned.load());
  EXPECT_EQ(r.slot.value.shared_header()->strong.load(), 2u);
  EXPECT_TRUE(release_pin(cell));
  EXPECT_EQ(r.slot.value.shared_header()->strong.load(), 1u);
}

TEST(AccountedVecNoOwner, FailedArrayBuildDropsTheRemainingSlots) {
  Rc<Heap> heap = new_heap(88 + 104 + 152 - 1);  // the cell and one slot do not both fit
  Slot s = text_slot("x");
  Rc<StringObject> text = s.value.share<Variant::String>();
  std::vector<Slot> slots;
  slots.push_back(std::move(s));
  SlotResult r = array_value_from_slots(heap, std::move(slots));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrorCode::Oom);
  EXPECT_EQ(text.strong_count(), 1u);
  EXPECT_EQ(heap_used(*heap), 0u);
}

TEST(MapInsert, InsertReplaceFrozenAndDuplicateRules) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto m = new_map(heap, 1);
  ASSERT_TRUE(m);
  ASSERT_EQ(map_insert(*m, "k", Slot(Value::number(1)), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(*m, "longer", Slot(Value::number(2)), false), ErrorCode::Ok);
  EXPECT_EQ(m->entries.capacity(), 2u);
  ASSERT_EQ(map_insert(*m, "k", Slot(Value::number(3)), false), ErrorCode::Ok);
  EXPECT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->entries[0].value.value.as_number(), 3);  // replaced in place
  EXPECT_EQ(map_insert(*m, "k", Slot(Value::number(4)), true), ErrorCode::Key);
  EXPECT_EQ(map_lookup(m->entries, "k")->value.as_number(), 3);
  EXPECT_EQ(map_lookup(m->entries, "long"), nullptr);  // a prefix finds nothing
  EXPECT_TRUE(map_has_key(m->entries, "longer"));
  m->frozen = true;
  EXPECT_EQ(map_insert(*m, "new", Slot(Value::number(5)), false),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(m->entries.size(), 2u);
}

// Past the small size a map keeps an index beside its entries: lookups through it find what
// a scan finds (the empty key, prefixes, replaced values, keys added behind its back), the
// entries keep their order, and the index's table is charged to the heap until the map goes.
TEST(MapInsert, LargeMapsLookUpThroughAChargedIndex) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto m = new_map(heap, 0);
  ASSERT_TRUE(m);
  const uint64_t empty_map = heap_used(*heap);
  std::vector<std::string> keys = {""};
  for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(map_insert(*m, keys[i], Slot(Value::number(static_cast<double>(i))), true),
              ErrorCode::Ok);
  }
  ASSERT_FALSE(map_index_view(*m).cells.empty());
  EXPECT_EQ(map_index_view(*m).charge.bytes,
            map_index_view(*m).cells.size() * kMapIndexCellBytes);
  EXPECT_GE(map_index_view(*m).cells.size(), 2 * keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(m->entries[i].key->view(), keys[i]);
    const Slot* found = map_lookup(*m, keys[i]);
    ASSERT_NE(found, nullptr) << keys[i];
    EXPECT_EQ(found->value.as_number(), static_cast<double>(i));
  }
  EXPECT_EQ(map_lookup(*m, "key3000"), nullptr);
  EXPECT_EQ(map_lookup(*m, "key"), nullptr);
  EXPECT_EQ(map_insert(*m, "key7", Slot(Value::number(-1)), true), ErrorCode::Key);
  ASSERT_EQ(map_insert(*m, "key7", Slot(Value::number(-7)), false), ErrorCode::Ok);
  EXPECT_EQ(m->entries.size(), keys.size());
  EXPECT_EQ(map_lookup(*m, "key7")->value.as_number(), -7);
  EXPECT_EQ(m->entries[8].value.value.as_number(), -7);  // replaced in place

  // An entry added without the index: lookups scan until an insert brings the index up.
  auto k = new_string(*heap, "added");
  ASSERT_TRUE(k);
  ASSERT_EQ(m->entries.push(MapEntry{std::move(*k), Slot(Value::number(9))}), ErrorCode::Ok);
  EXPECT_EQ(map_lookup(*m, "added")->value.as_number(), 9);
  EXPECT_EQ(map_insert(*m, "added", Slot(Value::number(10)), true), ErrorCode::Key);
  ASSERT_EQ(map_insert(*m, "last", Slot(Value::number(11)), false), ErrorCode::Ok);
  EXPECT_EQ(map_index_view(*m).covered, m->entries.size());
  EXPECT_EQ(map_lookup(*m, "added")->value.as_number(), 9);
  EXPECT_EQ(map_lookup(*m, "last")->value.as_number(), 11);

  const uint64_t index_bytes = map_index_view(*m).charge.bytes;
  const uint64_t with_index = heap_used(*heap);
  EXPECT_GT(with_index, empty_map + index_bytes);
  *m = MapObject();
  EXPECT_LE(heap_used(*heap), with_index - index_bytes - empty_map);
}

// The entries come first: a heap with room for the entries and keys but not the index's
// table leaves the map scanning, with every result the same.
TEST(MapInsert, AMapWithoutRoomForItsIndexStillWorks) {
  Rc<Heap> probe = new_heap(kDefaultHeapLimit);
  auto sized = new_map(probe, 16);
  ASSERT_TRUE(sized);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(map_insert(*sized, "k" + std::to_string(i), Slot(Value::number(i)), true),
              ErrorCode::Ok);
  }
  ASSERT_GT(map_index_view(*sized).charge.bytes, 0u);
  Rc<Heap> heap = new_heap(heap_used(*probe) - map_index_view(*sized).charge.bytes);
  auto m = new_map(heap, 16);
  ASSERT_TRUE(m);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(map_insert(*m, "k" + std::to_string(i), Slot(Value::number(i)), true),
              ErrorCode::Ok);
  }
  EXPECT_TRUE(map_index_view(*m).cells.empty());
  EXPECT_EQ(map_index_view(*m).charge.bytes, 0u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(map_lookup(*m, "k" + std::to_string(i))->value.as_number(), i);
  }
  EXPECT_EQ(map_insert(*m, "k3", Slot(Value::number(0)), true), ErrorCode::Key);
}

// New keys until the budget refuses one: the entries double, take the exact retry once and
// the next growth fails, so the map changes its storage a few times, not once per key near
// the limit (each change a copy of every entry, with lookups scanning once the index has
// no room).
TEST(MapInsert, NewKeysUpToTheLimitGrowTheEntriesAFewTimes) {
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{4} << 20}) {
    SCOPED_TRACE(limit);
    Rc<Heap> heap = new_heap(limit);
    auto m = new_map(heap, 0);
    ASSERT_TRUE(m);
    uint64_t changes = 0, capacity = m->entries.capacity();
    ErrorCode e = ErrorCode::Ok;
    uint64_t i = 0;
    for (; e == ErrorCode::Ok && i < limit; ++i) {
      e = map_insert(*m, "key" + std::to_string(i), Slot(Value::number(double(i))), true);
      if (m->entries.capacity() != capacity) {
        ++changes;
        capacity = m->entries.capacity();
      }
    }
    EXPECT_EQ(e, ErrorCode::Oom);
    EXPECT_GT(i, limit / 512);
    EXPECT_LT(changes, 32u);
    for (uint64_t k = 0; k + 1 < i; k += 997) {
      const Slot* found = map_lookup(*m, "key" + std::to_string(k));
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(found->value.as_number(), double(k));
    }
  }
}

// A packed array (the machine's arrays of nulls, numbers and booleans) against a slot array
// fed the same elements: the same charges, growth steps and reservations at every push,
// the exact bits of every number, and one switch to slots, for good, that changes none of it.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

TEST_F(OwnedHeap, PackedArrayChargesAsSlotsKeepsBitsAndSwitchesOnce) {
  auto pv = new_accounted_vec<PackedScalar>(heap, 1, kArrayBaseBytes);
  ASSERT_TRUE(pv);
  auto packed = new_array_object(std::move(*pv));
  auto slots = new_array_with_capacity(heap, 1);
  ASSERT_TRUE(packed && slots);
  ASSERT_TRUE(packed->is_packed());
  const uint64_t nan_payload = 0x7FF800000000BEEFull;
  const uint64_t negative_nan = 0xFFF0000000000001ull;
  std::vector<Slot> items = {Slot(Value::number(-0.0)), Slot(Value::number(from_bits(nan_payload))),
                             Slot(), Slot(Value::boolean(true)), Slot(Value::boolean(false)),
                             Slot(Value::number(from_bits(negative_nan))), Slot(Value::number(3.5))};
  for (const Slot& s : items) {
    ASSERT_EQ(packed->push(s), ErrorCode::Ok);
    ASSERT_EQ(push_value(slots->slots(), s), ErrorCode::Ok);
    EXPECT_TRUE(packed->is_packed());
    EXPECT_EQ(packed->capacity(), slots->capacity());
    EXPECT_EQ(packed->charge().bytes, slots->slots().charge.bytes);
    EXPECT_EQ(packed->charge().reserved_edges, slots->slots().charge.reserved_edges);
  }
  EXPECT_EQ(packed->charge().bytes, 88 + 104 * 8u);
  EXPECT_EQ(bits_of(packed->element(0).value.as_number()), bits_of(-0.0));
  EXPECT_EQ(bits_of(packed->element(1).value.as_number()), nan_payload);
  EXPECT_TRUE(packed->element(2).value.is_null());
  EXPECT_TRUE(packed->element(3).value.as_bool());
  EXPECT_FALSE(packed->element(4).value.as_bool());
  EXPECT_EQ(bits_of(packed->element(5).value.as_number()), negative_nan);
  // Replacing with a packable element keeps it packed and hands back the old one.
  Slot old = packed->replace(6, Slot(Value::number(9)));
  EXPECT_EQ(old.value.as_number(), 3.5);
  EXPECT_TRUE(packed->is_packed());
  const uint64_t edges_before = edges();
  // A string switches it; the elements, the charge and the reservation stay.
  ASSERT_EQ(packed->push(text_slot("x")), ErrorCode::Ok);
  EXPECT_FALSE(packed->is_packed());
  ASSERT_EQ(packed->size(), 8u);
  EXPECT_EQ(packed->slots()[7].value.string_view(), "x");
  EXPECT_EQ(bits_of(packed->slots()[0].value.as_number()), bits_of(-0.0));
  EXPECT_EQ(bits_of(packed->slots()[1].value.as_number()), nan_payload);
  EXPECT_EQ(packed->slots()[6].value.as_number(), 9);
  EXPECT_EQ(packed->charge().bytes, 88 + 104 * 8u);
  EXPECT_EQ(packed->slots().cell, packed->cell);
  EXPECT_EQ(edges(), edges_before);
  // Numbers again do not pack it back.
  (void)packed->replace(7, Slot(Value::number(1)));
  EXPECT_FALSE(packed->is_packed());
}

TEST_F(OwnedHeap, NumbersWithTheReservedBitsAreStoredAsSlots) {
  for (uint64_t reserved : {kPackedNull, kPackedFalse, kPackedTrue, kPackedNull | 3}) {
    SCOPED_TRACE(reserved);
    auto pv = new_accounted_vec<PackedScalar>(heap, 2, kArrayBaseBytes);
    ASSERT_TRUE(pv);
    auto a = new_array_object(std::move(*pv));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->push(Slot(Value::number(1))), ErrorCode::Ok);
    ASSERT_EQ(a->push(Slot(Value::number(from_bits(reserved)))), ErrorCode::Ok);
    EXPECT_FALSE(a->is_packed());
    EXPECT_TRUE(a->element(1).value.is_number());
    EXPECT_EQ(bits_of(a->element(1).value.as_number()), reserved);
    EXPECT_EQ(a->charge().bytes, 88 + 104 * 2u);
  }
}

// A large index's storage given back is kept for the next index of its size: that one must
// start with every slot free and zero, however the one before left them, and be charged as
// a new one is.
TEST(CollectorIndexStorage, ReusedLargeStorageStartsZeroed) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  for (const uint64_t n : {uint64_t{1} << 16, (uint64_t{1} << 16) + 7, uint64_t{1} << 18}) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 3; ++round) {
      auto index = CollectorIndex::make(heap, n);
      ASSERT_TRUE(index.has_value());
      ASSERT_EQ(index->capacity(), n);
      EXPECT_EQ(index->charge.bytes, n * CollectorIndex::kElementBytes);
      index->fill_to_capacity();
      uint64_t dirty = 0;
      for (const IndexSlot& slot : *index) {
        if (slot.key != 0 || slot.occupied != 0 || slot.node != 0) ++dirty;
      }
      EXPECT_EQ(dirty, 0u) << "round " << round;
      // Left dirty everywhere, as no index should be given back, to show the next is cleared.
      for (IndexSlot& slot : *index) slot = IndexSlot{~uint64_t{0}, 1, 12345};
    }
  }
  EXPECT_EQ(heap_used(*heap), 0u);
}

// A vector trimmed with its storage kept is charged exactly as one given a smaller buffer, and
// growing it back takes the same heap steps (peak, growth count) as a fresh buffer would.
TEST(AccountedVec, KeptStorageLeavesEveryChargeAsAShrinkDoes) {
  struct Figures {
    uint64_t used, peak, allocations, capacity;
    std::vector<uint64_t> elements;
  };
  auto run = [](bool keep) {
    Rc<Heap> heap = new_heap(kDefaultHeapLimit);
    auto v = new_accounted_vec<uint64_t>(heap, 0, 16).value();
    EXPECT_EQ(v.grow(1000), ErrorCode::Ok);
    for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(v.push(uint64_t{i}), ErrorCode::Ok);
    if (keep) {
      v.shrink_keeping_storage(4);  // never below the length
      EXPECT_EQ(v.storage_capacity(), 1000u);
    } else {
      v.shrink_to(4);
      EXPECT_EQ(v.storage_capacity(), 10u);
    }
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(v.charge.bytes, 16u + 80u);
    EXPECT_EQ(v.grow(600), ErrorCode::Ok);
    EXPECT_EQ(v.storage_capacity(), keep ? 1000u : 600u);
    // Past the kept storage the vector reallocates, keeping its elements.
    EXPECT_EQ(v.grow(1500), ErrorCode::Ok);
    EXPECT_EQ(v.storage_capacity(), 1500u);
    v.shrink_keeping_storage(20);
    for (uint64_t i = 10; i < 25; ++i) EXPECT_EQ(v.push(uint64_t{i}), ErrorCode::Ok);
    Figures f{heap_used(*heap), heap->peak, heap_allocation_count(*heap, 0), v.capacity(),
              std::vector<uint64_t>(v.begin(), v.end())};
    return f;
  };
  const Figures kept = run(true), shrunk = run(false);
  EXPECT_EQ(kept.used, shrunk.used);
  EXPECT_EQ(kept.peak, shrunk.peak);
  EXPECT_EQ(kept.allocations, shrunk.allocations);
  EXPECT_EQ(kept.capacity, 40u);  // 20 doubled by the push past it
  EXPECT_EQ(kept.capacity, shrunk.capacity);
  ASSERT_EQ(kept.elements.size(), 25u);
  for (uint64_t i = 0; i < 25; ++i) EXPECT_EQ(kept.elements[i], i);
  EXPECT_EQ(kept.elements, shrunk.elements);
}

TEST(AccountedVec, ATrackedVectorKeepsNoStorage) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto cell = new_collector_cell(heap, 0);
  ASSERT_TRUE(cell);
  AccountedVec<Slot> v = full_vec(heap, 8);
  v.truncate(2);
  v.cell = *cell;
  v.shrink_keeping_storage(2);
  EXPECT_EQ(v.capacity(), 8u);
  EXPECT_EQ(v.storage_capacity(), 8u);
  v.cell.reset();
}

// The buffer word of a vector without storage holds its owner's word, which neither its
// destruction nor a later growth takes for a buffer.
TEST(AccountedVec, AWordKeptWithoutStorageIsNeverFreed) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  {
    auto v = new_accounted_vec<uint64_t>(heap, 0, 88).value();
    EXPECT_EQ(v.stored_word(), 0u);
    v.store_word(0x12345);
    EXPECT_EQ(v.stored_word(), 0x12345u);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
  }
  {
    auto v = new_accounted_vec<uint64_t>(heap, 0, 0).value();
    v.store_word(0x2f);
    ASSERT_EQ(v.push(uint64_t{7}), ErrorCode::Ok);
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v.stored_word(), 0u);  // a vector with storage has no word to give
    v.store_word(0x99);               // and takes none
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v.charge.bytes, 8u);
    // Moved, the word goes along.
    auto w = new_accounted_vec<uint64_t>(heap, 0, 0).value();
    w.store_word(0x41);
    AccountedVec<uint64_t> moved(std::move(w));
    EXPECT_EQ(moved.stored_word(), 0x41u);
    EXPECT_EQ(w.stored_word(), 0u);
  }
  EXPECT_EQ(heap_used(*heap), 0u);
}

}  // namespace
}  // namespace tuvo::vm::accounted_vec_test
