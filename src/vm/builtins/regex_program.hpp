// The payload of a `regex` value: a compiled regular-expression program, immutable and
// shared; not charged to the heap.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tuvo::vm {

struct RegexInstruction {
  uint8_t op = 0;
  uint32_t x = 0;
  uint32_t y = 0;
};

struct RegexClass {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool negated = false;
};

struct RegexProgram {
  std::vector<RegexInstruction> instructions;
  std::vector<RegexClass> classes;
};

}  // namespace tuvo::vm
