// The shape rules of the matrix product, shared by the product kernel and gpu_matmul.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/tensor/tensor_core.hpp"

namespace tuvo::vm {

// a is read as matrices of x rows and y columns (a vector as one row), b as matrices of y rows
// and z columns (a vector as one column); the extents before the last two are batch
// dimensions, broadcast right-aligned.
struct MatmulShape {
  ShapeVec batch;   // the broadcast batch extents
  ShapeVec result;  // batch, then x unless a is a vector, then z unless b is a vector
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t z = 0;
};

// 39 when the devices differ, an operand has rank 0, the inner extents differ or the batch
// shapes do not broadcast; 16 when a list is refused.
Expected<MatmulShape, ErrorCode> matmul_shape(const Rc<Heap>& heap, const Tensor& a,
                                              const Tensor& b);

}  // namespace tuvo::vm
