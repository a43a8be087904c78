// The Metal device kind.
//
// Tensors may name a second device, metal, and gpu_matmul computes on it. This platform has
// no Metal device, so this module answers every request for device work with 22
// (TUVO_ERR_UNSUPPORTED_OPERATION) after the checks that stand before it: moving a tensor
// there needs a capability on a cell that holds "gpu" with the read right (32 otherwise), and
// the product's device work area is charged to the heap first (16 when it does not fit).
// Tensors never carry device buffers here.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

struct SharedCapability;

// Whether a Metal device can be used: never on this platform.
constexpr bool metal_device_available() noexcept { return false; }

// Ok when, read under the cell's lock, the capability's cell holds the string "gpu" and the
// capability is not revoked and has the read right; otherwise 32.
ErrorCode check_gpu_capability(const SharedCapability& capability);

// A copy of the tensor on the device; 22 here.
Expected<Tensor, ErrorCode> metal_upload(const Rc<Heap>& heap, const Tensor& tensor);

// The device step of a float32 matrix product with operands of na and nb elements and a
// result of nc elements: its work area of 4 × (na + nb + nc) + 12 bytes is charged (16 on
// overflow or refusal) and, with no device to run on, given back; then 22.
ErrorCode metal_matmul(const Rc<Heap>& heap, uint64_t na, uint64_t nb, uint64_t nc);

}  // namespace tuvo::vm
