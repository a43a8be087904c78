// Growing trees, forests and boosted ensembles. The order of every draw, charge and sum is
// part of the result: a fit is re-verified by fitting again and comparing bytes, so each
// operation below is rounded on its own (this file builds without contraction) and every sum
// runs in sample-list order from -0.0.
#include "runtime/learned/trees_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_report.hpp"
#include "runtime/learned/trees_screen.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr double kLearningRate = 0.1;
constexpr double kHessianFloor = 0.000001;

using Samples = std::vector<uint32_t>;
using vm::JsonArray;

enum class TargetKind : uint8_t { Classification, Regression, Boosted };

// What one tree is fitted to.
struct TreeTargets {
  TargetKind kind = TargetKind::Classification;
  size_t labels = 0;
  std::vector<uint32_t> label_of;  // classification: the label index of each example
  std::vector<double> y;           // regression: target or residual
  std::vector<double> g, h;        // boosted: gradient and hessian
};

// One schema feature's values over the training list, laid out for partitioning.
struct Column {
  bool number = false;
  std::vector<double> num;      // kind "number"
  std::vector<int32_t> code;    // boolean 0/1, category index
  std::vector<uint8_t> null;
  bool any_null = false;        // a null anywhere in the training list
  // kind "number": (value, example) of the non-null examples by ascending value
  std::vector<std::pair<double, uint32_t>> order;
};

struct Candidate {
  double le = 0;    // "le" constant
  int32_t eq = 0;   // "eq" code
};

// The candidate's constant as the split node stores it.
JsonTree constant_of(const rules::Feature& feature, const Candidate& c) {
  if (feature.kind == "number") return JsonTree::of_float(c.le);
  if (feature.kind == "boolean") return JsonTree::of_bool(c.eq == 1);
  return JsonTree::of_string(feature.categories[static_cast<size_t>(c.eq)]);
}

// The total order of doubles (−0 before +0), as the candidate values are sorted.
bool total_less(double a, double b) {
  return std::signbit(a) != std::signbit(b) ? std::signbit(a) : a < b;
}

// The thresholds between the distinct neighbours of values sorted by `total_less`, appended
// in ascending order; value(i) gives the i-th of the n values.
template <typename Value>
void thresholds_of(size_t n, Value value, std::vector<Candidate>& out) {
  // At most one threshold per value: written in place, then cut to those made.
  size_t made = out.size();
  out.resize(made + n);
  bool have = false;
  double a = 0;
  for (size_t i = 0; i < n; ++i) {
    const double b = value(i);
    if (have && b == a) continue;
    if (have) {
      const double d = b - a;
      const double m = std::isfinite(d) ? a + d * 0.5 : b * 0.5 + a * 0.5;
      if (a < m && m < b && std::isfinite(m)) out[made++] = Candidate{m, 0};
    }
    a = b;
    have = true;
  }
  out.resize(made);
}

JsonTree feature_to_json(const rules::Feature& f) {
  JsonArray categories;
  for (const std::string& c : f.categories) categories.push_back(JsonTree::of_string(c));
  return json_object_of({{"categories", JsonTree::of_array(std::move(categories))},
                      {"kind", JsonTree::of_string(f.kind)},
                      {"name", JsonTree::of_string(f.name)},
                      {"nullable", JsonTree::of_bool(f.nullable)}});
}

// Whether the record's names ascend strictly: then the member a name is found at is the only
// one of that name.
bool names_ascend(const JsonTree& record) {
  if (record.type != JsonType::Object) return false;
  for (size_t j = 1; j < record.object.size(); ++j) {
    if (!(record.object[j - 1].first < record.object[j].first)) return false;
  }
  return true;
}

// The non-null examples of a number column by the total order of their values (equal ones
// by training index): a radix sort of keys that order as the values do.
void sort_by_total_order(Column& c, std::vector<uint64_t> keys[2], std::vector<uint32_t> index[2]) {
  const size_t n = c.num.size();
  keys[0].clear();
  index[0].clear();
  for (size_t i = 0; i < n; ++i) {
    if (c.null[i]) continue;
    uint64_t bits;
    std::memcpy(&bits, &c.num[i], sizeof bits);
    // Negative values (−0 among them) reversed below the positive ones.
    keys[0].push_back(bits >> 63 ? ~bits : bits | (uint64_t{1} << 63));
    index[0].push_back(static_cast<uint32_t>(i));
  }
  const size_t m = keys[0].size();
  keys[1].resize(m);
  index[1].resize(m);
  int from = 0;
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[257] = {};
    const uint64_t* k = keys[from].data();
    for (size_t j = 0; j < m; ++j) ++count[((k[j] >> shift) & 0xFF) + 1];
    // A pass where every key has the same digit keeps the order: skipped.
    if (m == 0 || count[((k[0] >> shift) & 0xFF) + 1] == m) continue;
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    const uint32_t* x = index[from].data();
    uint64_t* ko = keys[1 - from].data();
    uint32_t* xo = index[1 - from].data();
    for (size_t j = 0; j < m; ++j) {
      const size_t at = count[(k[j] >> shift) & 0xFF]++;
      ko[at] = k[j];
      xo[at] = x[j];
    }
    from = 1 - from;
  }
  c.order.resize(m);
  for (size_t j = 0; j < m; ++j) {
    const uint32_t i = index[from][j];
    c.order[j] = {c.num[i], i};
  }
}

std::vector<Column> make_columns(const std::vector<rules::Feature>& schema,
                                 const std::vector<rules::Example>& train) {
  std::vector<Column> cols(schema.size());
  std::vector<uint64_t> key_scratch[2];
  std::vector<uint32_t> index_scratch[2];
  std::vector<uint8_t> ascending(train.size());
  for (size_t i = 0; i < train.size(); ++i) ascending[i] = names_ascend(train[i].features);
  for (size_t f = 0; f < schema.size(); ++f) {
    Column& c = cols[f];
    c.number = schema[f].kind == "number";
    c.num.assign(train.size(), 0);
    c.code.assign(train.size(), 0);
    c.null.assign(train.size(), 0);
    // Records usually share one layout: the member where the name sat last time is tried
    // first (the first member of that name either way, as `json_find` gives it).
    size_t guess = 0;
    for (size_t i = 0; i < train.size(); ++i) {
      const JsonTree& record = train[i].features;
      const JsonTree* v = nullptr;
      if (ascending[i] && guess < record.object.size() &&
          record.object[guess].first == schema[f].name) {
        v = &record.object[guess].second;
      } else if (ascending[i]) {
        for (size_t j = 0; j < record.object.size(); ++j) {
          if (record.object[j].first != schema[f].name) continue;
          v = &record.object[j].second;
          guess = j;
          break;
        }
      } else {
        v = json_find(record, schema[f].name);
      }
      if (v == nullptr || v->type == JsonType::Null) {
        c.null[i] = 1;
        c.any_null = true;
      } else if (c.number) {
        c.num[i] = json_number_value(*v);
      } else if (v->type == JsonType::Bool) {
        c.code[i] = v->boolean ? 1 : 0;
      } else {
        const auto& cats = schema[f].categories;
        c.code[i] = static_cast<int32_t>(std::find(cats.begin(), cats.end(), v->text) - cats.begin());
      }
    }
    if (c.number) sort_by_total_order(c, key_scratch, index_scratch);
  }
  return cols;
}

// Strictly ascending by the total order of doubles, equal (==) neighbours dropped.
std::vector<Candidate> candidates_of(const rules::Feature& feature, const Column& col,
                                     const Samples& s, std::vector<double>& scratch) {
  std::vector<Candidate> out;
  if (feature.kind == "boolean") {
    out.push_back({0, 0});
    out.push_back({0, 1});
    return out;
  }
  if (feature.kind == "category") {
    for (size_t i = 0; i < feature.categories.size(); ++i) {
      out.push_back({0, static_cast<int32_t>(i)});
    }
    return out;
  }
  scratch.clear();
  for (uint32_t i : s) {
    if (!col.null[i]) scratch.push_back(col.num[i]);
  }
  std::sort(scratch.begin(), scratch.end(), total_less);
  thresholds_of(scratch.size(), [&](size_t i) { return scratch[i]; }, out);
  return out;
}

// Gini impurity from label counts: 1 - sum over labels, in order, of (c / m) squared.
double gini(const uint64_t* counts, size_t labels, uint64_t m) {
  const double md = static_cast<double>(m);
  double sum = -0.0;
  for (size_t l = 0; l < labels; ++l) {
    const double p = static_cast<double>(counts[l]) / md;
    sum += p * p;
  }
  return 1.0 - sum;
}

// `gini` of both sides of a two-label candidate, (a0, a1) of na samples and (b0, b1) of nb: the four
// quotients in two paired divisions where the target has them (each lane rounds as the
// scalar division does), then the same sums in the same order.
inline void gini2_pair(uint64_t a0, uint64_t a1, uint64_t na, uint64_t b0, uint64_t b1,
                       uint64_t nb, double& ga, double& gb) {
#if defined(__SSE2__)
  const __m128d qa = _mm_div_pd(_mm_set_pd(static_cast<double>(a1), static_cast<double>(a0)),
                                _mm_set1_pd(static_cast<double>(na)));
  const __m128d qb = _mm_div_pd(_mm_set_pd(static_cast<double>(b1), static_cast<double>(b0)),
                                _mm_set1_pd(static_cast<double>(nb)));
  double p[2], q[2];
  _mm_storeu_pd(p, qa);
  _mm_storeu_pd(q, qb);
#else
  const double p[2] = {static_cast<double>(a0) / static_cast<double>(na),
                       static_cast<double>(a1) / static_cast<double>(na)};
  const double q[2] = {static_cast<double>(b0) / static_cast<double>(nb),
                       static_cast<double>(b1) / static_cast<double>(nb)};
#endif
  double sa = -0.0;
  sa += p[0] * p[0];
  sa += p[1] * p[1];
  ga = 1.0 - sa;
  double sb = -0.0;
  sb += q[0] * q[0];
  sb += q[1] * q[1];
  gb = 1.0 - sb;
}

Expected<double, ErrorCode> node_score(const TreeTargets& t, const Samples& s,
                                       std::vector<uint64_t>& counts) {
  if (s.empty()) return unexpected(ErrorCode::Schema);
  const double m = static_cast<double>(s.size());
  double score = 0;
  switch (t.kind) {
    case TargetKind::Classification: {
      counts.assign(t.labels, 0);
      for (uint32_t i : s) ++counts[t.label_of[i]];
      score = gini(counts.data(), t.labels, s.size());
      break;
    }
    case TargetKind::Regression: {
      double sum = -0.0;
      for (uint32_t i : s) sum += t.y[i];
      const double mean = sum / m;
      double sq = -0.0;
      for (uint32_t i : s) {
        const double e = t.y[i] - mean;
        sq += e * e;
      }
      score = sq / m;
      break;
    }
    case TargetKind::Boosted: {
      double g = -0.0, h = -0.0;
      for (uint32_t i : s) {
        g += t.g[i];
        h += t.h[i];
      }
      score = g * g / (h + 1.0);
      break;
    }
  }
  if (!std::isfinite(score)) return unexpected(ErrorCode::Schema);
  return score;
}

Expected<JsonTree, ErrorCode> leaf_node(const TreeTargets& t, const Samples& s) {
  const double m = static_cast<double>(s.size());
  JsonArray label_counts;
  JsonTree value;
  if (t.kind == TargetKind::Classification) {
    std::vector<uint64_t> counts(t.labels, 0);
    for (uint32_t i : s) ++counts[t.label_of[i]];
    for (uint64_t c : counts) label_counts.push_back(JsonTree::of_unsigned(c));
  } else {
    double v = 0;
    if (t.kind == TargetKind::Regression) {
      double sum = -0.0;
      for (uint32_t i : s) sum += t.y[i];
      v = sum / m;
    } else {
      double g = -0.0, h = -0.0;
      for (uint32_t i : s) {
        g += t.g[i];
        h += t.h[i];
      }
      v = -g / (h + 1.0);
    }
    auto bits = encode_f64_bits_hex(v);
    if (!bits) return unexpected(bits.error());
    value = JsonTree::of_string(std::move(*bits));
  }
  return json_object_of({{"count", JsonTree::of_unsigned(s.size())},
                      {"kind", JsonTree::of_string("leaf")},
                      {"label_counts", JsonTree::of_array(std::move(label_counts))},
                      {"value", std::move(value)}});
}

struct BestSplit {
  bool found = false;
  size_t feature = 0;
  const Candidate* candidate = nullptr;
  bool missing_left = true;
  double gain = 0;
  Samples left, right;
};

// The state of growing one tree.
struct TreeBuilder {
  const std::vector<rules::Feature>& schema;
  const std::vector<Column>& columns;
  const TreeTargets& targets;
  const ValidatedTreeOptions& options;
  TreesPcg32& rng;
  vm::Vm& vm;
  bool feature_sampling = false;
  JsonArray nodes;
  uint64_t split_evaluations = 0;
  std::vector<double> scratch;
  std::vector<uint64_t> counts;
  Candidate best_constant;

  TreeBuilder(const std::vector<rules::Feature>& schema_, const std::vector<Column>& columns_,
              const TreeTargets& targets_, const ValidatedTreeOptions& options_,
              TreesPcg32& rng_, vm::Vm& vm_, bool sampling)
      : schema(schema_), columns(columns_), targets(targets_), options(options_), rng(rng_),
        vm(vm_), feature_sampling(sampling) {}

  std::vector<size_t> candidate_features() {
    const size_t q = schema.size();
    std::vector<size_t> order(q);
    std::iota(order.begin(), order.end(), size_t{0});
    if (!feature_sampling) return order;
    const size_t c = std::max<size_t>(1, static_cast<size_t>(std::floor(std::sqrt(static_cast<double>(q)))));
    for (size_t i = 0; i < c; ++i) {
      const size_t r = rng.below(q - i);
      std::swap(order[i], order[i + r]);
    }
    order.resize(c);
    std::sort(order.begin(), order.end());
    return order;
  }

  // The node's non-null samples of a number feature by ascending value (equal values in any
  // order), every occurrence, as (value, payload of the training index). A large node scans
  // the fit's sorted order, counting its occurrences; a small one sorts its own.
  std::vector<uint32_t> occurrences;
  template <typename Payload>
  void sorted_by_value(const Column& col, const Samples& s,
                       std::vector<std::pair<double, uint32_t>>& out, Payload payload) {
    out.clear();
    out.reserve(s.size());
    if (s.size() * 8 >= col.order.size()) {
      if (occurrences.size() < col.num.size()) occurrences.assign(col.num.size(), 0);
      for (uint32_t i : s) ++occurrences[i];
      for (const auto& [value, i] : col.order) {
        for (uint32_t k = occurrences[i]; k > 0; --k) out.emplace_back(value, payload(i));
      }
      for (uint32_t i : s) occurrences[i] = 0;
      return;
    }
    for (uint32_t i : s) {
      if (!col.null[i]) out.emplace_back(col.num[i], payload(i));
    }
    std::sort(out.begin(), out.end(),
              [](const auto& x, const auto& y) { return total_less(x.first, y.first); });
  }

  // Classification nodes need only label counts, so a node is its examples each once with
  // its multiplicity (a bootstrap list repeats them) and, per number feature, its non-null
  // examples by ascending value: ranges of arrays that every split partitions in place,
  // keeping their order, so no node sorts or scans the whole fit.
  std::vector<uint32_t> weight;         // occurrences of each training example in the tree's list
  std::vector<uint32_t> members;        // the examples present, a node's a range of them
  std::vector<int32_t> number_slot;     // per feature: its index among the number features, or -1
  std::vector<std::vector<uint32_t>> by_value_lists;  // per number feature: examples by value
  std::vector<uint32_t> partition_scratch;
  std::vector<uint8_t> goes_left;
  // Label counts: all of a node's samples, the null ones, those below the current threshold
  // (or equal to the current code), each side of a candidate, and per code for eq features.
  std::vector<uint64_t> total_counts, null_counts, below_counts, left_counts, right_counts;
  std::vector<uint64_t> code_counts;

  // A classification node: members [begin, end) with `m` samples in all, and for number
  // feature k the range [bounds[2k], bounds[2k + 1]) of its list.
  struct CountedNode {
    uint32_t begin = 0, end = 0;
    uint64_t m = 0;
    std::vector<uint32_t> bounds;
  };

  CountedNode counted_root(const Samples& s) {
    const size_t n = columns.empty() ? 0 : columns[0].num.size();
    weight.assign(n, 0);
    for (uint32_t i : s) ++weight[i];
    members.clear();
    for (uint32_t i = 0; i < n; ++i) {
      if (weight[i] != 0) members.push_back(i);
    }
    CountedNode root;
    root.end = static_cast<uint32_t>(members.size());
    root.m = s.size();
    number_slot.assign(columns.size(), -1);
    size_t numbers = 0;
    for (size_t f = 0; f < columns.size(); ++f) {
      if (columns[f].number) number_slot[f] = static_cast<int32_t>(numbers++);
    }
    by_value_lists.resize(numbers);
    for (size_t f = 0; f < columns.size(); ++f) {
      if (number_slot[f] < 0) continue;
      std::vector<uint32_t>& list = by_value_lists[static_cast<size_t>(number_slot[f])];
      // Written for every example, kept for those present: no branch to mispredict.
      list.resize(columns[f].order.size() + 1);
      size_t kept = 0;
      for (const auto& entry : columns[f].order) {
        list[kept] = entry.second;
        kept += weight[entry.second] != 0;
      }
      list.resize(kept);
      root.bounds.push_back(0);
      root.bounds.push_back(static_cast<uint32_t>(list.size()));
    }
    partition_scratch.resize(members.size());
    goes_left.assign(n, 0);
    return root;
  }

  // Label counts of the node's samples into `into` (weighted by multiplicity).
  void member_counts(const CountedNode& node, std::vector<uint64_t>& into) const {
    into.assign(targets.labels, 0);
    for (uint32_t j = node.begin; j < node.end; ++j) {
      const uint32_t i = members[j];
      into[targets.label_of[i]] += weight[i];
    }
  }

  // Keeps the order of list[begin, end) on each side: the left ones first. Returns the
  // position where the right ones start.
  uint32_t stable_split(std::vector<uint32_t>& list, uint32_t begin, uint32_t end) {
    uint32_t* data = list.data();
    uint32_t* right = partition_scratch.data();
    const uint8_t* side = goes_left.data();
    uint32_t out = begin, r = 0;
    for (uint32_t j = begin; j < end; ++j) {
      // Written to both places, kept on one: no branch to mispredict.
      const uint32_t i = data[j];
      const uint32_t left = side[i];
      data[out] = i;
      right[r] = i;
      out += left;
      r += left ^ 1;
    }
    std::copy(right, right + r, data + out);
    return out;
  }

  // Which side of the split example i goes to.
  static bool sends_left(const Column& col, const Candidate& cand, bool missing_left,
                         uint32_t i) {
    if (col.null[i]) return missing_left;
    if (col.number) return col.num[i] <= cand.le;
    return col.code[i] == cand.eq;
  }

  // The children of `node` under the chosen split; their sample totals in m.
  void split_counted(const CountedNode& node, const Column& col, const Candidate& cand,
                     bool missing_left, bool lists_needed, CountedNode& left,
                     CountedNode& right) {
    uint64_t left_m = 0;
    for (uint32_t j = node.begin; j < node.end; ++j) {
      const uint32_t i = members[j];
      const bool go_left = sends_left(col, cand, missing_left, i);
      goes_left[i] = go_left ? 1 : 0;
      left_m += go_left ? weight[i] : 0;
    }
    const uint32_t mid = stable_split(members, node.begin, node.end);
    left.begin = node.begin;
    left.end = mid;
    left.m = left_m;
    right.begin = mid;
    right.end = node.end;
    right.m = node.m - left_m;
    // Children that are sure to be leaves need only their members.
    if (!lists_needed) return;
    left.bounds.resize(node.bounds.size());
    right.bounds.resize(node.bounds.size());
    for (size_t k = 0; k < by_value_lists.size(); ++k) {
      const uint32_t b = node.bounds[2 * k], e = node.bounds[2 * k + 1];
      const uint32_t at = stable_split(by_value_lists[k], b, e);
      left.bounds[2 * k] = b;
      left.bounds[2 * k + 1] = at;
      right.bounds[2 * k] = at;
      right.bounds[2 * k + 1] = e;
    }
  }

  static void partition(const Column& col, const Candidate& cand, bool missing_left,
                        const Samples& s, Samples& left, Samples& right) {
    left.clear();
    right.clear();
    for (uint32_t i : s) {
      (sends_left(col, cand, missing_left, i) ? left : right).push_back(i);
    }
  }

  // The exact gain of one candidate as the rule computes it: the partition in list order and
  // the two sides' scores. False when passed over (min_leaf) or not a candidate (gain not
  // finite and above 0); 36 when a side's score is not finite.
  Expected<bool, ErrorCode> exact_gain(const Samples& s, double P, size_t f, const Candidate& cand,
                                       bool missing_left, Samples& left, Samples& right,
                                       double& gain) {
    partition(columns[f], cand, missing_left, s, left, right);
    if (left.size() < options.min_leaf || right.size() < options.min_leaf) return false;
    auto L = node_score(targets, left, counts);
    if (!L) return unexpected(L.error());
    auto R = node_score(targets, right, counts);
    if (!R) return unexpected(R.error());
    if (targets.kind == TargetKind::Boosted) {
      gain = *L + *R - P;
    } else {
      const double weighted =
          *L * static_cast<double>(left.size()) + *R * static_cast<double>(right.size());
      gain = P - weighted / static_cast<double>(s.size());
    }
    return std::isfinite(gain) && gain > 0;
  }

  // Charges n evaluations of m units each and counts them, when all of them fit at once.
  bool prepay_evaluations(uint64_t n, uint64_t m) {
    uint64_t units;
    if (__builtin_mul_overflow(n, m, &units) || UINT64_MAX - split_evaluations < n) return false;
    if (vm::charge_work(vm, units) != kOk) return false;
    split_evaluations += n;
    return true;
  }

  std::vector<Candidate> feature_candidates;

  // Every candidate in rule order, each charged before it is evaluated, the gain computed
  // from the partition in list order (variance and boosted nodes the screen cannot take).
  ErrorCode literal_split(const Samples& s, double P, const std::vector<size_t>& features,
                          BestSplit& best) {
    const uint64_t m = s.size();
    Samples left, right;
    for (size_t f : features) {
      const Column& col = columns[f];
      bool any_null = false;
      for (uint32_t i : s) any_null = any_null || col.null[i];
      std::vector<Candidate>& cands = feature_candidates;
      cands = candidates_of(schema[f], col, s, scratch);
      for (size_t ci = 0; ci < cands.size(); ++ci) {
        const Candidate& cand = cands[ci];
        for (bool missing_left : {true, false}) {
          if (ErrorCode e = vm::charge_work(vm, m); e != kOk) return e;
          if (split_evaluations == UINT64_MAX) return ErrorCode::Limit;
          ++split_evaluations;
          // Without a null both passes give one partition, and equal gains keep the first.
          if (!missing_left && !any_null) continue;
          double gain = 0;
          auto candidate = exact_gain(s, P, f, cand, missing_left, left, right, gain);
          if (!candidate) return candidate.error();
          if (!*candidate) continue;
          if (best.found && !(gain > best.gain)) continue;
          best.found = true;
          best.feature = f;
          best.candidate = &cand;
          best.missing_left = missing_left;
          best.gain = gain;
        }
      }
      if (best.found && best.feature == f) {
        // The candidate list dies with this iteration: keep the constant by value.
        best_constant = *best.candidate;
        best.candidate = &best_constant;
      }
    }
    return kOk;
  }

  // The same choice for a classification node from label counts alone: Gini depends only on
  // the counts of each side, so a sweep over the values in ascending order gives every
  // candidate's exact gain. A sweep cannot fail part way, so a feature's evaluations are
  // charged in one step when they all fit, else one by one to the one that does not.
  ErrorCode counted_split(const CountedNode& node, double P, const std::vector<size_t>& features,
                          BestSplit& best) {
    const uint64_t m = node.m;
    const double md = static_cast<double>(m);
    const size_t L = targets.labels;
    double best_weighted = 0;
    below_counts.assign(L, 0);
    left_counts.assign(L, 0);
    right_counts.assign(L, 0);
    for (size_t f : features) {
      const Column& col = columns[f];
      std::vector<Candidate>& cands = feature_candidates;
      cands.clear();
      std::fill(below_counts.begin(), below_counts.end(), 0);
      const uint32_t* list = nullptr;
      uint32_t list_size = 0;
      bool any_null = false;
      if (col.number) {
        // The node's non-null values in ascending order give the thresholds; the null
        // samples are the rest.
        const size_t k = static_cast<size_t>(number_slot[f]);
        list = by_value_lists[k].data() + node.bounds[2 * k];
        list_size = node.bounds[2 * k + 1] - node.bounds[2 * k];
        const double* num = col.num.data();
        thresholds_of(list_size, [&](size_t j) { return num[list[j]]; }, cands);
        if (col.any_null) {
          null_counts = total_counts;
          uint64_t present = 0;
          for (uint32_t j = 0; j < list_size; ++j) {
            const uint32_t i = list[j];
            null_counts[targets.label_of[i]] -= weight[i];
            present += weight[i];
          }
          any_null = present < m;
        } else {
          null_counts.assign(L, 0);
        }
      } else {
        cands = candidates_of(schema[f], col, {}, scratch);
        null_counts.assign(L, 0);
        code_counts.assign(std::max<size_t>(cands.size(), 2) * L, 0);
        for (uint32_t j = node.begin; j < node.end; ++j) {
          const uint32_t i = members[j];
          const uint32_t l = targets.label_of[i];
          if (col.null[i]) {
            null_counts[l] += weight[i];
            any_null = true;
          } else {
            code_counts[static_cast<size_t>(col.code[i]) * L + l] += weight[i];
          }
        }
      }
      const bool prepaid = prepay_evaluations(2 * static_cast<uint64_t>(cands.size()), m);
      uint32_t next = 0;
      for (size_t ci = 0; ci < cands.size(); ++ci) {
        const Candidate& cand = cands[ci];
        if (col.number) {
          // Candidates ascend, so the samples at or below each threshold only grow.
          const double* num = col.num.data();
          while (next < list_size && num[list[next]] <= cand.le) {
            const uint32_t i = list[next++];
            below_counts[targets.label_of[i]] += weight[i];
          }
        } else {
          for (size_t l = 0; l < L; ++l) {
            below_counts[l] = code_counts[static_cast<size_t>(cand.eq) * L + l];
          }
        }
        for (bool missing_left : {true, false}) {
          if (!prepaid) {
            if (ErrorCode e = vm::charge_work(vm, m); e != kOk) return e;
            if (split_evaluations == UINT64_MAX) return ErrorCode::Limit;
            ++split_evaluations;
          }
          // Without a null both passes give one partition, and equal gains keep the first.
          if (!missing_left && !any_null) continue;
          // gain = P - weighted / m falls as `weighted` grows (each operation rounds
          // monotonically), so a candidate whose weighted impurity is not below the best's
          // cannot have a greater gain and is passed over before the division.
          double weighted = 0;
          if (L == 2) {
            // The two-label case of the general sweep below, the same operations in order.
            const uint64_t l0 = below_counts[0] + (missing_left ? null_counts[0] : 0);
            const uint64_t l1 = below_counts[1] + (missing_left ? null_counts[1] : 0);
            const uint64_t nl = l0 + l1;
            const uint64_t nr = (total_counts[0] - l0) + (total_counts[1] - l1);
            if (nl < options.min_leaf || nr < options.min_leaf) continue;
            double Lg, Rg;
            gini2_pair(l0, l1, nl, total_counts[0] - l0, total_counts[1] - l1, nr, Lg, Rg);
            weighted = Lg * static_cast<double>(nl) + Rg * static_cast<double>(nr);
          } else {
            uint64_t nl = 0, nr = 0;
            for (size_t l = 0; l < L; ++l) {
              left_counts[l] = below_counts[l] + (missing_left ? null_counts[l] : 0);
              right_counts[l] = total_counts[l] - left_counts[l];
              nl += left_counts[l];
              nr += right_counts[l];
            }
            if (nl < options.min_leaf || nr < options.min_leaf) continue;
            const double Lg = gini(left_counts.data(), L, nl);
            const double Rg = gini(right_counts.data(), L, nr);
            weighted = Lg * static_cast<double>(nl) + Rg * static_cast<double>(nr);
          }
          if (best.found && !(weighted < best_weighted)) continue;
          const double gain = P - weighted / md;
          if (!std::isfinite(gain) || !(gain > 0)) continue;
          if (best.found && !(gain > best.gain)) continue;
          best_weighted = weighted;
          best.found = true;
          best.feature = f;
          best_constant = cand;
          best.candidate = &best_constant;
          best.missing_left = missing_left;
          best.gain = gain;
        }
      }
    }
    return kOk;
  }

  // Variance and boosted nodes whose magnitudes rule out an overflow: screened.
  trees::GainScreen screen;
  bool prepare_screen(const Samples& s, double P) {
    if (targets.kind == TargetKind::Boosted) {
      return screen.prepare(trees::GainScreen::Kind::Boosted, targets.g.data(), targets.h.data(),
                            targets.g.size(), s.data(), s.size(), P);
    }
    return screen.prepare(trees::GainScreen::Kind::Variance, targets.y.data(), nullptr,
                          targets.y.size(), s.data(), s.size(), P);
  }

  struct Screened {
    double upper;     // the bound on the exact gain
    uint64_t order;   // the position in rule order
    uint32_t feature_slot;
    uint32_t candidate;
    bool missing_left;
  };
  std::vector<std::vector<std::pair<double, uint32_t>>> by_value;  // (value, training index)
  std::vector<trees::SideSums> code_sums;
  std::vector<Screened> screened;

  // The same choice as `literal_split`: all of the node's evaluations are charged first (in
  // one step when they fit, else one by one to the one that does not), every candidate gets a
  // bound from sorted prefix sums, and candidates are computed exactly in descending order of
  // bound until the bound falls below the best exact gain, the earliest in rule order winning
  // among equal gains. No score can overflow here, so no evaluation fails after its charge.
  ErrorCode screened_split(const Samples& s, double P, const std::vector<size_t>& features,
                           BestSplit& best) {
    const uint64_t m = s.size();
    // Each number feature's non-null samples sorted by value once: the thresholds come from
    // them as `candidates_of` makes them, and so do the prefix sums.
    std::vector<std::vector<Candidate>> lists(features.size());
    if (by_value.size() < features.size()) by_value.resize(features.size());
    uint64_t evaluations = 0;
    for (size_t slot = 0; slot < features.size(); ++slot) {
      const size_t f = features[slot];
      const Column& col = columns[f];
      if (col.number) {
        auto& sorted_values = by_value[slot];
        sorted_by_value(col, s, sorted_values, [](uint32_t i) { return i; });
        thresholds_of(
            sorted_values.size(), [&](size_t i) { return sorted_values[i].first; }, lists[slot]);
      } else {
        lists[slot] = candidates_of(schema[f], col, s, scratch);
      }
      evaluations += 2 * lists[slot].size();
    }
    uint64_t units = 0;
    if (!__builtin_mul_overflow(evaluations, m, &units) &&
        split_evaluations <= UINT64_MAX - evaluations &&
        vm::charge_work(vm, units) == kOk) {
      split_evaluations += evaluations;
    } else {
      for (uint64_t e = 0; e < evaluations; ++e) {
        if (ErrorCode code = vm::charge_work(vm, m); code != kOk) return code;
        if (split_evaluations == UINT64_MAX) return ErrorCode::Limit;
        ++split_evaluations;
      }
    }

    screened.clear();
    uint64_t order = 0;
    for (size_t slot = 0; slot < features.size(); ++slot) {
      const size_t f = features[slot];
      const Column& col = columns[f];
      const std::vector<Candidate>& cands = lists[slot];
      const auto& sorted_values = by_value[slot];
      trees::SideSums total, nulls;
      if (!col.number) code_sums.assign(std::max<size_t>(cands.size(), 2), trees::SideSums{});
      for (uint64_t j = 0; j < m; ++j) {
        const uint32_t i = s[j];
        const double a = screen.a(i), b = screen.b(i);
        ++total.count;
        total.a += a;
        total.b += b;
        if (col.null[i]) {
          ++nulls.count;
          nulls.a += a;
          nulls.b += b;
        } else if (!col.number) {
          trees::SideSums& c = code_sums[static_cast<size_t>(col.code[i])];
          ++c.count;
          c.a += a;
          c.b += b;
        }
      }
      const bool any_null = nulls.count > 0;
      trees::SideSums below;
      size_t next = 0;
      for (size_t ci = 0; ci < cands.size(); ++ci) {
        const Candidate& cand = cands[ci];
        if (col.number) {
          while (next < sorted_values.size() && sorted_values[next].first <= cand.le) {
            const uint64_t j = sorted_values[next++].second;
            ++below.count;
            below.a += screen.a(j);
            below.b += screen.b(j);
          }
        } else {
          below = code_sums[static_cast<size_t>(cand.eq)];
        }
        for (bool missing_left : {true, false}) {
          const uint64_t at = order++;
          if (!missing_left && !any_null) continue;
          trees::SideSums left = below;
          if (missing_left) {
            left.count += nulls.count;
            left.a += nulls.a;
            left.b += nulls.b;
          }
          const trees::SideSums right{total.count - left.count, total.a - left.a,
                                      total.b - left.b};
          if (left.count < options.min_leaf || right.count < options.min_leaf) continue;
          const double upper = screen.gain_upper(left, right);
          if (!(upper > 0)) continue;
          screened.push_back({upper, at, static_cast<uint32_t>(slot), static_cast<uint32_t>(ci),
                              missing_left});
        }
      }
    }
    // The highest bound first: its exact gain usually leaves few others within reach.
    Samples left, right;
    uint64_t best_order = 0;
    auto by_bound = [](const Screened& x, const Screened& y) {
      return x.upper != y.upper ? x.upper > y.upper : x.order < y.order;
    };
    if (!screened.empty()) {
      auto top = std::min_element(screened.begin(), screened.end(), by_bound);
      std::iter_swap(screened.begin(), top);
      const Screened& c = screened.front();
      double gain = 0;
      auto candidate = exact_gain(s, P, features[c.feature_slot],
                                  lists[c.feature_slot][c.candidate], c.missing_left, left,
                                  right, gain);
      if (!candidate) return candidate.error();
      if (*candidate) {
        // Only bounds reaching this gain can win; the first candidate is evaluated again
        // below, in its turn.
        screened.erase(std::remove_if(screened.begin(), screened.end(),
                                      [&](const Screened& x) { return x.upper < gain; }),
                       screened.end());
      }
    }
    std::sort(screened.begin(), screened.end(), by_bound);
    for (const Screened& c : screened) {
      if (best.found && c.upper < best.gain) break;
      const size_t f = features[c.feature_slot];
      const Candidate& cand = lists[c.feature_slot][c.candidate];
      double gain = 0;
      auto candidate = exact_gain(s, P, f, cand, c.missing_left, left, right, gain);
      if (!candidate) return candidate.error();
      if (!*candidate) continue;
      if (best.found && !(gain > best.gain) && !(gain == best.gain && c.order < best_order)) {
        continue;
      }
      best.found = true;
      best.feature = f;
      best_constant = cand;
      best.candidate = &best_constant;
      best.missing_left = c.missing_left;
      best.gain = gain;
      best_order = c.order;
    }
    return kOk;
  }

  // The tree from its sample list, numbered in pre-order.
  Expected<uint32_t, ErrorCode> grow_tree(const Samples& s) {
    if (targets.kind != TargetKind::Classification) return grow(s, 0);
    CountedNode root = counted_root(s);
    return grow_counted(root, 0);
  }

  // `grow` for a classification node held as counts.
  Expected<uint32_t, ErrorCode> grow_counted(CountedNode& node, uint64_t depth) {
    const uint64_t m = node.m;
    if (ErrorCode e = vm::charge_work(vm, m); e != kOk) return unexpected(e);
    if (nodes.size() >= kMaxModelNodes) return unexpected(ErrorCode::Limit);
    const auto k = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
    member_counts(node, total_counts);
    if (depth >= options.max_depth || m < 2 * options.min_leaf) return counted_leaf(k, node);
    if (m == 0) return unexpected(ErrorCode::Schema);
    const double P = gini(total_counts.data(), targets.labels, m);
    if (!std::isfinite(P)) return unexpected(ErrorCode::Schema);

    BestSplit best;
    const std::vector<size_t> features = candidate_features();
    if (auto e = counted_split(node, P, features, best); e != kOk) return unexpected(e);
    if (!best.found) return counted_leaf(k, node);
    const rules::Feature& feature = schema[best.feature];
    JsonTree constant = constant_of(feature, best_constant);
    auto gain_bits = encode_f64_bits_hex(best.gain);
    if (!gain_bits) return unexpected(gain_bits.error());
    const bool missing_left = best.missing_left;
    CountedNode left, right;
    split_counted(node, columns[best.feature], best_constant, missing_left,
                  depth + 1 < options.max_depth, left, right);
    node.bounds = std::vector<uint32_t>();
    auto l = grow_counted(left, depth + 1);
    if (!l) return unexpected(l.error());
    left.bounds = std::vector<uint32_t>();
    auto r = grow_counted(right, depth + 1);
    if (!r) return unexpected(r.error());
    nodes[k] = split_node(feature, std::move(constant), std::move(*gain_bits), *l, missing_left, *r);
    return k;
  }

  // A leaf from the node's label counts (`total_counts`), as `leaf_node` writes it.
  Expected<uint32_t, ErrorCode> counted_leaf(uint32_t k, const CountedNode& node) {
    JsonArray label_counts;
    label_counts.reserve(total_counts.size());
    for (uint64_t c : total_counts) label_counts.push_back(JsonTree::of_unsigned(c));
    JsonTree leaf = JsonTree::of_object();
    leaf.object.reserve(4);
    leaf.object.emplace_back("count", JsonTree::of_unsigned(node.m));
    leaf.object.emplace_back("kind", JsonTree::of_string("leaf"));
    leaf.object.emplace_back("label_counts", JsonTree::of_array(std::move(label_counts)));
    leaf.object.emplace_back("value", JsonTree());
    nodes[k] = std::move(leaf);
    return k;
  }

  static JsonTree split_node(const rules::Feature& feature, JsonTree constant, std::string gain,
                             uint32_t left, bool missing_left, uint32_t right) {
    // Members written in key order directly, each moved in once.
    JsonTree node = JsonTree::of_object();
    node.object.reserve(8);
    node.object.emplace_back("constant", std::move(constant));
    node.object.emplace_back("feature", JsonTree::of_string(feature.name));
    node.object.emplace_back("gain", JsonTree::of_string(std::move(gain)));
    node.object.emplace_back("kind", JsonTree::of_string("split"));
    node.object.emplace_back("left", JsonTree::of_unsigned(left));
    node.object.emplace_back("missing_left", JsonTree::of_bool(missing_left));
    node.object.emplace_back("operator", JsonTree::of_string(feature.kind == "number" ? "le" : "eq"));
    node.object.emplace_back("right", JsonTree::of_unsigned(right));
    return node;
  }

  Expected<uint32_t, ErrorCode> grow(const Samples& s, uint64_t depth) {
    const uint64_t m = s.size();
    if (ErrorCode e = vm::charge_work(vm, m); e != kOk) return unexpected(e);
    if (nodes.size() >= kMaxModelNodes) return unexpected(ErrorCode::Limit);
    const auto k = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
    if (depth >= options.max_depth || m < 2 * options.min_leaf) return store_leaf(k, s, depth);
    auto parent = node_score(targets, s, counts);
    if (!parent) return unexpected(parent.error());
    const double P = *parent;

    BestSplit best;
    const std::vector<size_t> features = candidate_features();
    if (targets.kind != TargetKind::Classification && prepare_screen(s, P)) {
      if (auto e = screened_split(s, P, features, best); e != kOk) return unexpected(e);
    } else if (auto e = literal_split(s, P, features, best); e != kOk) {
      return unexpected(e);
    }
    if (best.found) {
      partition(columns[best.feature], best_constant, best.missing_left, s, best.left, best.right);
    }
    if (!best.found) return store_leaf(k, s, depth);
    const rules::Feature& feature = schema[best.feature];
    JsonTree constant = constant_of(schema[best.feature], *best.candidate);
    auto gain_bits = encode_f64_bits_hex(best.gain);
    if (!gain_bits) return unexpected(gain_bits.error());
    Samples right_samples = std::move(best.right);
    auto l = grow(best.left, depth + 1);
    if (!l) return unexpected(l.error());
    best.left = Samples();
    auto r = grow(right_samples, depth + 1);
    if (!r) return unexpected(r.error());
    nodes[k] = split_node(feature, std::move(constant), std::move(*gain_bits), *l,
                          best.missing_left, *r);
    return k;
  }

  Expected<uint32_t, ErrorCode> store_leaf(uint32_t k, const Samples& s, uint64_t depth) {
    auto leaf = leaf_node(targets, s);
    if (!leaf) return unexpected(leaf.error());
    if (!routes.empty()) {
      // The value as the walk reads it back from the node, and where each sample ends.
      auto v = decode_f64_bits_hex(*json_find(*leaf, "value"));
      if (!v) return unexpected(v.error());
      for (uint32_t i : s) routes[i] = {*v, depth + 1};
    }
    nodes[k] = std::move(*leaf);
    return k;
  }

  // Boosting: for each training example (every one is in the sample list once), the value of
  // the leaf it reaches and the nodes on its way there.
  struct Route {
    double value = 0;
    uint64_t nodes = 0;
  };
  std::vector<Route> routes;
};

double logistic(double f) {
  if (f >= 0) return 1.0 / (1.0 + std::exp(-f));
  const double e = std::exp(f);
  return e / (e + 1.0);
}

}  // namespace

JsonTree feature_schema_to_json(const std::vector<rules::Feature>& schema) {
  JsonArray out;
  for (const rules::Feature& f : schema) out.push_back(feature_to_json(f));
  return JsonTree::of_array(std::move(out));
}

JsonTree trees_task_to_json(const trees::Task& task) {
  return json_object_of({{"feature_schema", feature_schema_to_json(task.feature_schema)},
                      {"id", JsonTree::of_string(task.id)},
                      {"labels", JsonTree::of_array(task.labels)},
                      {"problem", JsonTree::of_string(task.problem)}});
}

namespace {

// Each example as {features, id, target}, its members written in key order directly, copied
// from the list or, when the list is given up, moved out of it.
template <typename List>
JsonTree examples_json(List&& examples) {
  JsonArray out;
  out.reserve(examples.size());
  for (auto& e : examples) {
    JsonTree o = JsonTree::of_object();
    o.object.reserve(3);
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(e)>>) {
      o.object.emplace_back("features", e.features);
      o.object.emplace_back("id", JsonTree::of_string(e.id));
      o.object.emplace_back("target", e.target);
    } else {
      o.object.emplace_back("features", std::move(e.features));
      o.object.emplace_back("id", JsonTree::of_string(std::move(e.id)));
      o.object.emplace_back("target", std::move(e.target));
    }
    out.push_back(std::move(o));
  }
  return JsonTree::of_array(std::move(out));
}

}  // namespace

JsonTree examples_to_json(const std::vector<rules::Example>& examples) {
  return examples_json(examples);
}

namespace {

Expected<JsonTree, ErrorCode> fit_model(const trees::Task& task,
                                        const std::vector<rules::Example>& train,
                                        const std::vector<rules::Example>& holdout,
                                        const ValidatedTreeOptions& options, vm::Vm& vm,
                                        std::vector<rules::Example>* owned_train,
                                        std::vector<rules::Example>* owned_holdout);

}  // namespace

Expected<JsonTree, ErrorCode> trees_fit_model(const trees::Task& task,
                                              const std::vector<rules::Example>& train,
                                              const std::vector<rules::Example>& holdout,
                                              const ValidatedTreeOptions& options, vm::Vm& vm) {
  return fit_model(task, train, holdout, options, vm, nullptr, nullptr);
}

Expected<JsonTree, ErrorCode> trees_fit_model(const trees::Task& task,
                                              std::vector<rules::Example>&& train,
                                              std::vector<rules::Example>&& holdout,
                                              const ValidatedTreeOptions& options, vm::Vm& vm) {
  return fit_model(task, train, holdout, options, vm, &train, &holdout);
}

namespace {

Expected<JsonTree, ErrorCode> fit_model(const trees::Task& task,
                                        const std::vector<rules::Example>& train,
                                        const std::vector<rules::Example>& holdout,
                                        const ValidatedTreeOptions& options, vm::Vm& vm,
                                        std::vector<rules::Example>* owned_train,
                                        std::vector<rules::Example>* owned_holdout) {
  const size_t n = train.size();
  const bool classification = task.problem == "classification";
  const bool boosted = options.family == "boosted";
  const bool forest = options.family == "forest";
  // The fit's working memory is held on the machine's heap while it runs: the feature
  // columns and their value orders, one sample list per open level and the best split's two
  // lists, the sort scratch and the screening's sorted values per feature, and the
  // per-example targets, summands, occurrence counts and raw scores. A classification fit
  // holds instead, within the same shares, one example list per number feature (4 bytes per
  // value beside the columns) and the members, multiplicities and partition scratch of its
  // nodes (in the sample lists' share), as the column sort's keys are while it runs.
  const uint64_t q = task.feature_schema.size();
  const uint64_t work_bytes = n * q * (sizeof(double) + 2 * sizeof(int32_t) + 1) +
                              n * q * sizeof(std::pair<double, uint32_t>) +
                              n * (2 * sizeof(double) + sizeof(uint32_t)) +
                              n * sizeof(uint32_t) * (3 * options.max_depth + 4) +
                              n * (sizeof(double) + sizeof(uint32_t)) * 2 + n * sizeof(double) * 5;
  auto work_charge = vm::heap_charge(vm.heap, work_bytes);
  if (!work_charge) return unexpected(work_charge.error());
  TreesPcg32 rng(options.seed);
  const std::vector<Column> columns = make_columns(task.feature_schema, train);

  TreeTargets targets;
  targets.labels = task.labels.size();
  std::vector<double> y(n, 0);  // regression targets; boosted classification: 0 or 1
  if (classification) {
    targets.label_of.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      for (size_t l = 0; l < task.labels.size(); ++l) {
        if (json_tree_equal(task.labels[l], train[i].target)) {
          targets.label_of[i] = static_cast<uint32_t>(l);
          break;
        }
      }
      y[i] = targets.label_of[i] == 1 ? 1.0 : 0.0;
    }
  } else {
    for (size_t i = 0; i < n; ++i) y[i] = json_number_value(train[i].target);
  }
  targets.kind = classification ? TargetKind::Classification : TargetKind::Regression;
  if (!classification) targets.y = y;

  double base = 0;
  std::vector<double> raw;
  if (boosted) {
    if (classification) {
      double positives = 0;
      for (size_t i = 0; i < n; ++i) positives += y[i];
      double p = positives / static_cast<double>(n);
      p = std::min(std::max(p, 0.000001), 0.999999);
      base = std::log(p / (1.0 - p));
    } else {
      double sum = -0.0;
      for (double v : y) sum += v;
      base = sum / static_cast<double>(n);
    }
    if (!std::isfinite(base)) return unexpected(ErrorCode::Schema);
    raw.assign(n, base);
  }

  JsonArray trees;
  uint64_t total_nodes = 0, total_splits = 0;
  Samples all(n);
  std::iota(all.begin(), all.end(), uint32_t{0});
  // One builder grows every tree: its buffers, reset as each node uses them, keep their room
  // from tree to tree rather than going back to the system and being faulted in again.
  TreeBuilder builder(task.feature_schema, columns, targets, options, rng, vm, forest);
  for (uint64_t t = 0; t < options.ensemble_size; ++t) {
    Samples samples;
    if (forest) {
      samples.resize(n);
      for (size_t j = 0; j < n; ++j) samples[j] = rng.below(n);
    } else {
      samples = all;
    }
    if (boosted) {
      if (classification) {
        targets.kind = TargetKind::Boosted;
        targets.g.assign(n, 0);
        targets.h.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
          const double p = logistic(raw[i]);
          targets.g[i] = p - y[i];
          targets.h[i] = std::max(p * (1.0 - p), kHessianFloor);
        }
      } else {
        for (size_t i = 0; i < n; ++i) targets.y[i] = y[i] - raw[i];
      }
    }
    builder.nodes.clear();
    builder.split_evaluations = 0;
    if (boosted) builder.routes.assign(n, TreeBuilder::Route{});
    auto root = builder.grow_tree(samples);
    if (!root) return unexpected(root.error());
    total_nodes += builder.nodes.size();
    if (total_nodes > kMaxModelNodes) return unexpected(ErrorCode::Limit);
    if (builder.split_evaluations > UINT64_MAX - total_splits) return unexpected(ErrorCode::Limit);
    total_splits += builder.split_evaluations;
    // The list form, which copies the nodes: the host call builds its result in the memory
    // these copies give back, where without them it would fault in fresh pages (measured).
    JsonTree tree = json_object({{"nodes", JsonTree::of_array(std::move(builder.nodes))}});
    if (boosted) {
      // Walking example i through the new tree reaches the leaf its partition reached, one
      // unit per node visited: charged per example, or up to the unit that does not fit.
      for (size_t i = 0; i < n; ++i) {
        const TreeBuilder::Route& route = builder.routes[i];
        if (vm.cancel_flag && vm.cancel_flag->is_set()) return unexpected(ErrorCode::Cancelled);
        const uint64_t left =
            vm.instruction_limit > vm.instructions ? vm.instruction_limit - vm.instructions : 0;
        if (route.nodes > left) {
          vm.instructions += left;
          return unexpected(ErrorCode::Limit);
        }
        vm.instructions += route.nodes;
        raw[i] = route.value * kLearningRate + raw[i];
        if (!std::isfinite(raw[i])) return unexpected(ErrorCode::Schema);
      }
    }
    trees.push_back(std::move(tree));
  }

  JsonTree base_score, learning_rate;
  if (boosted) {
    auto b = encode_f64_bits_hex(base);
    if (!b) return unexpected(b.error());
    base_score = JsonTree::of_string(std::move(*b));
    learning_rate = JsonTree::of_string(vm::f64_bits_text(kLearningRate));
  }
  const std::string seed = std::to_string(options.seed);
  // The list form here too (it copies the trees), for the same reason.
  JsonTree model = json_object({{"base_score", std::move(base_score)},
                                {"family", JsonTree::of_string(options.family)},
                                {"feature_schema", feature_schema_to_json(task.feature_schema)},
                                {"labels", JsonTree::of_array(task.labels)},
                                {"learning_rate", std::move(learning_rate)},
                                {"problem", JsonTree::of_string(task.problem)},
                                {"seed", JsonTree::of_string(seed)},
                                {"trees", JsonTree::of_array(std::move(trees))}});
  auto reports = trees_holdout_reports(model, task, train, holdout, total_splits, vm);
  if (!reports) return unexpected(reports.error());
  JsonTree artifact = std::move(*reports);
  json_set(artifact, "calculation_version", JsonTree::of_string("trees-v1"));
  json_set(artifact, "holdout",
           owned_holdout ? examples_json(*owned_holdout) : examples_json(holdout));
  json_set(artifact, "model_or_rule", std::move(model));
  json_set(artifact, "options",
           json_object_of({{"ensemble_size", JsonTree::of_unsigned(options.ensemble_size)},
                        {"family", JsonTree::of_string(options.family)},
                        {"max_depth", JsonTree::of_unsigned(options.max_depth)},
                        {"min_leaf", JsonTree::of_unsigned(options.min_leaf)},
                        {"seed", JsonTree::of_string(seed)}}));
  json_set(artifact, "schema_version", JsonTree::of_unsigned(1));
  json_set(artifact, "task", trees_task_to_json(task));
  json_set(artifact, "train", owned_train ? examples_json(*owned_train) : examples_json(train));
  return artifact;
}

}  // namespace

namespace {

// A training or holdout list converted and decoded: the tree that converting the value gives,
// decoded by `decode_examples`, with the same codes (a conversion failure anywhere before a
// decoding failure). An array is decoded as it is read, each example taken from its element's
// tree at once, so the list's tree is never held in full.
Expected<std::vector<rules::Example>, ErrorCode> read_examples(const vm::Value& value,
                                                               LearnedListMeasure* measure,
                                                               vm::Heap* budget) {
  if (value.variant() != vm::Variant::Array) {
    auto tree = measure != nullptr ? vm_value_to_json_tree(value, *measure, budget)
                                   : vm_value_to_json_tree(value, budget);
    if (!tree) return unexpected(tree.error());
    return decode_examples(std::move(*tree));
  }
  std::vector<rules::Example> out;
  bool refused = false;
  LearnedListMeasure unused;
  ErrorCode e = vm_list_to_json_elements(
      value, measure != nullptr ? *measure : unused, [&](JsonTree& element, size_t n) {
        // After a refused example the rest are still read: a conversion failure comes first.
        if (refused) return;
        auto example = take_example(element, false);
        if (!example) {
          refused = true;
          return;
        }
        if (out.empty()) out.reserve(n);
        out.push_back(std::move(*example));
      },
      budget);
  if (e != ErrorCode::Ok) return unexpected(e);
  if (refused) return unexpected(ErrorCode::Schema);
  return out;
}

}  // namespace

Expected<JsonTree, ErrorCode> trees_fit_call(vm::Vm& vm, const vm::Slot* args,
                                             LearnedListMeasure* measures) {
  auto task_tree = vm_value_to_json_tree(args[0].value, vm.heap.get());
  if (!task_tree) return unexpected(task_tree.error());
  auto task = trees_decode_task(*task_tree);
  if (!task) return unexpected(task.error());
  std::vector<rules::Example> lists[2];
  for (int k = 0; k < 2; ++k) {
    auto list = read_examples(args[1 + k].value, measures != nullptr ? &measures[k] : nullptr,
                              vm.heap.get());
    if (!list) return unexpected(list.error());
    lists[k] = std::move(*list);
  }
  auto options_tree = vm_value_to_json_tree(args[3].value, vm.heap.get());
  if (!options_tree) return unexpected(options_tree.error());
  auto options = trees_decode_options(*options_tree);
  if (!options) return unexpected(options.error());
  auto valid = trees_validate(*task, lists[0], lists[1], *options);
  if (!valid) return unexpected(valid.error());
  return trees_fit_model(*task, std::move(lists[0]), std::move(lists[1]), *valid, vm);
}

ErrorCode trees_fit_result(vm::Vm& vm, const vm::Slot* args, vm::Slot& result) {
  LearnedListMeasure measures[2];
  auto fit = trees_fit_call(vm, args, measures);
  if (!fit) return fit.error();
  // The examples were measured as they were read: the result's measure takes them as given.
  const LearnedListHint lists[] = {{"holdout", &measures[1]}, {"train", &measures[0]}};
  return learned_captured_result(std::move(*fit), vm, result, lists);
}

}  // namespace tuvo::runtime::learned
