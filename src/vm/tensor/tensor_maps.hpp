// Elementwise maps (exp, ln, √, relu) and softmax and log-sum-exp along an axis.
//
// Every element is computed in f64 with the scalar functions of scalar_math.hpp and stored
// rounded to the tensor's element type; results are new row-major tensors of the operand's
// element type and device, passed through the device-storage check.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

enum class UnaryMap : uint32_t { Exp = 0, Log = 1, Sqrt = 2, Relu = 3 };

// The map of every element. 4 for a complex tensor; 39 for ln of x ≤ 0, √ of x < 0 and any
// result that is infinite or NaN (so NaN elements fail exp, ln and √; relu gives 0).
Expected<Tensor, ErrorCode> tensor_unary_map(const Rc<Heap>& heap, const Tensor& t, UnaryMap kind);

// Softmax (same shape) or log-sum-exp (the axis removed) along the axis `axis` names, or the
// last axis when it is null. 4 for a complex tensor or an axis that is not a number; 39 for
// rank 0, an axis out of range and an axis of extent 0. No finiteness check is made.
Expected<Tensor, ErrorCode> tensor_softmax_logsumexp(const Rc<Heap>& heap, const Tensor& t,
                                                     const Value* axis, bool logsumexp);

}  // namespace tuvo::vm
