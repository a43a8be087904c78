// Operators lifted over uncertain values: possibilities and distributions alternative by
// alternative, paths entry by entry, never forming cross products (two uncertain operands
// must share their identity and shape).
#include <optional>
#include <vector>

#include "vm/equality.hpp"
#include "vm/managed_alloc.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/tensor/tensor_arith_calls.hpp"
#include "vm/vm.hpp"
#include "vm/vm_accessors.hpp"
#include "vm/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr uint32_t kMaxUnaryDepth = 64;

bool is_possibility(const Slot& s) { return s.value.is(Variant::Possibility); }
bool is_paths(const Slot& s) { return s.value.is(Variant::Paths); }

SlotResult paths_slot(Vm& vm, PathSet set) {
  ManagedContext ctx = managed_context(vm);
  auto p = alloc_paths(ctx, std::move(set));
  if (!p) return p.error();
  return Slot(Value::shared<Variant::Paths>(std::move(*p)));
}

ErrorCode store(SlotResult r, Slot& out) {
  if (!r.ok()) return r.error();
  out = std::move(r.slot);
  return kOk;
}

ErrorCode lift_paths(Vm& vm, const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                     Slot& out) {
  const PathSet* lp = is_paths(left) ? left.value.get<Variant::Paths>() : nullptr;
  const PathSet* rp = is_paths(right) ? right.value.get<Variant::Paths>() : nullptr;
  if (lp && rp && (lp->id != rp->id || lp->entries.size() != rp->entries.size())) {
    return ErrorCode::UnsupportedOperation;
  }
  const PathSet& shape = lp ? *lp : *rp;
  PathSet result;
  result.id = shape.id;
  result.entries.reserve(shape.entries.size());
  for (size_t k = 0; k < shape.entries.size(); ++k) {
    const Slot& l = lp ? lp->entries[k].value : left;
    const Slot& r = rp ? rp->entries[k].value : right;
    Slot v;
    if (ErrorCode e = lift_binary_op(vm, l, r, mode, op, v); e != kOk) return e;
    result.entries.push_back(PathEntry{std::move(v), shape.entries[k].weight, shape.entries[k].branch});
  }
  return store(paths_slot(vm, std::move(result)), out);
}

ErrorCode lift_possibilities(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                             uint32_t op, Slot& out) {
  const Possibility* lp = is_possibility(left) ? left.value.get<Variant::Possibility>() : nullptr;
  const Possibility* rp = is_possibility(right) ? right.value.get<Variant::Possibility>() : nullptr;
  if (lp && rp && (lp->id != rp->id || lp->alternatives.size() != rp->alternatives.size())) {
    return ErrorCode::UnsupportedOperation;
  }
  std::optional<std::vector<double>> weights;
  if (lp && lp->weights) weights = lp->weights;
  if (rp && rp->weights) {
    if (weights && *weights != *rp->weights) return ErrorCode::UnsupportedOperation;
    if (!weights) weights = rp->weights;
  }
  const Possibility& shape = lp ? *lp : *rp;
  Possibility result;
  result.id = shape.id;
  result.weights = std::move(weights);
  result.alternatives.reserve(shape.alternatives.size());
  for (size_t i = 0; i < shape.alternatives.size(); ++i) {
    const Slot& l = lp ? lp->alternatives[i] : left;
    const Slot& r = rp ? rp->alternatives[i] : right;
    Slot v;
    if (ErrorCode e = apply_scalar_operator(l, r, mode, op, v); e != kOk) return e;
    result.alternatives.push_back(std::move(v));
  }
  return store(possibility_slot(vm, std::move(result)), out);
}

ErrorCode lift_unary_at(Vm& vm, const Slot& operand, Slot& out, uint32_t depth, uint32_t op) {
  if (depth >= kMaxUnaryDepth) return ErrorCode::Limit;
  if (vm.cancel_flag && vm.cancel_flag->set.load(std::memory_order_acquire)) {
    return ErrorCode::Cancelled;
  }
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::Limit;
  ++vm.instructions;
  const Value& v = operand.value;
  if (v.is(Variant::Possibility)) {
    const Possibility& p = *v.get<Variant::Possibility>();
    Possibility result;
    result.id = p.id;
    result.weights = p.weights;
    for (const Slot& alt : p.alternatives) {
      Slot r;
      if (ErrorCode e = lift_unary_at(vm, alt, r, depth + 1, op); e != kOk) return e;
      result.alternatives.push_back(std::move(r));
    }
    return store(possibility_slot(vm, std::move(result)), out);
  }
  if (v.is(Variant::Paths)) {
    const PathSet& p = *v.get<Variant::Paths>();
    PathSet result;
    result.id = p.id;
    for (const PathEntry& e : p.entries) {
      Slot r;
      if (ErrorCode code = lift_unary_at(vm, e.value, r, depth + 1, op); code != kOk) return code;
      result.entries.push_back(PathEntry{std::move(r), e.weight, e.branch});
    }
    return store(paths_slot(vm, std::move(result)), out);
  }
  if (v.is_bool() && op == 1) {
    out = Slot(Value::boolean(!v.as_bool()));
    return kOk;
  }
  if (v.is_number() && op == 0) {
    out = Slot(Value::number(-v.as_number()));
    return kOk;
  }
  return ErrorCode::Type;
}

}  // namespace

ErrorCode lift_binary_op(Vm& vm, const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                         Slot& out) {
  if (tensor_lifting_applies(left.value, right.value)) {
    return lift_tensor_binary_op(vm, left, right, mode, op, out);
  }
  if (is_paths(left) || is_paths(right)) return lift_paths(vm, left, right, mode, op, out);
  if (is_possibility(left) || is_possibility(right)) {
    return lift_possibilities(vm, left, right, mode, op, out);
  }
  return apply_scalar_operator(left, right, mode, op, out);
}

ErrorCode lift_unary_op(Vm& vm, const Slot& operand, Slot& out, uint32_t op) {
  return lift_unary_at(vm, operand, out, 0, op);
}

}  // namespace tuvo::vm
