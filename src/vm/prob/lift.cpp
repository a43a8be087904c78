// Operators lifted over uncertain values: possibilities and distributions alternative by
// alternative, paths entry by entry, never forming cross products (two uncertain operands
// must share their identity and shape).
#include <optional>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/tensor/tensor_arith_calls.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Applies binary and unary operators to operands that may be path sets, possibilities or tensors.
// A binary call works downwards in a fixed order: `lift_paths` opens path sets on its own stack,
// `lift_leaf` picks the tensor, possibility or scalar route for what lies below, and
// `lift_possibilities` hands pairs of alternatives to `apply_scalar_operator`. A unary call
// recurses through `lift_unary_at` instead, under a depth bound and the machine's instruction
// count. Lifted possibilities and path sets are built as new values that keep the operand's id and
// weights, so later operators can still match them up.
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

// `out` is assigned only on success, so a failed allocation leaves the caller's slot as it was.
ErrorCode store(SlotResult r, Slot& out) {
  if (!r.ok()) return r.error();
  out = std::move(r.slot);
  return kOk;
}

// Two operands of which at least one is a path set that the tensor branch does not take.
bool paths_step(const Slot& left, const Slot& right) {
  // A path set that the tensor test claims stays whole and goes to `lift_leaf`, which asks the
  // same test first. The two places must agree, or an unopened path set could fall through to the
  // scalar operator.
  return (is_paths(left) || is_paths(right)) &&
         !tensor_lifting_applies(left.value, right.value);
}

ErrorCode lift_possibilities(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                             uint32_t op, Slot& out);

// Every operand pair below the path sets: tensors, possibilities and distributions, scalars.
ErrorCode lift_leaf(Vm& vm, const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                    Slot& out) {
  if (tensor_lifting_applies(left.value, right.value)) {
    return lift_tensor_binary_op(vm, left, right, mode, op, out);
  }
  if (is_possibility(left) || is_possibility(right)) {
    return lift_possibilities(vm, left, right, mode, op, out);
  }
  return apply_scalar_operator(left, right, mode, op, out);
}

// One path-set level being lifted: its operands (a path set, or the other operand as it is)
// and the entries done so far.
struct PathsLevel {
  // Null means that this side is not a path set and its plain slot is used for all entries. At
  // least one of the two must be set, because `shape` falls back to `*rp`.
  const PathSet* lp = nullptr;
  const PathSet* rp = nullptr;
  // Borrowed slots that live in the caller or inside an enclosing path set, not in the stack, so
  // they stay valid when the vector of levels reallocates.
  const Slot* left = nullptr;
  const Slot* right = nullptr;
  size_t next = 0;
  PathSet result;

  const PathSet& shape() const { return lp ? *lp : *rp; }
};

ErrorCode open_level(const Slot& left, const Slot& right, std::vector<PathsLevel>& stack) {
  PathsLevel level;
  level.lp = is_paths(left) ? left.value.get<Variant::Paths>() : nullptr;
  level.rp = is_paths(right) ? right.value.get<Variant::Paths>() : nullptr;
  // Two path sets pair up by position, which makes sense only for the same id and the same number
  // of entries. A set of 2 against a set of 3 is refused before anything is computed.
  if (level.lp && level.rp &&
      (level.lp->id != level.rp->id || level.lp->entries.size() != level.rp->entries.size())) {
    return ErrorCode::UnsupportedOperation;
  }
  level.left = &left;
  level.right = &right;
  level.result.id = level.shape().id;
  level.result.entries.reserve(level.shape().entries.size());
  stack.push_back(std::move(level));
  return kOk;
}

// Path sets entry by entry, nested ones on an explicit stack so that deep nesting takes no
// native stack.
ErrorCode lift_paths(Vm& vm, const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                     Slot& out) {
  std::vector<PathsLevel> stack;
  if (ErrorCode e = open_level(left, right, stack); e != kOk) return e;
  while (true) {
    PathsLevel& top = stack.back();
    const PathSet& shape = top.shape();
    // A level without entries closes at once and yields an empty path set with the same id.
    if (top.next == shape.entries.size()) {
      SlotResult done = paths_slot(vm, std::move(top.result));
      if (!done.ok()) return done.error();
      stack.pop_back();
      if (stack.empty()) {
        out = std::move(done.slot);
        return kOk;
      }
      PathsLevel& parent = stack.back();
      // The parent's `next` still points at the nested entry, because opening a level does not
      // advance it. For entries {1, 2} nested at position 0 and 3 at position 1, all added to 10,
      // the inner level closes with {11, 12}, takes the weight and branch of position 0, and the
      // parent moves on to 13.
      const PathEntry& at = parent.shape().entries[parent.next++];
      parent.result.entries.push_back(PathEntry{std::move(done.slot), at.weight, at.branch});
      continue;
    }
    const Slot& l = top.lp ? top.lp->entries[top.next].value : *top.left;
    const Slot& r = top.rp ? top.rp->entries[top.next].value : *top.right;
    if (paths_step(l, r)) {
      // The push may reallocate the stack and leave `top` dangling, so the loop starts over and
      // fetches it again.
      if (ErrorCode e = open_level(l, r, stack); e != kOk) return e;
      continue;
    }
    Slot v;
    if (ErrorCode e = lift_leaf(vm, l, r, mode, op, v); e != kOk) return e;
    const PathEntry& at = shape.entries[top.next++];
    top.result.entries.push_back(PathEntry{std::move(v), at.weight, at.branch});
  }
}

ErrorCode lift_possibilities(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                             uint32_t op, Slot& out) {
  const Possibility* lp = is_possibility(left) ? left.value.get<Variant::Possibility>() : nullptr;
  const Possibility* rp = is_possibility(right) ? right.value.get<Variant::Possibility>() : nullptr;
  if (lp && rp && (lp->id != rp->id || lp->alternatives.size() != rp->alternatives.size())) {
    return ErrorCode::UnsupportedOperation;
  }
  // Weights may come from either side. Weights {0.5, 0.5} against an unweighted operand give {0.5,
  // 0.5}; if both sides carry weights, these must be exactly equal, with no tolerance.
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
  // This walk uses native recursion, so depths 0 to 63 are accepted and a value nested at depth 64
  // ends in `Limit`.
  if (depth >= kMaxUnaryDepth) return ErrorCode::Limit;
  if (vm.cancel_flag && vm.cancel_flag->set.load(std::memory_order_acquire)) {
    return ErrorCode::Cancelled;
  }
  // One instruction is paid per visited value, containers included: a possibility of 3 plain
  // numbers costs 4.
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
  // Operator 1 is logical negation and operator 0 arithmetic negation. Any other pairing of
  // operator and kind, such as operator 0 on a boolean, ends in `Type`, and one such alternative
  // fails the whole operation.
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
  // Path sets are opened first, so a possibility inside a path entry is lifted per entry and the
  // result keeps the paths outermost.
  if (paths_step(left, right)) return lift_paths(vm, left, right, mode, op, out);
  return lift_leaf(vm, left, right, mode, op, out);
}

ErrorCode lift_unary_op(Vm& vm, const Slot& operand, Slot& out, uint32_t op) {
  return lift_unary_at(vm, operand, out, 0, op);
}

}  // namespace tuvo::vm
