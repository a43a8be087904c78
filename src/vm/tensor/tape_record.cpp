// Tape nodes for recorded operations.
#include "vm/tensor/tape_record.hpp"

#include <array>

#include "vm/prob/derivation.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

// Turns one executed operation into a node of the gradient graph. record_binary_tape filters the
// operators and hands the rest to record_tape_node, which finds the operand tensors through
// tensor_backing, builds the node and puts its link in the result slot. Since a node holds
// references to its operand tensors and to their own nodes, the graph behind a result lives as
// long as that result's link. derivation_on_tape later tells such nodes from other derivations by
// their left operand.
Rc<Tensor> tensor_backing(const Value& value) noexcept {
  switch (value.variant()) {
    case Variant::Tensor: return value.share<Variant::Tensor>();
    case Variant::NqubitState: return value.get<Variant::NqubitState>()->tensor;
    case Variant::Povm: return value.get<Variant::Povm>()->tensor;
    case Variant::Channel: return value.get<Variant::Channel>()->tensor;
    case Variant::Observable: return value.get<Variant::Observable>()->tensor;
    default: return {};
  }
}

ErrorCode record_tape_node(Vm& vm, TapeOp op, const Slot& left, const Slot* right, int32_t axis,
                           Rc<Derivation>& destination) {
  Rc<Tensor> a = tensor_backing(left.value);
  if (!a) return ErrorCode::Type;
  Rc<Tensor> b;
  if (right) {
    b = tensor_backing(right->value);
    if (!b) return ErrorCode::Type;
  }
  // These copies hold references of their own, so the parents survive even if `destination` is the
  // link of one of the operands.
  const std::array<Rc<Derivation>, 2> parents = {left.derivation,
                                                 right ? right->derivation : Rc<Derivation>()};
  auto node = new_derivation(vm, kDerivationOperation, "autodiff", parents, "", 0, kExact,
                             "autodiff", kOutcomeSuccess, "none");
  if (!node) return node.error();
  node->tape_lhs = std::move(a);
  node->tape_rhs = std::move(b);
  node->tape_lhs_node = parents[0];
  node->tape_rhs_node = parents[1];
  node->tape_op = static_cast<uint32_t>(static_cast<int32_t>(op));
  // An axis of -1 is stored as 4294967295, so a reader has to cast back to int32_t.
  node->tape_arg = static_cast<uint32_t>(axis);
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  destination = std::move(*link);
  return ErrorCode::Ok;
}

// record_tape_node refuses a missing left tensor, so its nodes pass this test; the right tensor is
// no such mark, being null for one-operand operations.
bool derivation_on_tape(const Rc<Derivation>& derivation) noexcept {
  return derivation && static_cast<bool>(derivation->tape_lhs);
}

// BINARY's operators 0 to 3 are the tape's add, sub, mul and div; the minimum and maximum
// operators have no gradient rule and are not recorded.
ErrorCode record_binary_tape(Vm& vm, uint32_t op, const Slot& left, const Slot& right, Slot& out) {
  if (op > static_cast<uint32_t>(TapeOp::Div)) return ErrorCode::Ok;
  return record_tape_node(vm, static_cast<TapeOp>(op), left, &right, -1, out.derivation);
}

}  // namespace tuvo::vm
