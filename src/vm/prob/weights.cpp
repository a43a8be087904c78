// Forgetting and assigning the weights of a possibility value.
#include "vm/prob/weights.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/equal_index.hpp"
#include "vm/prob/info_measures.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Turns a weighted possibility into an unweighted one and back. Both entry points go through
// change_weights, which resolves the argument, lets `forget` or `assign` fill a fresh Possibility,
// has `rebuild` drop duplicates and transfer the values, and then attaches a new derivation node.
// The input possibility is only read, and the result keeps its id. `out` is written last, so a
// failing step leaves it unchanged.
constexpr ErrorCode kOk = ErrorCode::Ok;

// The tolerance absorbs rounding: ten weights of 0.1 add up to slightly less than 1 in doubles and
// still pass.
bool sums_to_one(double sum) { return std::isfinite(sum) && std::fabs(sum - 1) <= 1e-12; }

enum class Face { Forget, Assign };

// Rebuilds the alternatives as a possibility is built: later duplicates dropped (with their
// weights, when given), the kept values captured into the machine under one context.
ErrorCode rebuild(Vm& vm, std::vector<Slot>& alternatives, std::optional<std::vector<double>>& weights) {
  std::vector<Slot> kept;
  std::vector<double> kept_weights;
  // Maps a value's hash to its position in `kept`. Different values can share a hash, so value_eq
  // confirms each match.
  EqualIndex taken;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    const Slot& s = alternatives[i];
    const uint64_t h = value_eq_hash(s);
    if (taken.find(h, [&](uint64_t k) { return value_eq(kept[k], s); }) >= 0) continue;
    taken.add(h, kept.size());
    kept.push_back(s);
    // The weight of a dropped duplicate is not added to the one kept. Assigned weights still sum
    // to 1, because `assign` cannot succeed when two alternatives are equal.
    if (weights) kept_weights.push_back((*weights)[i]);
  }
  SnapshotContext ctx = new_snapshot_context();
  for (Slot& s : kept) {
    SlotResult r = transfer_value(vm, s, ctx);
    if (!r.ok()) return r.error();
    s = std::move(r.slot);
  }
  // The caller's lists are replaced only after all transfers have succeeded.
  alternatives = std::move(kept);
  if (weights) *weights = std::move(kept_weights);
  return kOk;
}

// The alternatives of positive weight of a distribution.
ErrorCode forget(const Possibility& p, std::vector<Slot>& kept) {
  // Without weights there is nothing to forget, which is a type error. The size check that follows
  // must come before the loop, which indexes both lists together.
  if (!p.weights) return ErrorCode::Type;
  const std::vector<double>& w = *p.weights;
  if (w.size() != p.alternatives.size()) return ErrorCode::InvalidDistribution;
  double sum = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (!std::isfinite(w[i])) return ErrorCode::InvalidDistribution;
    sum += w[i];
    // An alternative of weight zero is dropped for good: weights 0.5, 0, 0.5 keep the first and
    // third. The sum is judged after the loop, over all weights.
    if (w[i] > 0) kept.push_back(p.alternatives[i]);
  }
  if (!sums_to_one(sum) || kept.empty()) return ErrorCode::InvalidDistribution;
  return kOk;
}

// The weights the pairs give each alternative, in the alternatives' order.
ErrorCode assign(Vm& vm, const Possibility& p, const Slot& pairs, std::vector<double>& weights) {
  // Existing weights are never overwritten; a possibility that has them must go through `forget`
  // first.
  if (p.weights) return ErrorCode::Type;
  if (!pairs.value.is(Variant::Array)) return ErrorCode::Type;
  SharedArray& array = *pairs.value.get<Variant::Array>();
  // Held until the function returns, because `items` refers to the array's own storage.
  auto guard = array.lock.lock("array lock poisoned");
  const auto& items = array.object.slots();
  const uint64_t n = p.alternatives.size();
  if (items.size() != n) return ErrorCode::InvalidDistribution;
  uint64_t units = 0;
  // Each of the n pairs may be compared with all n alternatives, so the worst case is charged
  // before the search starts: 100 alternatives cost 10,000 units.
  if (__builtin_mul_overflow(n, n, &units)) return ErrorCode::Limit;
  if (ErrorCode e = charge_kernel_units(vm, units); e != kOk) return e;
  weights.assign(n, 0);
  std::vector<bool> given(n, false);
  double sum = 0;
  for (const Slot& item : items) {
    if (!item.value.is(Variant::Array)) return ErrorCode::Type;
    SharedArray& pair = *item.value.get<Variant::Array>();
    auto pair_guard = pair.lock.lock("array lock poisoned");
    if (pair.object.size() != 2) return ErrorCode::Type;
    const Slot& alternative = pair.object.slots()[0];
    const Value& weight = pair.object.slots()[1].value;
    if (!weight.is_number()) return ErrorCode::Type;
    const double w = weight.as_number();
    // Zero is refused here, as are negative and non-finite weights; the negated test would also
    // catch NaN.
    if (!std::isfinite(w) || !(w > 0)) return ErrorCode::InvalidDistribution;
    uint64_t at = 0;
    while (at < n && !value_eq(p.alternatives[at], alternative)) ++at;
    // Refuses a pair naming an unknown alternative or one already given. With exactly n pairs and
    // no position used twice, each alternative has a weight when the loop ends. For alternatives
    // a, b, the pairs (b, 0.75), (a, 0.25) yield 0.25, 0.75.
    if (at == n || given[at]) return ErrorCode::InvalidDistribution;
    given[at] = true;
    weights[at] = w;
    sum += w;
  }
  if (!sums_to_one(sum)) return ErrorCode::InvalidDistribution;
  return kOk;
}

// The argument count is checked before any argument is read: one for forgetting, two for
// assigning.
ErrorCode change_weights(Vm& vm, Face face, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != (face == Face::Forget ? 1u : 2u)) return ErrorCode::Type;
  const Slot value = resolve_slot(args[0]);
  if (!value.value.is(Variant::Possibility)) return ErrorCode::Type;
  const Possibility& p = *value.value.get<Variant::Possibility>();
  Possibility made;
  made.id = p.id;
  if (face == Face::Forget) {
    if (ErrorCode e = forget(p, made.alternatives); e != kOk) return e;
  } else {
    std::vector<double> weights;
    if (ErrorCode e = assign(vm, p, args[1], weights); e != kOk) return e;
    // Copied in the original order, which is the order `assign` used for the weights; `rebuild`
    // relies on the two lists matching by index.
    made.alternatives = p.alternatives;
    made.weights = std::move(weights);
  }
  if (ErrorCode e = rebuild(vm, made.alternatives, made.weights); e != kOk) return e;

  // The node takes the revision the argument was read at, not the machine's current one.
  const Rc<Derivation>& input = args[0].derivation ? args[0].derivation : value.derivation;
  // The argument's own derivation is preferred to the resolved value's. When neither has one, the
  // new node has no inputs.
  std::vector<Rc<Derivation>> inputs;
  if (input) inputs.push_back(input);
  const bool forgetting = face == Face::Forget;
  auto node = new_derivation(vm, kDerivationOperation,
                             forgetting ? "forget_weights" : "assign_weights", inputs, "", 0,
                             kExact, forgetting ? "probabilities_discarded" : "explicit_weights",
                             kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  node->revision = input_revision(vm, args[0]);
  // The revision has to be set before this call, since the node is moved away here.
  auto allocated = alloc_derivation(vm, std::move(*node));
  if (!allocated) return ErrorCode::Oom;

  SlotResult result = possibility_slot(vm, std::move(made));
  if (!result.ok()) return result.error();
  // Set after possibility_slot returns, so the result carries this node whatever derivation the
  // slot came with.
  result.slot.derivation = std::move(*allocated);
  out = std::move(result.slot);
  return kOk;
}

}  // namespace

ErrorCode core_forget_weights(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return change_weights(vm, Face::Forget, args, argc, out);
}

ErrorCode core_assign_weights(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return change_weights(vm, Face::Assign, args, argc, out);
}

}  // namespace tuvo::vm
