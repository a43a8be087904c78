// The elementwise kernels of tensor arithmetic and the small kernels of the backward pass.
//
// Elementwise results follow the row-major order of the broadcast shape; every element is
// computed in f64 (complex by parts) and rounded to the element type when stored. A zero
// divisor anywhere fails the whole operation and no non-finite check is made. Every kernel
// builds a new tensor and passes `check_device_storage` before handing it out; on failure
// nothing is kept and every charge is given back.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

// The arithmetic operators of the kernels (host-call index − 63, or BINARY's operator code).
enum class ArithMode : uint32_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

// a ⊕ b with broadcasting. 39 when the devices differ, the shapes do not broadcast or a
// divisor is 0 (a complex divisor of norm 0); 4 when the element types differ or the mode is
// not 0..3; 16 for the heap.
Expected<Tensor, ErrorCode> tensor_elementwise(const Rc<Heap>& heap, const Tensor& a,
                                               const Tensor& b, uint32_t mode);

// t ⊕ x (x on the right) or x ⊕ t (x on the left), with t's shape and element type. 39 for a
// zero divisor (x on the right, or an element of norm 0 with x on the left); 4 for a mode
// not 0..3.
Expected<Tensor, ErrorCode> tensor_scalar_op(const Rc<Heap>& heap, const Tensor& t,
                                             uint32_t mode, double x, bool number_on_left);

// Backward helpers: f64 cpu results over the real parts.
// −t, elementwise.
Expected<Tensor, ErrorCode> tensor_negate(const Rc<Heap>& heap, const Tensor& t);
// [n, m] with a[i]·b[j], over the first dimension of each (rank ≥ 1, else 39).
Expected<Tensor, ErrorCode> tensor_outer(const Rc<Heap>& heap, const Tensor& a, const Tensor& b);
// The gradient folded back onto the target's shape: broadcast dimensions summed (39 when the
// target has the higher rank).
Expected<Tensor, ErrorCode> tensor_sum_to_shape(const Rc<Heap>& heap, const Tensor& gradient,
                                                const Tensor& target);

// False when any element (read as f64; both parts of a complex one) is infinite or NaN; 16
// when the walk's index vector is refused.
Expected<bool, ErrorCode> tensor_all_finite(const Rc<Heap>& heap, const Tensor& t);

}  // namespace tuvo::vm
