// Handing a finished machine's result value to the code that created the machine.
#pragma once

#include "vm/collector/collector.hpp"

namespace tuvo::vm {

struct Vm;

// A copy of the machine's `result` slot (references taken on its side links and its value),
// exported through `scan_task_roots`: the objects it reaches are registered as roots of the
// machine's collector owner, so they stay live for as long as the returned handle is held,
// even after the machine is dropped. The machine keeps its own slot. A failure (an error slot,
// or a value that cannot leave the machine) is the empty slot holding the code.
RootedSlot take_result_value(Vm& vm);

}  // namespace tuvo::vm
