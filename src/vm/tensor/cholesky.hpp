// Solving A x = b for a symmetric positive-definite A by its Cholesky factor.
#pragma once

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

// A of shape [n, n], b of shape [n] or [n, m]; the result has b's shape, A's element type and
// the cpu device. 4 for a complex operand or differing element types; 39 when the devices
// differ, the shapes are wrong, A is not exactly symmetric or not positive definite, or an
// input is not finite; 16 for the heap (the factor is charged while it lives).
Expected<Tensor, ErrorCode> cholesky_solve(const Rc<Heap>& heap, const Tensor& a, const Tensor& b);

}  // namespace tuvo::vm
