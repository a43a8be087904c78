// The set host calls. A set is an insertion-ordered vector of distinct members (distinct
// under key equality), and these calls never change one: adding a member and the set algebra
// build new sets, so a set value can be shared freely between registers and tasks.
//
// Host-call shape as in maps.hpp: (machine, argument slots, count, result slot) -> 0 or an
// ErrorCode; the result is written only on success.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// set_new (76): no arguments; a new empty set.
ErrorCode set_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// set_add (77): a set and a value; a new set holding the members and, when absent, the value.
// Uncertain values (state, joint_state, state_dist, possibility, distribution, paths) and
// values bound to an information cell give 4.
ErrorCode set_add(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// set_contains (78): a set and a value (refused as for set_add); the result is a bool.
ErrorCode set_contains(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// set_union (79), set_intersect (80), set_difference (81): two sets; a new set in the first
// set's member order (union then adds the second's new members in its order).
ErrorCode set_union(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode set_intersect(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode set_difference(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
