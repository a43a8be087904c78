/*
 * Checks how text becomes a string value on a heap with a byte budget, and how raw bytes are
 * judged as UTF-8. Strings are made directly, through a lossy conversion that replaces ill-formed
 * bytes, or from a budget buffer that the finishing call releases. The budget tests note the
 * heap's use first and compare it after success or refusal, so a charge left behind shows up. The
 * last test covers the validity checks in the platform layer.
 */
#include "vm/builtins/string_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vm/values/budget_buffer.hpp"
#include "platform/utf8.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins::string_value_test {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// The bytes are copied out because the heap and the string handle are local to this function.
std::string lossy(const std::string& bytes) {
  Rc<Heap> heap = new_heap(1 << 20);
  auto s = new_string_value_lossy(heap, bytes);
  EXPECT_TRUE(s.has_value());
  return s ? std::string((*s)->view()) : std::string();
}

// A cut-off but so far valid sequence becomes one replacement, while a byte that cannot begin or
// continue a sequence gets its own. So E2 82 gives one and C0 AF gives two. Literals such as
// "a\xFF" "b" are split because the hex escape would otherwise take in the b.
TEST(StringValueLossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},                                 // euro sign cut off at the end
      {"\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},  // no lead accepts 80 after F0
      {"\xE2\x82" "A", kFffd + "A"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                    // the whole euro sign
      {"\xC0\xAF", kFffd + kFffd},                         // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}, // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},                             // cut-off four-byte sequence
      {"\xF0\x9F\x98" "x\xF0\x9F\x98\x80", kFffd + "x\xF0\x9F\x98\x80"},
      {"\x80\x80", kFffd + kFffd},
      {"ok\xF5", "ok" + kFffd},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy(c.in), c.out);
}

TEST(StringValueLossy, OverTheBudgetFailsAndChargesNothing) {
  Rc<Heap> heap = new_heap(4);
  const uint64_t used = heap_used(*heap);
  // Four bytes come in, but each FF grows to three, so the text needs 2 + 3 + 3 = 8 bytes against
  // a budget of 4.
  auto s = new_string_value_lossy(heap, "ab\xFF\xFF");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*heap), used);
}

TEST(StringValue, StoresTheStringInTheResultSlot) {
  Rc<Heap> heap = new_heap(1 << 20);
  Slot result(Value::number(3));
  ASSERT_EQ(new_string_value(*heap, "hello", result), ErrorCode::Ok);
  ASSERT_TRUE(result.value.is_string());
  EXPECT_EQ(result.value.string_view(), "hello");
}

TEST(StringValue, FailureLeavesNull) {
  Rc<Heap> heap = new_heap(3);
  // Starts as a number so that a stale value left by the failure would be seen.
  Slot result(Value::number(3));
  EXPECT_EQ(new_string_value(*heap, "hello", result), ErrorCode::Oom);
  EXPECT_TRUE(result.value.is_null());
}

TEST(StringValue, FinishTextResultReleasesTheBufferEitherWay) {
  Rc<Heap> heap = new_heap(1 << 20);
  const uint64_t used = heap_used(*heap);
  auto b = budget_buffer_with_capacity(heap, 0);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(budget_buffer_append(*b, "made in a buffer"), ErrorCode::Ok);
  Slot result;
  ASSERT_EQ(finish_text_result(*heap, *b, result), ErrorCode::Ok);
  EXPECT_EQ(result.value.string_view(), "made in a buffer");
  EXPECT_EQ(b->capacity, 0u);
  result = Slot();
  // The string's charge goes with this sweep, so use returns to its start if the buffer's charge
  // is gone too.
  heap_sweep(*heap);
  EXPECT_EQ(heap_used(*heap), used);

  // Twenty bytes hold the 12-byte buffer or the 13-byte string, but not the 25 both need at once.
  Rc<Heap> small = new_heap(20);
  auto c = budget_buffer_with_capacity(small, 0);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(budget_buffer_append(*c, "twelve bytes"), ErrorCode::Ok);
  // The string needs 13 more bytes while the buffer still holds 12.
  EXPECT_EQ(finish_text_result(*small, *c, result), ErrorCode::Oom);
  EXPECT_TRUE(result.value.is_null());
  EXPECT_EQ(heap_used(*small), 0u);
}

TEST(StringValue, MachineFormsUseTheMachinesHeap) {
  Vm vm;
  vm.heap = new_heap(1 << 20);
  const uint64_t used = heap_used(*vm.heap);
  Slot result;
  ASSERT_EQ(new_string_value(vm, "abc", result), ErrorCode::Ok);
  EXPECT_EQ(result.value.string_view(), "abc");
  // Three bytes of text plus one more.
  EXPECT_EQ(heap_used(*vm.heap), used + 4);
  auto b = budget_buffer_with_capacity(vm.heap, 0);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(budget_buffer_append(*b, "xyz"), ErrorCode::Ok);
  ASSERT_EQ(finish_text_result(vm, *b, result), ErrorCode::Ok);
  EXPECT_EQ(result.value.string_view(), "xyz");
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedByte) {
  EXPECT_EQ(platform::utf8_valid_prefix("abc"), 3u);
  // Two letters, the two-byte é and z make 5 bytes before FF.
  EXPECT_EQ(platform::utf8_valid_prefix("ab\xC3\xA9z\xFF"), 5u);
  EXPECT_EQ(platform::utf8_valid_prefix("\xE2\x82"), 0u);
  EXPECT_TRUE(platform::is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_FALSE(platform::is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_TRUE(platform::is_valid_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(platform::is_valid_utf8("\xE0\x9F\x80"));  // overlong three-byte form
}

}  // namespace
}  // namespace tuvo::vm::builtins::string_value_test
