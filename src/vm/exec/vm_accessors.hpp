// What the runtime and the object-building code reach a machine through: the context in which
// managed objects are allocated and registered with the machine's collector, and the two
// builders the runtime's value decoder uses for joint states and possibilities.
#pragma once

#include "vm/values/collector_records.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct JointState;
struct Possibility;

// The machine's heap, its list of retained collector cells and its instruction budget, for
// `register_managed` and the typed allocators. The retained-cell list is created (empty) on
// first use.
ManagedContext managed_context(Vm& vm);

// The two builders are defined beside the records they make (prob/prob_slots.cpp).
// A `joint_state` value over the decoded parts, or the empty slot with the allocator's code.
SlotResult joint_state_slot(Vm& vm, JointState parts);
// A possibility (or, with weights, distribution) value over the decoded parts, or the empty
// slot with the allocator's code.
SlotResult possibility_slot(Vm& vm, Possibility parts);

}  // namespace tuvo::vm
