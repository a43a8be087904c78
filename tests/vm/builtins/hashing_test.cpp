/*
 * Checks the hashing builtin, which carries a running 64-bit FNV-1a hash between calls as a text
 * of 16 hex digits. With two arguments it continues a state over a text; with the word "xor" as
 * the third it combines two states. The fixture's helpers build on each other: str() allocates an
 * argument on the Vm's heap, call() runs the handler and checks the result slot, and update() is
 * call() for cases that must succeed. The last test needs no Vm and goes straight to the state
 * parser and formatter.
 */
#include "vm/builtins/hashing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins::hashing_test {
namespace {

class HashUpdateTest : public ::testing::Test {
 protected:
  HashUpdateTest() { vm.heap = new_heap(1 << 20); }

  Slot str(std::string_view s) {
    auto made = new_string(*vm.heap, s);
    EXPECT_TRUE(made.has_value());
    return Slot(Value::string(std::move(*made)));
  }

  // Runs the handler as the host-call switch does: the result starts null.
  ErrorCode call(std::vector<Slot> args, std::string* text = nullptr) {
    Slot out;
    ErrorCode rc = hash_update(vm, args.data(), args.size(), out);
    // A failed call must leave the result slot null, so each error case sent through here also
    // proves that no partial result was written.
    if (rc != ErrorCode::Ok) {
      EXPECT_TRUE(out.value.is_null());
    } else if (text) {
      EXPECT_TRUE(out.value.is_string());
      *text = std::string(out.value.string_view());
    }
    return rc;
  }
  std::string update(std::string_view state, std::string_view data) {
    std::string t;
    EXPECT_EQ(call({str(state), str(data)}, &t), ErrorCode::Ok);
    return t;
  }

  Vm vm;
};

// The starting state is the FNV-1a offset basis, so the results are the ordinary FNV-1a hashes of
// the texts. Empty text takes no step and returns the state itself. Upper-case digits are read as
// the same state, while the result is in lower case.
TEST_F(HashUpdateTest, ContinuesTheStateOverTheText) {
  EXPECT_EQ(update("cbf29ce484222325", ""), "cbf29ce484222325");
  EXPECT_EQ(update("cbf29ce484222325", "a"), "af63dc4c8601ec8c");
  EXPECT_EQ(update("CBF29CE484222325", "a"), "af63dc4c8601ec8c");
  EXPECT_EQ(update("cbf29ce484222325", "foobar"), "85944171f73967e8");
}

TEST_F(HashUpdateTest, PiecesGiveTheHashOfTheConcatenation) {
  const std::string whole = update("cbf29ce484222325", "hello, world");
  const std::string first = update("cbf29ce484222325", "hello");
  // FNV-1a takes one byte at a time and keeps nothing but the 64-bit state, so the hash of "hello"
  // is all that is needed to go on with ", world".
  EXPECT_EQ(update(first, ", world"), whole);
  EXPECT_EQ(whole, fnv_state_text(fnv1a64_update(kFnvOffsetBasis, "hello, world")).view());
}

TEST_F(HashUpdateTest, BadStatesAndArguments) {
  EXPECT_EQ(call({str("cbf29ce48422232"), str("a")}), ErrorCode::Type);    // 15 characters
  EXPECT_EQ(call({str("cbf29ce4842223250"), str("a")}), ErrorCode::Type);  // 17
  EXPECT_EQ(call({str("cbf29ce48422232g"), str("a")}), ErrorCode::Format);
  EXPECT_EQ(call({str("cbf29ce484222325"), Slot(Value::number(1))}), ErrorCode::Type);
  EXPECT_EQ(call({Slot(Value::number(1)), str("a")}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce484222325")}), ErrorCode::Type);
  EXPECT_EQ(call({}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce484222325"), str("a"), str("xor"), str("x")}), ErrorCode::Type);
  // The kind of the text is tested before the state's digits.
  EXPECT_EQ(call({str("zzzzzzzzzzzzzzzz"), Slot(Value::null())}), ErrorCode::Type);
}

TEST_F(HashUpdateTest, XorCombinesTwoStates) {
  std::string t;
  // A state xored with itself is zero, which must still be written with all 16 digits.
  ASSERT_EQ(call({str("cbf29ce484222325"), str("CBF29CE484222325"), str("xor")}, &t),
            ErrorCode::Ok);
  EXPECT_EQ(t, "0000000000000000");
  ASSERT_EQ(call({str("0123456789abcdef"), str("ffffffffffffffff"), str("xor")}, &t),
            ErrorCode::Ok);
  EXPECT_EQ(t, "fedcba9876543210");
  Slot out;
  std::vector<Slot> args = {str("0f0f0f0f0f0f0f0f"), str("f0f0f0f0f0f0f0f0"), str("xor")};
  // Calls the combining handler directly instead of through hash_update; each byte is 0f xor f0,
  // which is ff.
  ASSERT_EQ(hash_update_merge_states(vm, args.data(), 3, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "ffffffffffffffff");
}

TEST_F(HashUpdateTest, XorArgumentErrors) {
  // The third argument is tested first.
  EXPECT_EQ(call({str("x"), str("y"), str("XOR")}), ErrorCode::Type);
  // Both states are well formed, so the error comes from the third argument: the word is matched
  // with its case.
  EXPECT_EQ(call({str("cbf29ce484222325"), str("cbf29ce484222325"), str("XOR")}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce484222325"), str("cbf29ce484222325"), Slot()}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce48422232"), str("cbf29ce484222325"), str("xor")}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce484222325"), Slot(Value::number(0)), str("xor")}), ErrorCode::Type);
  EXPECT_EQ(call({str("cbf29ce484222325"), str("cbf29ce48422232-"), str("xor")}),
            ErrorCode::Format);
}

TEST_F(HashUpdateTest, ArgumentsAreNotChanged) {
  // The arguments are kept in a local vector because call() takes its vector by value and would
  // leave nothing to inspect.
  std::vector<Slot> args = {str("cbf29ce484222325"), str("a")};
  Slot out;
  ASSERT_EQ(hash_update(vm, args.data(), args.size(), out), ErrorCode::Ok);
  EXPECT_EQ(args[0].value.string_view(), "cbf29ce484222325");
  EXPECT_EQ(args[1].value.string_view(), "a");
}

TEST_F(HashUpdateTest, ExhaustedBudgetIsOom) {
  // The arguments must be made before the heap is swapped below, since str() allocates on vm.heap.
  std::vector<Slot> args = {str("cbf29ce484222325"), str("a")};
  // Room for neither the 17 bytes of the result string nor anything else.
  Rc<Heap> keep = vm.heap;
  vm.heap = new_heap(0);
  Slot out;
  EXPECT_EQ(hash_update(vm, args.data(), args.size(), out), ErrorCode::Oom);
  EXPECT_TRUE(out.value.is_null());
}

TEST(Fnv, StateTextRoundTrips) {
  uint64_t h = 0;
  ASSERT_EQ(parse_fnv_state("00000000000000aB", &h), ErrorCode::Ok);
  EXPECT_EQ(h, 0xABu);
  EXPECT_EQ(fnv_state_text(h).view(), "00000000000000ab");
  EXPECT_EQ(parse_fnv_state("0000", &h), ErrorCode::Type);
  // Fifteen zeros and a space make 16 characters, so the length passes and the space is refused as
  // a digit.
  EXPECT_EQ(parse_fnv_state("000000000000000 ", &h), ErrorCode::Format);
}

}  // namespace
}  // namespace tuvo::vm::builtins::hashing_test
