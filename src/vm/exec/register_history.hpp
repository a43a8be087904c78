// The register-history opcodes of the step (HISTORY_CONFIG, PREVIOUS, CHANGE, VELOCITY).
#pragma once

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;
struct RegisterHistory;
struct StateSnapshot;

// Takes the heap charge for one more snapshot of a history that records (mode 1 or 2), before
// the register is written: 16 when the heap refuses, and nothing changes.
ErrorCode history_reserve(Vm& vm, RegisterHistory& history);
// Records the snapshot (`history_push`) and brings the charge down to the snapshots kept.
void history_record(RegisterHistory& history, StateSnapshot snapshot);
// dest := a copy of src that carries a charge of its own (MOVE): 16 when the heap refuses,
// dest unchanged.
ErrorCode copy_register_history(Vm& vm, RegisterHistory& dest, const RegisterHistory& src);

// Runs one of the four opcodes on the top frame. Every failure is 12 (TUVO_ERR_HISTORY) and
// leaves the history and the destination unchanged.
ErrorCode execute_history_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
