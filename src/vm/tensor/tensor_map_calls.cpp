// Argument checks, uncertain routing and tape recording of the map, reduction and indexing
// host calls.
#include "vm/tensor/tensor_map_calls.hpp"

#include <utility>

#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_axis.hpp"
#include "vm/tensor/tensor_indexing.hpp"
#include "vm/tensor/tensor_maps.hpp"
#include "vm/tensor/tensor_reduce.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/uncertain_tensor.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

bool is_tensor(const Slot& s) { return s.value.is(Variant::Tensor); }
// Dereferences the slot's content untested, so is_tensor must have held for the slot, or the slot
// must have been filled by tensor_slot, as the result in host_tensor_select is.
const Tensor& tensor_of(const Slot& s) { return *s.value.get<Variant::Tensor>(); }

// Stores the result, first recording `op` over `left` (and `right`) when `record` is set.
ErrorCode hand_out(Vm& vm, Slot result, bool record, TapeOp op, const Slot& left,
                   const Slot* right, int32_t axis, Slot& out) {
  // result is this function's own copy, so the tape link is written there first. If recording
  // fails, out has not been touched and the value is dropped.
  if (record) {
    if (ErrorCode e = record_tape_node(vm, op, left, right, axis, result.derivation); e != kOk) {
      return e;
    }
  }
  out = std::move(result);
  return kOk;
}

// kind selects the computation and op is what the tape remembers, so the callers must pass a
// matching pair; nothing here compares them. A node is recorded only when the operand already
// carries a derivation link.
ErrorCode map_call(Vm& vm, const Slot* args, uint64_t argc, UnaryMap kind, TapeOp op,
                   Slot& out) {
  if (argc != 1 || !is_tensor(args[0])) return ErrorCode::Type;
  auto t = tensor_unary_map(vm.heap, tensor_of(args[0]), kind);
  if (!t) return t.error();
  return hand_out(vm, tensor_slot(std::move(*t)), static_cast<bool>(args[0].derivation), op,
                  args[0], nullptr, -1, out);
}

// Softmax and logsumexp share their argument checks and axis handling. The flag must steer both
// the kernel and the tape operation, or the recorded node would not describe the value.
ErrorCode softmax_call(Vm& vm, const Slot* args, uint64_t argc, bool logsumexp, Slot& out) {
  if ((argc != 1 && argc != 2) || !is_tensor(args[0])) return ErrorCode::Type;
  const Tensor& t = tensor_of(args[0]);
  const Value* axis_value = argc == 2 ? &args[1].value : nullptr;
  auto r = tensor_softmax_logsumexp(vm.heap, t, axis_value, logsumexp);
  if (!r) return r.error();
  // The kernel accepted the axis, so it resolves.
  const uint64_t axis = axis_value ? *resolve_axis(*axis_value, t.rank) : t.rank - 1;
  return hand_out(vm, tensor_slot(std::move(*r)), static_cast<bool>(args[0].derivation),
                  logsumexp ? TapeOp::Logsumexp : TapeOp::Softmax, args[0], nullptr,
                  static_cast<int32_t>(axis), out);
}

// Chooses among four routes: an uncertain operand, a reduction along one axis, a full reduction of
// a complex tensor, and a full reduction of a real one. The last gives a plain number, the two
// before it a tensor.
ErrorCode reduce_call(Vm& vm, const Slot* args, uint64_t argc, ReduceKind kind, Slot& out) {
  if (argc != 1 && argc != 2) return ErrorCode::Type;
  const Value* axis_value = argc == 2 ? &args[1].value : nullptr;
  const bool sum = kind == ReduceKind::Sum || kind == ReduceKind::Mean;
  // Only sum and mean accept an operand that is not a plain tensor. For max and min such a value
  // falls through to the type error below.
  if (sum && !is_tensor(args[0])) {
    auto operand = as_uncertain_tensor(args[0].value);
    if (!operand) return operand.error();
    // Plain tensors were ruled out by the test above, so a successful conversion has to carry a
    // variance. Its absence would mean a broken invariant and not a bad argument, hence the stop
    // instead of an error code; variance is dereferenced next.
    if (!operand->uncertain()) fatal("uncertain tensor has a variance");
    auto r = uncertain_reduce(vm.heap, *operand->mean, *operand->variance, kind, axis_value);
    if (!r) return r.error();
    // The uncertain route ends here, ahead of hand_out, so it adds no tape node of its own.
    out = std::move(*r);
    return kOk;
  }
  if (!is_tensor(args[0])) return ErrorCode::Type;
  const Tensor& t = tensor_of(args[0]);
  Slot result;
  // Stays -1 for a reduction over all elements, which is how the tape node tells it from a
  // reduction along one axis.
  int32_t axis = -1;
  if (axis_value) {
    auto r = tensor_reduce_axis(vm.heap, t, kind, *axis_value);
    if (!r) return r.error();
    // The axis is resolved again for the tape. The dereference is unchecked and relies on
    // tensor_reduce_axis having just accepted the same value and rank.
    axis = static_cast<int32_t>(*resolve_axis(*axis_value, t.rank));
    result = tensor_slot(std::move(*r));
  } else if (t.is_complex) {
    auto r = reduce_to_tensor(vm.heap, t, kind, nullptr);
    if (!r) return r.error();
    result = tensor_slot(std::move(*r));
  } else {
    auto r = tensor_reduce_all(vm.heap, t, kind);
    if (!r) return r.error();
    result = Slot(Value::number(r->real));
  }
  // Recording depends on the VM's recording flag and not on the operand's link, unlike the maps
  // above. Max and min leave record false, so the Mean passed for them in the next call is not
  // used.
  const bool record = sum && vm.recording;
  return hand_out(vm, std::move(result), record,
                  kind == ReduceKind::Sum ? TapeOp::Sum : TapeOp::Mean, args[0], nullptr, axis,
                  out);
}

// The inputs are a shape and a seed, with no tensor operand to differentiate, so the result goes
// out without a tape node. The remaining argument checks are left to random_tensor.
ErrorCode random_call(Vm& vm, const Slot* args, uint64_t argc, bool normal, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  auto t = random_tensor(vm.heap, args[0].value, args[1].value, normal);
  if (!t) return t.error();
  out = tensor_slot(std::move(*t));
  return kOk;
}

}  // namespace

ErrorCode host_tensor_exp(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_call(vm, args, argc, UnaryMap::Exp, TapeOp::Exp, out);
}
ErrorCode host_tensor_log(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_call(vm, args, argc, UnaryMap::Log, TapeOp::Log, out);
}
ErrorCode host_tensor_sqrt(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_call(vm, args, argc, UnaryMap::Sqrt, TapeOp::Sqrt, out);
}
ErrorCode host_tensor_relu(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_call(vm, args, argc, UnaryMap::Relu, TapeOp::Relu, out);
}
ErrorCode host_tensor_softmax(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return softmax_call(vm, args, argc, false, out);
}
ErrorCode host_tensor_logsumexp(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return softmax_call(vm, args, argc, true, out);
}
ErrorCode host_tensor_sum(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return reduce_call(vm, args, argc, ReduceKind::Sum, out);
}
ErrorCode host_tensor_mean(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return reduce_call(vm, args, argc, ReduceKind::Mean, out);
}
ErrorCode host_tensor_max(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return reduce_call(vm, args, argc, ReduceKind::Max, out);
}
ErrorCode host_tensor_min(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return reduce_call(vm, args, argc, ReduceKind::Min, out);
}

// tensor_argmax returns a finished slot, so nothing is wrapped here. No node is recorded: a
// position does not vary smoothly with the elements.
ErrorCode host_tensor_argmax(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if ((argc != 1 && argc != 2) || !is_tensor(args[0])) return ErrorCode::Type;
  auto r = tensor_argmax(vm.heap, tensor_of(args[0]), argc == 2 ? &args[1].value : nullptr);
  if (!r) return r.error();
  out = std::move(*r);
  return kOk;
}

// The third argument is the operator's text, which tensor_compare interprets. The result carries
// no tape link even if an operand does, since a mask of zeros and ones is constant almost
// everywhere.
ErrorCode host_tensor_compare(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !is_tensor(args[0]) || !is_tensor(args[1]) || !args[2].value.is_string()) {
    return ErrorCode::Type;
  }
  auto t = tensor_compare(vm.heap, tensor_of(args[0]), tensor_of(args[1]),
                          args[2].value.string_view());
  if (!t) return t.error();
  out = tensor_slot(std::move(*t));
  return kOk;
}

// The value comes from tensor_select alone. When a or b carries a link, the same selection is
// built a second time from masks and products, purely to give the tape operations it can
// differentiate. A link on the condition is not followed.
ErrorCode host_tensor_select(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !is_tensor(args[0]) || !is_tensor(args[1]) || !is_tensor(args[2])) {
    return ErrorCode::Type;
  }
  const Tensor& a = tensor_of(args[1]);
  const Tensor& b = tensor_of(args[2]);
  auto t = tensor_select(vm.heap, tensor_of(args[0]), a, b);
  if (!t) return t.error();
  Slot result = tensor_slot(std::move(*t));
  const bool a_linked = static_cast<bool>(args[1].derivation);
  const bool b_linked = static_cast<bool>(args[2].derivation);
  if (a_linked || b_linked) {
    // The selection as M ∘ a + (1 − M) ∘ b, so gradients flow to the chosen elements.
    const Tensor& like = tensor_of(result);
    // Makes one half of the sum. For condition [1, 0], a = [5, 6] and b = [7, 8], the masks are
    // [1, 0] and [0, 1] and the products [5, 0] and [0, 8], which add up to the selected [5, 8].
    // The mask slot has no link, so the tape sees it as a constant.
    const auto product = [&](const Slot& operand, bool linked, bool inverted,
                             Slot& p) -> ErrorCode {
      auto mask = selection_mask(vm.heap, tensor_of(args[0]), like, tensor_of(operand).dtype,
                                 inverted);
      if (!mask) return mask.error();
      Slot m = tensor_slot(std::move(*mask));
      auto prod = tensor_elementwise(vm.heap, tensor_of(operand), tensor_of(m), 2);
      if (!prod) return prod.error();
      p = tensor_slot(std::move(*prod));
      // An operand without a link still needs its product, because the addition takes two
      // operands, but no node is recorded for it.
      if (!linked) return kOk;
      return record_tape_node(vm, TapeOp::Mul, operand, &m, -1, p.derivation);
    };
    Slot pa, pb;
    if (ErrorCode e = product(args[1], a_linked, false, pa); e != kOk) return e;
    if (ErrorCode e = product(args[2], b_linked, true, pb); e != kOk) return e;
    // Recorded last, since its operands must already carry the links of their Mul nodes. The link
    // goes on the tensor that tensor_select made, so the products serve the tape and are not
    // handed out as the value.
    if (ErrorCode e = record_tape_node(vm, TapeOp::Add, pa, &pb, -1, result.derivation);
        e != kOk) {
      return e;
    }
  }
  out = std::move(result);
  return kOk;
}

ErrorCode host_tensor_gather(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !is_tensor(args[0]) || !is_tensor(args[1])) return ErrorCode::Type;
  const Tensor& t = tensor_of(args[0]);
  auto r = tensor_gather(vm.heap, t, tensor_of(args[1]), args[2].value);
  if (!r) return r.error();
  // tensor_gather has accepted this axis for the same rank, so resolving it again cannot fail and
  // the dereference holds.
  const auto axis = static_cast<int32_t>(*resolve_axis(args[2].value, t.rank));
  // The index slot goes along as the second operand, as the positions are part of what was
  // gathered. Whether a node is recorded depends only on the link of the gathered tensor.
  return hand_out(vm, tensor_slot(std::move(*r)), static_cast<bool>(args[0].derivation),
                  TapeOp::Gather, args[0], &args[1], axis, out);
}

ErrorCode host_random_uniform(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return random_call(vm, args, argc, false, out);
}
ErrorCode host_random_normal(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return random_call(vm, args, argc, true, out);
}

}  // namespace tuvo::vm
