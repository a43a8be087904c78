// The (batched) matrix product of tensors.
//
// Precision follows the operand types: f32 when both are f32 or either is f16 or bf16 (each
// factor rounded to f32, products and sums in f32, the sum widened), complex when both are
// complex, f64 otherwise. Each batch's operands are packed into heap-charged row-major work
// matrices of the accumulation type and multiplied by the tiled kernels; the result is written
// in row-major order in the requested element type.
#pragma once

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/matmul_tiles.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

// 39 when the devices differ, an operand has rank 0, the inner extents differ or the batch
// shapes do not broadcast; 4 when one operand is complex and the other not, or the result
// type is complex for real operands (or real for complex ones); 16 for the heap.
Expected<Tensor, ErrorCode> tensor_matmul_kernel(const Rc<Heap>& heap, const Tensor& a,
                                                 const Tensor& b, DType result_type);
// The same with a chosen kernel variant (one the processor lacks falls back to the best).
Expected<Tensor, ErrorCode> tensor_matmul_kernel_on(const Rc<Heap>& heap, const Tensor& a,
                                                    const Tensor& b, DType result_type,
                                                    MatmulPath path);

}  // namespace tuvo::vm
