// Axis arguments and row-major access for the axis kernels.
#include "vm/tensor/tensor_axis.hpp"

#include <cmath>
#include <utility>

#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

// Turns an axis argument into a checked index and gives kernels elements they can walk without
// strides. resolve_axis has to come first, because split_at_axis and shape_without_axis do not
// check the index they get. For rank 3, axis -1 becomes 2 and 3 is refused; rank 0 has no valid
// axis.
Expected<uint64_t, ErrorCode> resolve_axis(const Value& axis, uint64_t rank) {
  if (!axis.is_number()) return unexpected(ErrorCode::Type);
  const double a = axis.as_number();
  const double r = static_cast<double>(rank);
  if (!std::isfinite(a) || a != std::trunc(a) || a < -r || a >= r) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  return static_cast<uint64_t>(a < 0 ? a + r : a);
}

// Shape [2, 3, 4] split at axis 1 gives outer 2, extent 3, inner 4.
AxisSplit split_at_axis(const Tensor& t, uint64_t axis) noexcept {
  AxisSplit s;
  for (uint64_t d = 0; d < t.rank; ++d) {
    if (d < axis) s.outer *= t.shape[d];
    else if (d == axis) s.extent = t.shape[d];
    else s.inner *= t.shape[d];
  }
  return s;
}

std::vector<uint64_t> shape_without_axis(const Tensor& t, uint64_t axis) {
  std::vector<uint64_t> shape;
  shape.reserve(t.rank);
  for (uint64_t d = 0; d < t.rank; ++d) {
    if (d != axis) shape.push_back(t.shape[d]);
  }
  return shape;
}

bool is_row_major(const Tensor& t) noexcept {
  uint64_t expected = 1;
  for (uint64_t d = t.rank; d-- > 0;) {
    // With no elements, the strides cannot matter.
    if (t.shape[d] == 0) return true;
    // A dimension of extent 1 has only index 0, so its stride is ignored.
    if (t.shape[d] != 1 && t.strides[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

Expected<const Tensor*, ErrorCode> row_major_elements(const Rc<Heap>& heap, const Tensor& t,
                                                      Tensor& keep) {
  if (is_row_major(t)) {
    if (tensor_element_count(t) > 0) check_tensor_geometry(t);
    return &t;
  }
  auto copy = tensor_copy_contiguous(heap, t);
  if (!copy) return unexpected(copy.error());
  // The returned pointer refers to keep, which must outlive its use.
  keep = std::move(*copy);
  return &keep;
}

Expected<Tensor, ErrorCode> hand_out_tensor(const Rc<Heap>& heap, Tensor t) {
  if (ErrorCode e = check_device_storage(heap, t); e != ErrorCode::Ok) return unexpected(e);
  return t;
}

}  // namespace tuvo::vm
