// Pair blocks: an object built with room beside it, and a second object built in that room.
// Each keeps its own counts whichever dies first and whatever weak references outlive them
// (the sanitizer build checks the block is freed once, after both); the room is had once,
// and a payload that does not fit, or finds it taken, gets a block of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/managed_ref.hpp"

namespace tuvo::vm::pair_block_test {
namespace {

struct First {
  int* destroyed;
  ~First() { ++*destroyed; }
};

struct Second;
inline RcHeader* g_room_of = nullptr;  // the first object whose room Second asks for

struct Second {
  int* destroyed;
  uint64_t pad[4] = {1, 2, 3, 4};
  explicit Second(int* d) : destroyed(d) {}
  ~Second() { ++*destroyed; }
  static RcHeader* rc_room_beside(int* const&) noexcept {
    return rc_claim_room(g_room_of, sizeof(Second));
  }
};

bool inside(const RcHeader* first, const RcHeader* other) {
  auto a = reinterpret_cast<uintptr_t>(first), b = reinterpret_cast<uintptr_t>(other);
  return b > a && b - a < 256;
}

TEST(PairBlock, EachHalfLivesByItsOwnCountsInEitherOrder) {
  for (bool first_goes_first : {true, false}) {
    int first_gone = 0, second_gone = 0;
    Rc<First> a = make_rc_with_room<First>(sizeof(Second), First{&first_gone});
    g_room_of = a.header();
    Rc<Second> b = make_rc<Second>(&second_gone);
    EXPECT_TRUE(inside(a.header(), b.header()));
    // The room is taken: a second one is a block of its own.
    Rc<Second> c = make_rc<Second>(&second_gone);
    EXPECT_FALSE(inside(a.header(), c.header()));
    c.reset();
    EXPECT_EQ(second_gone, 1);
    second_gone = 0;
    first_gone = 0;

    Weak<First> wa = a.downgrade();
    Weak<Second> wb = b.downgrade();
    if (first_goes_first) {
      a.reset();
      EXPECT_EQ(first_gone, 1);
      EXPECT_FALSE(wa.alive());
      EXPECT_TRUE(wb.alive());
      EXPECT_EQ(b->pad[3], 4u);
      wa.reset();
      b.reset();
    } else {
      b.reset();
      EXPECT_EQ(second_gone, 1);
      EXPECT_TRUE(wa.alive());
      wb.reset();
      a.reset();
    }
    EXPECT_EQ(first_gone, 1);
    EXPECT_EQ(second_gone, 1);
    g_room_of = nullptr;
  }
}

TEST(PairBlock, ARoomTooSmallOrAbsentIsNotUsed) {
  int gone = 0;
  Rc<First> small = make_rc_with_room<First>(sizeof(Second) - 8, First{&gone});
  g_room_of = small.header();
  Rc<Second> b = make_rc<Second>(&gone);
  EXPECT_FALSE(inside(small.header(), b.header()));
  Rc<First> plain = make_rc<First>(First{&gone});
  EXPECT_EQ(rc_claim_room(plain.header(), 1), nullptr);
  EXPECT_EQ(rc_claim_room(nullptr, 1), nullptr);
  g_room_of = nullptr;
}

// A container's record goes in its cell's block; contents moved to another record later
// find the room taken and get a block of their own, and everything goes back to the heap.
TEST(PairBlock, AContainerRecordSharesItsCellsBlock) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto a = new_array_with_capacity(heap, 2);
  ASSERT_TRUE(a);
  RcHeader* cell = a->cell.header();
  Rc<SharedArray> record = make_rc<SharedArray>(std::move(*a));
  EXPECT_TRUE(inside(cell, record.header()));
  ASSERT_EQ(push_value(record->object.slots(), Slot(Value::number(3))), ErrorCode::Ok);
  Rc<SharedArray> moved = make_rc<SharedArray>(std::move(record->object));
  EXPECT_FALSE(inside(cell, moved.header()));
  EXPECT_EQ(moved->object.slots()[0].value.as_number(), 3);
  record.reset();
  EXPECT_GT(heap_used(*heap), 0u);
  moved.reset();
  EXPECT_EQ(heap_used(*heap), 0u);

  auto m = new_map(heap, 1);
  ASSERT_TRUE(m);
  RcHeader* map_cell = m->cell.header();
  ASSERT_EQ(map_insert(*m, "k", Slot(Value::number(1)), true), ErrorCode::Ok);
  Rc<SharedMap> map = make_rc<SharedMap>(std::move(*m));
  EXPECT_TRUE(inside(map_cell, map.header()));
  EXPECT_EQ(map_lookup(map->object, "k")->value.as_number(), 1);
  map.reset();
  heap_sweep(*heap);
  EXPECT_EQ(heap_used(*heap), 0u);

  // Each kind's cell keeps room for its own record, which a set's fills.
  auto s = new_set(heap, 1);
  ASSERT_TRUE(s);
  RcHeader* set_cell = s->cell.header();
  Rc<SharedSet> set = make_rc<SharedSet>(std::move(*s));
  EXPECT_TRUE(inside(set_cell, set.header()));
  set.reset();
  EXPECT_EQ(heap_used(*heap), 0u);
}

}  // namespace
}  // namespace tuvo::vm::pair_block_test
