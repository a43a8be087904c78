// The array host calls, through the host-call switch.
#include "vm/builtins/arrays.hpp"
#include "text_call_fixture.hpp"

namespace tuvo::vm::testing::arrays_test {
namespace {

// Runs the array host calls by name and checks both the returned code and what the array holds
// afterwards. Arrays are passed in slots that share one object, so a push through one slot shows
// through another. Refusals are set up by reaching into that object to freeze, lock or poison it,
// or by setting the heap limit relative to what is already used.
class ArrayCallTest : public TextCallTest {};

TEST_F(ArrayCallTest, NewCountsAndLimits) {
  Slot a;
  ASSERT_EQ(call("array_new", {num(3)}, &a), ErrorCode::Ok);
  auto items = elements(a);
  ASSERT_EQ(items.size(), 3u);
  for (const Slot& s : items) EXPECT_TRUE(s.value.is_null());
  EXPECT_EQ(number("array_length", {a}), 3);
  ASSERT_EQ(call("array_new", {num(0)}, &a), ErrorCode::Ok);
  EXPECT_EQ(number("array_length", {a}), 0);
  // One more than the largest count, 1048576, is a Type error rather than Oom, the same code as
  // for negative, fractional and non-number counts.
  EXPECT_EQ(call("array_new", {num(1048577)}), ErrorCode::Type);
  EXPECT_EQ(call("array_new", {num(-1)}), ErrorCode::Type);
  EXPECT_EQ(call("array_new", {num(2.5)}), ErrorCode::Type);
  EXPECT_EQ(call("array_new", {str("1")}), ErrorCode::Type);
}

TEST_F(ArrayCallTest, LargestCountFitsTheDefaultLimit) {
  Slot a;
  ASSERT_EQ(call("array_new", {num(1048576)}, &a), ErrorCode::Ok);
  EXPECT_EQ(number("array_length", {a}), 1048576);
}

TEST_F(ArrayCallTest, NewOverTheBudgetFails) {
  // Leaves 4096 bytes for 1000 elements, about four bytes each, so a valid count fails on memory
  // alone.
  ASSERT_EQ(heap_set_limit(*vm().heap, heap_used(*vm().heap) + 4096), ErrorCode::Ok);
  EXPECT_EQ(call("array_new", {num(1000)}), ErrorCode::Oom);
}

TEST_F(ArrayCallTest, PushAppendsInPlace) {
  Slot a = array({num(1)});
  // Copying the slot shares the array, so the length of 2 read through it below proves the push
  // did not make a new one.
  Slot alias = a;
  Slot result;
  ASSERT_EQ(call("array_push", {a, str("x")}, &result), ErrorCode::Ok);
  EXPECT_EQ(result.value.identity(), a.value.identity());
  EXPECT_EQ(number("array_length", {alias}), 2);
  EXPECT_EQ(elements(alias)[1].value.string_view(), "x");
  // An array pushed into itself is stored, not copied.
  ASSERT_EQ(call("array_push", {a, a}), ErrorCode::Ok);
  EXPECT_EQ(elements(a)[2].value.identity(), a.value.identity());
  // Break the cycle so the test leaks nothing.
  a.value.get<Variant::Array>()->object.slots().truncate(2);
}

TEST_F(ArrayCallTest, PushRefusesFrozenLockedAndPoisonedArrays) {
  Slot a = array({});
  a.value.get<Variant::Array>()->object.frozen = true;
  EXPECT_EQ(call("array_push", {a, num(1)}), ErrorCode::UnsupportedOperation);

  Slot b = array({});
  {
    // The guard holds the lock until the block ends; the push after it succeeds, so the refusal
    // lasts only as long as the lock is held.
    auto held = b.value.get<Variant::Array>()->lock.lock();
    EXPECT_EQ(call("array_push", {b, num(1)}), ErrorCode::UnsupportedOperation);
  }
  EXPECT_EQ(call("array_push", {b, num(1)}), ErrorCode::Ok);

  Slot c = array({});
  c.value.get<Variant::Array>()->lock.poison();
  EXPECT_EQ(call("array_push", {c, num(1)}), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(call("array_push", {num(1), num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("array_length", {map({})}), ErrorCode::Type);
}

TEST_F(ArrayCallTest, PushOverTheBudgetFailsAndKeepsTheArray) {
  Slot a = array({num(1)});
  // With the limit equal to current use, any further charge fails, and the push needs one to grow
  // the array.
  ASSERT_EQ(heap_set_limit(*vm().heap, heap_used(*vm().heap)), ErrorCode::Ok);
  EXPECT_EQ(call("array_push", {a, num(2)}), ErrorCode::Oom);
  EXPECT_EQ(elements(a).size(), 1u);
}

}  // namespace
}  // namespace tuvo::vm::testing::arrays_test
