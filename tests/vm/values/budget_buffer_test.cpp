/*
 * Exercises a growable byte buffer whose capacity is charged against a heap with a byte limit. The
 * tests share one fixture: it holds the heap, opens buffers on it, and compares a buffer's
 * recorded charge with its capacity. A typical test reads heap_used as a baseline, drives the
 * buffer through append, reserve, grow or release, then checks the capacity, the content and the
 * change in heap use. The later tests cover large storage, number text and buffers linked to a
 * collector cell, which also reserve edges on the collector's owner.
 */
#include "vm/values/budget_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vm/builtins/number_text.hpp"
#include "vm/values/collector_records.hpp"

namespace tuvo::vm::builtins::budget_buffer_test {
namespace {

class BudgetBufferTest : public ::testing::Test {
 protected:
  // Replaces the fixture's heap, so it has to run before open and before any heap_used baseline is
  // read; both work on whatever heap is current.
  void make_heap(uint64_t limit) { heap = new_heap(limit); }
  // For capacities the heap can afford. Tests that expect a refusal call
  // budget_buffer_with_capacity themselves and inspect the error.
  BudgetBuffer open(uint64_t capacity) {
    auto b = budget_buffer_with_capacity(heap, capacity);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }
  // The invariant behind the accounting: the bytes charged follow the capacity, not the length, so
  // it must hold after refused growth as well as after successful growth.
  void expect_charge_matches(const BudgetBuffer& b) {
    EXPECT_EQ(b.charge.bytes, b.extra + b.capacity);
  }
  // One MiB by default, roomy enough that tests which never call make_heap do not meet the limit
  // by accident.
  Rc<Heap> heap = new_heap(1 << 20);
};

TEST_F(BudgetBufferTest, EveryByteIsChargedWhileTheBufferLives) {
  const uint64_t before = heap_used(*heap);
  {
    BudgetBuffer b = open(100);
    EXPECT_EQ(b.capacity, 100u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(heap_used(*heap), before + 100);
    ASSERT_EQ(budget_buffer_append(b, std::string(250, 'x')), ErrorCode::Ok);
    EXPECT_EQ(b.capacity, 250u);  // doubling to 200 would not hold 250
    EXPECT_EQ(heap_used(*heap), before + 250);
    expect_charge_matches(b);
  }
  // The inner scope has ended, so this checks that destruction alone gives the bytes back, without
  // an explicit release.
  EXPECT_EQ(heap_used(*heap), before);
}

TEST_F(BudgetBufferTest, ReleaseReturnsTheChargeAndEmptiesTheBuffer) {
  const uint64_t before = heap_used(*heap);
  BudgetBuffer b = open(64);
  ASSERT_EQ(budget_buffer_append(b, "abc"), ErrorCode::Ok);
  // b is still alive here, so its destructor runs later on an already emptied buffer and must not
  // return the 64 bytes a second time.
  budget_buffer_release(b);
  EXPECT_EQ(heap_used(*heap), before);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.data, nullptr);
}

TEST_F(BudgetBufferTest, MovingKeepsOneCharge) {
  const uint64_t before = heap_used(*heap);
  BudgetBuffer a = open(32);
  // The charge travels with the storage. If a kept its share, the heap would show 64 extra bytes,
  // or the 32 would be given back twice when both are destroyed.
  BudgetBuffer b = std::move(a);
  EXPECT_EQ(heap_used(*heap), before + 32);
  BudgetBuffer c = open(8);
  c = std::move(b);  // c's own 8 bytes are returned
  EXPECT_EQ(heap_used(*heap), before + 32);
  EXPECT_EQ(c.capacity, 32u);
}

TEST_F(BudgetBufferTest, GrowsByDoublingFromCapacityZero) {
  BudgetBuffer b = open(0);
  EXPECT_EQ(b.data, nullptr);
  // Capacity after each one-byte push. Doubling zero gives zero, so the first push takes the
  // needed size, 1; later the fifth push needs 5 and doubles 4 to 8, and the ninth needs 9 and
  // doubles 8 to 16.
  const uint64_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (uint64_t cap : expected) {
    ASSERT_EQ(budget_buffer_push_byte(b, 'a'), ErrorCode::Ok);
    EXPECT_EQ(b.capacity, cap);
    expect_charge_matches(b);
  }
  EXPECT_EQ(b.view(), std::string(9, 'a'));
}

TEST_F(BudgetBufferTest, FallsBackToTheExactSizeWhenDoublingIsRefused) {
  make_heap(12);
  BudgetBuffer b = open(8);
  ASSERT_EQ(budget_buffer_append(b, "12345678"), ErrorCode::Ok);
  // Needs 9 bytes; doubling to 16 would pass the limit of 12, so exactly 9 is taken. Charging old
  // and new storage together would come to 17 and be refused, so growth has to cost the heap only
  // the difference.
  ASSERT_EQ(budget_buffer_push_byte(b, '9'), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 9u);
  EXPECT_EQ(b.view(), "123456789");
  EXPECT_EQ(heap_used(*heap), 9u);
}

TEST_F(BudgetBufferTest, DoublesWhenTheBudgetAllows) {
  make_heap(16);
  BudgetBuffer b = open(8);
  // Nine bytes do not fit in 8, and the doubled capacity of 16 equals the limit, which shows that
  // the limit itself may be used up.
  ASSERT_EQ(budget_buffer_append(b, "123456789"), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 16u);
}

TEST_F(BudgetBufferTest, RefusedGrowthLeavesBufferAndHeapAsTheyWere) {
  make_heap(20);
  BudgetBuffer b = open(8);
  ASSERT_EQ(budget_buffer_append(b, "abcdefgh"), ErrorCode::Ok);
  const uint64_t used = heap_used(*heap);
  const uint8_t* data = b.data;
  // 8 + 13 = 21 is one byte over the limit, and doubling to 16 would be too small, so no candidate
  // size is affordable.
  EXPECT_EQ(budget_buffer_append(b, std::string(13, 'z')), ErrorCode::Oom);
  EXPECT_EQ(budget_buffer_reserve(b, 100), ErrorCode::Oom);
  EXPECT_EQ(budget_buffer_grow(b, 21), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*heap), used);
  EXPECT_EQ(b.length, 8u);
  EXPECT_EQ(b.capacity, 8u);
  // An unchanged pointer shows that the old storage was not swapped or freed before the refusal
  // was known.
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.view(), "abcdefgh");
  expect_charge_matches(b);
  // What still fits can be appended afterwards.
  ASSERT_EQ(budget_buffer_append(b, std::string(12, 'z')), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 20u);
}

TEST_F(BudgetBufferTest, OpeningOverTheLimitChargesNothing) {
  make_heap(100);
  const uint64_t used = heap_used(*heap);
  auto b = budget_buffer_with_capacity(heap, 101);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*heap), used);
  auto huge = budget_buffer_with_capacity(heap, kMaxBufferCapacity + 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ErrorCode::Oom);
}

TEST_F(BudgetBufferTest, LengthOverflowIsRefused) {
  BudgetBuffer b = open(4);
  ASSERT_EQ(budget_buffer_append(b, "ab"), ErrorCode::Ok);
  // Reserve counts from the current length: 2 + (UINT64_MAX - 1) wraps to 0, which would look like
  // a request that already fits unless the overflow is caught.
  EXPECT_EQ(budget_buffer_reserve(b, UINT64_MAX - 1), ErrorCode::Oom);
  EXPECT_EQ(budget_buffer_grow(b, kMaxBufferCapacity + 1), ErrorCode::Oom);
  EXPECT_EQ(b.view(), "ab");
  expect_charge_matches(b);
}

TEST_F(BudgetBufferTest, ReserveMakesRoomWithoutChangingTheLength) {
  BudgetBuffer b = open(0);
  ASSERT_EQ(budget_buffer_reserve(b, 10), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 10u);
  EXPECT_EQ(b.length, 0u);
  // The length is still 0, so the second request for 10 more bytes is already met and must not add
  // to the capacity.
  ASSERT_EQ(budget_buffer_reserve(b, 10), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 10u);
}

TEST_F(BudgetBufferTest, AppendingNothingChangesNothing) {
  BudgetBuffer b = open(0);
  // A null pointer is acceptable with a length of zero, and no storage is allocated or charged for
  // it.
  ASSERT_EQ(budget_buffer_append(b, nullptr, 0), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.charge.bytes, 0u);
}

TEST_F(BudgetBufferTest, GrowingToASmallerCapacityKeepsTheChargeEqualToTheCapacity) {
  const uint64_t before = heap_used(*heap);
  BudgetBuffer b = open(64);
  ASSERT_EQ(budget_buffer_append(b, "hello"), ErrorCode::Ok);
  // Grow takes the total capacity wanted, not an addition, and can also shrink. Five bytes of
  // content rule out 4, while 5 is the smallest capacity accepted and returns 59 of the 64 bytes.
  EXPECT_EQ(budget_buffer_grow(b, 4), ErrorCode::Oom);  // content would not fit
  ASSERT_EQ(budget_buffer_grow(b, 5), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(b.view(), "hello");
  EXPECT_EQ(heap_used(*heap), before + 5);
  expect_charge_matches(b);
}

// Storage of several megabytes is kept apart from small storage; every move between the two
// kinds, and within the large kind, must keep the content, make the whole capacity writable
// and keep the charge equal to the capacity.
TEST_F(BudgetBufferTest, LargeStorageKeepsContentAndChargeAcrossEveryResize) {
  make_heap(uint64_t{64} << 20);
  const uint64_t before = heap_used(*heap);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t kept = 3 * kMiB - 7;  // the content, which fits every capacity below
  std::string content(kept, '\0');
  // The letters step by 15 modulo 26 (a, p, e, ...), so bytes lost or shifted while storage moves
  // would show up in the comparison.
  for (uint64_t i = 0; i < kept; ++i) content[i] = char('a' + (i * 7919) % 26);
  BudgetBuffer b = open(1000);
  ASSERT_EQ(budget_buffer_append(b, content), ErrorCode::Ok);
  const uint64_t capacities[] = {
      6 * kMiB,      // small to large
      6 * kMiB + 1,  // within the same mapping
      9 * kMiB + 5,  // a larger mapping
      5 * kMiB,      // smaller, still large
      4 * kMiB,      // the smallest large capacity
      3 * kMiB,      // large to small
      5 * kMiB,      // small to large again
  };
  for (uint64_t cap : capacities) {
    SCOPED_TRACE(cap);
    ASSERT_EQ(budget_buffer_grow(b, cap), ErrorCode::Ok);
    EXPECT_EQ(b.capacity, cap);
    EXPECT_EQ(heap_used(*heap), before + cap);
    expect_charge_matches(b);
    ASSERT_EQ(b.view(), content);
    // The last byte of the capacity is writable; the content is restored afterwards.
    ASSERT_EQ(budget_buffer_append(b, std::string(cap - kept, 'z')), ErrorCode::Ok);
    EXPECT_EQ(b.capacity, cap);
    EXPECT_EQ(b.data[cap - 1], 'z');
    // Drops the filler. Otherwise the length would equal the capacity and the next smaller
    // capacity in the list would be refused.
    b.length = kept;
  }
  // Doubling from large storage.
  b.length = b.capacity;
  ASSERT_EQ(budget_buffer_push_byte(b, '!'), ErrorCode::Ok);
  EXPECT_EQ(b.capacity, 10 * kMiB);
  EXPECT_EQ(b.view().substr(0, kept), content);
  EXPECT_EQ(b.data[5 * kMiB], '!');
  budget_buffer_release(b);
  EXPECT_EQ(heap_used(*heap), before);
  EXPECT_EQ(b.data, nullptr);
}

TEST_F(BudgetBufferTest, LargeStorageThatCannotBeMappedIsRefusedWithNoCharge) {
  // With the largest possible limit the budget cannot be what refuses these requests, so a charge
  // taken before the failure has to be undone.
  make_heap(~uint64_t{0});
  const uint64_t used = heap_used(*heap);
  // Beyond any process's address space.
  auto opened = budget_buffer_with_capacity(heap, uint64_t{1} << 60);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*heap), used);
  BudgetBuffer b = open(8 << 20);
  ASSERT_EQ(budget_buffer_append(b, "kept"), ErrorCode::Ok);
  const uint8_t* data = b.data;
  EXPECT_EQ(budget_buffer_grow(b, uint64_t{1} << 60), ErrorCode::Oom);
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.capacity, uint64_t{8} << 20);
  EXPECT_EQ(b.view(), "kept");
  EXPECT_EQ(heap_used(*heap), used + (8 << 20));
  expect_charge_matches(b);
}

TEST_F(BudgetBufferTest, NumberTextIsAppended) {
  BudgetBuffer b = open(0);
  ASSERT_EQ(budget_buffer_append(b, "["), ErrorCode::Ok);
  ASSERT_EQ(append_number_text(b, 1e17), ErrorCode::Ok);
  ASSERT_EQ(budget_buffer_push_byte(b, ']'), ErrorCode::Ok);
  EXPECT_EQ(b.view(), "[1e+17]");
}

TEST_F(BudgetBufferTest, NumberTextOverTheLimitFails) {
  make_heap(3);
  BudgetBuffer b = open(0);
  // The text 0.1 is three bytes and would fit the limit of 3, so the expected refusal means that
  // more room is requested than the final text uses. Nothing may stay written or charged.
  EXPECT_EQ(append_number_text(b, 0.1), ErrorCode::Oom);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(heap_used(*heap), 0u);
}

// A buffer that is the storage of a tracked container reserves 5 collector edges per byte
// of capacity, and gives them back with the buffer.
TEST_F(BudgetBufferTest, CollectorLinkedBufferReservesEdgesPerByte) {
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  auto cell = new_collector_cell(heap, 0);
  ASSERT_TRUE(cell.has_value());
  const uint64_t edges_before = owner->reserved_edges_total.load();
  {
    // Opened empty so that the collector link is in place before any capacity exists; all the
    // capacity is then gained while linked.
    BudgetBuffer b = open(0);
    b.collector = *cell;
    ASSERT_EQ(budget_buffer_append(b, "abc"), ErrorCode::Ok);
    EXPECT_EQ(b.charge.reserved_edges, 15u);
    EXPECT_EQ(owner->reserved_edges_total.load(), edges_before + 15);
    // Seven bytes are needed and doubling 3 gives only 6, so the capacity becomes 7 and the
    // reservation 7 * 5 = 35, replacing the earlier 15 instead of adding to it.
    ASSERT_EQ(budget_buffer_append(b, "defg"), ErrorCode::Ok);
    EXPECT_EQ(b.capacity, 7u);
    EXPECT_EQ(b.charge.reserved_edges, 35u);
    ASSERT_EQ(budget_buffer_grow(b, 7), ErrorCode::Ok);
    EXPECT_EQ(b.charge.reserved_edges, 35u);
    expect_charge_matches(b);
  }
  EXPECT_EQ(owner->reserved_edges_total.load(), edges_before);
}

TEST_F(BudgetBufferTest, RefusedGrowthOfALinkedBufferReturnsTheNewEdges) {
  make_heap(4096);
  Rc<CollectorOwner> owner = new_collector_owner(heap);
  auto cell = new_collector_cell(heap, 0);
  ASSERT_TRUE(cell.has_value());
  BudgetBuffer b = open(0);
  b.collector = *cell;
  ASSERT_EQ(budget_buffer_append(b, "abcd"), ErrorCode::Ok);
  const uint64_t edges = owner->reserved_edges_total.load();
  const uint64_t used = heap_used(*heap);
  // One MiB is far over the 4096-byte limit. Both the owner's total and the buffer's own count, 4
  // * 5 = 20, must end as they were, or the two would disagree when the buffer gives its edges
  // back.
  EXPECT_EQ(budget_buffer_grow(b, 1 << 20), ErrorCode::Oom);
  EXPECT_EQ(owner->reserved_edges_total.load(), edges);
  EXPECT_EQ(b.charge.reserved_edges, 20u);
  EXPECT_EQ(heap_used(*heap), used);
}

}  // namespace
}  // namespace tuvo::vm::builtins::budget_buffer_test
