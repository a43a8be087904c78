// Making tensors: zero-filled row-major tensors (unfilled ones for kernels that write every
// element), transposed views, contiguous copies, the device-storage check that every
// produced tensor passes, and broadcasting.
//
// A tensor record charges rank × 16 + 128 bytes and its buffer its byte length; the header is
// charged first, and a failure after it gives the header back, so a refused tensor leaves
// nothing charged. Scratch vectors that kernels keep while they run (index vectors, shapes)
// are charged too, through `ShapeVec` and `ElementWalk`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"

namespace tuvo::vm {

// A list of extents (or strides) charged 8 bytes per entry while it lives.
struct ShapeVec {
  std::vector<uint64_t> extents;
  HeapCharge charge;
};
// An empty list with room for n entries, charged; 16 when refused.
Expected<ShapeVec, ErrorCode> new_shape_vec(const Rc<Heap>& heap, uint64_t n);
// Appends one entry, growing the charge; 16 when refused.
[[nodiscard]] ErrorCode shape_vec_push(ShapeVec& v, uint64_t extent);

// A buffer of `byte_length` zero bytes, its length charged; 16 when refused.
Expected<Rc<TensorBuffer>, ErrorCode> new_tensor_buffer(const Rc<Heap>& heap,
                                                        uint64_t byte_length);

// Row-major strides of a shape (last dimension 1); false when a stride overflows.
bool row_major_strides(std::span<const uint64_t> shape, std::vector<uint64_t>* strides);
// The product of the extents; false on overflow.
bool checked_element_count(std::span<const uint64_t> shape, uint64_t* count);

// A zero-filled, row-major cpu tensor. 39 for a rank above 32 or a shape whose length is not
// `rank`; 16 when a stride, the count or the byte size overflows or a charge is refused.
Expected<Tensor, ErrorCode> tensor_new(const Rc<Heap>& heap, uint64_t rank,
                                       std::span<const uint64_t> shape, DType type);
// The same tensor, charged the same, but with its element bytes left unwritten: only for a
// kernel that writes every element before any is read, and that drops the tensor (never
// hands it out) when it fails partway.
Expected<Tensor, ErrorCode> tensor_new_unfilled(const Rc<Heap>& heap, uint64_t rank,
                                                std::span<const uint64_t> shape, DType type);
// A view with the last two extents and strides swapped; ranks 0 and 1 are shared unchanged.
Expected<Tensor, ErrorCode> tensor_transposed(const Rc<Heap>& heap, const Tensor& source);
// A fresh row-major copy with the source's element type, device and state flag; the device
// links stay empty.
Expected<Tensor, ErrorCode> tensor_copy_contiguous(const Rc<Heap>& heap, const Tensor& source);
// Ok for a cpu tensor or one with a device buffer. Otherwise a charge of the buffer's length
// is tried: its failure (16) is returned, else it is given back and the answer is 22.
ErrorCode check_device_storage(const Rc<Heap>& heap, const Tensor& tensor);

// Right-aligned broadcasting: a missing leading extent counts as 1, and 1 stretches. 39 when
// two extents differ and neither is 1; 16 when the result list is refused.
Expected<ShapeVec, ErrorCode> broadcast_shape(const Rc<Heap>& heap, std::span<const uint64_t> a,
                                              std::span<const uint64_t> b);
// The operand's stride for each result dimension: 0 for a dimension it lacks or stretches.
std::vector<uint64_t> broadcast_strides(const Tensor& tensor, std::span<const uint64_t> result);
// The element index of the operand element that flat result position p reads.
uint64_t broadcast_offset(const Tensor& tensor, std::span<const uint64_t> result, uint64_t p);

// Visits the element indices of a tensor in row-major order of its shape (last dimension
// fastest), keeping a running index instead of decomposing every position. Its index vector
// is charged while it lives.
class ElementWalk {
 public:
  static Expected<ElementWalk, ErrorCode> over(const Rc<Heap>& heap, const Tensor& tensor);
  // The element index of the current position.
  uint64_t index() const noexcept { return index_; }
  // Moves to the next position (past the last one the index is meaningless).
  void advance() noexcept;

 private:
  const Tensor* tensor_ = nullptr;
  ShapeVec position_;
  uint64_t index_ = 0;
};

// Copies every element of `source`, in row-major order, into positions 0, 1, ... of the
// freshly made `target` (same element count; real and imaginary parts, converted to the
// target's type by `tensor_set_real`). 16 when the walk's index vector is refused. Every
// target element is written whole unless the target alone is complex (its imaginary parts
// are then left as they are).
[[nodiscard]] ErrorCode copy_elements_in_order(const Rc<Heap>& heap, const Tensor& source,
                                               Tensor& target);

}  // namespace tuvo::vm
