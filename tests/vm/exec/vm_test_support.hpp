// Small builders for the interpreter's tests: chunks from instruction lists or assembly text,
// and machines over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::testing {

using bytecode::Constant;
using bytecode::FunctionInfo;
using bytecode::Instruction;
using bytecode::Opcode;

// The operands' meaning depends on the opcode. For HOST_CALL, a is the destination, b the call, c
// the first argument register and imm the argument count. Operands left out are 0, which is a real
// register, not kNoOperand.
inline Instruction ins(Opcode op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t imm = 0,
                       uint32_t line = 0) {
  Instruction i;
  i.opcode = op;
  i.a = a;
  i.b = b;
  i.c = c;
  i.imm = imm;
  i.line = line;
  return i;
}

// Under the default version 2, a function's declared register count is ignored and the count comes
// from its body and arity.
inline bytecode::ChunkPtr make_chunk(std::vector<Instruction> code, std::vector<Constant> constants = {},
                                     std::vector<FunctionInfo> functions = {}, uint32_t version = 2) {
  auto chunk = std::make_shared<bytecode::Chunk>();
  chunk->version = version;
  chunk->instructions = std::move(code);
  chunk->constants = std::move(constants);
  chunk->functions = std::move(functions);
  return chunk;
}

inline bytecode::ChunkPtr assemble_text(std::string_view text) {
  auto chunk = bytecode::assemble(text);
  if (!chunk) {
    // ADD_FAILURE marks the test as failed but does not stop it, so a chunk with a single HALT is
    // returned to give the caller something valid to run.
    ADD_FAILURE() << "assembly failed: " << chunk.error().message << " (line " << chunk.error().line
                  << ")";
    return make_chunk({ins(Opcode::HALT)});
  }
  return std::make_shared<bytecode::Chunk>(std::move(*chunk));
}

// A machine without worker threads (none of these tests fork).
inline std::unique_ptr<Vm> machine(bytecode::ChunkPtr chunk) {
  auto vm = new_vm(std::move(chunk));
  // new_vm turns workers on by default, so this must come after it.
  vm->workers_enabled = false;
  return vm;
}

}  // namespace tuvo::vm::testing
