// Reductions of tensors (sum, mean, max, min) over all elements or along one axis, their
// uncertain form, and argmax.
//
// Sums add in flat order (along an axis: in axis order), in f64, except that f16 and bf16
// elements are added in f32 and the total widened. Max and min start from ∓infinity and
// take only strictly greater (smaller) elements, so the first of equal elements wins. Every
// element and every result must be finite (else 39).
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

enum class ReduceKind : uint32_t { Sum = 0, Mean = 1, Max = 2, Min = 3 };

// A reduction over all elements: a number for a real tensor, both parts for a complex one.
struct ReduceValue {
  double real = 0;
  double imag = 0;
  bool complex = false;
};

// Over all elements. 4 for max or min of a complex tensor; 39 for mean, max or min of an
// empty tensor (the sum of one is 0), for a non-finite element or a non-finite result.
Expected<ReduceValue, ErrorCode> tensor_reduce_all(const Rc<Heap>& heap, const Tensor& t,
                                                   ReduceKind kind);

// Along the axis `axis` names: the shape without it, the element type kept. 4 for max or min
// of a complex tensor and an axis that is not a number; 39 for an axis out of range, an axis
// of extent 0 (except for sum, which gives zeros) and non-finite elements or results.
Expected<Tensor, ErrorCode> tensor_reduce_axis(const Rc<Heap>& heap, const Tensor& t,
                                               ReduceKind kind, const Value& axis);

// A reduction as a tensor: along `axis` when given, else over all elements, a real result
// then wrapped as a rank-0 f64 tensor (a complex one as a rank-0 complex tensor).
Expected<Tensor, ErrorCode> reduce_to_tensor(const Rc<Heap>& heap, const Tensor& t,
                                             ReduceKind kind, const Value* axis);

// The sum or mean of an uncertain tensor: mean reduced, variances summed over the same
// elements (× 1 ÷ N² for the mean). 4 for max and min and for complex tensors; the
// reductions' own errors.
Expected<Slot, ErrorCode> uncertain_reduce(const Rc<Heap>& heap, const Tensor& mean,
                                           const Tensor& variance, ReduceKind kind,
                                           const Value* axis);

// The position of the first maximum: a number over all elements (flat row-major position)
// or, along an axis, an f64 tensor of positions. 39 for a complex or empty tensor, an axis
// out of range or of extent 0; 4 for an axis that is not a number. NaNs never win.
Expected<Slot, ErrorCode> tensor_argmax(const Rc<Heap>& heap, const Tensor& t, const Value* axis);

}  // namespace tuvo::vm
