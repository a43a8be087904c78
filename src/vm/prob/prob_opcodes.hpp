// The step's share of the probabilistic opcodes: operand decoding, the step's own kind
// checks, copies of the operands, the service call, the result write and the derivation of
// the result; and `path_join`, which the step owns in full.
#pragma once

#include <cstdint>

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

// Whether the opcode is one of the probabilistic opcodes run here.
bool is_probabilistic_opcode(bytecode::Opcode op);

// Runs one probabilistic opcode on the top frame. A failure leaves the destination as it was,
// except a refused derivation (16), which comes after the destination was written.
ErrorCode execute_probabilistic_opcode(Vm& vm, const bytecode::Instruction& ins);

// PATH_JOIN: finishes the innermost split path (see path_entry.hpp).
ErrorCode path_join(Vm& vm, uint32_t line);

}  // namespace tuvo::vm
