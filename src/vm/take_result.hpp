// Handing a finished machine's result value to the code that created the machine.
#pragma once

#include "vm/value.hpp"

namespace tuvo::vm {

struct Vm;

// A copy of the machine's `result` slot (references taken on its side links and its value),
// for its creator to read after `run_vm`. The machine keeps its own slot. A failure is the
// empty slot holding the code.
SlotResult take_result_value(Vm& vm);

}  // namespace tuvo::vm
