// A word count written as a newcomer writes it: `regex_search` from the front of the rest of
// the text, the counts in a map, `string_slice` past each match. Every step drops an ok pair,
// a match map and the rest before it, and changes the map, which restarts every incremental
// pass; the run must still stay within a small limit at any text size, its heap's peak must
// not grow with the text beyond the text itself, and its work must grow with the text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::testing::word_count_test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// args()[0] is the text; prints the number of words, then the number of distinct words.
constexpr const char* kWordCount = R"(.function main 0 24
HOST_CALL args R0 0 R1
LOAD_CONST R2 0
ARRAY_GET R1 R2 R3
LOAD_CONST R4 [a-z]+
HOST_CALL regex_compile R4 1 R5
LOAD_CONST R2 1
ARRAY_GET R5 R2 R6
HOST_CALL map_new R0 0 R7
LOAD_CONST R8 0
LOAD_CONST R20 1
LOAD_CONST R21 text
LOAD_CONST R22 end
next:
MOVE R9 R6
MOVE R10 R3
HOST_CALL regex_search R9 2 R11
LOAD_CONST R2 0
ARRAY_GET R11 R2 R12
JUMP_IF_FALSE R12 done
ARRAY_GET R11 R20 R12
MOVE R13 R12
MOVE R14 R21
HOST_CALL index_get R13 2 R15
MOVE R13 R7
MOVE R14 R15
HOST_CALL map_has R13 2 R16
LOAD_CONST R15 1
JUMP_IF_FALSE R16 store
HOST_CALL map_get R13 2 R15
BINARY R15 + R20 R15
store:
HOST_CALL map_set R13 3 R16
BINARY R8 + R20 R8
MOVE R13 R12
MOVE R14 R22
HOST_CALL index_get R13 2 R17
MOVE R16 R3
HOST_CALL string_length R16 1 R18
HOST_CALL string_slice R16 3 R3
JUMP next
done:
PRINT R8
HOST_CALL map_keys R7 1 R9
HOST_CALL array_length R9 1 R10
PRINT R10
HALT
)";

// About `bytes` of text over `vocabulary` words of lowercase letters, spaces between them.
std::string text_of(size_t bytes, int vocabulary) {
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < vocabulary; ++i) {
    std::string w;
    for (int n = i; n > 0 || w.empty(); n /= 26) w += char('a' + n % 26);
    words.push_back(w + char('a' + rng() % 26));
  }
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += words[i < words.size() ? i : rng() % words.size()];
    text += rng() % 10 == 0 ? ". " : " ";
  }
  return text;
}

struct Count {
  ErrorCode code;
  std::string output;
  uint64_t instructions;
  uint64_t peak;
};

Count count_words(const std::string& text, uint64_t limit) {
  auto vm = machine(assemble_text(kWordCount));
  vm->instruction_limit = 1'000'000'000;
  EXPECT_EQ(set_memory_limit(*vm, limit), ErrorCode::Ok);
  set_program_args(*vm, {text});
  capture_output(*vm);
  Count c{run_vm(*vm), captured_output(*vm).value_or(""), vm->instructions, vm->heap->peak};
  if (c.code != ErrorCode::Ok) ADD_FAILURE() << vm->error.message;
  return c;
}

TEST(WordCount, StaysWithinASmallLimitAndGrowsWithTheTextAlone) {
  const std::string small = text_of(40'000, 300);
  const std::string large = text_of(160'000, 300);
  const Count s = count_words(small, 4 * kMiB);
  const Count l = count_words(large, 4 * kMiB);
  ASSERT_EQ(s.code, ErrorCode::Ok);
  ASSERT_EQ(l.code, ErrorCode::Ok);
  EXPECT_EQ(s.output.substr(s.output.find('\n')), "\n300\n");
  EXPECT_EQ(l.output.substr(l.output.find('\n')), "\n300\n");
  const double words_s = std::stod(s.output), words_l = std::stod(l.output);
  // The instructions, with the collector's work charged to them, follow the words.
  EXPECT_LT(double(l.instructions) / words_l, 1.1 * double(s.instructions) / words_s);
  // What is dropped is reclaimed: four times the text adds to the peak no more than the two
  // texts (whole and rest) and a few long dead rests.
  EXPECT_LE(l.peak, s.peak + 4 * (large.size() - small.size()));
}

}  // namespace
}  // namespace tuvo::vm::testing::word_count_test
