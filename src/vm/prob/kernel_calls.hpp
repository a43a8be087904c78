// Building kernels: the checked support of a variable (`kernel_support`), the identity kernel
// over a support and the composition of two kernels. Every quadratic or product-sized walk is
// paid for in the machine's instruction count before it runs (17 when the units left are too
// few).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The support given by an array of values: 4 when `value` is no array or an element is of a
// kind a support may not hold, 39 for an empty array or a repeated value (by `value_eq`), 17
// when the length² units are not left, 30 for a value that may not leave the machine, 16 when
// the isolation walk exceeds the heap's remaining budget, else the values captured into `vm`.
Expected<std::vector<Slot>, ErrorCode> kernel_support(Vm& vm, const Slot& value);

// Charges `units` to the instruction count: 17 with nothing charged when fewer are left.
ErrorCode charge_kernel_units(Vm& vm, uint64_t units);

// (inputs, outputs, function): the kernel whose row for each combination of input values (the
// last input fastest) is the function's result for the array of those values. The function
// runs with `host_call_depth` raised, under the side-effect restrictions; its code is returned.
// 4 for bad arguments or a result of the wrong shape or kinds, 24 for a result whose outputs
// are out of order, or a probability that is negative, not finite, or a row not summing to 1
// within 1e-12, 19 when cancelled between rows. `dest` is the caller's register the step
// writes the kernel to; it is as before while the function runs.
ErrorCode core_kernel(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
// (support): the kernel with one input, outputs a copy of it and the identity rows.
ErrorCode core_identity_kernel(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// (outer, inner): the kernel applying inner first and outer second.
ErrorCode core_compose_kernels(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
