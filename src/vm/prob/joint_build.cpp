// Component joints, renaming and the correlated pair of binary variables.
#include "vm/prob/joint_build.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "vm/prob/builders.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Positions of `names` in ascending byte order (stable).
std::vector<size_t> sorted_order(const std::vector<std::string>& names) {
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return names[x] < names[y]; });
  return order;
}

}  // namespace

// Parses the identity into a kind and a list of names, pairs the i-th name with the i-th
// component, and stores both in sorted name order. The result is still a plain record, so
// joint_project can change a field before joint_state_slot allocates it.
Expected<JointState, ErrorCode> component_joint_record(Vm& vm, std::span<const Slot> components,
                                                       std::string_view identity) {
  if (components.empty()) return unexpected(ErrorCode::Format);
  auto parsed = parse_dependency_identity(identity, components.size());
  if (!parsed) return unexpected(parsed.error());
  if (parsed->kind == 1) return unexpected(ErrorCode::UnsupportedOperation);
  JointState joint;
  SnapshotContext ctx = new_snapshot_context();
  // One permutation drives both lists, so a component stays with its own name: names b,a give the
  // order 1,0, which stores a with components[1] and then b with components[0].
  for (size_t i : sorted_order(parsed->names)) {
    SlotResult c = transfer_value(vm, components[i], ctx);
    if (!c.ok()) return unexpected(c.error());
    auto name = new_string(*vm.heap, parsed->names[i]);
    if (!name) return unexpected(name.error());
    joint.names.push_back(std::move(*name));
    // The kind has to be read before the next statement moves the slot out of c.
    joint.kinds.push_back(static_cast<uint8_t>(value_kind(c.slot.value)));
    joint.components.push_back(std::move(c.slot));
  }
  joint.dependency = parsed->kind;
  // 15 is 1 + 2 + 4 + 8, all four permission bits. Any other kind gets 0, which makes
  // joint_project and joint_sample refuse the joint.
  joint.flags = parsed->kind == 0 ? 15 : 0;
  return joint;
}

SlotResult joint_build(Vm& vm, std::span<const Slot> components, std::string_view identity) {
  auto joint = component_joint_record(vm, components, identity);
  if (!joint) return joint.error();
  return joint_state_slot(vm, std::move(*joint));
}

SlotResult joint_rename(Vm& vm, const Slot& joint, std::string_view old_name,
                        std::string_view new_name) {
  if (!joint.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& j = *joint.value.get<Variant::JointState>();
  if (new_name.empty()) return ErrorCode::Format;
  size_t renamed = j.names.size();
  for (size_t i = 0; i < j.names.size(); ++i) {
    if (j.names[i]->view() == old_name) renamed = i;
  }
  if (renamed == j.names.size()) return ErrorCode::Key;
  // The variable being renamed is compared as well, so giving it the name it already has also ends
  // in InvalidDependency.
  for (const auto& name : j.names) {
    if (name->view() == new_name) return ErrorCode::InvalidDependency;
  }
  std::string names;
  // The new name takes the old one's position, so the list still lines up with the stored
  // components and row columns. Sorting is left to the builder: renaming a to c in a,b passes c,b.
  for (size_t i = 0; i < j.names.size(); ++i) {
    if (i != 0) names += ',';
    names += i == renamed ? new_name : j.names[i]->view();
  }
  if (j.rows.empty()) return joint_build(vm, j.components, "independent:" + names);
  const size_t width = j.names.size();
  std::vector<Slot> values;
  std::vector<double> weights;
  values.reserve(j.rows.size() * width);
  weights.reserve(j.rows.size());
  for (const JointRow& row : j.rows) {
    values.insert(values.end(), row.values.begin(), row.values.end());
    weights.push_back(row.weight);
  }
  return build_joint_state(vm, names, values, weights, j.rows.size(), width);
}

ErrorCode host_correlated(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !args[0].value.is(Variant::State) || !args[1].value.is(Variant::State) ||
      !args[2].value.is_number()) {
    return ErrorCode::Type;
  }
  const double rho = args[2].value.as_number();
  if (!std::isfinite(rho) || std::fabs(rho) > 1) return ErrorCode::InvalidParameters;
  const double pa = args[0].value.as_state().p;
  const double pb = args[1].value.as_state().p;
  // Correlation is covariance divided by both standard deviations, so P(x=1, y=1) is pa * pb plus
  // rho times their product. The other cells follow from the marginals: pa = pb = 0.5 with rho = 1
  // gives p11 = 0.5 and cells 0.5, 0, 0, 0.5.
  const double p11 = pa * pb + rho * std::sqrt((1 - pb) * pb * pa * (1 - pa));
  double p[4] = {1 - pa - pb + p11, pb - p11, pa - p11, p11};  // (0,0) (0,1) (1,0) (1,1)
  constexpr double kTolerance = 1e-12;
  for (double& q : p) {
    // A cell outside [0, 1] means these marginals cannot have this correlation: pa = 0.5, pb =
    // 0.1, rho = 1 gives p11 = 0.2 and pb - p11 = -0.1. The negated test also rejects NaN; the
    // clamp then removes rounding error within the tolerance.
    if (!(q >= -kTolerance && q <= 1 + kTolerance)) return ErrorCode::InvalidParameters;
    q = std::clamp(q, 0.0, 1.0);
  }
  std::vector<Slot> values;
  std::vector<double> weights;
  for (int k = 0; k < 4; ++k) {
    // Cells that are zero up to rounding give no row, so a table has one to four rows. For the
    // rest, the high bit of k is x and the low bit is y.
    if (!(p[k] > kTolerance)) continue;
    values.emplace_back(Value::number(k >> 1));
    values.emplace_back(Value::number(k & 1));
    weights.push_back(p[k]);
  }
  SlotResult r = build_joint_state(vm, "x;y", values, weights, weights.size(), 2);
  if (!r.ok()) return r.error();
  out = std::move(r.slot);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
