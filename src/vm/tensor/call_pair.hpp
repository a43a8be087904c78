// Calling a program function with two arguments, as training calls its model and loss.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Calls function `function` with copies of the two slots (values and all four links, so the
// callee sees the same derivation and tape links) through `call_function`; the copies are
// dropped afterwards. The result goes to `out`; the status is `call_function`'s.
[[nodiscard]] ErrorCode call_function_pair(Vm& vm, uint32_t function, const Slot& first,
                                           const Slot& second, uint32_t return_register,
                                           Slot& out);

}  // namespace tuvo::vm
