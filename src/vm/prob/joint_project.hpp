// Keeping some variables of a joint state (JOINT_PROJECT) and drawing one row of it
// (JOINT_SAMPLE).
#pragma once

#include <string_view>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The joint over the listed variables (separated by "," or ";"), dependency 3. 22 without
// the projection permission; 13 for a blank entry or an empty list, 26 for a name that is not
// a variable, 3 for one listed twice; 17 for a component joint's list of 1012 bytes or more;
// a table joint's equal rows merge and the codes of the table builder apply.
SlotResult joint_project(Vm& vm, const Slot& joint, std::string_view names);

// The array of one draw's values in name order: a table joint's row drawn by weight (one
// budget unit, 25 when used up), or a component joint's components with every state graph
// collapsed to one state. 22 without the sampling permission.
SlotResult joint_sample(Vm& vm, const Slot& joint);

}  // namespace tuvo::vm
