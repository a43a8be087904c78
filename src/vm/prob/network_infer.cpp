// Exact network inference by enumeration.
#include "vm/prob/network_infer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Computes the distribution of queried variables given evidence by listing the possible worlds of
// a network. `core_infer` turns names into variable indices, checks the evidence against the
// supports, bounds the number of worlds and charges the heap for them. `enumerate` then starts
// from the joint, extends the worlds node by node in the network's order, drops those that
// contradict the evidence and adds up equal result rows. `Columns` translates the compact codes
// back into values throughout, and `core_infer` finally divides by the kept weight and returns a
// table joint.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kBad = ErrorCode::InvalidParameters;

// A world holds one code per column: the row index of a table joint (one column for all the
// joint's variables) or each component's alternative index (one column per joint variable),
// then each node's output index. The values stay where they are (joint rows, alternatives,
// kernel outputs), so a world is a few words and the lists are flat.
struct Columns {
  const JointState* joint = nullptr;
  const Network* net = nullptr;
  // Number of joint variables. Variable indices below it belong to the joint, the rest to nodes in
  // declaration order.
  uint64_t roots = 0;
  bool table = false;

  uint64_t column(uint64_t var) const {
    // With 3 joint variables, node variable 4 is in column 2 for a table joint, where column 0
    // serves the whole row, and in column 4 for a component joint.
    return var < roots ? (table ? 0 : var) : (table ? 1 : roots) + (var - roots);
  }
  uint64_t count() const { return (table ? 1 : roots) + net->nodes.size(); }
  // How many codes the variable's column can hold.
  uint64_t codes(uint64_t var) const {
    if (var >= roots) return net->nodes[var - roots].kernel->outputs.size();
    if (table) return joint->rows.size();
    const Slot& c = joint->components[var];
    return c.value.is(Variant::Possibility)
               ? c.value.get<Variant::Possibility>()->alternatives.size()
               : 1;
  }
  // `code` must be below `codes(var)`. The reference points into the joint or a kernel, so it
  // lasts as long as the network does.
  const Slot& value(uint64_t var, uint32_t code) const {
    if (var >= roots) return net->nodes[var - roots].kernel->outputs[code];
    if (table) return joint->rows[code].values[var];
    const Slot& c = joint->components[var];
    return c.value.is(Variant::Possibility)
               ? c.value.get<Variant::Possibility>()->alternatives[code]
               : c;
  }
};

// Units charged against what was left when the call began; written back to the count when
// the call ends, so a failure leaves the count as charged up to the failing step.
struct Units {
  Vm& vm;
  // Taken once at construction, so nothing else should charge instructions while this object
  // lives. It is 0 when the limit is already reached, where a plain subtraction would wrap.
  uint64_t left;
  uint64_t used = 0;
  explicit Units(Vm& v)
      : vm(v),
        left(v.instruction_limit > v.instructions ? v.instruction_limit - v.instructions : 0) {}
  ~Units() { commit(); }
  // Clears `used`, so a commit by hand followed by the destructor does not count the same units
  // twice.
  void commit() {
    vm.instructions += used;
    left -= used;
    used = 0;
  }
  bool take(uint64_t n) {
    // Since `used` never exceeds `left`, the subtraction cannot wrap, whereas `used + n` could
    // overflow for a large n. A refused request adds nothing.
    if (n > left - used) return false;
    used += n;
    return true;
  }
};

// The position of a variable's value (by code) in a support, found as the linear search
// finds it and remembered: -1 when absent.
class SupportIndex {
 public:
  // Keeps references to the columns and the support, so both must outlive the index. The cache has
  // one place per code of the variable.
  SupportIndex(const Columns& cols, uint64_t var, const std::vector<Slot>& support)
      : cols_(cols), var_(var), support_(support), at_(cols.codes(var), kUnknown) {}
  int64_t find(uint32_t code) {
    int64_t& at = at_[code];
    if (at == kUnknown) {
      const Slot& v = cols_.value(var_, code);
      at = -1;
      for (size_t i = 0; i < support_.size(); ++i) {
        if (value_eq(support_[i], v)) {
          at = static_cast<int64_t>(i);
          break;
        }
      }
    }
    return at;
  }

 private:
  // Must differ from -1, or an absent value would be searched for again on each lookup.
  static constexpr int64_t kUnknown = -2;
  const Columns& cols_;
  uint64_t var_;
  const std::vector<Slot>& support_;
  std::vector<int64_t> at_;
};

// Returns a position in the network's variable numbering, as `core_infer` lists joint names first
// and then nodes.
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

// A list of worlds: `width` codes and a weight each, in a buffer grown without clearing.
template <typename Code>
struct Worlds {
  std::unique_ptr<Code[]> codes;
  std::unique_ptr<double[]> weights;
  uint64_t capacity = 0;
  uint64_t size = 0;
  // Growing discards the old contents, so call this only on a list whose worlds are no longer
  // needed. The new memory is uninitialised, so a world's codes have to be written before they are
  // read. `n` counts worlds, not codes.
  void ensure(uint64_t n, uint64_t width) {
    if (n <= capacity) return;
    codes.reset(new Code[n * width]);
    weights.reset(new double[n]);
    capacity = n;
  }
};

// What enumeration and collection leave: the result rows in order of first appearance (each
// a code per queried variable) with their summed weights, and the total kept weight.
struct Outcome {
  // Parallel to `row_weights`. A tuple holds the codes of the first world that produced the row.
  std::vector<std::vector<uint32_t>> row_codes;
  std::vector<double> row_weights;
  double total = 0;
};

// Root worlds, node expansion in the network's order, conditioning and collection, each
// step charged as it runs. `bound` is the world count the call was charged for: the lists
// are sized for it (more only when repeated alternatives of a component exceed it).
template <typename Code>
ErrorCode enumerate(const Columns& cols, Units& units,
                    const std::vector<std::pair<uint64_t, Slot>>& evidence,
                    const std::vector<uint64_t>& queries, uint64_t bound, Outcome& out) {
  const JointState& joint = *cols.joint;
  const Network& net = *cols.net;
  const uint64_t roots = cols.roots;
  const uint64_t width = cols.count();
  Worlds<Code> now, next;
  // At least one world is reserved even for a bound of 0, because the component branch writes a
  // starting world.
  now.ensure(std::max<uint64_t>(bound, 1), width);
  next.ensure(std::max<uint64_t>(bound, 1), width);

  // Root worlds.
  if (cols.table) {
    now.ensure(joint.rows.size(), width);
    for (size_t r = 0; r < joint.rows.size(); ++r) {
      // Rows are paid for before their weight is looked at, so those of weight zero cost the same.
      if (!units.take(roots)) return ErrorCode::Limit;
      const double w = joint.rows[r].weight;
      if (!(w > 0)) continue;
      Code* put = now.codes.get() + now.size * width;
      // Node columns get a defined 0 until their node is expanded. A single row index stands for
      // all joint variables, which keeps the dependence between them.
      std::fill_n(put, width, Code{0});
      put[0] = static_cast<Code>(r);
      now.weights[now.size++] = w;
    }
  } else {
    // Starts from one world of weight 1 and multiplies it out: components of 2 and 3 positive
    // alternatives lead to 2 and then 6 worlds.
    std::fill_n(now.codes.get(), width, Code{0});
    now.weights[0] = 1;
    now.size = 1;
    for (uint64_t v = 0; v < roots; ++v) {
      const Slot& c = joint.components[v];
      // A certain component has a single code, and its column already holds that 0.
      if (!c.value.is(Variant::Possibility)) continue;
      const Possibility& p = *c.value.get<Variant::Possibility>();
      next.ensure(now.size * p.alternatives.size(), width);
      next.size = 0;
      for (uint64_t w = 0; w < now.size; ++w) {
        const Code* world = now.codes.get() + w * width;
        for (size_t i = 0; i < p.alternatives.size(); ++i) {
          if (!units.take(1)) return ErrorCode::Limit;
          const double pw = (*p.weights)[i];
          if (pw == 0) continue;
          const double product = now.weights[w] * pw;
          // Both factors are nonzero, so a zero product means underflow, as with 1e-200 times
          // 1e-200. Failing here avoids losing a possible world without notice.
          if (product == 0) return ErrorCode::InvalidDistribution;
          Code* put = next.codes.get() + next.size * width;
          std::copy_n(world, width, put);
          // Writing to column `v` directly is right because, for a component joint, variable and
          // column numbers agree.
          put[v] = static_cast<Code>(i);
          next.weights[next.size++] = product;
        }
      }
      std::swap(now, next);
    }
  }

  // Nodes, in the network's order.
  for (uint64_t pos : net.order) {
    const NetworkNode& node = net.nodes[pos];
    const Kernel& k = *node.kernel;
    const uint64_t col = cols.column(roots + pos);
    std::vector<SupportIndex> index;
    std::vector<uint64_t> parent_cols;
    index.reserve(node.parents.size());
    for (size_t i = 0; i < node.parents.size(); ++i) {
      index.emplace_back(cols, node.parents[i], k.inputs[i]);
      parent_cols.push_back(cols.column(node.parents[i]));
    }
    const uint64_t outputs = k.outputs.size();
    next.ensure(now.size * outputs, width);
    next.size = 0;
    for (uint64_t w = 0; w < now.size; ++w) {
      const Code* world = now.codes.get() + w * width;
      uint64_t row = 0;
      for (size_t i = 0; i < node.parents.size(); ++i) {
        const uint64_t size = k.inputs[i].size();
        // The full support size is charged on each lookup, even if `SupportIndex` already knows
        // the answer, so the cost does not depend on the cache.
        if (!units.take(size)) return ErrorCode::Limit;
        const int64_t at = index[i].find(world[parent_cols[i]]);
        if (at < 0) return kBad;
        // Builds the kernel row number with the last parent varying fastest. For inputs of sizes 2
        // and 3 at positions 1 and 2, it goes from 0 to 0 * 2 + 1 = 1 and then to 1 * 3 + 2 = 5,
        // the last of 6 rows.
        if (__builtin_mul_overflow(row, size, &row) ||
            __builtin_add_overflow(row, static_cast<uint64_t>(at), &row)) {
          return ErrorCode::Limit;
        }
      }
      // The row must exist and have one probability per output, since the loop below reads it
      // through a raw pointer.
      if (row >= k.rows.size() || k.rows[row].size() != outputs) {
        return ErrorCode::InvalidDistribution;
      }
      const double* probs = k.rows[row].data();
      const double weight = now.weights[w];
      for (size_t o = 0; o < outputs; ++o) {
        if (!units.take(1)) return ErrorCode::Limit;
        // Impossible outputs create no world, so the list may stay shorter than the bound.
        if (probs[o] == 0) continue;
        const double product = weight * probs[o];
        if (product == 0 || !std::isfinite(product)) return ErrorCode::InvalidDistribution;
        Code* put = next.codes.get() + next.size * width;
        std::copy_n(world, width, put);
        put[col] = static_cast<Code>(o);
        next.weights[next.size++] = product;
      }
    }
    std::swap(now, next);
  }
  // Frees the spare list, as collection needs just the final worlds.
  next = Worlds<Code>();

  // Condition and collect: whether each code of an evidence variable agrees, found once.
  const uint64_t q = queries.size();
  // -1 is undecided, 1 agrees, 0 contradicts. Many worlds share a code, so the value comparison
  // runs once per code and not once per world.
  std::vector<std::vector<int8_t>> agrees;
  std::vector<uint64_t> evidence_cols;
  for (const auto& [v, value] : evidence) {
    agrees.emplace_back(cols.codes(v), int8_t{-1});
    evidence_cols.push_back(cols.column(v));
  }
  std::vector<uint64_t> query_cols;
  for (uint64_t v : queries) query_cols.push_back(cols.column(v));
  for (uint64_t w = 0; w < now.size; ++w) {
    const Code* world = now.codes.get() + w * width;
    if (!units.take(evidence.size())) return ErrorCode::Limit;
    bool kept = true;
    for (size_t e = 0; e < evidence.size(); ++e) {
      const Code code = world[evidence_cols[e]];
      int8_t& a = agrees[e][code];
      if (a < 0) a = value_eq(cols.value(evidence[e].first, code), evidence[e].second) ? 1 : 0;
      if (a == 0) kept = false;
    }
    if (!kept) continue;
    const double weight = now.weights[w];
    // Sums the weight of all worlds that fit the evidence, which `core_infer` later divides by.
    out.total += weight;
    bool merged = false;
    // A linear search over the rows found so far, paid at `q` units per row examined, so the cost
    // grows with the number of distinct results.
    for (size_t r = 0; r < out.row_codes.size(); ++r) {
      if (!units.take(q)) return ErrorCode::Limit;
      const std::vector<uint32_t>& tuple = out.row_codes[r];
      bool same = true;
      for (uint64_t i = 0; i < q && same; ++i) {
        // Compares values, not codes, because different codes can mean the same value. With table
        // rows (a, x) of weight 0.25 and (a, y) of 0.5, a query for the first variable sees codes
        // 0 and 1 but must give one row a of weight 0.75.
        same = value_eq(cols.value(queries[i], tuple[i]),
                        cols.value(queries[i], world[query_cols[i]]));
      }
      if (same) {
        out.row_weights[r] += weight;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    std::vector<uint32_t> tuple(q);
    for (uint64_t i = 0; i < q; ++i) tuple[i] = world[query_cols[i]];
    out.row_codes.push_back(std::move(tuple));
    out.row_weights.push_back(weight);
  }
  return kOk;
}

}  // namespace

// Takes the network, an array of names to query and a map from names to observed values. The
// result's columns follow the order of the queries.
ErrorCode core_infer(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3 || !args[0].value.is(Variant::Network) || !args[1].value.is(Variant::Array) ||
      !args[2].value.is(Variant::Map)) {
    return ErrorCode::Type;
  }
  const Network& net = *args[0].value.get<Variant::Network>();
  const JointState& joint = *net.joint;
  // Same numbering as in `core_network`, so a position here can be used directly as a parent,
  // query or evidence index.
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
    // An empty query list is refused, as is a name queried twice.
    if (a.object.empty()) return kBad;
    for (const Slot& q : a.object.slots()) {
      if (!q.value.is_string()) return ErrorCode::Type;
      const int64_t at = variable_index(names, q.value.as_string()->view());
      if (at < 0) return kBad;
      for (uint64_t seen : queries) {
        if (seen == static_cast<uint64_t>(at)) return kBad;
      }
      queries.push_back(static_cast<uint64_t>(at));
    }
  }

  // Charges the instruction count itself, so it has to finish before `Units` records what is left.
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
      // Being in the support is necessary but not sufficient: a kernel output passes here even if
      // its probability is zero in all worlds, and then the check on the total rejects it.
      if (!in_support(supports[static_cast<size_t>(at)], e.value)) return kBad;
      evidence.emplace_back(static_cast<uint64_t>(at), e.value);
    }
  }

  // The bound on the worlds, paid for on the heap for the rest of the call.
  uint64_t worlds = 1;
  if (joint.dependency == 1) {
    worlds = joint.rows.size();
  } else {
    // Components multiply by their supports, nodes by their output counts. Supports of 2 and 3
    // values and one node with 2 outputs give 12 worlds.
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
  // For 3 variables and 12 worlds this is (104 * 3 + 32) * 12 * 2 = 8256 bytes. Overflow is
  // reported as `Oom`, since such an amount could not be granted anyway.
  if (__builtin_mul_overflow(uint64_t{104}, vars, &bytes) ||
      __builtin_add_overflow(bytes, uint64_t{32}, &bytes) ||
      __builtin_mul_overflow(bytes, worlds, &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t{2}, &bytes)) {
    return ErrorCode::Oom;
  }
  auto charge = heap_charge(vm.heap, bytes);
  if (!charge) return charge.error();

  Columns cols;
  cols.joint = &joint;
  cols.net = &net;
  cols.roots = roots;
  cols.table = joint.dependency == 1;
  // The largest code count decides the width of all columns: 256 codes run from 0 to 255 and fit
  // one byte, 257 need two.
  uint64_t most_codes = 0;
  for (uint64_t v = 0; v < vars; ++v) most_codes = std::max(most_codes, cols.codes(v));
  Outcome outcome;
  {
    // The block ends the life of `units`, so the instruction count is written back before the
    // result is built, and on the error return too.
    Units units(vm);
    ErrorCode e = most_codes <= 0x100
                      ? enumerate<uint8_t>(cols, units, evidence, queries, worlds, outcome)
                  : most_codes <= 0x10000
                      ? enumerate<uint16_t>(cols, units, evidence, queries, worlds, outcome)
                      : enumerate<uint32_t>(cols, units, evidence, queries, worlds, outcome);
    if (e != kOk) return e;
  }
  const double total = outcome.total;
  // A total of 0 means no world agrees with the evidence, so there is nothing to normalise. The
  // negated comparison also rejects NaN.
  if (!std::isfinite(total) || !(total > 0)) return ErrorCode::InvalidConditioning;
  // Returned before `remaining_budget` is consulted, as the worlds are gone and only the result
  // has to fit from here on.
  heap_release(*charge);
  const uint64_t q = queries.size();
  std::vector<JointRow> rows(outcome.row_codes.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (uint64_t i = 0; i < q; ++i) {
      rows[r].values.push_back(cols.value(queries[i], outcome.row_codes[r][i]));
    }
    rows[r].weight = outcome.row_weights[r];
  }

  uint64_t result_bytes = 0;
  // 3 rows over 2 queries need (104 * 2 + 32) * 3 + 104 = 824 bytes.
  if (__builtin_mul_overflow(uint64_t{104}, q, &result_bytes) ||
      __builtin_add_overflow(result_bytes, uint64_t{32}, &result_bytes) ||
      __builtin_mul_overflow(result_bytes, uint64_t{rows.size()}, &result_bytes) ||
      __builtin_add_overflow(result_bytes, uint64_t{104}, &result_bytes) ||
      result_bytes > remaining_budget(vm)) {
    return ErrorCode::Oom;
  }
  SnapshotContext ctx = new_snapshot_context();
  for (JointRow& r : rows) {
    // Normalises over the kept worlds: row weights 0.1 and 0.3 with a total of 0.4 become 0.25 and
    // 0.75.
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
  // `rows[0]` exists, because a positive total needs at least one kept world and the first kept
  // world creates a row. This has to come before `rows` is moved into the result.
  for (const Slot& v : rows[0].values) {
    result.kinds.push_back(static_cast<uint8_t>(value_kind(v.value)));
  }
  result.rows = std::move(rows);
  // Marks the result as a table joint, the form whose supports `collect_network_nodes` reads from
  // rows, so it can serve as the root of another network.
  result.dependency = 1;
  result.flags = 15;
  SlotResult made = joint_state_slot(vm, std::move(result));
  if (!made.ok()) return made.error();
  out = std::move(made.slot);
  return kOk;
}

}  // namespace tuvo::vm
