// The payload of a `regex` value: a compiled regular-expression program, immutable once
// built and shared by every value that holds it. Its storage is charged to the heap of the
// machine that compiled it for as long as the program lives.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/values/heap.hpp"

namespace tuvo::vm {

enum class RegexOp : uint8_t {
  Byte = 0,         // consumes one byte equal to arg
  Any = 1,          // consumes one byte that is not a line feed
  Class = 2,        // consumes one byte that class `arg` accepts
  AssertStart = 3,  // passes only at text position 0
  AssertEnd = 4,    // passes only at the end of the text
  Split = 5,        // continues at x and at y
  Jmp = 6,          // continues at x
  Match = 7,        // a match ends here
};

struct RegexInst {
  RegexOp op = RegexOp::Match;
  uint32_t arg = 0;
  uint32_t x = 0;
  uint32_t y = 0;
};

// A set of byte values with a negation flag: a byte is accepted when its membership differs
// from the flag.
struct ByteClass {
  uint64_t bits[4] = {0, 0, 0, 0};
  bool negated = false;
  void add(uint8_t b) noexcept { bits[b >> 6] |= uint64_t{1} << (b & 63); }
  bool accepts(uint8_t b) const noexcept {
    return (((bits[b >> 6] >> (b & 63)) & 1) != 0) != negated;
  }
};

struct RegexProgram {
  std::vector<RegexInst> instructions;
  std::vector<ByteClass> classes;
  HeapCharge charge;  // the instructions and classes
};

}  // namespace tuvo::vm
