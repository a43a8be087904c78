// Moving between the two faces of a possibility value: giving every alternative an explicit
// weight, or discarding the weights and keeping the alternatives that had positive weight.
// Both keep the value's source identity, so values lifted from it stay correlated, and both
// record an exact operation node whose revision is the one the argument was read at.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// (distribution): the possibility of the alternatives of positive weight. 4 for a wrong count
// or a value that is no distribution, 24 for a weight count that differs from the alternative
// count, a weight that is not finite, a sum farther than 1e-12 from 1 or nothing retained.
ErrorCode core_forget_weights(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// (possibility, [[alternative, weight], ...]): the distribution with those weights, in the
// alternatives' order. 4 for a wrong count, a value that carries weights, a pair array or pair
// of the wrong shape or a weight that is no number; 24 for a pair count that differs from the
// alternative count, a weight not finite and above 0, an unknown or repeated alternative or a
// sum farther than 1e-12 from 1; 17 when the n² units for n alternatives are not left.
ErrorCode core_assign_weights(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
