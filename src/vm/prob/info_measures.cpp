// Entropy of joint laws and the three information-measure host calls.
#include "vm/prob/info_measures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>

#include "bytecode/host_calls.hpp"
#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/heap.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::vm {

namespace {

constexpr double kSumTolerance = 1e-12;
constexpr double kNegativeTolerance = 1e-10;
constexpr uint64_t kGroupBytes = 16;  // one (representative, weight) entry per row
constexpr uint64_t kPrefetchRows = 16;

// One group of equal items: the first item that opened it and the weight summed so far.
struct Group {
  uint64_t representative = 0;
  double weight = 0;
};

// The final mix of a 64-bit hash, so that its low bits (which pick a bucket) depend on all
// of its bits.
uint64_t spread(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

// A hash of one cell that agrees with `value_eq`: numbers (the common cells) by their value
// here, with -0 as +0, everything else by `value_eq_hash`. A number never equals another
// kind, so the two families need not agree with each other.
inline uint64_t cell_hash(const Slot& s) {
  if (s.value.is_number()) {
    const double d = s.value.as_number();
    return std::bit_cast<uint64_t>(d == 0 ? 0.0 : d) * 0x9E3779B97F4A7C15ULL;
  }
  return value_eq_hash(s);
}

// `value_eq`, with two numbers compared in line (a NaN equals nothing).
inline bool cell_eq(const Slot& a, const Slot& b) {
  if (a.value.is_number() && b.value.is_number()) return a.value.as_number() == b.value.as_number();
  return value_eq(a, b);
}

// Groups items 0 .. n-1 in order: each joins the first group (in order of first appearance)
// whose representative it equals, or opens a new one. `hash(i)` must agree with `same`;
// candidates are found by open addressing over group numbers, and a probe that lands on a
// group with another hash only costs one more `same`. The group list never has room for more
// than n groups (16 bytes each) and the index keeps under 4 buckets (4 bytes each) per group,
// at least 16, so the grouping needs at most about 32 bytes per item. n is below 2^32 here:
// the units charged for n items are at least n × n, which would overflow first.
template <class Hash, class Same, class Weight>
ErrorCode group_items(uint64_t n, Hash hash, Same same, Weight weight, std::vector<Group>& groups) {
  std::vector<uint32_t> index(16, 0);  // group number + 1; 0 is a free bucket
  uint64_t mask = index.size() - 1;
  auto place = [&](uint64_t h, uint32_t entry) {
    uint64_t b = spread(h) & mask;
    while (index[b] != 0) b = (b + 1) & mask;
    index[b] = entry;
  };
  for (uint64_t i = 0; i < n; ++i) {
    const double w = weight(i);
    if (!std::isfinite(w) || w < 0) return ErrorCode::InvalidDistribution;  // -0 passes
    const uint64_t h = hash(i);
    uint64_t b = spread(h) & mask;
    bool found = false;
    while (index[b] != 0) {
      Group& g = groups[index[b] - 1];
      if (same(i, g.representative)) {
        g.weight += w;
        found = true;
        break;
      }
      b = (b + 1) & mask;
    }
    if (found) continue;
    if (groups.size() == groups.capacity()) {
      groups.reserve(std::min<uint64_t>(std::max<uint64_t>(16, 2 * groups.capacity()), n));
    }
    groups.push_back({i, w});
    index[b] = static_cast<uint32_t>(groups.size());
    if (2 * groups.size() > index.size()) {
      // Keep at most half the buckets taken, so probes stay short.
      index.assign(2 * index.size(), 0);
      mask = index.size() - 1;
      for (uint64_t g = 0; g < groups.size(); ++g) {
        place(hash(groups[g].representative), static_cast<uint32_t>(g + 1));
      }
    }
  }
  return ErrorCode::Ok;
}

// −Σ p × log2(p) over the groups of nonzero weight, in order, after the weights (summed in
// order from zero) are checked to add up to 1. The weights are used as they are.
Expected<double, ErrorCode> group_entropy(const std::vector<Group>& groups) {
  double sum = 0;
  for (const Group& g : groups) sum += g.weight;
  if (!(std::fabs(sum - 1) <= kSumTolerance)) return unexpected(ErrorCode::InvalidDistribution);
  double h = 0;
  for (const Group& g : groups) {
    if (g.weight > 0) h -= g.weight * std::log2(g.weight);
  }
  return h;
}

// Charges the n × n × k units of grouping n items over k columns and opens the 16 × n byte
// charge of its group table.
Expected<HeapCharge, ErrorCode> pay_for_grouping(Vm& vm, uint64_t n, uint64_t k) {
  uint64_t units = 0;
  if (__builtin_mul_overflow(n, n, &units) || __builtin_mul_overflow(units, k, &units)) {
    return unexpected(ErrorCode::Limit);
  }
  if (ErrorCode e = charge_work(vm, units); e != ErrorCode::Ok) return unexpected(e);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, kGroupBytes, &bytes)) return unexpected(ErrorCode::Oom);
  return heap_charge(vm.heap, bytes);
}

Expected<double, ErrorCode> table_entropy(Vm& vm, const JointState& joint,
                                          std::span<const uint64_t> columns) {
  const std::vector<JointRow>& rows = joint.rows;
  const uint64_t r = rows.size();
  auto charge = pay_for_grouping(vm, r, columns.size());
  if (!charge) return unexpected(charge.error());
  std::vector<Group> groups;
  const uint64_t first = columns.front(), last = columns.back();
  auto hash = [&](uint64_t i) {
    // Each row's cells are a block of their own: ask for a later row's early, since the walk
    // is otherwise bound by waiting for memory.
    if (i + kPrefetchRows < r) {
      const Slot* later = rows[i + kPrefetchRows].values.data();
      __builtin_prefetch(&later[first].value);
      __builtin_prefetch(&later[last].value);
    }
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (uint64_t c : columns) h = (h ^ cell_hash(rows[i].values[c])) * 0x100000001B3ULL;
    return h;
  };
  auto same = [&](uint64_t i, uint64_t j) {
    for (uint64_t c : columns) {
      if (!cell_eq(rows[i].values[c], rows[j].values[c])) return false;
    }
    return true;
  };
  // A row too short for the columns is refused like a row of invalid weight.
  auto weight = [&](uint64_t i) { return rows[i].values.size() > last ? rows[i].weight : NAN; };
  if (ErrorCode e = group_items(r, hash, same, weight, groups); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  auto h = group_entropy(groups);
  drop_heap_charge(std::move(*charge));
  if (!h) return h;
  return finish_measure(*h);
}

// The entropy of one distribution component, its alternatives grouped like table rows.
Expected<double, ErrorCode> distribution_entropy(Vm& vm, const Possibility& p) {
  const std::vector<Slot>& alts = p.alternatives;
  const std::vector<double>& weights = *p.weights;
  if (weights.size() != alts.size()) fatal("distribution with a weight count unlike its alternatives");
  auto charge = pay_for_grouping(vm, alts.size(), 1);
  if (!charge) return unexpected(charge.error());
  std::vector<Group> groups;
  auto hash = [&](uint64_t i) { return cell_hash(alts[i]); };
  auto same = [&](uint64_t i, uint64_t j) { return cell_eq(alts[i], alts[j]); };
  auto weight = [&](uint64_t i) { return weights[i]; };
  if (ErrorCode e = group_items(alts.size(), hash, same, weight, groups); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  return group_entropy(groups);
}

// Independent components: the entropy of a set is the sum of its members'.
Expected<double, ErrorCode> component_entropy(Vm& vm, const JointState& joint,
                                              std::span<const uint64_t> columns) {
  if (joint.components.size() != joint.names.size()) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  double total = 0;
  for (uint64_t c : columns) {
    const Value& v = joint.components[c].value;
    switch (v.variant()) {
      case Variant::Possibility: {
        const Possibility& p = *v.get<Variant::Possibility>();
        if (!p.weights) return unexpected(ErrorCode::UnsupportedOperation);
        auto h = distribution_entropy(vm, p);
        if (!h) return h;
        total += *h;
        break;
      }
      case Variant::JointState:
      case Variant::Kernel:
      case Variant::Network:
      case Variant::Function:
      case Variant::Task:
      case Variant::StateDist: return unexpected(ErrorCode::UnsupportedOperation);
      default: break;  // a certain value: no uncertainty
    }
  }
  return finish_measure(total);
}

enum class Measure { Entropy, Conditional, Mutual };

Measure measure_of(uint32_t index) {
  using bytecode::HostCall;
  using bytecode::host_call_number;
  if (index == host_call_number(HostCall::core_entropy)) return Measure::Entropy;
  if (index == host_call_number(HostCall::core_conditional_entropy)) return Measure::Conditional;
  if (index == host_call_number(HostCall::core_mutual_information)) return Measure::Mutual;
  fatal("information measure under another host-call index");
}

std::string_view operation_word(Measure m) {
  switch (m) {
    case Measure::Entropy: return "entropy";
    case Measure::Conditional: return "conditional_entropy";
    case Measure::Mutual: return "mutual_information";
  }
  return "";
}

// "names=…; input_revision=…": each list's names in column order joined by ",", the lists
// by ";".
std::string summary_text(const JointState& joint,
                         std::span<const std::vector<uint64_t>* const> lists, uint64_t revision) {
  std::string text = "names=";
  for (size_t l = 0; l < lists.size(); ++l) {
    if (l > 0) text += ';';
    for (size_t i = 0; i < lists[l]->size(); ++i) {
      if (i > 0) text += ',';
      text += joint.names[(*lists[l])[i]]->view();
    }
  }
  text += "; input_revision=";
  text += std::to_string(revision);
  return text;
}

}  // namespace

std::optional<uint64_t> variable_column(const std::vector<Rc<StringObject>>& names,
                                       std::string_view name) {
  auto at = std::find_if(names.begin(), names.end(),
                         [&](const Rc<StringObject>& n) { return n->view() == name; });
  if (at == names.end()) return std::nullopt;
  return static_cast<uint64_t>(at - names.begin());
}

// The revision the input was read at: its information cell's, else its node's, else the
// machine's.
uint64_t input_revision(const Vm& vm, const Slot& input) {
  if (input.information) {
    InformationRecord& cell = *input.information;
    auto guard = cell.lock.lock("information cell lock poisoned");
    return cell.state.revision;
  }
  if (input.derivation) return input.derivation->revision;
  return vm.revision;
}

Expected<std::vector<uint64_t>, ErrorCode> variable_columns(
    const std::vector<Rc<StringObject>>& names, const Slot& names_arg) {
  if (!names_arg.value.is(Variant::Array)) return unexpected(ErrorCode::Type);
  SharedArray& array = *names_arg.value.get<Variant::Array>();
  auto guard = array.lock.lock("array lock poisoned");
  const AccountedVec<Slot>& items = array.object.slots();
  if (items.size() == 0 || items.size() > names.size()) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  std::vector<uint64_t> columns;
  columns.reserve(items.size());
  for (const Slot& item : items) {
    if (!item.value.is_string()) return unexpected(ErrorCode::Type);
    const std::optional<uint64_t> found = variable_column(names, item.value.string_view());
    if (!found) return unexpected(ErrorCode::InvalidParameters);
    const uint64_t column = *found;
    if (std::find(columns.begin(), columns.end(), column) != columns.end()) {
      return unexpected(ErrorCode::InvalidParameters);
    }
    columns.push_back(column);
  }
  std::sort(columns.begin(), columns.end());
  return columns;
}

Expected<double, ErrorCode> marginal_entropy(Vm& vm, const JointState& joint,
                                             std::span<const uint64_t> columns) {
  if (columns.empty()) fatal("marginal_entropy of no columns");
  if (!joint.rows.empty()) return table_entropy(vm, joint, columns);
  return component_entropy(vm, joint, columns);
}

Expected<double, ErrorCode> finish_measure(double value) {
  if (!std::isfinite(value) || value < -kNegativeTolerance) {
    return unexpected(ErrorCode::InvalidDistribution);
  }
  return value > 0 ? value : 0.0;
}

ErrorCode information_measure(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                              Slot& out) {
  const Measure measure = measure_of(index);
  if (argc != (measure == Measure::Entropy ? 2u : 3u)) return ErrorCode::Type;
  const Slot input = resolve_slot(args[0]);
  if (!input.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& joint = *input.value.get<Variant::JointState>();

  auto x = variable_columns(joint.names, args[1]);
  if (!x) return x.error();
  std::vector<uint64_t> y;
  if (measure != Measure::Entropy) {
    auto given = variable_columns(joint.names, args[2]);
    if (!given) return given.error();
    y = std::move(*given);
  }

  double result = 0;
  if (measure == Measure::Entropy) {
    auto h = marginal_entropy(vm, joint, *x);
    if (!h) return h.error();
    result = *h;
  } else {
    std::vector<uint64_t> u = *x;
    for (uint64_t c : y) {
      if (std::find(x->begin(), x->end(), c) == x->end()) u.push_back(c);
    }
    std::sort(u.begin(), u.end());
    auto hu = marginal_entropy(vm, joint, u);
    if (!hu) return hu.error();
    if (measure == Measure::Conditional) {
      auto hy = marginal_entropy(vm, joint, y);
      if (!hy) return hy.error();
      result = *hu - *hy;
    } else {
      auto hx = marginal_entropy(vm, joint, *x);
      if (!hx) return hx.error();
      auto hy = marginal_entropy(vm, joint, y);
      if (!hy) return hy.error();
      result = (*hx + *hy) - *hu;
    }
    auto checked = finish_measure(result);
    if (!checked) return checked.error();
    result = *checked;
  }

  const std::vector<uint64_t>* lists[2] = {&*x, &y};
  const std::string summary = summary_text(
      joint, std::span(lists, measure == Measure::Entropy ? 1 : 2), input_revision(vm, args[0]));
  const Rc<Derivation> inputs[1] = {args[0].derivation};
  auto node = new_derivation(vm, kDerivationOperation, operation_word(measure), inputs, "", 0,
                             kExact, summary, kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  Slot result_slot(Value::number(result));
  result_slot.derivation = std::move(*link);
  out = std::move(result_slot);
  return ErrorCode::Ok;
}

ErrorCode core_entropy(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return information_measure(vm, bytecode::host_call_number(bytecode::HostCall::core_entropy),
                             args, argc, out);
}
ErrorCode core_conditional_entropy(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return information_measure(
      vm, bytecode::host_call_number(bytecode::HostCall::core_conditional_entropy), args, argc,
      out);
}
ErrorCode core_mutual_information(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return information_measure(
      vm, bytecode::host_call_number(bytecode::HostCall::core_mutual_information), args, argc,
      out);
}

}  // namespace tuvo::vm
