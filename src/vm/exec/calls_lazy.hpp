// The opcodes of the step that leave and resume bytecode frames beyond plain calls: the
// special branches of RETURN, lazy sequences, bootstrap intervals, generators and
// asynchronous functions.
#pragma once

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

// RETURN from a member, construction, asynchronous or generator frame.
ErrorCode return_from_special_frame(Vm& vm, const bytecode::Instruction& ins);

ErrorCode op_lazy(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_force(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_bootstrap(Vm& vm, const bytecode::Instruction& ins);

ErrorCode op_generator(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_next(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_yield(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_async(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_await(Vm& vm, const bytecode::Instruction& ins);
ErrorCode op_run_async(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
