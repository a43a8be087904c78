// Regular expressions: the compiler from pattern bytes to a small byte program, and the
// Thompson simulation that runs it (a list of live states advanced one byte at a time,
// never backtracking). Matches are leftmost, then longest; offsets are byte offsets.
//
// `regex_find` is the anchored run from one start offset. Searching does not restart it at
// every offset: one pass carries each live state's start offset, keeps the smaller start
// where two meet, and stops once no state can still give an earlier or longer match, which
// finds exactly the match the restarts would. While no state is alive the scan skips to the
// next byte that can begin a match; over long texts it skips to the next pair of bytes that
// can begin one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/builtins/regex_program.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// Groups may nest this deep; deeper patterns are refused with kRegexTooDeep.
inline constexpr uint32_t kRegexMaxNesting = 1000;
inline constexpr std::string_view kRegexTooDeep = "pattern nests too deeply";

// The most memory compiling takes per pattern byte while it runs, outside the heap budget:
// its parse tree (a piece, a group's records or an alternative's list per byte, in vectors
// that may hold twice what they use) and the instructions it emits before they are charged
// (at most two per byte). regex_compile refuses a pattern whose bound exceeds what the
// machine's budget has left, so this scratch never takes the process past twice its limit.
inline constexpr uint64_t kRegexCompileBytesPerPatternByte = 96;

// The compiled program, or the message of the first error in the pattern.
struct RegexCompileResult {
  bool ok = false;
  std::string message;
  RegexProgram program;  // with ok: instructions and classes, not yet charged
};
RegexCompileResult regex_compile_pattern(std::string_view pattern);

// Bytes a matcher's skips pass before it builds its table of byte pairs that can begin a match.
inline constexpr uint64_t kRegexPairBuildAfterSkipped = 4096;

// Scratch state of the simulation for one program: two state lists, the visited marks and
// the closure's work stack, sized to the program and charged to a heap while it lives.
class RegexMatcher {
 public:
  // 16 when the scratch cannot be charged.
  static Expected<RegexMatcher, ErrorCode> open(const Rc<Heap>& heap, const RegexProgram& program);
  // Uncharged scratch (tests and tools outside a machine).
  explicit RegexMatcher(const RegexProgram& program);

  // The anchored run from `start`: whether a match begins there, and the end of the longest.
  bool find(std::string_view text, uint64_t start, uint64_t* end);
  // The leftmost-longest match that starts at or after `from`.
  bool search(std::string_view text, uint64_t from, uint64_t* start, uint64_t* end);

 private:
  struct Thread {
    uint32_t pc;
    uint64_t start;
  };
  void add_closure(std::vector<Thread>& list, uint32_t pc, uint64_t pos, uint64_t start,
                   uint64_t length);
  void next_step() noexcept;
  bool consumes(const RegexInst& in, uint8_t byte) const noexcept;
  void build_pairs();
  bool pair_can_begin(uint8_t first, uint8_t second) const noexcept {
    const uint32_t k = uint32_t(first) << 8 | second;
    return (pairs_[k >> 6] >> (k & 63)) & 1;
  }

  const RegexProgram* program_;
  std::vector<Thread> current_, next_;
  std::vector<uint32_t> mark_;  // the step in which each instruction was last added
  uint32_t step_ = 0;
  std::vector<uint32_t> work_;
  ByteClass first_bytes_;         // bytes that can begin a match away from the text's edges
  bool middle_start_matches_ = false;  // the program matches empty text away from the edges
  int single_first_byte_ = -1;         // the only byte in first_bytes_, else -1
  uint8_t first_table_[256] = {};      // first_bytes_ as one flag per byte, for the skip
  int first_count_ = 0;                // bytes in first_bytes_
  // Pairs of bytes that can begin a match away from the text's edges (every pair after a
  // first byte that can match alone), one bit each; made once the skips have been long.
  std::unique_ptr<uint64_t[]> pairs_;
  bool pairs_tried_ = false;
  uint64_t skipped_ = 0;  // bytes passed by skips without the pair table
  HeapCharge charge_;
};

ErrorCode regex_compile(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode regex_match(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode regex_search(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode regex_replace(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
