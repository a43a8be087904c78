// The register-history opcodes of the step (HISTORY_CONFIG, PREVIOUS, CHANGE, VELOCITY).
#pragma once

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

// Runs one of the four opcodes on the top frame. Every failure is 12 (TUVO_ERR_HISTORY) and
// leaves the history and the destination unchanged.
ErrorCode execute_history_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
