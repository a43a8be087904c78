// Axis arguments and the row-major layout the axis kernels walk: an axis splits a tensor's
// elements into outer positions (dimensions before it), the axis itself and inner positions
// (dimensions after it).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// The axis a value names for a tensor of `rank`: 4 when it is not a number; 39 when it is
// not finite, not integral or outside [−rank, rank); a negative axis counts from the end.
Expected<uint64_t, ErrorCode> resolve_axis(const Value& axis, uint64_t rank);

// Element counts before, along and after an axis.
struct AxisSplit {
  uint64_t outer = 1;
  uint64_t extent = 1;
  uint64_t inner = 1;
};
AxisSplit split_at_axis(const Tensor& t, uint64_t axis) noexcept;

// The shape without one dimension.
std::vector<uint64_t> shape_without_axis(const Tensor& t, uint64_t axis);

// True when element p of the row-major order sits at offset + p.
bool is_row_major(const Tensor& t) noexcept;

// The tensor's elements in row-major order at offset + p: the tensor itself when its
// geometry already is row-major, else a contiguous copy kept in `keep`.
Expected<const Tensor*, ErrorCode> row_major_elements(const Rc<Heap>& heap, const Tensor& t,
                                                      Tensor& keep);

// The tensor a kernel hands out, after the device-storage check.
Expected<Tensor, ErrorCode> hand_out_tensor(const Rc<Heap>& heap, Tensor t);

}  // namespace tuvo::vm
