// Exact network inference by enumeration.
#include "vm/prob/network_infer.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/equality.hpp"
#include "vm/heap.hpp"
#include "vm/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/snapshot.hpp"
#include "vm/vm.hpp"
#include "vm/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kBad = ErrorCode::InvalidParameters;

struct World {
  std::vector<Slot> values;
  double weight = 0;
};

int64_t variable_index(const std::vector<std::string>& names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int64_t>(i);
  }
  return -1;
}

bool in_support(const std::vector<Slot>& support, const Slot& v) {
  for (const Slot& s : support) {
    if (value_eq(s, v)) return true;
  }
  return false;
}

}  // namespace

ErrorCode core_infer(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !args[0].value.is(Variant::Network) || !args[1].value.is(Variant::Array) ||
      !args[2].value.is(Variant::Map)) {
    return ErrorCode::Type;
  }
  const Network& net = *args[0].value.get<Variant::Network>();
  const JointState& joint = *net.joint;
  std::vector<std::string> names;
  for (const auto& n : joint.names) names.emplace_back(n->view());
  for (const NetworkNode& n : net.nodes) names.push_back(n.name);
  const uint64_t roots = joint.names.size();
  const uint64_t vars = names.size();

  // Queries.
  std::vector<uint64_t> queries;
  {
    SharedArray& a = *args[1].value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    if (a.object.values.empty()) return kBad;
    for (const Slot& q : a.object.values) {
      if (!q.value.is_string()) return ErrorCode::Type;
      const int64_t at = variable_index(names, q.value.as_string()->view());
      if (at < 0) return kBad;
      for (uint64_t seen : queries) {
        if (seen == static_cast<uint64_t>(at)) return kBad;
      }
      queries.push_back(static_cast<uint64_t>(at));
    }
  }

  auto collected = collect_network_nodes(vm, joint);
  if (!collected) return collected.error();
  std::vector<std::vector<Slot>> supports = std::move(*collected);
  for (const NetworkNode& n : net.nodes) supports.push_back(n.kernel->outputs);

  // Evidence, in the map's entry order.
  std::vector<std::pair<uint64_t, Slot>> evidence;
  {
    SharedMap& m = *args[2].value.get<Variant::Map>();
    auto guard = m.lock.lock("map lock poisoned");
    for (const MapEntry& e : m.object.entries) {
      const int64_t at = variable_index(names, e.key->view());
      if (at < 0) return kBad;
      if (!admissible_alternative(e.value.value)) return kBad;
      if (!in_support(supports[static_cast<size_t>(at)], e.value)) return kBad;
      evidence.emplace_back(static_cast<uint64_t>(at), e.value);
    }
  }

  // The bound on the worlds, paid for on the heap for the rest of the call.
  uint64_t worlds = 1;
  if (joint.dependency == 1) {
    worlds = joint.rows.size();
  } else {
    for (uint64_t v = 0; v < roots; ++v) {
      if (__builtin_mul_overflow(worlds, uint64_t{supports[v].size()}, &worlds)) {
        return ErrorCode::Limit;
      }
    }
  }
  for (const NetworkNode& n : net.nodes) {
    if (__builtin_mul_overflow(worlds, uint64_t{n.kernel->outputs.size()}, &worlds)) {
      return ErrorCode::Limit;
    }
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{104}, vars, &bytes) ||
      __builtin_add_overflow(bytes, uint64_t{32}, &bytes) ||
      __builtin_mul_overflow(bytes, worlds, &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t{2}, &bytes)) {
    return ErrorCode::Oom;
  }
  auto charge = heap_charge(vm.heap, bytes);
  if (!charge) return charge.error();

  // Root worlds.
  std::vector<World> current;
  if (joint.dependency == 1) {
    for (const JointRow& row : joint.rows) {
      if (ErrorCode e = charge_kernel_units(vm, roots); e != kOk) return e;
      if (!(row.weight > 0)) continue;
      World w;
      w.values.assign(vars, Slot());
      for (uint64_t v = 0; v < roots; ++v) w.values[v] = row.values[v];
      w.weight = row.weight;
      current.push_back(std::move(w));
    }
  } else {
    World start;
    start.values.assign(vars, Slot());
    start.weight = 1;
    current.push_back(std::move(start));
    for (uint64_t v = 0; v < roots; ++v) {
      const Slot& c = joint.components[v];
      if (!c.value.is(Variant::Possibility)) {
        for (World& w : current) w.values[v] = c;
        continue;
      }
      const Possibility& p = *c.value.get<Variant::Possibility>();
      std::vector<World> next;
      for (const World& w : current) {
        for (size_t i = 0; i < p.alternatives.size(); ++i) {
          if (ErrorCode e = charge_kernel_units(vm, 1); e != kOk) return e;
          const double pw = (*p.weights)[i];
          if (pw == 0) continue;
          World split = w;
          split.values[v] = p.alternatives[i];
          split.weight = w.weight * pw;
          if (split.weight == 0) return ErrorCode::InvalidDistribution;
          next.push_back(std::move(split));
        }
      }
      current = std::move(next);
    }
  }

  // Nodes, in the network's order.
  for (uint64_t pos : net.order) {
    const NetworkNode& node = net.nodes[pos];
    const Kernel& k = *node.kernel;
    const uint64_t var = roots + pos;
    std::vector<World> next;
    for (const World& w : current) {
      uint64_t row = 0;
      for (size_t i = 0; i < node.parents.size(); ++i) {
        const std::vector<Slot>& support = k.inputs[i];
        if (ErrorCode e = charge_kernel_units(vm, support.size()); e != kOk) return e;
        const Slot& value = w.values[node.parents[i]];
        uint64_t at = 0;
        while (at < support.size() && !value_eq(support[at], value)) ++at;
        if (at == support.size()) return kBad;
        if (__builtin_mul_overflow(row, uint64_t{support.size()}, &row) ||
            __builtin_add_overflow(row, at, &row)) {
          return ErrorCode::Limit;
        }
      }
      if (row >= k.rows.size() || k.rows[row].size() != k.outputs.size()) {
        return ErrorCode::InvalidDistribution;
      }
      const std::vector<double>& probs = k.rows[row];
      for (size_t o = 0; o < k.outputs.size(); ++o) {
        if (ErrorCode e = charge_kernel_units(vm, 1); e != kOk) return e;
        if (probs[o] == 0) continue;
        World ext = w;
        ext.values[var] = k.outputs[o];
        ext.weight = w.weight * probs[o];
        if (ext.weight == 0 || !std::isfinite(ext.weight)) return ErrorCode::InvalidDistribution;
        next.push_back(std::move(ext));
      }
    }
    current = std::move(next);
  }

  // Condition and collect.
  const uint64_t q = queries.size();
  std::vector<JointRow> rows;
  double total = 0;
  for (const World& w : current) {
    if (ErrorCode e = charge_kernel_units(vm, evidence.size()); e != kOk) return e;
    bool kept = true;
    for (const auto& [v, value] : evidence) {
      if (!value_eq(w.values[v], value)) kept = false;
    }
    if (!kept) continue;
    total += w.weight;
    bool merged = false;
    for (JointRow& r : rows) {
      if (ErrorCode e = charge_kernel_units(vm, q); e != kOk) return e;
      bool same = true;
      for (uint64_t i = 0; i < q && same; ++i) same = value_eq(r.values[i], w.values[queries[i]]);
      if (same) {
        r.weight += w.weight;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    JointRow r;
    for (uint64_t i = 0; i < q; ++i) r.values.push_back(w.values[queries[i]]);
    r.weight = w.weight;
    rows.push_back(std::move(r));
  }
  if (!std::isfinite(total) || !(total > 0)) return ErrorCode::InvalidConditioning;
  current.clear();
  heap_release(*charge);

  uint64_t result_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{104}, q, &result_bytes) ||
      __builtin_add_overflow(result_bytes, uint64_t{32}, &result_bytes) ||
      __builtin_mul_overflow(result_bytes, uint64_t{rows.size()}, &result_bytes) ||
      __builtin_add_overflow(result_bytes, uint64_t{104}, &result_bytes) ||
      result_bytes > remaining_budget(vm)) {
    return ErrorCode::Oom;
  }
  SnapshotContext ctx = new_snapshot_context();
  for (JointRow& r : rows) {
    r.weight /= total;
    for (Slot& v : r.values) {
      SlotResult c = transfer_value(vm, v, ctx);
      if (!c.ok()) return c.error();
      v = std::move(c.slot);
    }
  }
  JointState result;
  for (uint64_t i : queries) {
    auto s = new_string(*vm.heap, names[i]);
    if (!s) return s.error();
    result.names.push_back(std::move(*s));
  }
  for (const Slot& v : rows[0].values) {
    result.kinds.push_back(static_cast<uint8_t>(value_kind(v.value)));
  }
  result.rows = std::move(rows);
  result.dependency = 1;
  result.flags = 15;
  SlotResult made = joint_state_slot(vm, std::move(result));
  if (!made.ok()) return made.error();
  out = std::move(made.slot);
  return kOk;
}

}  // namespace tuvo::vm
