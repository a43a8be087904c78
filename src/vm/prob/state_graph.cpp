/*
 * Builds the nodes of immutable state graphs and evaluates the graphs. A builder checks its
 * operands and makes one new node that shares its children; only an append of two plain states is
 * computed at once. Evaluation takes three routes: a probability walk that draws nothing, a
 * collapse walk that draws one definite state, and a support walk for graphs that need no draw.
 * The first two keep an explicit stack with the same stage numbers and charge each step to the
 * machine's budget. An estimate averages many collapses.
 */
#include "vm/prob/state_graph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "vm/values/managed_alloc.hpp"
#include "vm/prob/binary_state.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// One budget unit, or 25 when the budget is used up.
ErrorCode charge(Vm& vm) {
  // The test comes before the count: with a limit of 10, a counter at 9 goes to 10, and the next
  // charge fails and leaves it at 10.
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::BudgetExhausted;
  ++vm.instructions;
  return kOk;
}

SlotResult new_node(Vm& vm, StateDist node) {
  ManagedContext ctx = managed_context(vm);
  auto n = alloc_state_dist(ctx, std::move(node));
  if (!n) return n.error();
  return Slot(Value::shared<Variant::StateDist>(std::move(*n)));
}

// An append child from a register: the state inline, or the graph's root shared.
ErrorCode child_of(const Slot& s, StateDistChild* out) {
  // Exactly one of `state` and `node` gets set, and the walks tell the two apart by `node` alone.
  // The state is not checked for validity here.
  if (s.value.is(Variant::State)) {
    out->state = s.value;
    return kOk;
  }
  if (s.value.is(Variant::StateDist)) {
    out->node = s.value.share<Variant::StateDist>();
    return kOk;
  }
  return ErrorCode::Type;
}

bool in_unit(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }

// ---- The walks ----

// A walk's frame: the node, its stage and the partial results of the stage. The nodes are
// held by the root the caller keeps and never change, so frames point at them plainly.
template <class Partial>
struct StateWalkFrame {
  const StateDist* node;
  // Stage 0 enters the node. For an append, 1 takes the left result, 2 starts the right child and
  // 3 combines both; 4 and 5 finish a transform and an attenuate once their child is done.
  uint8_t stage;
  Partial left, right;
};

template <class Partial>
using StateWalkStack = std::vector<StateWalkFrame<Partial>>;

template <class Partial>
void drop_state_dist_stack(StateWalkStack<Partial>& stack) {
  // Clearing keeps the vector's capacity, so a stack used for many samples need not allocate again
  // for each one.
  stack.clear();
}

template <class Partial>
ErrorCode push(StateWalkStack<Partial>& stack, const StateDist* node) {
  // The walks put the root on the stack themselves, so this limit counts the frames above the
  // root: the root plus `kStateWalkMaxFrames` more can be held.
  if (stack.size() > kStateWalkMaxFrames) return ErrorCode::InvalidDistribution;
  stack.push_back({node, 0, {}, {}});
  return kOk;
}

// The probability walk's loop; `ret` holds what the last finished frame handed down.
Expected<double, ErrorCode> probability_walk(Vm& vm, const StateDist& root,
                                             StateWalkStack<double>& stack) {
  stack.push_back({&root, 0, 0, 0});
  double ret = 0;
  for (;;) {
    // Every turn of the loop costs one unit, not every node. A transform over a dirac costs three:
    // entering the transform, the dirac, and finishing the transform.
    if (ErrorCode e = charge(vm); e != kOk) return unexpected(e);
    auto& f = stack.back();
    const StateDist& n = *f.node;
    bool finished = false;
    double value = 0;
    ErrorCode e = kOk;
    switch (f.stage) {
      case 0:
        switch (n.kind) {
          case StateDist::kDirac:
            if (!n.state.is(Variant::State) || !valid_binary_state(n.state.as_state())) {
              return unexpected(ErrorCode::InvalidDistribution);
            }
            finished = true;
            value = n.state.as_state().p;
            break;
          case StateDist::kAppend:
            // The stored p stands in for the children, which are not visited. For a node from
            // `append_redundancy` they could not give it back, since the combining step below
            // assumes independence and the node does not record the overlap.
            if (n.precomputed) {
              finished = true;
              value = n.p;
            } else if (n.left.node) {
              // The stage must be set before the push, which may move the frames and leave `f`
              // dangling. `n` stays valid, as it refers to the node and not to the frame.
              f.stage = 1;
              e = push(stack, n.left.node.get());
            } else {
              if (!valid_binary_state(n.left.state.as_state())) {
                return unexpected(ErrorCode::InvalidDistribution);
              }
              f.left = n.left.state.as_state().p;
              f.stage = 2;
            }
            break;
          case StateDist::kTransform:
            f.stage = 4;
            e = push(stack, n.child.get());
            break;
          case StateDist::kAttenuate:
            f.stage = 5;
            e = push(stack, n.child.get());
            break;
          default: return unexpected(ErrorCode::InvalidDistribution);
        }
        break;
      case 1:
        // The left result is saved in the frame because the right child will overwrite `ret`.
        f.left = ret;
        f.stage = 2;
        break;
      case 2:
        f.stage = 3;
        if (n.right.node) {
          e = push(stack, n.right.node.get());
        } else {
          if (!valid_binary_state(n.right.state.as_state())) {
            return unexpected(ErrorCode::InvalidDistribution);
          }
          f.right = n.right.state.as_state().p;
          // The next step finishes the frame from its kept right probability.
          ret = f.right;
        }
        break;
      case 3: {
        // The chance that at least one of two independent sides is 1: 0.5 and 0.2 give 1 - 0.5 *
        // 0.8 = 0.6.
        const double q = 1 - (1 - f.left) * (1 - ret);
        if (!std::isfinite(q) || q < 0 || q > 1) return unexpected(ErrorCode::InvalidDistribution);
        finished = true;
        value = q;
        break;
      }
      case 4:
        // `transform_state_dist` refuses such an index when it builds a node, so this covers nodes
        // made in another way. The collapse walk has no such test and leaves the index to
        // `apply_binary_transform`.
        if (n.transform > 1) return unexpected(ErrorCode::UnsupportedExactMeasurement);
        if (!in_unit(ret)) return unexpected(ErrorCode::InvalidDistribution);
        finished = true;
        value = transform_probability(n.transform, ret);
        break;
      // Attenuation scales only the d pair, so the child's probability passes through unchanged.
      case 5:
        finished = true;
        value = ret;
        break;
      default: return unexpected(ErrorCode::InvalidDistribution);
    }
    if (e != kOk) return unexpected(e);
    if (finished) {
      // The pop ends the life of `f`, which is why the result was put in `value` first. An empty
      // stack means that the root has finished.
      stack.pop_back();
      if (stack.empty()) return value;
      ret = value;
    }
  }
}

// The collapse walk's loop: the same stages over whole states.
Expected<StateSnapshot, ErrorCode> collapse_walk(Vm& vm, const StateDist& root,
                                                 StateWalkStack<BinaryState>& stack) {
  stack.push_back({&root, 0, {}, {}});
  StateSnapshot ret;
  for (;;) {
    if (ErrorCode e = charge(vm); e != kOk) return unexpected(e);
    auto& f = stack.back();
    const StateDist& n = *f.node;
    bool finished = false;
    StateSnapshot value;
    ErrorCode e = kOk;
    // Finishes an append frame with a state drawn around the given centre. The result has no
    // metadata, so whatever the two sides carried ends at an append.
    auto jittered = [&](const AppendedState& a) {
      auto s = state_from_jittered(vm, a.p, a.d_re, a.d_im, a.sigma);
      if (!s) return s.error();
      value = StateSnapshot{*s, {}};
      finished = true;
      return kOk;
    };
    switch (f.stage) {
      case 0:
        switch (n.kind) {
          case StateDist::kDirac:
            if (!n.state.is(Variant::State) || !valid_binary_state(n.state.as_state())) {
              return unexpected(ErrorCode::InvalidDistribution);
            }
            finished = true;
            value = StateSnapshot{n.state.as_state(), n.state.share_state_metadata()};
            break;
          case StateDist::kAppend:
            if (n.precomputed) {
              // The draw is repeated on each collapse, so the same node can give different states
              // when its sigma is not 0.
              e = jittered({n.p, n.d_re, n.d_im, n.sigma});
            } else if (n.left.node) {
              f.stage = 1;
              e = push(stack, n.left.node.get());
            } else {
              if (!valid_binary_state(n.left.state.as_state())) {
                return unexpected(ErrorCode::InvalidDistribution);
              }
              f.left = n.left.state.as_state();
              f.stage = 2;
            }
            break;
          case StateDist::kTransform:
            f.stage = 4;
            e = push(stack, n.child.get());
            break;
          case StateDist::kAttenuate:
            f.stage = 5;
            e = push(stack, n.child.get());
            break;
          default: return unexpected(ErrorCode::InvalidDistribution);
        }
        break;
      case 1:
        f.left = ret.state;
        f.stage = 2;
        break;
      case 2:
        f.stage = 3;
        if (n.right.node) {
          e = push(stack, n.right.node.get());
        } else {
          if (!valid_binary_state(n.right.state.as_state())) {
            return unexpected(ErrorCode::InvalidDistribution);
          }
          // Stage 3 reads the right side from `ret` in either case, so an inline state is put
          // where a finished child would have left its result.
          ret = StateSnapshot{n.right.state.as_state(), {}};
        }
        break;
      case 3: {
        auto a = append_states(f.left, ret.state);
        if (!a) return unexpected(ErrorCode::InvalidDistribution);
        // The left subtree has drawn first, then the right one, and this append draws last.
        // Another order would give different states from the same generator state.
        e = jittered(*a);
        break;
      }
      case 4: {
        auto s = apply_binary_transform(n.transform, ret.state);
        if (!s) return unexpected(s.error());
        finished = true;
        // A transform changes the state but hands on the metadata of its child.
        value = StateSnapshot{*s, std::move(ret.metadata)};
        break;
      }
      case 5: {
        if (!valid_binary_state(ret.state)) return unexpected(ErrorCode::InvalidState);
        auto s = attenuate_state(ret.state, n.factor);
        if (!s) return unexpected(s.error());
        finished = true;
        value = StateSnapshot{*s, std::move(ret.metadata)};
        break;
      }
      default: return unexpected(ErrorCode::InvalidDistribution);
    }
    if (e != kOk) return unexpected(e);
    if (finished) {
      stack.pop_back();
      if (stack.empty()) return value;
      ret = std::move(value);
    }
  }
}

// The slot must hold a state graph, which is not checked here. The reference is borrowed, so the
// slot has to keep the node alive for the whole walk.
const StateDist& root_of(const Slot& dist) { return *dist.value.get<Variant::StateDist>(); }

// Normalised with the tolerance, any failure giving `code`.
Expected<BinaryState, ErrorCode> normalized_or(double p, double d_re, double d_im,
                                               ErrorCode code) {
  auto s = normalize_binary_state(p, d_re, d_im);
  if (!s || !valid_binary_state(*s)) return unexpected(code);
  return s;
}

}  // namespace

// The p values combine as independent chances, the d pairs are averaged, and sigma is half the
// distance between them. For (0.5, 0.2, 0) and (0.2, 0, 0) this gives p = 0.6, d = (0.1, 0) and
// sigma = 0.1. Equal d pairs give sigma 0, and then no draw is needed later.
Expected<AppendedState, ErrorCode> append_states(BinaryState a, BinaryState b) {
  if (!valid_binary_state(a) || !valid_binary_state(b)) return unexpected(ErrorCode::InvalidState);
  return AppendedState{1 - (1 - a.p) * (1 - b.p), (a.d_re + b.d_re) / 2, (a.d_im + b.d_im) / 2,
                       std::hypot(a.d_re - b.d_re, a.d_im - b.d_im) / 2};
}

Expected<BinaryState, ErrorCode> state_from_jittered(Vm& vm, double p, double d_re, double d_im,
                                                     double sigma) {
  // At either end of the range the d pair is zero whatever sigma says, and neither the budget nor
  // the generator is touched.
  if (p == 0 || p == 1) return BinaryState{p, 0, 0};
  if (sigma != 0) {
    if (vm.instructions >= vm.instruction_limit) return unexpected(ErrorCode::BudgetExhausted);
    for (;;) {
      // The budget is tested before the generator is used, so a failed try consumes no output.
      // Each try, rejected or not, costs one unit and two outputs.
      if (vm.instructions >= vm.instruction_limit) return unexpected(ErrorCode::BudgetExhausted);
      // An output of 0 maps to -1 and 2^31 maps to 0; 1 itself is never reached. Two separate
      // statements fix which output goes to `u`.
      const double u = 2 * (next_u32(vm) * 0x1p-32) - 1;
      const double v = 2 * (next_u32(vm) * 0x1p-32) - 1;
      ++vm.instructions;
      const double w = u * u + v * v;
      // The polar method needs a point strictly inside the unit circle. The centre is excluded
      // too, as the logarithm and the division below would fail at w = 0.
      if (w <= 0 || w >= 1) continue;
      // This factor turns the point into two independent normal deviates. With u = v = 0.5, w is
      // 0.5 and f about 1.665, so a sigma of 0.1 shifts each coordinate by about 0.083.
      const double f = std::sqrt(-2 * std::log(w) / w);
      const double re = d_re + sigma * u * f, im = d_im + sigma * v * f;
      // A pair outside the unit disc is thrown away whole, and the next try starts again from the
      // original centre, since `d_re` and `d_im` change only on acceptance.
      if (re * re + im * im <= 1) {
        d_re = re;
        d_im = im;
        break;
      }
    }
  }
  return normalize_binary_state(p, d_re, d_im);
}

SlotResult append_to_state_dist(Vm& vm, const Slot& left, const Slot& right) {
  StateDist n;
  n.kind = StateDist::kAppend;
  if (ErrorCode e = child_of(left, &n.left); e != kOk) return e;
  if (ErrorCode e = child_of(right, &n.right); e != kOk) return e;
  // Two inline states can be combined now, and an invalid one fails here. With a graph on either
  // side the figures depend on a later walk, which is also when an inline state beside it is
  // checked.
  if (!n.left.node && !n.right.node) {
    auto a = append_states(n.left.state.as_state(), n.right.state.as_state());
    if (!a) return a.error();
    n.precomputed = true;
    n.p = a->p;
    n.d_re = a->d_re;
    n.d_im = a->d_im;
    n.sigma = a->sigma;
  }
  return new_node(vm, std::move(n));
}

SlotResult append_redundancy(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                             double x) {
  // Graphs are turned away before the type test, so a graph paired with a value of a wrong kind
  // gives the unsupported code and not the type code.
  for (const Slot* s : {&left, &right}) {
    if (s->value.is(Variant::StateDist)) return ErrorCode::UnsupportedOperation;
  }
  if (!left.value.is(Variant::State) || !right.value.is(Variant::State)) return ErrorCode::Type;
  const BinaryState a = left.value.as_state(), b = right.value.as_state();
  if (!valid_binary_state(a) || !valid_binary_state(b)) return ErrorCode::InvalidState;
  if (x == 0) x = 0;  // -0 counts as 0
  // `j` is the chance that both sides are 1. It is subtracted once below, because the sum of the
  // two p values counts it twice.
  double j = 0;
  switch (mode) {
    case 1:
      if (!std::isfinite(x) || x < 0 || x >= 1) return ErrorCode::InvalidParameters;
      // Moves from independence at x = 0 towards the largest possible overlap. With p values 0.5
      // and 0.2 and x = 0.5, j is 0.05 + 0.1 = 0.15, and the result is 0.55 instead of 0.6.
      j = (1 - x) * a.p * b.p + x * std::min(a.p, b.p);
      break;
    case 2:
      // Full overlap needs exactly equal p values, without tolerance; the result keeps that p, and
      // `x` plays no part.
      if (a.p != b.p) return ErrorCode::InvalidParameters;
      j = a.p;
      break;
    case 3:
      if (!in_unit(x)) return ErrorCode::InvalidParameters;
      // Moves towards the smallest possible overlap, which is above 0 only when the two p values
      // sum to more than 1: 0.8 and 0.7 must overlap by 0.5. With 0.5 and 0.2 at x = 1, j is 0 and
      // the result is 0.7.
      j = (1 - x) * a.p * b.p + x * std::max(a.p + b.p - 1, 0.0);
      break;
    default: return ErrorCode::InvalidParameters;
  }
  StateDist n;
  n.kind = StateDist::kAppend;
  n.precomputed = true;
  n.p = a.p + b.p - j;
  n.d_re = (a.d_re + b.d_re) / 2;
  n.d_im = (a.d_im + b.d_im) / 2;
  n.sigma = std::hypot(a.d_re - b.d_re, a.d_im - b.d_im) / 2;
  n.left.state = left.value;
  n.right.state = right.value;
  return new_node(vm, std::move(n));
}

SlotResult transform_state_dist(Vm& vm, uint32_t index, const Slot& dist) {
  if (index > 1) return ErrorCode::UnsupportedOperation;
  StateDist n;
  n.kind = StateDist::kTransform;
  n.transform = index;
  // The child gains a reference and is not copied, so the cost does not depend on the size of the
  // graph below.
  n.child = dist.value.share<Variant::StateDist>();
  return new_node(vm, std::move(n));
}

SlotResult attenuate_state_dist(Vm& vm, const Slot& dist, double factor) {
  if (!in_unit(factor)) return ErrorCode::InvalidParameters;
  StateDist n;
  n.kind = StateDist::kAttenuate;
  n.factor = factor;
  n.child = dist.value.share<Variant::StateDist>();
  return new_node(vm, std::move(n));
}

Expected<double, ErrorCode> state_dist_node_probability(Vm& vm, const StateDist& root) {
  StateWalkStack<double> stack;
  auto r = probability_walk(vm, root, stack);
  drop_state_dist_stack(stack);
  return r;
}

Expected<StateSnapshot, ErrorCode> collapse_state_dist_node(Vm& vm, const StateDist& root) {
  StateWalkStack<BinaryState> stack;
  auto r = collapse_walk(vm, root, stack);
  drop_state_dist_stack(stack);
  return r;
}

Expected<double, ErrorCode> state_dist_probability(Vm& vm, const Slot& dist) {
  return state_dist_node_probability(vm, root_of(dist));
}

Expected<StateSnapshot, ErrorCode> collapse_state_dist(Vm& vm, const Slot& dist) {
  return collapse_state_dist_node(vm, root_of(dist));
}

Expected<double, ErrorCode> estimate_measure_mean(Vm& vm, const StateDist& root, uint32_t basis,
                                                  uint32_t count) {
  // Without a sample there would be no mean, and the division below would be by zero.
  if (count == 0) return unexpected(ErrorCode::Format);
  StateWalkStack<BinaryState> stack;  // reused by every sample
  double sum = 0;
  ErrorCode failure = kOk;
  for (uint32_t i = 0; i < count; ++i) {
    // Each sample costs one unit on top of its walk's steps, so three samples of a lone dirac cost
    // six.
    if (failure = charge(vm); failure != kOk) break;
    auto s = collapse_walk(vm, root, stack);
    if (!s) {
      failure = s.error();
      break;
    }
    drop_state_dist_stack(stack);
    auto q = basis_probability(basis, s->state);
    if (!q) {
      failure = q.error();
      break;
    }
    sum += *q;
  }
  drop_state_dist_stack(stack);
  // A partial sum is never returned: a budget that runs out at the last sample gives only the
  // code.
  if (failure != kOk) return unexpected(failure);
  const double mean = sum / count;
  if (!std::isfinite(mean) || mean < 0 || mean > 1) {
    return unexpected(ErrorCode::InvalidDistribution);
  }
  return mean;
}

Expected<double, ErrorCode> estimate_measure_probability(Vm& vm, const Slot& dist, uint32_t basis,
                                                         uint32_t count) {
  return estimate_measure_mean(vm, root_of(dist), basis, count);
}

Expected<StateSnapshot, ErrorCode> state_dist_support(const StateDist& root, uint32_t limit) {
  // At most one state can be found, so any limit above 0 is enough. Without a machine to hand,
  // this route can neither draw nor charge the budget.
  if (limit == 0) return unexpected(ErrorCode::InvalidDistribution);
  // Down the chain of single children to the dirac or append at its foot.
  std::vector<const StateDist*> chain;
  const StateDist* n = &root;
  while (n->kind == StateDist::kTransform || n->kind == StateDist::kAttenuate) {
    chain.push_back(n);
    if (!n->child) return unexpected(ErrorCode::InvalidDistribution);
    n = n->child.get();
  }
  StateSnapshot s;
  if (n->kind == StateDist::kDirac) {
    if (!n->state.is(Variant::State) || !valid_binary_state(n->state.as_state())) {
      return unexpected(ErrorCode::InvalidDistribution);
    }
    s = StateSnapshot{n->state.as_state(), n->state.share_state_metadata()};
  } else if (n->kind == StateDist::kAppend) {
    // Only an append with stored figures and no spread stands for a single state. One with a graph
    // on either side is refused without looking into it.
    if (!n->precomputed || n->sigma != 0) return unexpected(ErrorCode::UnsupportedOperation);
    auto b = normalized_or(n->p, n->d_re, n->d_im, ErrorCode::InvalidDistribution);
    if (!b) return unexpected(b.error());
    s = StateSnapshot{*b, {}};
  } else {
    return unexpected(ErrorCode::InvalidDistribution);
  }
  // Back up the chain: the node nearest the foot first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // For an attenuate over a transform over a dirac, the chain holds the attenuate first, so the
    // reverse order applies the transform before the attenuation, as the walks do.
    const StateDist& up = **it;
    if (up.kind == StateDist::kTransform) {
      auto t = apply_binary_transform(up.transform, s.state);
      if (!t) return unexpected(t.error());
      s.state = *t;
      continue;
    }
    if (!valid_binary_state(s.state)) return unexpected(ErrorCode::InvalidState);
    if (!in_unit(up.factor)) return unexpected(ErrorCode::InvalidParameters);
    auto a = normalized_or(s.state.p, up.factor * s.state.d_re, up.factor * s.state.d_im,
                           ErrorCode::InvalidState);
    if (!a) return unexpected(a.error());
    s = StateSnapshot{*a, {}};
  }
  return s;
}

// On success the array has exactly one element, however large the limit is.
SlotResult state_dist_support_value(Vm& vm, const Slot& dist, uint32_t limit) {
  auto s = state_dist_support(root_of(dist), limit);
  if (!s) return s.error();
  std::vector<Slot> states;
  states.emplace_back(Value::state(s->state, std::move(s->metadata)));
  return new_array_value(vm, std::move(states));
}

}  // namespace tuvo::vm
