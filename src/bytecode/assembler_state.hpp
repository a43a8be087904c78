// What the assembler keeps while it reads one text, shared by the line reader
// (assembler.cpp) and the instruction forms (assembler_forms.cpp). Not used outside them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"

namespace tuvo::bytecode::assembler_detail {

inline constexpr size_t kMaxNameBytes = 63;

// A name used before it could be resolved, and the instruction whose operand receives it.
struct Reference {
  std::string name;
  uint32_t instruction = 0;
};

struct AssemblerState {
  AssembleLimits limits;
  Chunk chunk;  // version 2 and entry 0 until a directive changes the version
  uint32_t line_directive = 0;
  size_t label_count = 0;  // label definitions, repeated names included
  // First definition of each label and function name, for the lookups by exact name.
  std::unordered_map<std::string, uint32_t> first_label;
  std::unordered_map<std::string, uint32_t> first_function;
  // Hash of every String constant's text -> its index, to find an equal earlier descriptor.
  std::unordered_multimap<size_t, uint32_t> string_constants;
  std::vector<Reference> label_refs;     // resolved into the instruction's imm
  std::vector<Reference> function_refs;  // resolved into the instruction's b
};

// Appends the instruction of one instruction line (`tokens[0]` is the mnemonic) with source
// line `line`, or gives the line's error.
std::optional<BytecodeError> assemble_instruction(AssemblerState& state,
                                                  std::span<const std::string_view> tokens,
                                                  uint32_t line);

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace tuvo::bytecode::assembler_detail
