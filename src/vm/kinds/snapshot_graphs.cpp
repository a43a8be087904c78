// The graph walkers of a capture: derivation chains and state graphs, copied bottom-up on an
// explicit work stack so that graph depth never reaches the native stack.
//
// The stack is charged to the target heap and grows on demand. Every pop reads the target's
// cancel flag and takes one unit of its instruction budget; a node already in the context's
// table is skipped, an unvisited one is pushed back as visited above its children, and a
// visited one is built from its children's copies and entered in the table. So a node shared
// by several parents is copied once, and its copies share it the same way.
#include <utility>

#include "vm/values/accounted_vec.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

ErrorCode take_unit(Vm& target) {
  if (target.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (target.instructions >= target.instruction_limit) return ErrorCode::Limit;
  ++target.instructions;
  return kOk;
}

template <class T>
struct WorkEntry {
  Rc<T> node;
  bool visited = false;
};

// The shared walk. `children(node, push)` pushes the node's children in push order;
// `build(node)` returns the node's copy once its children are in the table.
template <class T, class Children, class Build>
Expected<Rc<T>, ErrorCode> walk_graph(Vm& target, const Rc<T>& root, IdentityTable& table,
                                      Children children, Build build) {
  if (Rc<T> seen = table.find<T>(root.get())) return seen;
  auto stack = new_accounted_vec<WorkEntry<T>>(target.heap, 0, 0);
  if (!stack) return unexpected(stack.error());
  if (ErrorCode e = stack->push(WorkEntry<T>{root, false}); e != kOk) return unexpected(e);
  while (!stack->empty()) {
    WorkEntry<T> entry = std::move(stack->back());
    stack->truncate(stack->size() - 1);
    if (ErrorCode e = take_unit(target); e != kOk) return unexpected(e);
    if (table.contains(entry.node.get())) continue;
    if (!entry.visited) {
      const Rc<T> node = entry.node;
      if (ErrorCode e = stack->push(WorkEntry<T>{node, true}); e != kOk) return unexpected(e);
      ErrorCode pushed = kOk;
      children(*node, [&](const Rc<T>& child) {
        if (pushed == kOk && child) pushed = stack->push(WorkEntry<T>{child, false});
      });
      if (pushed != kOk) return unexpected(pushed);
      continue;
    }
    Expected<Rc<T>, ErrorCode> copy = build(*entry.node);
    if (!copy) return copy;
    if (ErrorCode e = table.insert(target.heap, entry.node.get(), *copy); e != kOk) {
      return unexpected(e);
    }
  }
  return table.find<T>(root.get());
}

// The copy of a gradient cell: a view of the same data with its own charge in the target.
Expected<Rc<GradientCell>, ErrorCode> copy_gradient(Vm& target, const Rc<GradientCell>& source) {
  Rc<GradientCell> cell = make_rc<GradientCell>();
  if (!source) return cell;
  Rc<Tensor> gradient;
  {
    auto guard = source->lock.try_lock();
    if (!guard) return unexpected(ErrorCode::UnsupportedOperation);
    gradient = source->gradient;
  }
  if (!gradient) return cell;
  if (target.cancel_flag->is_set()) return unexpected(ErrorCode::Cancelled);
  const uint64_t units = tensor_element_count(*gradient);
  if (target.instructions > target.instruction_limit ||
      target.instruction_limit - target.instructions < units) {
    return unexpected(ErrorCode::Limit);
  }
  target.instructions += units;
  auto view = tensor_share(target.heap, *gradient);
  if (!view) return unexpected(view.error());
  cell->gradient = make_rc<Tensor>(std::move(*view));
  return cell;
}

Expected<Rc<Derivation>, ErrorCode> build_derivation(Vm& target, const Derivation& src,
                                                     SnapshotContext& ctx) {
  if (ctx.depth >= kMaxCaptureDepth) return unexpected(ErrorCode::Limit);
  if (ErrorCode e = take_unit(target); e != kOk) return unexpected(e);
  ++ctx.depth;
  struct DepthBack {
    SnapshotContext& ctx;
    ~DepthBack() { --ctx.depth; }
  } back{ctx};

  Derivation d;
  d.inputs.reserve(src.inputs.size());
  for (const Rc<Derivation>& in : src.inputs) {
    if (in) d.inputs.push_back(ctx.derivations.find<Derivation>(in.get()));
  }
  if (src.tape_lhs_node) d.tape_lhs_node = ctx.derivations.find<Derivation>(src.tape_lhs_node.get());
  if (src.tape_rhs_node) d.tape_rhs_node = ctx.derivations.find<Derivation>(src.tape_rhs_node.get());
  for (auto [from, to] : {std::pair{&src.operation, &d.operation}, std::pair{&src.label, &d.label},
                          std::pair{&src.function, &d.function}, std::pair{&src.summary, &d.summary},
                          std::pair{&src.reason, &d.reason}}) {
    auto text = snapshot_copy_buffer(target, *from, ctx);
    if (!text) return unexpected(text.error());
    *to = std::move(*text);
  }
  d.lineage = src.lineage;
  d.serial = src.serial;
  d.revision = src.revision;
  d.exactness = src.exactness;
  d.outcome = src.outcome;
  d.kind = src.kind;
  d.line = src.line;
  d.tape_op = src.tape_op;
  d.tape_arg = src.tape_arg;
  d.tape_lhs = src.tape_lhs;
  d.tape_rhs = src.tape_rhs;
  auto gradient = copy_gradient(target, src.gradient);
  if (!gradient) return unexpected(gradient.error());
  d.gradient = std::move(*gradient);
  return alloc_derivation(target, std::move(d));
}

// An append child: an inline state copied, or the copy of its node.
ErrorCode copy_child(StateDistChild& out, Vm& target, const StateDistChild& src,
                     SnapshotContext& ctx) {
  if (src.node) {
    out.node = ctx.state_nodes.find<StateDist>(src.node.get());
    return kOk;
  }
  auto s = snapshot_copy_state(target, src.state, ctx);
  if (!s) return s.error();
  out.state = std::move(*s);
  return kOk;
}

Expected<Rc<StateDist>, ErrorCode> build_state_node(Vm& target, const StateDist& src,
                                                    SnapshotContext& ctx) {
  StateDist n;
  n.kind = src.kind;
  switch (src.kind) {
    case StateDist::kDirac: {
      auto s = snapshot_copy_state(target, src.state, ctx);
      if (!s) return unexpected(s.error());
      n.state = std::move(*s);
      break;
    }
    case StateDist::kAppend:
      n.precomputed = src.precomputed;
      n.p = src.p;
      n.d_re = src.d_re;
      n.d_im = src.d_im;
      n.sigma = src.sigma;
      if (ErrorCode e = copy_child(n.left, target, src.left, ctx); e != kOk) return unexpected(e);
      if (ErrorCode e = copy_child(n.right, target, src.right, ctx); e != kOk) return unexpected(e);
      break;
    default:
      n.transform = src.transform;
      n.factor = src.factor;
      if (src.child) n.child = ctx.state_nodes.find<StateDist>(src.child.get());
      break;
  }
  ManagedContext mc = managed_context(target);
  return alloc_state_dist(mc, std::move(n));
}

}  // namespace

Expected<Rc<Derivation>, ErrorCode> snapshot_copy_derivation(Vm& target, const Rc<Derivation>& node,
                                                             SnapshotContext& ctx) {
  if (!node) return node;
  return walk_graph<Derivation>(
      target, node, ctx.derivations,
      [](const Derivation& d, auto push) {
        for (const Rc<Derivation>& in : d.inputs) push(in);
        push(d.tape_lhs_node);
        push(d.tape_rhs_node);
      },
      [&](const Derivation& d) { return build_derivation(target, d, ctx); });
}

Expected<Rc<StateDist>, ErrorCode> snapshot_copy_state_graph(Vm& target, const Rc<StateDist>& node,
                                                             SnapshotContext& ctx) {
  if (!node) return node;
  return walk_graph<StateDist>(
      target, node, ctx.state_nodes,
      [](const StateDist& s, auto push) {
        if (s.kind == StateDist::kAppend) {
          push(s.right.node);
          push(s.left.node);
        } else if (s.kind != StateDist::kDirac) {
          push(s.child);
        }
      },
      [&](const StateDist& s) { return build_state_node(target, s, ctx); });
}

}  // namespace tuvo::vm
