// Comparison, selection and gather of tensors, and tensors of seeded pseudo-random numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// 1 where "eq", "ne", "lt", "le", "gt" or "ge" holds for the broadcast elements, else 0, in
// the operands' element type (IEEE: only "ne" holds with a NaN). 4 when the element types
// differ or one is complex; 39 for differing devices, another operator or shapes that do not
// broadcast.
Expected<Tensor, ErrorCode> tensor_compare(const Rc<Heap>& heap, const Tensor& a, const Tensor& b,
                                           std::string_view op);

// a's element where the condition is not 0 (a NaN counts as not 0), else b's, over the
// broadcast shape of a and b, which the condition must broadcast into without adding
// dimensions. a's element type, the condition's device. 4 for a complex condition or
// differing element types of a and b; 39 for differing devices or shapes.
Expected<Tensor, ErrorCode> tensor_select(const Rc<Heap>& heap, const Tensor& condition,
                                          const Tensor& a, const Tensor& b);

// The selection mask over `shape`: 1 where the condition is not 0, else 0 (or the reverse
// with `inverted`), in `type`. The shape is one tensor_select accepted.
Expected<Tensor, ErrorCode> selection_mask(const Rc<Heap>& heap, const Tensor& condition,
                                           const Tensor& like, DType type, bool inverted);

// t's elements at the index positions along the axis `axis` names: t's extents before the
// axis, the indices' shape, t's extents after it. 4 for complex indices or an axis that is
// not a number; 39 for differing devices, an axis out of range, a result rank above 32 and
// an index that is not integral or outside the axis (negative ones count from its end).
Expected<Tensor, ErrorCode> tensor_gather(const Rc<Heap>& heap, const Tensor& t,
                                          const Tensor& indices, const Value& axis);

// An f64 cpu tensor of the shape an array names, from SplitMix64 seeded with `seed`:
// uniform draws in [0, 1), or normal ones by the Box–Muller transform. 39 for a seed that is
// not a number, negative, not integral or not below 2^53; the shape's own errors.
Expected<Tensor, ErrorCode> random_tensor(const Rc<Heap>& heap, const Value& shape,
                                          const Value& seed, bool normal);

}  // namespace tuvo::vm
