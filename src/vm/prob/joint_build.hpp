// Making joint states from components and renaming their variables: the bodies of JOINT_BUILD
// and JOINT_RENAME, and the host call `correlated`, which builds the table of two correlated
// binary variables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// A component joint over the identity's names, one captured component per name (components
// given in the text's name order, stored in sorted name order). 13 for no components or a
// malformed identity or name count, 3 for a repeated name, 22 for the correlated kind, or the
// code of a capture or allocation. Independent joints admit every operation, conditional ones
// none.
SlotResult joint_build(Vm& vm, std::span<const Slot> components, std::string_view identity);
// The same record before it is allocated.
Expected<JointState, ErrorCode> component_joint_record(Vm& vm, std::span<const Slot> components,
                                                       std::string_view identity);

// The joint with variable `old_name` called `new_name`, rebuilt from the renamed names list: 13
// for an empty new name (or one that the names list does not read back as one name), 26 when
// the old name is not a variable, 3 when the new one already is.
SlotResult joint_rename(Vm& vm, const Slot& joint, std::string_view old_name,
                        std::string_view new_name);

// Host call `correlated` (a, b, rho): the table joint over "x" and "y" of two binary variables
// with P(x = 1) = p of state a, P(y = 1) = p of state b and correlation rho. 4 for other
// arguments, 39 for a rho outside [-1, 1] or one the two probabilities cannot reach.
ErrorCode host_correlated(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
