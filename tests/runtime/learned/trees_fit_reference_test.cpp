// The fitter against a literal rendering of the growing rules: every candidate partitioned in
// list order and scored from its lists, boosting's targets and updates step by step, on random
// small tasks of every family and kind with nulls, ties and repeats, at every budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/info/bits_text.hpp"

namespace tuvo::runtime::learned::trees_fit_reference_test {
namespace {

using vm::hostcall_testing::make_vm;

// Selects the split score and the leaf value. reference_fit uses Gini for unboosted
// classification, Variance for regression, including boosted regression on its residuals, and
// Boosted for boosted classification.
enum class Kind { Gini, Variance, Boosted };

// A node as the walk of a boosted update needs it.
struct RefNode {
  // A fresh entry counts as a leaf, so grow only has to replace it when a split is found.
  bool leaf = true;
  double value = 0;
  std::string feature, op;
  JsonTree constant;
  bool missing_left = true;
  // Children are indexes into walk_nodes, since pointers would dangle when the vector grows.
  size_t left = 0, right = 0;
};

// The state for growing one tree. reference_fit builds a new one per tree and copies the two
// counters in and out, while the generator is held by reference so that its stream runs on from
// tree to tree. The task, examples and options are references too and must outlive it.
struct Ref {
  const trees::Task& task;
  const std::vector<rules::Example>& train;
  const ValidatedTreeOptions& o;
  TreesPcg32& rng;
  uint64_t charged = 0, splits = 0;
  // The finished JSON text of each node. Entry i here and entry i of walk_nodes describe the same
  // node, so both vectors grow together.
  std::vector<std::string> nodes;
  bool forest = false;
  Kind kind = Kind::Gini;
  std::vector<double> y, g, h;  // variance targets; boosted gradients and hessians
  std::vector<RefNode> walk_nodes;

  Ref(const trees::Task& t, const std::vector<rules::Example>& e, const ValidatedTreeOptions& v,
      TreesPcg32& r)
      : task(t), train(e), o(v), rng(r) {}

  // Gives the index of the matching label. A target that matches none would count as label 0, so
  // targets must come from the task's labels.
  size_t label(size_t i) const {
    for (size_t l = 0; l < task.labels.size(); ++l) {
      if (json_tree_equal(task.labels[l], train[i].target)) return l;
    }
    return 0;
  }
  // Sums run in list order because floating addition depends on order and the results are compared
  // bit for bit. Variance and Gini fall as a node gets purer, while the boosted score rises, which
  // is why grow computes its gain the other way round. Gini for two labels with two examples each
  // is 1 - (0.25 + 0.25) = 0.5.
  double score(const std::vector<uint32_t>& s) const {
    const double m = static_cast<double>(s.size());
    if (kind == Kind::Variance) {
      // Adding to -0.0 leaves any number unchanged, even -0.0. Starting from +0.0 would turn a sum
      // of negative zeros into +0.0 and change its bits.
      double sum = -0.0;
      for (uint32_t i : s) sum += y[i];
      const double mean = sum / m;
      double sq = -0.0;
      for (uint32_t i : s) {
        const double e = y[i] - mean;
        sq += e * e;
      }
      return sq / m;
    }
    if (kind == Kind::Boosted) {
      double G = -0.0, H = -0.0;
      for (uint32_t i : s) {
        G += g[i];
        H += h[i];
      }
      return G * G / (H + 1.0);
    }
    double sum = -0.0;
    for (size_t l = 0; l < task.labels.size(); ++l) {
      double c = 0;
      for (uint32_t i : s) c += label(i) == l ? 1 : 0;
      sum += (c / m) * (c / m);
    }
    return 1.0 - sum;
  }
  // Returns the node's text and, for variance and boosted trees, stores the number in node for
  // walk. Gini leaves carry label counts instead and leave node.value at 0.
  std::string leaf(const std::vector<uint32_t>& s, RefNode& node) const {
    std::string out = R"({"count":)" + std::to_string(s.size()) + R"(,"kind":"leaf","label_counts":[)";
    if (kind != Kind::Gini) {
      double v;
      if (kind == Kind::Variance) {
        double sum = -0.0;
        for (uint32_t i : s) sum += y[i];
        v = sum / static_cast<double>(s.size());
      } else {
        double G = -0.0, H = -0.0;
        for (uint32_t i : s) {
          G += g[i];
          H += h[i];
        }
        // Gradients adding up to 1 with hessians adding up to 0.5 give -1 / 1.5, about -0.667.
        v = -G / (H + 1.0);
      }
      node.value = v;
      // The value is written as its bit pattern, so a difference in the last bit shows up in the
      // text comparison.
      return out + R"(],"value":")" + vm::f64_bits_text(v) + "\"}";
    }
    for (size_t l = 0; l < task.labels.size(); ++l) {
      uint64_t c = 0;
      for (uint32_t i : s) c += label(i) == l;
      out += (l ? "," : "") + std::to_string(c);
    }
    return out + R"(],"value":null})";
  }
  // The leaf value the example reaches, one unit per node visited.
  bool walk(const rules::Example& e, uint64_t limit, double& value) {
    // Node 0 is the root. The unit is taken before the node is looked at, so a tree with one split
    // costs two units per example; on failure value is left alone and charged stays at the limit.
    size_t at = 0;
    for (;;) {
      if (charged >= limit) return false;
      ++charged;
      const RefNode& n = walk_nodes[at];
      if (n.leaf) {
        value = n.value;
        return true;
      }
      const JsonTree* x = json_find(e.features, n.feature);
      // An absent feature and an explicit null both follow missing_left. The other tests must send
      // an example the same way as the partition in grow, or it would reach a leaf it was not
      // counted in.
      const bool left = x == nullptr || x->type == JsonType::Null ? n.missing_left
                        : n.op == "le" ? json_number_value(*x) <= n.constant.f
                                       : json_tree_equal(*x, n.constant);
      at = left ? n.left : n.right;
    }
  }
  // Grows the subtree over s in preorder: it charges one unit per sample, claims the next index,
  // picks the best split and recurses left, then right. False means a charge would have passed
  // limit; that charge is not taken, and the nodes built so far are incomplete.
  bool grow(const std::vector<uint32_t>& s, uint64_t d, uint64_t limit) {
    const uint64_t m = s.size();
    if (charged + m > limit) return false;
    charged += m;
    const size_t k = nodes.size();
    // The slot is claimed before the children exist, so a parent's index is lower than theirs. It
    // is reached through k afterwards because the recursion can reallocate both vectors.
    nodes.emplace_back();
    walk_nodes.emplace_back();
    // Fewer than 2 * min_leaf samples cannot give two permitted children. With min_leaf 2, three
    // samples become a leaf with no split evaluated and no feature drawn.
    if (d >= o.max_depth || m < 2 * o.min_leaf) {
      nodes[k] = leaf(s, walk_nodes[k]);
      return true;
    }
    const double P = score(s);
    const size_t q = task.feature_schema.size();
    std::vector<size_t> feats(q);
    std::iota(feats.begin(), feats.end(), size_t{0});
    if (forest) {
      // A forest node looks at the floor of sqrt(q) features, and at least one: 1 of 3, or 3 of 9.
      const size_t c = std::max<size_t>(1, static_cast<size_t>(std::sqrt(static_cast<double>(q))));
      // A partial shuffle: position i swaps with one of the q - i places from i on, so no feature
      // is drawn twice. It takes c draws from the shared generator, and one more or fewer would
      // shift everything drawn later.
      for (size_t i = 0; i < c; ++i) std::swap(feats[i], feats[i + rng.below(q - i)]);
      feats.resize(c);
      // Back to schema order, so that equal gains are settled by the schema and not by the order
      // of the draws.
      std::sort(feats.begin(), feats.end());
    }
    bool found = false;
    double best_gain = 0;
    std::string best_text;
    RefNode best_node;
    std::vector<uint32_t> bl, br;
    for (size_t f : feats) {
      const rules::Feature& feat = task.feature_schema[f];
      std::vector<JsonTree> consts;
      if (feat.kind == "boolean") {
        consts = {JsonTree::of_bool(false), JsonTree::of_bool(true)};
      } else if (feat.kind == "category") {
        for (const auto& c : feat.categories) consts.push_back(JsonTree::of_string(c));
      } else {
        std::vector<double> v;
        // A bootstrap list can name an example twice, and the unique step below removes such
        // repeats along with equal values. The lookup is dereferenced unchecked, so each example
        // must carry the feature, if only as null.
        for (uint32_t i : s) {
          const JsonTree* x = json_find(train[i].features, feat.name);
          if (x->type != JsonType::Null) v.push_back(json_number_value(*x));
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        for (size_t i = 0; i + 1 < v.size(); ++i) {
          // Values 2 and 4 give the threshold 3. Between neighbouring doubles the midpoint rounds
          // to one of the two ends, and the test below then drops it because it would not lie
          // strictly between them.
          const double mid = v[i] + (v[i + 1] - v[i]) * 0.5;
          if (v[i] < mid && mid < v[i + 1]) consts.push_back(JsonTree::of_float(mid));
        }
      }
      for (const JsonTree& c : consts) {
        // Both directions are tried and charged even when no sample is null. The two passes then
        // have equal gains, and the first one, with missing values going left, is kept.
        for (bool ml : {true, false}) {
          // The candidate is paid for before it is partitioned, and counted in splits only once
          // paid. Those that min_leaf rejects below therefore still show up in both counters.
          if (charged + m > limit) return false;
          charged += m;
          ++splits;
          std::vector<uint32_t> l, r;
          // Samples are appended in list order, which the children's sums depend on for identical
          // rounding.
          for (uint32_t i : s) {
            const JsonTree* x = json_find(train[i].features, feat.name);
            bool left = x->type == JsonType::Null ? ml
                        : feat.kind == "number"   ? json_number_value(*x) <= c.f
                                                  : json_tree_equal(*x, c);
            (left ? l : r).push_back(i);
          }
          if (l.size() < o.min_leaf || r.size() < o.min_leaf) continue;
          // Variance and Gini subtract the size-weighted mean of the children's scores. Targets 1,
          // 1, 3, 3 have variance 1 and split into two children of variance 0, a gain of 1.
          // Boosted scores are added without weights.
          const double gain =
              kind == Kind::Boosted
                  ? score(l) + score(r) - P
                  : P - (score(l) * static_cast<double>(l.size()) +
                         score(r) * static_cast<double>(r.size())) /
                            static_cast<double>(m);
          // Written with negations so that a NaN gain is rejected as well. A later candidate must
          // be strictly better, so among equal gains the earliest stays.
          if (!(gain > 0) || (found && !(gain > best_gain))) continue;
          found = true;
          best_gain = gain;
          best_node.leaf = false;
          best_node.feature = feat.name;
          best_node.op = feat.kind == "number" ? "le" : "eq";
          best_node.constant = c;
          best_node.missing_left = ml;
          // The children's indexes are not known yet, so the text stops after "left" and the
          // missing direction and operator are parked between @ marks. It is taken apart after the
          // recursion, which relies on feature names and constants containing no @.
          best_text = R"({"constant":)" + json_tree_to_text(c).value() + R"(,"feature":")" +
                      feat.name + R"(","gain":")" + vm::f64_bits_text(gain) +
                      R"(","kind":"split","left":)";
          best_text += std::string("@") + (ml ? "true" : "false") + "@" +
                       (feat.kind == "number" ? "le" : "eq");
          bl = l;
          br = r;
        }
      }
    }
    if (!found) {
      nodes[k] = leaf(s, walk_nodes[k]);
      return true;
    }
    // The left child takes the very next index, k + 1. The right child's index depends on the size
    // of the left subtree, so it can only be read once that subtree is complete.
    const size_t left = nodes.size();
    if (!grow(bl, d + 1, limit)) return false;
    const size_t right = nodes.size();
    if (!grow(br, d + 1, limit)) return false;
    best_node.left = left;
    best_node.right = right;
    walk_nodes[k] = best_node;
    const size_t at = best_text.find('@');
    const std::string ml = best_text.substr(at + 1, best_text.find('@', at + 1) - at - 1);
    const std::string op = best_text.substr(best_text.rfind('@') + 1);
    nodes[k] = best_text.substr(0, at) + std::to_string(left) + R"(,"missing_left":)" + ml +
               R"(,"operator":")" + op + R"(","right":)" + std::to_string(right) + "}";
    return true;
  }
};

// The reference fit at a budget: false when a charge does not fit.
bool reference_fit(const trees::Task& task, const std::vector<rules::Example>& ex,
                   const ValidatedTreeOptions& v, uint64_t budget, std::string& trees_text,
                   uint64_t& charged, uint64_t& splits) {
  const bool regression = task.problem == "regression";
  const bool boosted = v.family == "boosted";
  const size_t n = ex.size();
  TreesPcg32 rng(v.seed);
  // Used only for its label lookup; it grows nothing and draws nothing.
  Ref probe(task, ex, v, rng);
  std::vector<double> y(n), raw;
  for (size_t i = 0; i < n; ++i) {
    // For classification this is 1 for the second label and 0 otherwise. Only boosting reads it in
    // that form, as Gini trees count labels directly.
    y[i] = regression ? json_number_value(ex[i].target) : (probe.label(i) == 1 ? 1.0 : 0.0);
  }
  if (boosted) {
    double base;
    if (regression) {
      double sum = -0.0;
      for (double t : y) sum += t;
      base = sum / static_cast<double>(n);
    } else {
      double positives = 0;
      for (double t : y) positives += t;
      // The clamp keeps the logarithm finite when all examples share one label. With 3 positives
      // out of 10 the base is log(0.3 / 0.7), about -0.847.
      const double p = std::min(std::max(positives / static_cast<double>(n), 0.000001), 0.999999);
      base = std::log(p / (1.0 - p));
    }
    raw.assign(n, base);
  }
  trees_text = "[";
  charged = 0;
  splits = 0;
  for (uint64_t t = 0; t < v.ensemble_size; ++t) {
    std::vector<uint32_t> s(n);
    std::iota(s.begin(), s.end(), 0u);
    if (v.family == "forest") {
      // The bootstrap draws with replacement, n draws per tree, and comes before the tree's
      // feature draws. The same generator serves both, so the order cannot be swapped.
      for (auto& j : s) j = rng.below(n);
    }
    Ref ref(task, ex, v, rng);
    ref.charged = charged;
    ref.splits = splits;
    ref.forest = v.family == "forest";
    ref.kind = regression ? Kind::Variance : Kind::Gini;
    ref.y = y;
    if (boosted && regression) {
      // Each tree of boosted regression fits what the sum so far leaves over: a target of 5 with a
      // raw value of 4.2 becomes 0.8.
      for (size_t i = 0; i < n; ++i) ref.y[i] = y[i] - raw[i];
    } else if (boosted) {
      ref.kind = Kind::Boosted;
      ref.g.resize(n);
      ref.h.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const double f = raw[i];
        double p;
        // Two forms of the same sigmoid, chosen so that exp never gets a positive argument and
        // cannot overflow. They may round differently, so which one is used matters for the bits.
        if (f >= 0) {
          p = 1.0 / (1.0 + std::exp(-f));
        } else {
          const double e = std::exp(f);
          p = e / (e + 1.0);
        }
        ref.g[i] = p - y[i];
        // The floor keeps each hessian above zero even when p has rounded to 0 or 1.
        ref.h[i] = std::max(p * (1.0 - p), 0.000001);
      }
    }
    const bool ok = ref.grow(s, 0, budget);
    // The counters are copied out before the failure return, because the caller compares them at
    // the point of failure too.
    charged = ref.charged;
    splits = ref.splits;
    if (!ok) return false;
    std::string nodes = "[";
    for (size_t i = 0; i < ref.nodes.size(); ++i) nodes += (i ? "," : "") + ref.nodes[i];
    trees_text += std::string(t ? "," : "") + R"({"nodes":)" + nodes + "]}";
    if (boosted) {
      // All examples are walked after each tree, including the last one, and these walks count
      // against the same budget.
      for (size_t i = 0; i < n; ++i) {
        double value = 0;
        if (!ref.walk(ex[i], budget, value)) {
          charged = ref.charged;
          return false;
        }
        // The leaf value is scaled by the learning rate 0.1: a raw value of 5 and a leaf of 2 give
        // 5.2.
        raw[i] = value * 0.1 + raw[i];
      }
      charged = ref.charged;
    }
  }
  trees_text += "]";
  return true;
}

// The fit at every budget from 0 to its full charge (and the full charge) against the
// reference: the same trees, charges, split count and failure point.
void expect_literal(const trees::Task& task, const std::vector<rules::Example>& ex,
                    const ValidatedTreeOptions& v, const std::string& what) {
  // The first fit measures the whole charge, which then sets the range of budgets to try.
  auto full_vm = make_vm();
  const uint64_t base = full_vm->instructions;
  auto full = trees_fit_model(task, ex, {}, v, *full_vm);
  ASSERT_TRUE(full.has_value()) << what;
  const uint64_t total = full_vm->instructions - base;
  // The step is 1 + total / 7, so a total of 32 tries 0, 5, 10 and so on up to 30. The added 1
  // keeps the loop moving for totals below 7. The full charge runs beside each of them as the case
  // that must succeed.
  for (uint64_t budget = 0; budget <= total; budget += 1 + total / 7) {
    for (uint64_t b : {budget, total}) {
      std::string trees;
      uint64_t charged = 0, splits = 0;
      const bool ok = reference_fit(task, ex, v, b, trees, charged, splits);
      auto machine = make_vm();
      // Limits and charges are taken relative to the machine's count at the start, so the check
      // does not depend on that count being zero.
      const uint64_t start = machine->instructions;
      machine->instruction_limit = start + b;
      auto fit = trees_fit_model(task, ex, {}, v, *machine);
      ASSERT_EQ(fit.has_value(), ok) << what << " budget " << b;
      EXPECT_EQ(machine->instructions - start, charged) << what << " budget " << b;
      if (!ok) {
        EXPECT_EQ(fit.error(), ErrorCode::Limit);
        continue;
      }
      EXPECT_EQ(json_tree_to_text(*json_find(*json_find(*fit, "model_or_rule"), "trees")).value(),
                trees)
          << what;
      EXPECT_EQ(json_find(*json_find(*fit, "limits_used"), "split_evaluations")->u, splits);
    }
  }
}

// The random tasks' pieces: an example over x (a nullable number), b and c, the task over
// them, and options drawn from the generator.
std::string example_text(int i, const std::string& x, const std::string& b, const std::string& c,
                         const std::string& target) {
  // The values are pasted in as ready JSON, so callers quote strings themselves. The comma goes
  // before each example except number 0.
  return std::string(i ? "," : "") + R"(["e)" + std::to_string(i) + R"(",{"x":)" + x + R"(,"b":)" +
         b + R"(,"c":)" + c + "}," + target + "]";
}
// Only x may be null. labels is the text of a JSON array and is ignored for regression.
trees::Task three_feature_task(bool regression, const std::string& labels) {
  return trees_decode_task(
             read_json_tree(std::string(R"(["t",[["x","number",true,[]],["b","boolean",false,[]],)") +
                            R"(["c","category",false,["r","g","b"]]],")" +
                            (regression ? "regression\",[]" : "classification\"," + labels) + "]")
                 .value())
      .value();
}
// The draws happen in the order seed, min_leaf (1 or 2), max_depth (1 to 4). Changing that order
// gives different tasks for the same generator seed.
trees::Options random_options(std::mt19937& gen, const std::string& family, uint64_t ensemble) {
  trees::Options opt;
  opt.family = family;
  opt.seed = gen() % 1000;
  opt.min_leaf = 1 + gen() % 2;
  opt.max_depth = 1 + gen() % 4;
  opt.ensemble_size = ensemble;
  return opt;
}

TEST(TreesFitReference, RandomTasksMatchTheLiteralRules) {
  std::mt19937 gen(12345);
  for (int round = 0; round < 60; ++round) {
    // Six rounds in a row cover both problems with both families.
    const bool regression = round % 3 == 2;
    const std::string family = round % 2 ? "forest" : "tree";
    const int n = 4 + static_cast<int>(gen() % 14);
    std::string train = "[";
    for (int i = 0; i < n; ++i) {
      // Five possible values over 4 to 17 examples make repeats common, and 3 becoming 3.5 makes
      // the gaps uneven: the midpoint of 2 and 3.5 is 2.75.
      const int x = static_cast<int>(gen() % 5);
      std::string xv = gen() % 5 == 0 ? "null" : std::to_string(x) + (x == 3 ? ".5" : "");
      std::string b = gen() % 2 ? "true" : "false";
      std::string c = std::string("\"") + "rgb"[gen() % 3] + "\"";
      std::string y = std::to_string(static_cast<int>(gen() % 4) - 1);
      std::string t = regression ? y : (gen() % 3 == 0 ? "\"u\"" : (gen() % 2 ? "\"v\"" : "\"w\""));
      train += example_text(i, xv, b, c, t);
    }
    train += "]";
    auto task = three_feature_task(regression, R"(["u","v","w"])");
    // The holdout passed along with these examples is empty, so the charges compared come from
    // growing trees alone.
    auto ex = decode_examples(read_json_tree(train).value()).value();
    trees::Options opt = random_options(gen, family, family == "forest" ? 2 : 1);
    auto v = trees_validate(task, ex, {}, opt);
    ASSERT_TRUE(v.has_value()) << train;
    expect_literal(task, ex, *v, train);
  }
}

// Variance and boosted nodes go through the screened search: fractional targets far from
// zero, sums that round differently in another order, exact ties and near ties, both kinds of
// boosting.
TEST(TreesFitReference, ScreenedSearchMatchesTheLiteralRules) {
  std::mt19937 gen(2718);
  const char* offsets[] = {"0", "1000", "-3e7", "1e-9"};
  for (int round = 0; round < 60; ++round) {
    // The problem repeats every four rounds and the family every three, so twelve rounds in a row
    // cover all six pairs.
    const bool regression = round % 4 != 3;
    const std::string family = round % 3 == 0 ? "boosted" : (round % 3 == 1 ? "tree" : "forest");
    const int n = 4 + static_cast<int>(gen() % 24);
    const double offset = std::stod(offsets[gen() % 4]);
    const double scale = gen() % 2 ? 0.1 : 1.0 / 3.0;
    std::string train = "[";
    for (int i = 0; i < n; ++i) {
      const int x = static_cast<int>(gen() % 7);
      std::string xv = gen() % 6 == 0 ? "null" : std::to_string(x * 0.5);
      std::string b = gen() % 2 ? "true" : "false";
      std::string c = std::string("\"") + "rgb"[gen() % 3] + "\"";
      std::string t;
      if (regression) {
        // Repeats of a few values (exact ties) and values in thirds or tenths (rounding).
        const double target = offset + scale * static_cast<double>(gen() % 5 + (gen() % 4 == 0 ? gen() % 100 : 0));
        char buf[64];
        // Seventeen significant digits are enough for a double to survive the trip through text,
        // so the fitter gets exactly the rounded target computed here.
        std::snprintf(buf, sizeof buf, "%.17g", target);
        t = buf;
      } else {
        t = gen() % 2 ? "\"n\"" : "\"y\"";
      }
      train += example_text(i, xv, b, c, t);
    }
    train += "]";
    auto task = three_feature_task(regression, R"(["n","y"])");
    auto ex = decode_examples(read_json_tree(train).value()).value();
    // A tree task has one tree; the other families get one to three, so that later trees, which
    // depend on earlier draws or updates, are compared as well.
    trees::Options opt = random_options(gen, family, family == "tree" ? 1 : 1 + gen() % 3);
    auto v = trees_validate(task, ex, {}, opt);
    ASSERT_TRUE(v.has_value()) << train;
    expect_literal(task, ex, *v, family + " " + train);
  }
}

}  // namespace
}  // namespace tuvo::runtime::learned::trees_fit_reference_test
