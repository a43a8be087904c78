// Network roots and network construction.
#include "vm/prob/network_calls.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Computes which values the variables of a joint state can take and builds a network from that
// joint and a list of node maps. `collect_network_nodes` reads the supports from the rows or the
// components, depending on the joint's dependency. `core_network` appends the nodes' names and
// kernel outputs to the same index space, checks parents against it, finds an evaluation order and
// finally transfers the joint and the kernels into the new value. Costs are charged through
// `charge_kernel_units` along the way, so a large input can stop at any of these steps.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kBad = ErrorCode::InvalidParameters;

// The tolerance absorbs rounding: ten weights of 0.1 add up to slightly less than 1 and still
// pass, while a sum of 1.000001 does not.
bool sums_to_one(double sum) { return std::isfinite(sum) && std::fabs(sum - 1) <= 1e-12; }

bool contains(const std::vector<Slot>& support, const Slot& v) {
  for (const Slot& s : support) {
    if (value_eq(s, v)) return true;
  }
  return false;
}

// Rows (a, x) and (b, x) of weight 0.5 and (c, y) of weight 0 give the supports {a, b} and {x}.
// Values stand in order of first appearance, and `core_network` depends on that order when it
// compares supports with kernel inputs.
Expected<std::vector<std::vector<Slot>>, ErrorCode> table_supports(Vm& vm, const JointState& j) {
  const uint64_t vars = j.names.size();
  if (j.rows.empty()) return unexpected(ErrorCode::UnsupportedOperation);
  const uint64_t rows = j.rows.size();
  uint64_t units = 0;
  // Worst case of the duplicate search: each value may be compared with those of all rows. 4 rows
  // of 3 variables cost 48 units here, plus 3 per row in the loop, 60 in all.
  if (__builtin_mul_overflow(rows, rows, &units) || __builtin_mul_overflow(units, vars, &units)) {
    return unexpected(ErrorCode::Limit);
  }
  if (ErrorCode e = charge_kernel_units(vm, units); e != kOk) return unexpected(e);
  std::vector<std::vector<Slot>> supports(vars);
  double sum = 0;
  for (const JointRow& row : j.rows) {
    if (ErrorCode e = charge_kernel_units(vm, vars); e != kOk) return unexpected(e);
    if (row.values.size() != vars) return unexpected(ErrorCode::InvalidDistribution);
    if (!std::isfinite(row.weight) || row.weight < 0) {
      return unexpected(ErrorCode::InvalidDistribution);
    }
    sum += row.weight;
    // A row of weight zero has its length and weight checked but adds no values, as it cannot
    // occur.
    if (row.weight == 0) continue;
    for (uint64_t v = 0; v < vars; ++v) {
      const Slot& value = row.values[v];
      if (!admissible_alternative(value.value)) return unexpected(ErrorCode::Type);
      if (!contains(supports[v], value)) supports[v].push_back(clone_slot(value));
    }
  }
  if (!sums_to_one(sum)) return unexpected(ErrorCode::InvalidDistribution);
  return supports;
}

// Here the variables are independent, one component each. A component that is not a possibility is
// a certain value and gets a support of one.
Expected<std::vector<std::vector<Slot>>, ErrorCode> component_supports(Vm& vm,
                                                                       const JointState& j) {
  const uint64_t vars = j.names.size();
  if (j.components.size() != vars) return unexpected(ErrorCode::UnsupportedOperation);
  std::vector<std::vector<Slot>> supports(vars);
  for (uint64_t v = 0; v < vars; ++v) {
    const Slot& c = j.components[v];
    if (!c.value.is(Variant::Possibility)) {
      if (!admissible_alternative(c.value)) return unexpected(ErrorCode::UnsupportedOperation);
      supports[v].push_back(clone_slot(c));
      continue;
    }
    const Possibility& p = *c.value.get<Variant::Possibility>();
    if (!p.weights) return unexpected(ErrorCode::UnsupportedOperation);
    const std::vector<double>& w = *p.weights;
    const uint64_t n = p.alternatives.size();
    if (w.size() != n) return unexpected(ErrorCode::InvalidDistribution);
    uint64_t units = 0;
    // n * n units pay for the duplicate search and one more is taken per alternative, so 3
    // alternatives cost 12.
    if (__builtin_mul_overflow(n, n, &units)) return unexpected(ErrorCode::Limit);
    if (ErrorCode e = charge_kernel_units(vm, units); e != kOk) return unexpected(e);
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (ErrorCode e = charge_kernel_units(vm, 1); e != kOk) return unexpected(e);
      if (!std::isfinite(w[i]) || w[i] < 0) return unexpected(ErrorCode::InvalidDistribution);
      sum += w[i];
      // Equal alternatives count once: [H, T, H] with weights 0.25, 0.5, 0.25 gives the support
      // [H, T], shorter than the list of alternatives.
      if (w[i] > 0 && !contains(supports[v], p.alternatives[i])) {
        supports[v].push_back(clone_slot(p.alternatives[i]));
      }
    }
    // An empty possibility fails here too, since its sum stays 0.
    if (!sums_to_one(sum)) return unexpected(ErrorCode::InvalidDistribution);
  }
  return supports;
}

// The caller must have checked the kind. Returning a copy lets the caller walk the items without
// holding the array's lock.
std::vector<Slot> array_items(const Slot& array) {
  SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
}

// The fields of one node map, read under its lock.
struct NodeFields {
  // An unset optional means the key is absent, which `core_network` reports differently from a
  // field of the wrong kind.
  std::optional<Slot> name, parents, kernel;
  bool empty = true;
};
NodeFields node_fields(const Slot& map) {
  SharedMap& m = *map.value.get<Variant::Map>();
  auto guard = m.lock.lock("map lock poisoned");
  NodeFields f;
  f.empty = m.object.entries.empty();
  for (const MapEntry& e : m.object.entries) {
    const std::string_view key = e.key->view();
    if (key == "name") f.name = e.value;
    if (key == "parents") f.parents = e.value;
    if (key == "kernel") f.kernel = e.value;
  }
  return f;
}

// A node after its own checks but before its parents are resolved. Parents stay unresolved because
// they may name nodes declared further down the list.
struct Declared {
  std::string name;
  Slot parents;
  Slot kernel;
};

}  // namespace

Expected<std::vector<std::vector<Slot>>, ErrorCode> collect_network_nodes(Vm& vm,
                                                                          const JointState& joint) {
  if (joint.names.empty()) return unexpected(kBad);
  // Dependency 1 stores full rows and 0 stores separate components; other values are refused.
  if (joint.dependency == 1) return table_supports(vm, joint);
  if (joint.dependency == 0) return component_supports(vm, joint);
  return unexpected(ErrorCode::UnsupportedOperation);
}

ErrorCode core_network(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is(Variant::JointState) || !args[1].value.is(Variant::Array)) {
    return ErrorCode::Type;
  }
  const std::vector<Slot> items = array_items(args[1]);
  const JointState& joint = *args[0].value.get<Variant::JointState>();
  auto roots = collect_network_nodes(vm, joint);
  if (!roots) return roots.error();
  // Joint variables come first and nodes follow in declaration order, so node i has index `vars +
  // i` in both `known` and `supports`. Parent indices in the finished network use this numbering.
  std::vector<std::string> known;
  for (const auto& n : joint.names) known.emplace_back(n->view());
  std::vector<std::vector<Slot>> supports = std::move(*roots);
  const uint64_t vars = known.size();

  std::vector<Declared> declared;
  for (const Slot& item : items) {
    if (ErrorCode e = charge_kernel_units(vm, known.size()); e != kOk) return e;
    if (!item.value.is(Variant::Map)) return ErrorCode::Type;
    NodeFields f = node_fields(item);
    if (f.empty || !f.name) return kBad;
    if (!f.name->value.is_string()) return ErrorCode::Type;
    std::string name(f.name->value.as_string()->view());
    if (name.empty()) return kBad;
    // `known` already holds the earlier nodes, so this catches a clash with a joint variable as
    // well as a repeated node name.
    for (const std::string& k : known) {
      if (k == name) return kBad;
    }
    if (!f.parents) return kBad;
    if (!f.parents->value.is(Variant::Array)) return ErrorCode::Type;
    if (!f.kernel) return kBad;
    if (!f.kernel->value.is(Variant::Kernel)) return ErrorCode::Type;
    // These three lists must grow together, or the indices of nodes and supports drift apart.
    known.push_back(name);
    supports.push_back(f.kernel->value.get<Variant::Kernel>()->outputs);
    declared.push_back({std::move(name), *f.parents, *f.kernel});
  }

  Network net;
  for (const Declared& d : declared) {
    const Kernel& k = *d.kernel.value.get<Variant::Kernel>();
    const std::vector<Slot> parents = array_items(d.parents);
    // Parents match the kernel's inputs by position, one parent name per input.
    if (parents.size() != k.inputs.size()) return kBad;
    NetworkNode node;
    node.name = d.name;
    for (size_t i = 0; i < parents.size(); ++i) {
      if (ErrorCode e = charge_kernel_units(vm, known.size()); e != kOk) return e;
      if (!parents[i].value.is_string()) return ErrorCode::Type;
      const std::string_view want = parents[i].value.as_string()->view();
      uint64_t at = 0;
      while (at < known.size() && known[at] != want) ++at;
      if (at == known.size()) return kBad;
      for (uint64_t p : node.parents) {
        if (p == at) return kBad;
      }
      const std::vector<Slot>& support = supports[at];
      if (ErrorCode e = charge_kernel_units(vm, support.size()); e != kOk) return e;
      const std::vector<Slot>& expected = k.inputs[i];
      if (support.size() != expected.size()) return kBad;
      for (size_t s = 0; s < support.size(); ++s) {
        // The order counts as well as the content: a parent with support [H, T] does not fit a
        // kernel input listed as [T, H].
        if (!value_eq(support[s], expected[s])) return kBad;
      }
      node.parents.push_back(at);
    }
    net.nodes.push_back(std::move(node));
  }

  // The first-placeable topological order: each round places the earliest node whose node
  // parents are all placed.
  const uint64_t count = net.nodes.size();
  // With A depending on B, B without parents and C without parents, the rounds pick B, A, C, so
  // the order is 1, 0, 2.
  std::vector<bool> placed(count, false);
  for (uint64_t round = 0; round < count; ++round) {
    if (ErrorCode e = charge_kernel_units(vm, count); e != kOk) return e;
    uint64_t pick = 0;
    for (; pick < count; ++pick) {
      if (placed[pick]) continue;
      bool ready = true;
      for (uint64_t p : net.nodes[pick].parents) {
        // Indices below `vars` are joint variables, which are available from the start. For the
        // others, `p - vars` is the node's position.
        if (p >= vars && !placed[p - vars]) ready = false;
      }
      if (ready) break;
    }
    // No node was ready, so the remaining ones wait for each other. A node that names itself as
    // parent ends here too.
    if (pick == count) return kBad;
    placed[pick] = true;
    net.order.push_back(pick);
  }

  // One context serves the joint and all kernels, so they are transferred as parts of a single
  // snapshot.
  SnapshotContext ctx = new_snapshot_context();
  SlotResult j = transfer_value(vm, args[0], ctx);
  if (!j.ok()) return j.error();
  net.joint = j.slot.value.share<Variant::JointState>();
  for (size_t i = 0; i < declared.size(); ++i) {
    SlotResult k = transfer_value(vm, declared[i].kernel, ctx);
    if (!k.ok()) return k.error();
    // `net.nodes` and `declared` have the same order, so position i refers to the same node in
    // both. The kernel pointer is unset until this step.
    net.nodes[i].kernel = k.slot.value.share<Variant::Kernel>();
  }
  ManagedContext mctx = managed_context(vm);
  auto made = alloc_network(mctx, std::move(net));
  if (!made) return made.error();
  out = Slot(Value::shared<Variant::Network>(std::move(*made)));
  return kOk;
}

}  // namespace tuvo::vm
