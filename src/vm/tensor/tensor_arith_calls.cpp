// Argument checks, uncertain-operand routing and tape recording of the arithmetic calls.
#include "vm/tensor/tensor_arith_calls.hpp"

#include <utility>

#include "vm/tensor/cholesky.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/uncertain_tensor.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Checks argument slots, chooses a kernel and stores its result in the caller's output slot. The
// elementwise and matmul calls first classify both operands with as_uncertain_tensor. If either is
// uncertain, uncertain_result computes the answer and the tape is not touched; otherwise the plain
// kernel runs and hand_out_recorded adds the tape node. Operator lifting uses the same
// classification and elementwise kernels, after handling a number paired with a tensor on its own.
// Errors return at once, so the output slot is written only after the last step that can fail.
constexpr ErrorCode kOk = ErrorCode::Ok;

// Stores a plain result, with its tape node when `record` is set; on failure `out` is left.
ErrorCode hand_out_recorded(Vm& vm, Tensor t, bool record, TapeOp op, const Slot* args,
                            Slot& out) {
  // The node is attached to a local slot, so a refused recording drops the tensor along with it.
  Slot result = tensor_slot(std::move(t));
  if (record) {
    if (ErrorCode e = record_tape_node(vm, op, args[0], &args[1], -1, result.derivation);
        e != kOk) {
      return e;
    }
  }
  out = std::move(result);
  return kOk;
}

// Mean and variance propagation with a zero variance for a plain operand.
ErrorCode uncertain_result(Vm& vm, const TensorOperand& l, const TensorOperand& r, uint32_t op,
                           bool product, Slot& out) {
  // vl and vr stay in scope through the kernel call, which takes references to what they lead to.
  auto vl = variance_or_zeros(vm.heap, l);
  if (!vl) return vl.error();
  auto vr = variance_or_zeros(vm.heap, r);
  if (!vr) return vr.error();
  // The product ignores op, which is why matmul can pass 0 for it.
  auto result = product ? uncertain_matmul(vm.heap, *l.mean, **vl, *r.mean, **vr)
                        : uncertain_binary_op(vm.heap, *l.mean, **vl, *r.mean, **vr, op);
  if (!result) return result.error();
  out = std::move(*result);
  return kOk;
}

// op is read both as the kernel's mode and, by the cast below, as a TapeOp, so the first four
// TapeOp values must keep the order add, sub, mul, div.
ErrorCode elementwise_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t op, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  // The left operand is classified first, so its error wins when both are unsuitable.
  auto l = as_uncertain_tensor(args[0].value);
  if (!l) return l.error();
  auto r = as_uncertain_tensor(args[1].value);
  if (!r) return r.error();
  if (l->uncertain() || r->uncertain()) return uncertain_result(vm, *l, *r, op, false, out);
  auto t = tensor_elementwise(vm.heap, *l->mean, *r->mean, op);
  if (!t) return t.error();
  return hand_out_recorded(vm, std::move(*t), vm.recording, static_cast<TapeOp>(op), args, out);
}

}  // namespace

ErrorCode host_tensor_add(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return elementwise_call(vm, args, argc, 0, out);
}
ErrorCode host_tensor_sub(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return elementwise_call(vm, args, argc, 1, out);
}
ErrorCode host_tensor_mul(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return elementwise_call(vm, args, argc, 2, out);
}
ErrorCode host_tensor_div(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return elementwise_call(vm, args, argc, 3, out);
}

ErrorCode host_tensor_matmul(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 && argc != 3) return ErrorCode::Type;
  auto l = as_uncertain_tensor(args[0].value);
  if (!l) return l.error();
  auto r = as_uncertain_tensor(args[1].value);
  if (!r) return r.error();
  // This return comes before args[2] is looked at, so a type name plays no part in an uncertain
  // product.
  if (l->uncertain() || r->uncertain()) return uncertain_result(vm, *l, *r, 0, true, out);
  DType type = promote_dtype(l->mean->dtype, r->mean->dtype);
  // A named type replaces the promoted one entirely. A value that is not a string gives Type, an
  // unknown name InvalidParameters.
  if (argc == 3) {
    if (!args[2].value.is_string()) return ErrorCode::Type;
    std::optional<DType> named = parse_dtype_name(args[2].value.string_view());
    if (!named) return ErrorCode::InvalidParameters;
    type = *named;
  }
  auto t = tensor_matmul_kernel(vm.heap, *l->mean, *r->mean, type);
  if (!t) return t.error();
  return hand_out_recorded(vm, std::move(*t), vm.recording, TapeOp::Matmul, args, out);
}

ErrorCode host_cholesky_solve(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  // Only plain tensors are accepted here; a map is refused with Type instead of being classified.
  if (argc != 2 || !args[0].value.is(Variant::Tensor) || !args[1].value.is(Variant::Tensor)) {
    return ErrorCode::Type;
  }
  auto t = cholesky_solve(vm.heap, *args[0].value.get<Variant::Tensor>(),
                          *args[1].value.get<Variant::Tensor>());
  if (!t) return t.error();
  const bool linked = args[0].derivation || args[1].derivation;
  return hand_out_recorded(vm, std::move(*t), linked, TapeOp::CholeskySolve, args, out);
}

bool tensor_lifting_applies(const Value& left, const Value& right) noexcept {
  // A number paired with a map passes this test too; the scalar branches of the lifting want a
  // plain tensor, so as_uncertain_tensor settles that pair.
  const auto applies = [](const Value& v) { return v.is(Variant::Tensor) || v.is(Variant::Map); };
  return applies(left) || applies(right);
}

ErrorCode lift_tensor_binary_op(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                                uint32_t op, Slot& out) {
  if (mode != 0 || op > 3) return ErrorCode::Type;
  const Value& lv = left.value;
  const Value& rv = right.value;
  // The side matters for subtraction and division: 1 / [2, 4] gives [0.5, 0.25], while [2, 4] / 1
  // gives [2, 4].
  if (lv.is_number() && rv.is(Variant::Tensor)) {
    auto t = tensor_scalar_op(vm.heap, *rv.get<Variant::Tensor>(), op, lv.as_number(), true);
    if (!t) return t.error();
    out = tensor_slot(std::move(*t));
    return kOk;
  }
  if (lv.is(Variant::Tensor) && rv.is_number()) {
    auto t = tensor_scalar_op(vm.heap, *lv.get<Variant::Tensor>(), op, rv.as_number(), false);
    if (!t) return t.error();
    out = tensor_slot(std::move(*t));
    return kOk;
  }
  // Pairs without a number and a plain tensor arrive here, such as two tensors or a tensor and a
  // map.
  auto l = as_uncertain_tensor(lv);
  if (!l) return l.error();
  auto r = as_uncertain_tensor(rv);
  if (!r) return r.error();
  if (l->uncertain() || r->uncertain()) return uncertain_result(vm, *l, *r, op, false, out);
  auto t = tensor_elementwise(vm.heap, *l->mean, *r->mean, op);
  if (!t) return t.error();
  out = tensor_slot(std::move(*t));
  return kOk;
}

}  // namespace tuvo::vm
