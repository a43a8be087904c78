// Canonical JSON of a program's value, and the learned calls' trees of such a value, stay
// within what the calling machine's budget has left, however many times the value refers to
// one container (its heap is small, its text is not).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/peak_resident.hpp"
#include "host_call_support.hpp"
#include "runtime/canonical_json.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::runtime::canonical_budget_test {
namespace {

using bytecode::HostCall;
using store_testing::HostCalls;
using store_testing::number;
using ::tuvo::testing::peak_resident;
using ::tuvo::testing::start_peak_measure;
using vm::Slot;
using vm::Value;

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct CanonicalBudget : HostCalls {
  Slot array(std::vector<Slot> items) {
    vm::SlotResult made = vm::array_value_from_slots(machine->heap, std::move(items));
    EXPECT_TRUE(made.ok());
    return std::move(made.slot);
  }
  // An array of `refs` references to one array of `n` references to one 52-byte string.
  Slot shared_rows(size_t refs, size_t n) {
    const Slot word = text("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
    const Slot row = array(std::vector<Slot>(n, word));
    return array(std::vector<Slot>(refs, row));
  }
  // The machine's heap allows `room` bytes more than it holds now (its dead strings swept).
  uint64_t leave_room(uint64_t room) {
    vm::heap_sweep(*machine->heap);
    const uint64_t used = vm::heap_used(*machine->heap);
    EXPECT_EQ(vm::heap_set_limit(*machine->heap, used + room), ErrorCode::Ok);
    return used;
  }
};

// The bounded writer gives the same bytes as the plain one when the room is the text's size
// exactly, and 16 one byte short of it, for texts that end in each kind of token and hold
// every kind of escape; it charges nothing either way.
TEST_F(CanonicalBudget, TheTextFitsARoomOfExactlyItsSize) {
  const std::vector<Slot> values = {
      shared_rows(3, 4),
      map({{"b", number(-0.0)}, {"a", text("q\"\\\n\x01/\x7f")}, {"c", number(1e-5)}}),
      array({Slot(Value::boolean(false)), Slot(Value::null()), number(1.7976931348623157e308)}),
      text(std::string(70000, '\t') + "x"),
      array({array({}), map({})}),
  };
  for (const Slot& v : values) {
    auto plain = value_to_canonical_json(v.value);
    ASSERT_TRUE(plain);
    SCOPED_TRACE(plain->substr(0, 40));
    const uint64_t used = leave_room(plain->size());
    auto bounded = value_to_canonical_json(v.value, *machine->heap);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(*bounded, *plain);
    EXPECT_LE(bounded->capacity(), std::max(plain->size(), std::string().capacity()));
    EXPECT_EQ(vm::heap_used(*machine->heap), used);
    leave_room(plain->size() - 1);
    auto refused = value_to_canonical_json(v.value, *machine->heap);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorCode::Oom);
    EXPECT_EQ(vm::heap_used(*machine->heap), used);
  }
}

// A value of 1,000 references to one array of 10,000 short strings takes about 50 MB of heap
// bookkeeping less than its 550 MB text. Storing it, or handing it to the learned calls, under
// a 16 MiB room fails with 16 and grows the process by less than three times the room plus
// 64 MiB (writing the text or its tree in full grew it by 0.9 to 1.7 GB).
TEST_F(CanonicalBudget, AValueReferringToOneArrayManyTimesStaysWithinTheRoom) {
  open();
  const Slot rows = shared_rows(1000, 10000);
  const Slot empty_list = array({});
  const Slot no_options = map({});
  struct Case {
    const char* name;
    HostCall call;
    std::vector<Slot> args;
  };
  const Case cases[] = {
      {"store_put", HostCall::store_put, {text("k"), rows}},
      {"trees_fit", HostCall::trees_fit, {rows, empty_list, empty_list, no_options}},
      {"rules_learn", HostCall::rules_learn, {rows, empty_list, empty_list, no_options}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leave_room(16 * kMiB);
    const bool measured = start_peak_measure();
    const uint64_t before = peak_resident();
    EXPECT_EQ(call(c.call, c.args), ErrorCode::Oom);
    if (measured && before != 0) {
      EXPECT_LT(peak_resident() - before, 3 * 16 * kMiB + 64 * kMiB);
    }
  }
  EXPECT_TRUE(host->store->pending.empty());
  // A value whose text fits is staged as before.
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, vm::kDefaultHeapLimit), ErrorCode::Ok);
  EXPECT_EQ(call(HostCall::store_put, {text("k"), shared_rows(3, 4)}), ErrorCode::Ok);
}

// A text kept to at most n bytes (the future messages' limits): the same bytes up to n, 17
// past them without holding the rest (a 550 MB text under a cap of 64 KiB), and the failures
// further on in the value still come first, as they would for the whole text.
TEST_F(CanonicalBudget, ATextKeptToAtMostNBytes) {
  const Slot small = map({{"a", shared_rows(2, 3)}, {"b", number(0.1)}, {"c", text("\n\"")}});
  auto plain = value_to_canonical_json(small.value);
  ASSERT_TRUE(plain);
  auto fits = value_to_canonical_json_within(small.value, plain->size());
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, *plain);
  auto over = value_to_canonical_json_within(small.value, plain->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrorCode::Limit);

  const Slot rows = shared_rows(1000, 10000);
  const bool measured = start_peak_measure();
  const uint64_t before = peak_resident();
  auto capped = value_to_canonical_json_within(rows.value, 65536);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), ErrorCode::Limit);
  if (measured && before != 0) {
    EXPECT_LT(peak_resident() - before, 16 * kMiB);
  }

  // Past the cap, a closure and a NUL are still found.
  const std::vector<std::pair<Slot, ErrorCode>> late = {
      {Slot(Value::function(0)), ErrorCode::UnsupportedValue},
      {text(std::string("a\0b", 3)), ErrorCode::Schema},
  };
  for (const auto& [tail, code] : late) {
    auto refused = value_to_canonical_json_within(array({shared_rows(10, 100), tail}).value, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), code);
  }
}

}  // namespace
}  // namespace tuvo::runtime::canonical_budget_test
