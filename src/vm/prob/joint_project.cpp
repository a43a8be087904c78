// Projection and sampling of joint states.
#include "vm/prob/joint_project.hpp"

#include <string>
#include <vector>

#include "vm/prob/builders.hpp"
#include "vm/prob/joint_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/resolve.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

constexpr uint8_t kProjection = 1;
constexpr uint8_t kSampling = 4;
// A component projection's names list is rebuilt into an identity text; longer lists are
// refused.
constexpr size_t kMaxComponentNamesBytes = 1012;

}  // namespace

// Resolves each listed name to a column, then rebuilds a smaller record from those columns through
// the same builders that make full joints. Those builders put the variables into their stored
// order, so the order of the list only has to agree with the values passed beside it.
SlotResult joint_project(Vm& vm, const Slot& joint, std::string_view names) {
  if (!joint.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& j = *joint.value.get<Variant::JointState>();
  if ((j.flags & kProjection) == 0) return ErrorCode::UnsupportedOperation;
  std::vector<size_t> kept;  // column of each listed name, in list order
  for (std::string_view piece : split_name_list(names)) {
    if (piece.empty()) return ErrorCode::Format;
    // The column count serves as the "not found" mark, since no real column can have that index.
    size_t column = j.names.size();
    for (size_t i = 0; i < j.names.size(); ++i) {
      if (j.names[i]->view() == piece) column = i;
    }
    if (column == j.names.size()) return ErrorCode::Key;
    // Comparing columns is enough to find a repeated name, because names within a joint are
    // unique.
    for (size_t k : kept) {
      if (k == column) return ErrorCode::InvalidDependency;
    }
    kept.push_back(column);
  }
  if (kept.empty()) return ErrorCode::Format;
  Expected<JointState, ErrorCode> projected = unexpected(ErrorCode::Format);
  if (j.rows.empty()) {
    if (names.size() >= kMaxComponentNamesBytes) return ErrorCode::Limit;
    std::vector<Slot> components;
    components.reserve(kept.size());
    // Components go in list order to match the names text: for a joint over a,b the list b,a gives
    // kept = 1,0 and passes b's component first. Independent variables need no summing, so the
    // dropped ones are simply left out.
    for (size_t k : kept) components.push_back(j.components[k]);
    projected = component_joint_record(vm, components, "independent:" + std::string(names));
  } else {
    std::vector<Slot> values;
    std::vector<double> weights;
    values.reserve(j.rows.size() * kept.size());
    weights.reserve(j.rows.size());
    for (const JointRow& row : j.rows) {
      // Each row keeps its full weight while losing columns, so rows that differed only in a
      // dropped variable become equal. Rows (0,0) at 0.2 and (0,1) at 0.3, projected on the first
      // variable, are both (0), together 0.5.
      for (size_t k : kept) values.push_back(row.values[k]);
      weights.push_back(row.weight);
    }
    projected = table_joint_record(vm, names, values, weights, j.rows.size(), kept.size());
  }
  if (!projected) return projected.error();
  // Overwrites the dependency the builder set, and must come before the allocation because a joint
  // state is immutable afterwards. The permission flags stay as the builder left them.
  projected->dependency = 3;
  return joint_state_slot(vm, std::move(*projected));
}

SlotResult joint_sample(Vm& vm, const Slot& joint) {
  if (!joint.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& j = *joint.value.get<Variant::JointState>();
  if ((j.flags & kSampling) == 0) return ErrorCode::UnsupportedOperation;
  std::vector<Slot> drawn;
  SnapshotContext ctx = new_snapshot_context();
  // With no table there are no row weights to draw from, so each component is handled by itself:
  // state graphs are collapsed and everything else is transferred as it is.
  if (j.rows.empty()) {
    for (const Slot& component : j.components) {
      if (component.value.is(Variant::StateDist)) {
        auto state = collapse_state_dist(vm, component);
        if (!state) return state.error();
        drawn.emplace_back(Value::state(state->state, std::move(state->metadata)));
        continue;
      }
      SlotResult c = transfer_value(vm, component, ctx);
      if (!c.ok()) return c.error();
      drawn.push_back(std::move(c.slot));
    }
    return new_array_value(vm, std::move(drawn));
  }
  // The charge comes first, so a spent budget returns before an index is drawn.
  if (ErrorCode e = charge_draw(vm); e != ErrorCode::Ok) return e;
  std::vector<double> weights;
  weights.reserve(j.rows.size());
  for (const JointRow& row : j.rows) weights.push_back(row.weight);
  // A single index picks the whole row, which keeps the dependence between the variables; drawing
  // each column separately would lose it.
  const JointRow& row = j.rows[draw_weighted_index(vm, weights)];
  for (const Slot& v : row.values) {
    SlotResult c = transfer_value(vm, v, ctx);
    if (!c.ok()) return c.error();
    drawn.push_back(std::move(c.slot));
  }
  return new_array_value(vm, std::move(drawn));
}

}  // namespace tuvo::vm
