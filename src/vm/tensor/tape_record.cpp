// Tape nodes for recorded operations.
#include "vm/tensor/tape_record.hpp"

#include <array>

#include "vm/derivation.hpp"
#include "vm/nqubit_state.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/tensor.hpp"
#include "vm/vm.hpp"

namespace tuvo::vm {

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
  node->tape_arg = static_cast<uint32_t>(axis);
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  destination = std::move(*link);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
