// Heap accounting: the limit, charges and recharges, the string table and its sweeps, limit
// changes and bytes booked outside the heap, and the identity tables charged to it.
#include "vm/values/heap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vm/values/identity_table.hpp"

namespace tuvo::vm::heap_test {
namespace {

struct HeapState {
  uint64_t used, peak, allocations, limit;
  bool operator==(const HeapState&) const = default;
};
HeapState state_of(Heap& h) {
  auto g = h.lock.lock();
  return {h.used, h.peak, h.allocations, h.limit};
}

TEST(Heap, DefaultLimitIs256MiB) {
  EXPECT_EQ(kDefaultHeapLimit, 0x10000000u);
  Rc<Heap> h = new_heap(kDefaultHeapLimit);
  EXPECT_EQ(state_of(*h), (HeapState{0, 0, 0, 0x10000000}));
  EXPECT_EQ(heap_used(*h), 0u);
}

TEST(Heap, ChargeReachingTheLimitSucceedsAndOneByteMoreFails) {
  Rc<Heap> h = new_heap(1000);
  auto a = heap_charge(h, 600);
  ASSERT_TRUE(a);
  auto b = heap_charge(h, 400);
  ASSERT_TRUE(b);
  EXPECT_EQ(state_of(*h), (HeapState{1000, 1000, 2, 1000}));
  auto c = heap_charge(h, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrorCode::Oom);
  EXPECT_EQ(state_of(*h), (HeapState{1000, 1000, 2, 1000}));
  EXPECT_EQ(heap_used(*h), 1000u);
  // A refused growth keeps the charge's size.
  EXPECT_EQ(heap_recharge(*b, 401), ErrorCode::Oom);
  EXPECT_EQ(b->bytes, 400u);
  drop_heap_charge(std::move(*a));
  EXPECT_EQ(heap_used(*h), 400u);
}

TEST(Heap, ZeroChargeAlwaysSucceedsAndHoldsTheHeap) {
  Rc<Heap> h = new_heap(0);
  auto z = heap_charge(h, 0);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->bytes, 0u);
  EXPECT_EQ(h.strong_count(), 2u);
  EXPECT_FALSE(heap_charge(h, 1));
  EXPECT_EQ(h.strong_count(), 2u);  // a refused charge keeps no heap reference
}

TEST(Heap, ShrinkingOrSameSizeRechargeLeavesPeakAndAllocations) {
  Rc<Heap> h = new_heap(1000);
  auto c = heap_charge(h, 500);
  ASSERT_TRUE(c);
  HeapState before = state_of(*h);
  EXPECT_EQ(heap_recharge(*c, 500), ErrorCode::Ok);
  EXPECT_EQ(state_of(*h), before);
  EXPECT_EQ(heap_recharge(*c, 200), ErrorCode::Ok);
  EXPECT_EQ(state_of(*h), (HeapState{200, 500, 1, 1000}));
  EXPECT_EQ(heap_recharge(*c, 300), ErrorCode::Ok);
  EXPECT_EQ(state_of(*h), (HeapState{300, 500, 2, 1000}));
}

TEST(Heap, ReleaseGivesTheBytesBackOnDrop) {
  Rc<Heap> h = new_heap(1000);
  {
    auto c = heap_charge(h, 700);
    ASSERT_TRUE(c);
    HeapCharge moved = std::move(*c);
    EXPECT_EQ(c->bytes, 0u);
    EXPECT_EQ(heap_used(*h), 700u);
  }
  EXPECT_EQ(heap_used(*h), 0u);
  EXPECT_EQ(h.strong_count(), 1u);
}

TEST(HeapStrings, NewStringChargesLengthPlusOne) {
  Rc<Heap> h = new_heap(1000);
  struct Row {
    std::string text;
    uint64_t charged;
  };
  const Row rows[] = {{"", 1}, {"a", 2}, {"hello", 6}, {std::string(100, 'x'), 101}};
  uint64_t total = 0;
  std::vector<Rc<StringObject>> keep;
  for (const Row& r : rows) {
    auto s = new_string(*h, r.text);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->view(), r.text);
    EXPECT_EQ((*s)->data()[r.text.size()], '\0');
    total += r.charged;
    EXPECT_EQ(heap_used(*h), total);
    keep.push_back(*s);
  }
  auto g = h->lock.lock();
  EXPECT_EQ(h->strings.size(), 4u);
}

TEST(HeapStrings, AStringThatDoesNotFitIsRefused) {
  Rc<Heap> h = new_heap(5);
  auto s = new_string(*h, "hello");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*h), 0u);
  EXPECT_TRUE(new_string(*h, "four"));
}

TEST(HeapStrings, DeadStringBytesLingerUntilASweep) {
  Rc<Heap> h = new_heap(1000);
  auto live = new_string(*h, "live");  // 5
  auto dead = new_string(*h, "dead!!");  // 7
  ASSERT_TRUE(live && dead);
  dead->reset();
  EXPECT_EQ(heap_used(*h), 12u);
  // Setting the limit sweeps first, so exactly the live bytes are accepted.
  EXPECT_EQ(heap_set_limit(*h, 5), ErrorCode::Ok);
  EXPECT_EQ(heap_used(*h), 5u);
  EXPECT_EQ(state_of(*h).limit, 5u);
}

TEST(HeapStrings, AChargeThatFitsOnlyAfterSweepingDeadStringsSucceeds) {
  Rc<Heap> h = new_heap(100);
  auto s = new_string(*h, std::string(59, 'x'));  // 60 bytes
  ASSERT_TRUE(s);
  s->reset();
  auto c = heap_charge(h, 80);
  ASSERT_TRUE(c);
  EXPECT_EQ(heap_used(*h), 80u);
  auto g = h->lock.lock();
  EXPECT_TRUE(h->strings.empty());
}

TEST(HeapStrings, EveryTwoHundredFiftySixthGrowthSweeps) {
  Rc<Heap> h = new_heap(1 << 20);
  auto first = new_string(*h, "gone");
  first->reset();
  // 254 more growth steps keep the dead string counted...
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(new_string(*h, "k"));
  EXPECT_EQ(heap_used(*h), 5u + 254 * 2);  // the "k" strings died at once too, but linger
  {
    auto g = h->lock.lock();
    EXPECT_EQ(h->allocations, 255u);
    EXPECT_EQ(h->strings.size(), 255u);
  }
  // ...the 256th sweeps every dead entry before its own is added.
  auto last = new_string(*h, "z");
  ASSERT_TRUE(last);
  EXPECT_EQ(heap_used(*h), 2u);
  heap_sweep(*h);
  EXPECT_EQ(heap_used(*h), 2u);
}

uint64_t sweeps(Heap& h) {
  auto g = h.lock.lock();
  return h.string_sweeps;
}

// What the successful growths of a shortage path hold.
struct Held {
  HeapCharge charge;
  std::vector<Rc<StringObject>> strings;
};
// The ways a growth can find the heap short; each returns the code of growing by n bytes.
struct ShortagePath {
  const char* name;
  ErrorCode (*grow)(const Rc<Heap>& h, Held& held, uint64_t n);
};
const ShortagePath kShortagePaths[] = {
    {"heap_charge",
     [](const Rc<Heap>& h, Held& held, uint64_t n) {
       auto c = heap_charge(h, n);
       if (!c) return c.error();
       held.charge = std::move(*c);
       return ErrorCode::Ok;
     }},
    {"heap_recharge",
     [](const Rc<Heap>& h, Held& held, uint64_t n) {
       if (!held.charge) held.charge = std::move(heap_charge(h, 0).value());
       return heap_recharge(held.charge, held.charge.bytes + n);
     }},
    {"new_string",
     [](const Rc<Heap>& h, Held& held, uint64_t n) {
       auto s = new_string(*h, std::string(n - 1, 's'));
       if (!s) return s.error();
       held.strings.push_back(*s);
       return ErrorCode::Ok;
     }},
    {"heap_grow_used_locked",
     [](const Rc<Heap>& h, Held&, uint64_t n) {
       auto g = h->lock.lock();
       return heap_grow_used_locked(*h, n);
     }},
};

TEST(HeapStrings, AShortageSweepsOnlyWhenAStringDiedSinceTheLastSweep) {
  for (const ShortagePath& path : kShortagePaths) {
    SCOPED_TRACE(path.name);
    Rc<Heap> h = new_heap(800);
    std::vector<Rc<StringObject>> live;
    for (int i = 0; i < 50; ++i) live.push_back(new_string(*h, std::string(9, 'a')).value());
    auto doomed = new_string(*h, std::string(299, 'd'));  // 300 bytes
    ASSERT_TRUE(doomed);
    ASSERT_EQ(heap_used(*h), 800u);
    const uint64_t start = sweeps(*h);
    Held held;
    // Nothing has died: every refusal leaves the table unwalked.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(path.grow(h, held, 300), ErrorCode::Oom);
    EXPECT_EQ(sweeps(*h), start);
    EXPECT_EQ(heap_used(*h), 800u);
    // One death: the next shortage sweeps once and the dead string's bytes make the room.
    doomed->reset();
    EXPECT_EQ(path.grow(h, held, 300), ErrorCode::Ok);
    EXPECT_EQ(sweeps(*h), start + 1);
    EXPECT_EQ(heap_used(*h), 800u);
    EXPECT_EQ(path.grow(h, held, 1), ErrorCode::Oom);
    EXPECT_EQ(sweeps(*h), start + 1);
  }
}

TEST(HeapStrings, StringsThatDieOnAnotherThreadAreSweptAndMayOutliveTheHeap) {
  Rc<Heap> h = new_heap(10'000);
  std::vector<Rc<StringObject>> strings;
  for (int i = 0; i < 1000; ++i) strings.push_back(new_string(*h, "123456789").value());
  ASSERT_EQ(heap_used(*h), 10'000u);
  Rc<StringObject> survivor = strings.back();
  std::thread dropper([&strings] { strings.clear(); });
  dropper.join();
  auto c = heap_charge(h, 9'990);
  ASSERT_TRUE(c);
  EXPECT_EQ(heap_used(*h), 10'000u);
  c = HeapCharge();
  h = Rc<Heap>();  // the survivor still counts its death, in the record it shares
  EXPECT_EQ(survivor->view(), "123456789");
  survivor = Rc<StringObject>();
}

TEST(HeapStrings, SweepsWhileAnotherThreadDropsStringsReclaimExactlyTheDeadOnes) {
  Rc<Heap> h = new_heap(1 << 20);
  std::vector<Rc<StringObject>> doomed, kept;
  for (int i = 0; i < 5'000; ++i) {
    doomed.push_back(new_string(*h, "dies").value());          // 5 bytes
    kept.push_back(new_string(*h, "stays alive").value());     // 12 bytes
  }
  std::thread dropper([&doomed] {
    while (!doomed.empty()) doomed.pop_back();
  });
  for (int i = 0; i < 2'000; ++i) heap_sweep(*h);
  dropper.join();
  heap_sweep(*h);
  EXPECT_EQ(heap_used(*h), 5'000u * 12);
  auto g = h->lock.lock();
  EXPECT_EQ(h->strings.size(), 5'000u);
}

// Strings made and dropped in rounds, of lengths around every block size (the dead ones'
// blocks are reused by later strings, a sweep's removals leave holes that later strings
// fill): every live string keeps its text, the table holds exactly the live ones, `used` is
// what they are charged, and the heap's end frees what is left.
TEST(HeapStrings, StringsMadeWhereDeadOnesWereKeepTheirTextsAndTheCounts) {
  Rc<Heap> h = new_heap(1 << 20);
  std::vector<std::pair<std::string, Rc<StringObject>>> live;
  uint64_t made = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 300; ++i, ++made) {
      std::string text(static_cast<size_t>((made * 7) % 230), static_cast<char>('a' + made % 26));
      text += std::to_string(made);
      live.emplace_back(text, new_string(*h, text).value());
    }
    // Every third string dies, then a sweep takes them off.
    std::vector<std::pair<std::string, Rc<StringObject>>> kept;
    for (size_t i = 0; i < live.size(); ++i) {
      if ((i + static_cast<size_t>(round)) % 3 != 0) kept.push_back(std::move(live[i]));
    }
    live = std::move(kept);
    heap_sweep(*h);
    uint64_t charged = 0;
    for (const auto& [text, s] : live) {
      ASSERT_EQ(std::string_view(s->data(), s->length), text);
      ASSERT_EQ(s->data()[s->length], '\0');
      charged += text.size() + 1;
    }
    EXPECT_EQ(heap_used(*h), charged);
    auto g = h->lock.lock();
    EXPECT_EQ(h->strings.size(), live.size());
  }
  // The heap goes before its strings: they stay readable and are freed with their last
  // reference.
  h.reset();
  for (const auto& [text, s] : live) {
    ASSERT_EQ(std::string_view(s->data(), s->length), text);
  }
}

TEST(HeapLimit, BelowUsedIsRefusedAndTheLimitStays) {
  Rc<Heap> h = new_heap(1000);
  auto c = heap_charge(h, 400);
  ASSERT_TRUE(c);
  EXPECT_EQ(heap_set_limit(*h, 399), ErrorCode::Oom);
  EXPECT_EQ(state_of(*h).limit, 1000u);
  EXPECT_EQ(heap_set_limit(*h, 400), ErrorCode::Ok);
  EXPECT_EQ(state_of(*h).limit, 400u);
  EXPECT_FALSE(heap_charge(h, 1));
}

TEST(HeapLimit, ReservedVmBytesLowerTheHeapLimit) {
  Rc<Heap> h = new_heap(1000);
  uint64_t reserved = 0, count = 0;
  auto c = heap_charge(h, 300);
  ASSERT_TRUE(c);
  EXPECT_EQ(reserve_vm_bytes(*h, 1000, reserved, count, 56), ErrorCode::Ok);
  EXPECT_EQ(reserved, 56u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(state_of(*h).limit, 944u);
  EXPECT_FALSE(heap_charge(h, 645));
  EXPECT_TRUE(heap_charge(h, 644));
  // Room is now 1000 - (300 + 56) = 644: a larger booking changes nothing.
  EXPECT_EQ(reserve_vm_bytes(*h, 1000, reserved, count, 645), ErrorCode::Oom);
  EXPECT_EQ(reserved, 56u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(reserve_vm_bytes(*h, 1000, reserved, count, 644), ErrorCode::Ok);
  EXPECT_EQ(state_of(*h).limit, 300u);
}

TEST(HeapLimit, ReservationArithmeticSaturates) {
  Rc<Heap> h = new_heap(100);
  uint64_t reserved = ~uint64_t{0} - 5, count = ~uint64_t{0};
  // used + reserved saturates instead of wrapping: no room.
  auto c = heap_charge(h, 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(reserve_vm_bytes(*h, 100, reserved, count, 1), ErrorCode::Oom);
  reserved = 0;
  EXPECT_EQ(reserve_vm_bytes(*h, 100, reserved, count, 1), ErrorCode::Ok);
  EXPECT_EQ(count, ~uint64_t{0});
}

TEST(HeapStats, AllocationCountAddsTheBaseAndSaturates) {
  Rc<Heap> h = new_heap(1000);
  auto a = heap_charge(h, 1);
  auto b = heap_charge(h, 1);
  EXPECT_EQ(heap_allocation_count(*h, 10), 12u);
  EXPECT_EQ(heap_allocation_count(*h, ~uint64_t{0}), ~uint64_t{0});
}

// An identity table pays 48 bytes per entry of a capacity that doubles from 8, finds every
// copy it recorded across the regrowths of its storage, keeps the first copy of a source
// recorded twice, and fails an insertion whose growth the heap refuses without losing what
// it holds.
TEST(IdentityTables, ChargeByCapacityAndFindEveryCopy) {
  Rc<Heap> h = new_heap(1 << 20);
  IdentityTable table;
  std::vector<int> sources(1000);
  const auto copy_of = [&](uint64_t i) { return make_rc<uint64_t>(i).cast<void>(); };
  for (uint64_t i = 0; i < sources.size(); ++i) {
    ASSERT_EQ(table.insert(h, &sources[i], copy_of(i)), ErrorCode::Ok);
    uint64_t capacity = 8;
    while (capacity < i + 1) capacity *= 2;
    ASSERT_EQ(state_of(*h).used, capacity * IdentityTable::kEntryBytes) << i;
  }
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_EQ(state_of(*h).allocations, 8u);  // 8, 16, ..., 1024
  for (uint64_t i = 0; i < sources.size(); ++i) {
    Rc<uint64_t> found = table.find<uint64_t>(&sources[i]);
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(*found, i);
  }
  int other = 0;
  EXPECT_FALSE(table.contains(&other));
  EXPECT_FALSE(table.find<uint64_t>(nullptr));
  ASSERT_EQ(table.insert(h, &sources[3], copy_of(77)), ErrorCode::Ok);
  EXPECT_EQ(*table.find<uint64_t>(&sources[3]), 3u);
  EXPECT_EQ(table.size(), 1000u);
  table.clear();
  EXPECT_EQ(state_of(*h).used, 0u);
  EXPECT_FALSE(table.contains(&sources[0]));

  Rc<Heap> small = new_heap(8 * IdentityTable::kEntryBytes);
  IdentityTable full;
  for (uint64_t i = 0; i < 8; ++i) {
    ASSERT_EQ(full.insert(small, &sources[i], copy_of(i)), ErrorCode::Ok);
  }
  EXPECT_EQ(full.insert(small, &sources[8], copy_of(8)), ErrorCode::Oom);
  EXPECT_EQ(full.size(), 8u);
  EXPECT_FALSE(full.contains(&sources[8]));
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(*full.find<uint64_t>(&sources[i]), i);
}

}  // namespace
}  // namespace tuvo::vm::heap_test
