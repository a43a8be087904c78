// Two small host calls over scalars: the bound of a lazy sequence and the surprisal of a
// probability.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// `lazy_bound` (lazy): the number of elements the sequence may be forced at, as a number.
// The dispatcher has checked for one lazy argument.
ErrorCode lazy_bound(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// `surprisal` (p): −ln p as a number, +0 when ln p is 0 and +inf for p = 0; 39 for p < 0.
// The dispatcher has checked for one number argument.
ErrorCode surprisal(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
