// Conditioning and the unbound observation routes.
#include "vm/prob/conditioning.hpp"

#include <string>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Conditioning keeps the part of a target that agrees with the evidence and returns it as a new
// value. A joint is looked up by variable name and then takes one of two routes: a table has its
// rows filtered, rescaled and rebuilt, while a joint of components passes only if the named
// component equals the observed value; both results carry dependency 2. A possibility is filtered
// against a list of candidates, and a definite value has to match one of them. The observation
// functions wrap these routes, refuse to run while two or more paths are live, and advance the
// machine's counters only after success.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr uint8_t kConditioningAllowed = 2;
constexpr uint32_t kConditional = 2;

// Possibilities, distributions and paths never stand as one candidate of evidence.
bool uncertain(const Value& v) {
  return v.is(Variant::Possibility) || v.is(Variant::Distribution) || v.is(Variant::Paths);
}

// The same joint with another dependency kind, the flags kept.
SlotResult with_dependency(Vm& vm, const Slot& joint, uint32_t dependency) {
  // Writing into the record behind the slot would change it for its other holders, so the new kind
  // goes into a copy.
  JointState copy = copy_joint_state(*joint.value.get<Variant::JointState>());
  copy.dependency = dependency;
  return joint_state_slot(vm, std::move(copy));
}

SlotResult condition_table(Vm& vm, const JointState& j, size_t var, const Slot& observed) {
  std::vector<Slot> values;
  std::vector<double> weights;
  double sum = 0;
  for (const JointRow& row : j.rows) {
    if (!value_eq(row.values[var], observed)) continue;
    // The whole row is kept, the observed variable included, so the result has the same variables
    // and that column now holds a single value.
    values.insert(values.end(), row.values.begin(), row.values.end());
    weights.push_back(row.weight);
    sum += row.weight;
  }
  // This also keeps the division below from running with a sum of 0.
  if (weights.empty()) return ErrorCode::InvalidConditioning;
  // The table builder accepts only weights that sum to 1. Kept rows of 0.2 and 0.3 have the sum
  // 0.5 and become 0.4 and 0.6.
  for (double& w : weights) w /= sum;
  std::string names;
  // The names are joined in the record's own order, which is also the order of each row's values,
  // so the builder pairs every name with its column again.
  for (size_t i = 0; i < j.names.size(); ++i) {
    if (i) names += ',';
    names += j.names[i]->view();
  }
  SlotResult built = build_joint_state(vm, names, values, weights, weights.size(), j.names.size());
  if (!built.ok()) return built;
  // The builder records dependency 1, so the conditional kind has to be set afterwards.
  return with_dependency(vm, built.slot, kConditional);
}

SlotResult condition_components(Vm& vm, const Slot& joint, const JointState& j, size_t var,
                                const Slot& observed) {
  const Slot& component = j.components[var];
  if (!admissible_alternative(component.value)) return ErrorCode::UnsupportedOperation;
  // A component is one value and not a list of rows, so there is nothing to filter: equal evidence
  // leaves the contents as they are, and other evidence contradicts the joint.
  if (!value_eq(component, observed)) return ErrorCode::InvalidConditioning;
  SnapshotContext ctx = new_snapshot_context();
  SlotResult captured = transfer_value(vm, joint, ctx);
  if (!captured.ok()) return captured;
  if (!captured.slot.value.is(Variant::JointState)) {
    fatal("internal error: entered unreachable code: wrapped value is a joint");
  }
  return with_dependency(vm, captured.slot, kConditional);
}

// The entries of an evidence map, copied under its lock in entry order.
std::vector<std::pair<std::string, Slot>> map_entries(const Slot& map) {
  SharedMap& m = *map.value.get<Variant::Map>();
  // Copying under the lock lets the conditioning steps, which transfer and allocate, run after it
  // is released.
  auto guard = m.lock.lock("map lock poisoned");
  std::vector<std::pair<std::string, Slot>> out;
  out.reserve(m.object.entries.size());
  for (const MapEntry& e : m.object.entries) out.emplace_back(std::string(e.key->view()), e.value);
  return out;
}

SlotResult condition_joint_on_map(Vm& vm, const Slot& joint, const Slot& evidence) {
  if (!evidence.value.is(Variant::Map)) return ErrorCode::Type;
  auto entries = map_entries(evidence);
  if (entries.empty()) return ErrorCode::InvalidConditioning;
  Slot current = joint;
  // Each entry conditions the result of the one before. With x = 1 and then y = 2, the second step
  // sees just the rows where x is 1, already rescaled. A failing entry drops the partial result,
  // and the input joint is untouched.
  for (const auto& [name, value] : entries) {
    SlotResult step = joint_condition(vm, current, name, value);
    if (!step.ok()) return step;
    current = std::move(step.slot);
  }
  return current;
}

// The candidates that evidence stands for, each checked to be able to leave the machine.
ErrorCode evidence_candidates(Vm& vm, const Slot& evidence, std::vector<Slot>& out) {
  const Value& v = evidence.value;
  if (v.is(Variant::Possibility)) {
    const Possibility& p = *v.get<Variant::Possibility>();
    // Weighted evidence is refused; the alternatives of an unweighted possibility each become a
    // candidate, and matching one is enough.
    if (p.weights) return ErrorCode::Type;
    out = p.alternatives;
  } else if (v.is(Variant::Distribution) || !admissible_alternative(v)) {
    return ErrorCode::Type;
  } else {
    out.push_back(evidence);
  }
  for (const Slot& c : out) {
    // Paths pass admissible_alternative, so the extra test is what refuses them, both as the
    // evidence itself and inside a possibility.
    if (uncertain(c.value) || !admissible_alternative(c.value)) return ErrorCode::Type;
  }
  // Isolation has its own loop so that a wrong kind anywhere in the list is reported before an
  // isolation failure.
  for (const Slot& c : out) {
    if (ErrorCode e = isolate_value(c, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
        e != kOk) {
      return e;
    }
  }
  return kOk;
}

bool matches_any(const Slot& value, const std::vector<Slot>& candidates) {
  for (const Slot& c : candidates) {
    if (value_eq(value, c)) return true;
  }
  return false;
}

SlotResult filter_possibility(Vm& vm, const Possibility& p, const std::vector<Slot>& candidates) {
  Possibility kept;
  // The identity is carried over, not drawn fresh as in build_possibility, so the filtered value
  // still counts as the same source.
  kept.id = p.id;
  std::vector<double> weights;
  double sum = 0;
  SnapshotContext ctx = new_snapshot_context();
  for (size_t i = 0; i < p.alternatives.size(); ++i) {
    if (!matches_any(p.alternatives[i], candidates)) continue;
    SlotResult c = transfer_value(vm, p.alternatives[i], ctx);
    if (!c.ok()) return c;
    kept.alternatives.push_back(std::move(c.slot));
    if (p.weights) {
      // The weight is read at the original index i, which keeps it beside its alternative when
      // earlier ones were skipped.
      weights.push_back((*p.weights)[i]);
      sum += (*p.weights)[i];
    }
  }
  if (kept.alternatives.empty()) return ErrorCode::InvalidConditioning;
  if (p.weights) {
    // Weights 0.1, 0.3 and 0.6 with the first two kept become 0.25 and 0.75.
    for (double& w : weights) w /= sum;
    kept.weights = std::move(weights);
  }
  return possibility_slot(vm, std::move(kept));
}

}  // namespace

JointState copy_joint_state(const JointState& joint) {
  // The copy starts from defaults and is filled field by field, so a field added to the record
  // must be added here as well.
  JointState copy;
  copy.names = joint.names;
  copy.kinds = joint.kinds;
  copy.components.reserve(joint.components.size());
  for (const Slot& s : joint.components) copy.components.push_back(s);
  copy.rows.reserve(joint.rows.size());
  for (const JointRow& row : joint.rows) copy.rows.push_back(JointRow{row.values, row.weight});
  copy.dependency = joint.dependency;
  copy.flags = joint.flags;
  return copy;
}

SlotResult joint_condition(Vm& vm, const Slot& joint, std::string_view name, const Slot& observed) {
  if (!joint.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& j = *joint.value.get<Variant::JointState>();
  // Permission is tested before the name, so a joint that forbids conditioning reports that even
  // for an unknown name.
  if (!(j.flags & kConditioningAllowed)) return ErrorCode::UnsupportedOperation;
  size_t var = j.names.size();
  for (size_t i = 0; i < j.names.size(); ++i) {
    if (j.names[i]->view() == name) {
      var = i;
      break;
    }
  }
  if (var == j.names.size()) return ErrorCode::Key;
  // Table joints from the builder leave `components` empty, which is what sends them to the row
  // filter.
  if (!j.components.empty()) return condition_components(vm, joint, j, var, observed);
  return condition_table(vm, j, var, observed);
}

SlotResult joint_condition_map(Vm& vm, const Slot& target, const Slot& evidence) {
  const Value& t = target.value;
  if (t.is(Variant::Paths) || t.is(Variant::StateDist)) return ErrorCode::UnsupportedOperation;
  // A joint leaves here first because its evidence is a map of names, not a set of candidates.
  if (t.is(Variant::JointState)) return condition_joint_on_map(vm, target, evidence);
  std::vector<Slot> candidates;
  // Evidence is checked before the remaining target kinds, so bad evidence reports its own code
  // whatever the target is.
  if (ErrorCode e = evidence_candidates(vm, evidence, candidates); e != kOk) return e;
  if (t.is(Variant::Possibility)) {
    return filter_possibility(vm, *t.get<Variant::Possibility>(), candidates);
  }
  if (t.is(Variant::Kernel) || t.is(Variant::Network) || t.is(Variant::Function) ||
      t.is(Variant::Task)) {
    return ErrorCode::Type;
  }
  if (ErrorCode e = isolate_value(target, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
      e != kOk) {
    return e;
  }
  // A definite value is either confirmed or contradicted: 3 against the candidates 2 and 3 comes
  // back as 3, and against 2 alone it fails.
  if (!matches_any(target, candidates)) return ErrorCode::InvalidConditioning;
  SnapshotContext ctx = new_snapshot_context();
  return transfer_value(vm, target, ctx);
}

SlotResult observe_joint(Vm& vm, const Slot& joint, std::string_view name, const Slot& observed) {
  if (vm.live_paths >= 2) return ErrorCode::UnsupportedOperation;
  SlotResult r = joint_condition(vm, joint, name, observed);
  if (!r.ok()) return r;
  // The counters move only after success, so a refused or contradicted observation leaves both as
  // they were.
  ++vm.revision;
  ++vm.observations;
  return r;
}

SlotResult observe_value(Vm& vm, const Slot& target, const Slot& observed, std::string_view label,
                         bool map_form, uint32_t b) {
  if (vm.live_paths >= 2) return ErrorCode::UnsupportedOperation;
  // A bound target leaves before its kind or the map form is looked at, and the counting below
  // does not run for it.
  if (target.information) return observe_cell(vm, target, observed, b);
  if (!map_form) {
    if (!target.value.is(Variant::JointState)) return ErrorCode::Type;
    return observe_joint(vm, target, label, observed);
  }
  SlotResult r = joint_condition_map(vm, target, observed);
  if (!r.ok()) return r;
  ++vm.revision;
  ++vm.observations;
  return r;
}

}  // namespace tuvo::vm
