// The human-readable listing of a chunk: a header line, then one line per instruction with
// its index, mnemonic, operands in a per-opcode form, and its source line.
#pragma once

#include <cstddef>
#include <string>

#include "bytecode/chunk.hpp"

namespace tuvo::bytecode {

// The whole listing, header line first.
std::string disassemble(const Chunk& chunk);

// The line of instruction `index` (below the number of instructions), newline included.
std::string disassemble_instruction(const Chunk& chunk, size_t index);

}  // namespace tuvo::bytecode
