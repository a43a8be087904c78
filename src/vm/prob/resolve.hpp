// Turning uncertain values into definite ones: RESOLVE (the one value an uncertain value
// stands for, when it stands for only one) and INFO_SAMPLE (one value drawn from it), and the
// weighted draw that INFO_SAMPLE and JOINT_SAMPLE share.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// One unit of the step budget for a draw: 25 when the units used have reached the limit
// (nothing counted), else one unit is counted.
ErrorCode charge_draw(Vm& vm);

// The index drawn from `weights` with one output of the machine's generator: the first whose
// running sum exceeds output / 2^32, the last when none does. The caller has charged the draw
// and passes at least one weight.
size_t draw_weighted_index(Vm& vm, std::span<const double> weights);

// RESOLVE: a value bound to an information cell is read through the cell first. 30 for kinds
// that have no definite value and for uncertain values with more than one distinct
// alternative, 22 for a joint without the resolution permission; otherwise the definite
// value, captured.
SlotResult resolve_value(Vm& vm, const Slot& slot);
// The joint's part of RESOLVE: its one row or its components, as the value itself for one
// variable and as an array in name order for several.
SlotResult resolve_joint(Vm& vm, const Slot& joint);

// INFO_SAMPLE: one value drawn from a joint state, a state graph, a possibility (only in
// chunks before version 5), a distribution or a paths value; 4 for any other kind, 22 for an
// unweighted possibility in version 5 and later, 25 when the budget is used up (the generator
// not advanced).
SlotResult sample_value(Vm& vm, const Slot& slot);

}  // namespace tuvo::vm
