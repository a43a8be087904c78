// Uncertain tensors: maps of exactly the entries "prediction" (element means) and
// "uncertainty" (element variances), both tensors, and their first-order propagation through
// the arithmetic operators and the matrix product, treating the operands as independent.
// Nothing here is recorded on the differentiation tape.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// An operand of tensor arithmetic: a plain tensor (no variance) or a mean and a variance.
struct TensorOperand {
  Rc<Tensor> mean;
  Rc<Tensor> variance;  // null for a plain tensor
  bool uncertain() const noexcept { return static_cast<bool>(variance); }
};

// A tensor value is plain; a map of exactly "prediction" and "uncertainty" (either order),
// both tensors, is uncertain (read under the map's lock); anything else is 4.
Expected<TensorOperand, ErrorCode> as_uncertain_tensor(const Value& value);

// The map value {prediction: mean, uncertainty: variance}, both with empty side-data links.
Expected<Slot, ErrorCode> new_uncertain_tensor(const Rc<Heap>& heap, Tensor mean, Tensor variance);

// Mean and variance of a ⊕ b for operator 0..3. 4 for a complex tensor or differing element
// types in any step, 39 for shapes that do not broadcast, a zero divisor or a variance
// element that is not finite, 16 for the heap.
Expected<Slot, ErrorCode> uncertain_binary_op(const Rc<Heap>& heap, const Tensor& ma,
                                              const Tensor& va, const Tensor& mb,
                                              const Tensor& vb, uint32_t op);

// The product of two uncertain matrices: mean A·B, variance VA·(B∘B) + (A∘A)·VB. 4 for a
// complex operand or differing types in the final sum, 39 for a non-finite variance, and the
// product's own errors.
Expected<Slot, ErrorCode> uncertain_matmul(const Rc<Heap>& heap, const Tensor& ma,
                                           const Tensor& va, const Tensor& mb, const Tensor& vb);

// The operand's variance, or a zero f64 tensor of its mean's shape for a plain one.
Expected<Rc<Tensor>, ErrorCode> variance_or_zeros(const Rc<Heap>& heap, const TensorOperand& t);

}  // namespace tuvo::vm
