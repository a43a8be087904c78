// RESOLVE, INFO_SAMPLE and the weighted draw.
#include "vm/prob/resolve.hpp"

#include <vector>

#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/prob/joint_project.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Turns an uncertain value into a definite one, either by resolving it, which succeeds only when a
// single outcome is possible, or by sampling, which picks an outcome at random. Both dispatch on
// the value's kind and hand the chosen value through a snapshot transfer. The draws made here are
// charged to the instruction budget before the generator advances.
constexpr uint8_t kResolution = 8;
constexpr uint32_t kFirstVersionWithoutUnweightedDraws = 5;

// Kinds that stand for no definite value.
bool unresolvable_kind(const Value& v) {
  switch (v.variant()) {
    case Variant::Kernel:
    case Variant::Network:
    case Variant::Function:
    case Variant::Task:
    case Variant::StateDist: return true;
    default: return false;
  }
}

SlotResult captured(Vm& vm, const Slot& s) {
  // The context is new on every call, so separately captured values share no snapshot state.
  SnapshotContext ctx = new_snapshot_context();
  return transfer_value(vm, s, ctx);
}

// The first of `values` when there is one and every other equals it; else 30.
template <class Get>
SlotResult single_alternative(Vm& vm, size_t n, Get get) {
  if (n == 0) return ErrorCode::UnresolvedValue;
  for (size_t i = 1; i < n; ++i) {
    if (!value_eq(get(i), get(0))) return ErrorCode::UnresolvedValue;
  }
  return captured(vm, get(0));
}

}  // namespace

ErrorCode charge_draw(Vm& vm) {
  // The test precedes the increment, so a refused draw leaves the counter at the limit and, as
  // callers charge first, takes no random number.
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::BudgetExhausted;
  ++vm.instructions;
  return ErrorCode::Ok;
}

size_t draw_weighted_index(Vm& vm, std::span<const double> weights) {
  // Dividing by 2^32 puts u in [0, 1), with 1 itself excluded.
  const double u = static_cast<double>(next_u32(vm)) / 4294967296.0;
  double sum = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    sum += weights[i];
    // The strict comparison makes the loop pass over zero weights, even when u is 0. With weights
    // 0.25 and 0.75, u = 0.25 is not below the first sum, so index 1 is chosen.
    if (sum > u) return i;
  }
  // Reached when rounding leaves the total at or below u. The weights must not be empty, or the
  // subtraction would wrap.
  return weights.size() - 1;
}

SlotResult resolve_joint(Vm& vm, const Slot& joint) {
  const JointState& j = *joint.value.get<Variant::JointState>();
  if ((j.flags & kResolution) == 0) return ErrorCode::UnsupportedOperation;
  std::vector<Slot> values;
  if (!j.rows.empty()) {
    // More than one row is refused without comparing them, unlike alternatives, where equal values
    // resolve.
    if (j.rows.size() > 1) return ErrorCode::UnresolvedValue;
    values = j.rows[0].values;
  } else {
    for (const Slot& c : j.components) {
      // Without rows the components themselves are the outcome, so each has to be definite; a
      // nested joint state is refused rather than resolved in turn.
      if (unresolvable_kind(c.value) || c.value.is(Variant::JointState)) {
        return ErrorCode::UnresolvedValue;
      }
    }
    values = j.components;
  }
  // One context serves all components, so they are transferred as a single snapshot.
  SnapshotContext ctx = new_snapshot_context();
  for (Slot& v : values) {
    SlotResult c = transfer_value(vm, v, ctx);
    if (!c.ok()) return c.error();
    v = std::move(c.slot);
  }
  // A lone component is returned bare; any other count becomes an array.
  if (values.size() == 1) return std::move(values[0]);
  return new_array_value(vm, std::move(values));
}

SlotResult resolve_value(Vm& vm, const Slot& slot) {
  // The local slot keeps the payload alive while the references and lambdas below read it.
  const Slot value = slot.information ? resolve_slot(slot) : slot;
  const Value& v = value.value;
  if (unresolvable_kind(v)) return ErrorCode::UnresolvedValue;
  switch (v.variant()) {
    case Variant::Possibility: {
      const Possibility& p = *v.get<Variant::Possibility>();
      return single_alternative(vm, p.alternatives.size(),
                                [&](size_t i) -> const Slot& { return p.alternatives[i]; });
    }
    case Variant::Paths: {
      const PathSet& p = *v.get<Variant::Paths>();
      return single_alternative(vm, p.entries.size(),
                                [&](size_t i) -> const Slot& { return p.entries[i].value; });
    }
    case Variant::JointState: return resolve_joint(vm, value);
    default: return captured(vm, value);
  }
}

SlotResult sample_value(Vm& vm, const Slot& slot) {
  const Value& v = slot.value;
  switch (v.variant()) {
    case Variant::JointState: return joint_sample(vm, slot);
    case Variant::StateDist: {
      auto state = collapse_state_dist(vm, slot);
      if (!state) return state.error();
      return Slot(Value::state(state->state, std::move(state->metadata)));
    }
    case Variant::Possibility: {
      const Possibility& p = *v.get<Variant::Possibility>();
      const size_t n = p.alternatives.size();
      // Tested before the empty case, so an empty unweighted possibility reports an unsupported
      // operation from version 5 on and an unresolved value earlier.
      if (!p.weights && vm.chunk->version >= kFirstVersionWithoutUnweightedDraws) {
        return ErrorCode::UnsupportedOperation;
      }
      if (n == 0) return ErrorCode::UnresolvedValue;  // nothing to draw from
      if (p.weights && p.weights->size() < n) fatal("distribution with fewer weights than alternatives");
      if (ErrorCode e = charge_draw(vm); e != ErrorCode::Ok) return e;
      // Only the first n weights take part, so surplus weights are ignored. Without weights, the
      // remainder picks the index.
      const size_t i = p.weights ? draw_weighted_index(vm, std::span(p.weights->data(), n))
                                 : next_u32(vm) % n;
      return captured(vm, p.alternatives[i]);
    }
    case Variant::Paths: {
      const PathSet& p = *v.get<Variant::Paths>();
      if (p.entries.empty()) return ErrorCode::UnresolvedValue;
      if (ErrorCode e = charge_draw(vm); e != ErrorCode::Ok) return e;
      std::vector<double> weights;
      weights.reserve(p.entries.size());
      for (const PathEntry& e : p.entries) weights.push_back(e.weight);
      return captured(vm, p.entries[draw_weighted_index(vm, weights)].value);
    }
    default: return ErrorCode::Type;
  }
}

}  // namespace tuvo::vm
