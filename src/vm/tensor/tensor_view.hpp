// Views of a tensor: new tensor records over the same buffer, each with its own header charge,
// and the element count of a tensor's geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

// Bytes a tensor record charges: rank × 16 + 128.
inline constexpr uint64_t kTensorHeaderBytes = 128;
inline constexpr uint64_t kTensorBytesPerDimension = 16;

// A new record over the source's buffer with the given geometry; the element type, the
// complex, device and state flags and the device links are the source's. Only the header is
// charged (16 when refused).
Expected<Tensor, ErrorCode> tensor_view(const Rc<Heap>& heap, const Tensor& source,
                                        std::vector<uint64_t> shape, std::vector<uint64_t> strides,
                                        uint64_t offset);

// A view with the source's own geometry.
Expected<Tensor, ErrorCode> tensor_share(const Rc<Heap>& heap, const Tensor& source);

// The product of the first `rank` extents, 1 for rank 0 (saturating at the largest u64).
uint64_t tensor_element_count(const Tensor& tensor) noexcept;

}  // namespace tuvo::vm
