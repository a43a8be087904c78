// Tensor views and element counts.
#include "vm/tensor/tensor_view.hpp"

namespace tuvo::vm {

// Builds tensor records that share the source's buffer, copying just the geometry and flags, so no
// element moves. tensor_share passes the source's own shape, strides and offset back through
// tensor_view, which makes the header charge.
Expected<Tensor, ErrorCode> tensor_view(const Rc<Heap>& heap, const Tensor& source,
                                        std::vector<uint64_t> shape, std::vector<uint64_t> strides,
                                        uint64_t offset) {
  const uint64_t rank = shape.size();
  uint64_t bytes;
  // Both steps are checked before anything is charged; rank 3 gives 3 × 16 + 128 = 176 bytes.
  if (!checked_mul(rank, kTensorBytesPerDimension, &bytes) ||
      !checked_add(bytes, kTensorHeaderBytes, &bytes)) {
    return unexpected(ErrorCode::Oom);
  }
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  Tensor view;
  view.shape = std::move(shape);
  view.strides = std::move(strides);
  view.rank = rank;
  view.offset = offset;
  view.buffer = source.buffer;
  view.header_charge = std::move(*charge);
  view.dtype = source.dtype;
  view.is_complex = source.is_complex;
  view.device = source.device;
  view.is_state = source.is_state;
  view.device_buffer = source.device_buffer;
  view.device_charge = source.device_charge;
  return view;
}

Expected<Tensor, ErrorCode> tensor_share(const Rc<Heap>& heap, const Tensor& source) {
  return tensor_view(heap, source, source.shape, source.strides, source.offset);
}

uint64_t tensor_element_count(const Tensor& tensor) noexcept {
  uint64_t count = 1;
  // Takes the smaller of the recorded rank and the shape's length, so the loop cannot read past
  // the extents.
  const uint64_t rank = tensor.rank < tensor.shape.size() ? tensor.rank : tensor.shape.size();
  for (uint64_t i = 0; i < rank; ++i) {
    if (!checked_mul(count, tensor.shape[i], &count)) return ~uint64_t{0};
  }
  return count;
}

}  // namespace tuvo::vm
