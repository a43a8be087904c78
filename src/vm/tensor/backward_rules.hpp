// Gradient rules of the state-tensor operations (append, measure, transform) and of the
// Cholesky solve, used by the backward pass.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

// The buffer position of row-major flat position `p` of `t`, through its strides and offset.
uint64_t flat_position(const Tensor& t, uint64_t p) noexcept;

// Append of two batches of two-level states: the gradients of both operands (complex).
ErrorCode append_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& b, const Tensor& g,
                      Expected<Tensor, ErrorCode>& ga, Expected<Tensor, ErrorCode>& gb);
// Measure with effects `effects` [m, n, n]: the state's gradient Σ_e G[s, e] conj(E_eᵀ).
Expected<Tensor, ErrorCode> measure_rule(const Rc<Heap>& heap, const Tensor& a,
                                         const Tensor& effects, const Tensor& g);
// Transform with operators [r, n, n]: the state's gradient Σ_k M_kᴴ G_s M_k.
Expected<Tensor, ErrorCode> transform_rule(const Rc<Heap>& heap, const Tensor& a,
                                           const Tensor& ops, const Tensor& g);
// Cholesky solve of A x = b: A's gradient −½ (y xᵀ + x yᵀ) and b's y = A⁻¹ G.
ErrorCode cholesky_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& b, const Tensor& g,
                        Expected<Tensor, ErrorCode>& ga, Expected<Tensor, ErrorCode>& gb);

}  // namespace tuvo::vm
