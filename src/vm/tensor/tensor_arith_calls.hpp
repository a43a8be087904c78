// The arithmetic host calls of tensors (tensor_add, tensor_sub, tensor_mul, tensor_div,
// tensor_matmul, cholesky_solve) and the tensor branch of BINARY's operator lifting.
//
// The elementwise calls and the product accept uncertain tensors too (a plain operand then
// gets a zero f64 variance; such results are never recorded). Plain results are recorded on
// the differentiation tape while the machine's recording flag is on (cholesky_solve: when an
// operand carries a link). Nothing is stored or recorded on failure.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

ErrorCode host_tensor_add(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_sub(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_mul(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_div(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_matmul(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_cholesky_solve(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Whether BINARY or COMPARE on these operands belongs to the tensor branch of the lifting:
// either is a tensor or a map.
bool tensor_lifting_applies(const Value& left, const Value& right) noexcept;

// The tensor branch of the lifting (left and right already read through their cells). With
// the comparison flag (mode ≠ 0), or an operator other than 0..3, 4. A number with a tensor
// gives `tensor_scalar_op` with the number's side; otherwise both operands are classified,
// two plain tensors go to `tensor_elementwise` and any uncertain one to
// `uncertain_binary_op`. Records nothing (the step records BINARY of two tensors).
ErrorCode lift_tensor_binary_op(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                                uint32_t op, Slot& out);

}  // namespace tuvo::vm
