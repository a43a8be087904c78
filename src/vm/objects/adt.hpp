// The algebraic data opcodes of the step (ADT_BUILD, ADT_CASE, ADT_GET).
#pragma once

#include <cstdint>

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

// The variant tag of a tag constant: truncated toward zero, negative values and NaN give 0,
// values above 4294967295 give 4294967295.
uint32_t adt_tag_from_number(double d);

// Runs one of the three opcodes on the top frame; the destination is unchanged on failure.
ErrorCode execute_adt_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
