// The host calls that make tensors, report their element type, shape and rank, change their
// element type or shape, transpose them and move them between devices. Each is given the
// argument slots after the dispatcher's count check and leaves a new value in `out`; on
// failure `out` is not used.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Construction.
ErrorCode host_tensor_alloc(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_zeros(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_ones(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_eye(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_complex(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Element type, shape and rank.
ErrorCode host_tensor_dtype(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_shape(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_ndim(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// New element type, new shape, transposed view (reshape and transpose record on the tape
// when their operand carries a derivation link).
ErrorCode host_tensor_cast(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_reshape(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_transpose(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Devices, and the product on the Metal device.
ErrorCode host_tensor_device(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_to_device(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_to_cpu(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_gpu_matmul(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// The approximation derivation that a successful gpu_matmul's result carries in register
// `dest`, with the two operand slots as inputs.
[[nodiscard]] ErrorCode attach_gpu_matmul_derivation(Vm& vm, uint32_t dest, const Slot& left,
                                                     const Slot& right, uint32_t line);

}  // namespace tuvo::vm
