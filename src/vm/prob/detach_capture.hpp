// The value copy that observation and the information calls store into cells: the value read
// through its cell, stripped of its cell, claim and planned-effect links (its derivation is
// kept) and captured into the machine.
#pragma once

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct SnapshotContext;

// `out` receives the copy, or the empty slot carrying the capture's code.
void detach_and_capture(Slot& out, Vm& vm, const Slot& slot, SnapshotContext& ctx);

// The same under a fresh context with both flags clear (`detached_copy`).
void detached_copy(Slot& out, Vm& vm, const Slot& source);

}  // namespace tuvo::vm
