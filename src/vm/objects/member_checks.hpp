// Member contexts and effect checks of version-6 chunks.
//
// The first step of a machine builds its object tables (`object_types`, `member_functions`,
// `function_table`) after verifying the chunk, and checks once, statically, all code that
// member functions reach through direct calls against their declared effects. Every step then
// checks that the instruction belongs to the function its frame runs and that its effects
// are allowed by every member frame on the call stack.
#pragma once

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

// The check of one step of a version-6 chunk: builds the tables when absent, then checks the
// instruction (the one just fetched, at pc - 1). Ok to go on, or the code.
ErrorCode member_checks(Vm& vm, const bytecode::Instruction& ins);

// Reads the descriptors, runs the static check and stores the three tables, without
// verifying the chunk first. On failure nothing stays built.
ErrorCode build_object_tables(Vm& vm);

}  // namespace tuvo::vm
