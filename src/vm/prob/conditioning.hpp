// Conditioning of joint states, possibilities and definite values on observed values, and
// the observation routes of targets that are not bound to an information cell. Each routine
// returns a new value or a code; its sources are never changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct JointState;

// A record with every list copied and every value cloned, for a caller that changes a field
// before allocating it.
JointState copy_joint_state(const JointState& joint);

// JOINT_CONDITION: the joint restricted to `name` = `observed`. 22 when conditioning is not
// permitted or the component's kind is excluded, 26 for an unknown name, 29 when nothing
// matches.
SlotResult joint_condition(Vm& vm, const Slot& joint, std::string_view name, const Slot& observed);

// JOINT_CONDITION_MAP: a joint conditioned on every entry of an evidence map in entry order,
// or a possibility, distribution or definite value filtered by the evidence's candidates.
SlotResult joint_condition_map(Vm& vm, const Slot& target, const Slot& evidence);

// OBSERVE on an unbound joint: `joint_condition`, and on success one more observation
// (`revision` and `observations` each advance). 22 while two or more paths are live.
SlotResult observe_joint(Vm& vm, const Slot& joint, std::string_view name, const Slot& observed);

// The observation service of the step: 22 while paths are split; a target bound to an
// information cell takes the cell route (`observe_cell`, with the opcode's destination `b`);
// an unbound target is a joint observed by name, or in map form conditioned on the map;
// each counts one observation on success.
SlotResult observe_value(Vm& vm, const Slot& target, const Slot& observed, std::string_view label,
                         bool map_form, uint32_t b);

}  // namespace tuvo::vm
