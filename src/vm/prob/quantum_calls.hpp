// The host calls of multi-qubit states, quantum operations and state tensors. Each takes the
// argument slots after the dispatcher's count check, checks the kinds itself (4), and leaves
// one new value in `out`; on failure `out` is not used and the arguments are unchanged.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// A density matrix from a tensor (validated) or a two-level state; back to a two-level state.
ErrorCode host_density_operator(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_to_state(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Measurements, channels and observables, each validated once when made.
ErrorCode host_povm(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_channel(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_observable(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Operations on states; their results are not validated again.
ErrorCode host_tensor_product(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_partial_trace(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_measure_with(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_apply_to(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_expect(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_mix(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_trace_distance(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_is_separable(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Batches of density matrices in state tensors; the last three record a tape node while the
// machine is recording.
ErrorCode host_state_tensor(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_append(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_measure(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_transform(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
