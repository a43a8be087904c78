// What the files of the step share among themselves (not used outside the interpreter).
#pragma once

#include "bytecode/chunk.hpp"
#include "vm/vm.hpp"

namespace tuvo::vm {

// The code of an instruction whose register operand lies beyond the top frame (possible in
// chunks of versions 1 to 5, where control can pass from one function's body into another's).
inline constexpr ErrorCode kRegisterFault = ErrorCode::Register;

// Register r of the frame, or null when the frame has no such register.
inline Slot* reg_at(Frame& f, uint32_t r) {
  return r < f.registers.size() ? &f.registers[r] : nullptr;
}

// The collection rule before a step: Ok lets the instruction run.
ErrorCode run_collection_rule(Vm& vm, const bytecode::Instruction& ins);
// The member-context and effect checks of version-6 chunks.
ErrorCode check_member_context(Vm& vm, const bytecode::Instruction& ins);
// CALL while class instances are under construction: each argument must pass the object
// model's reachability test.
ErrorCode check_call_arguments_under_construction(Vm& vm, const bytecode::Instruction& ins);
// While a collection traces a container, a value stored into it is traced as well.
ErrorCode trace_reachable(Vm& vm, const Slot& value);
// One full collection (after an allocation failed with 16).
ErrorCode run_full_collection(Vm& vm);

}  // namespace tuvo::vm
