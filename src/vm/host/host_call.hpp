// HOST_CALL in the step: what the instruction does around the host call itself.
//
// The step refuses calls that may not run now (restricted runs on behalf of native code,
// several live execution paths), checks that the argument registers may leave the machine,
// builds the argument vector (plain copies; deep copies for the calls that must see a value
// graph of their own), sends the calls of the Dedicated route (differentiation, training,
// inference, kernel and evaluation) to their handlers and every other index to
// `dispatch_host_call`, and
// on success moves the result into the destination register.
#pragma once

#include <cstdint>

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;
struct Frame;

// Runs one HOST_CALL instruction (a destination, b index, c first argument, imm count) on
// the top frame `frame`. 0 or the failure's code; on failure the destination is unchanged.
ErrorCode step_host_call(Vm& vm, Frame& frame, const bytecode::Instruction& ins);

// The index classes the step uses (false for any index past the host-call list).
bool host_call_shares_arguments(uint32_t index);        // no isolation check
bool host_call_shares_first_argument(uint32_t index);   // the first argument is not checked
bool host_call_deep_copies_arguments(uint32_t index);   // write_text, assert, json_stringify, csv_write
bool host_call_allowed_when_restricted(uint32_t index);

}  // namespace tuvo::vm
