// The fitter against a literal rendering of the growing rules: every candidate partitioned in
// list order and scored from its lists, on random small tasks with nulls, ties and repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/info/bits_text.hpp"

namespace tuvo::runtime::learned {
namespace {

using vm::hostcall_testing::make_vm;

struct Ref {
  const trees::Task& task;
  const std::vector<rules::Example>& train;
  const ValidatedTreeOptions& o;
  TreesPcg32& rng;
  uint64_t charged = 0, splits = 0;
  std::vector<std::string> nodes;
  bool forest = false;

  size_t label(size_t i) const {
    for (size_t l = 0; l < task.labels.size(); ++l) {
      if (json_tree_equal(task.labels[l], train[i].target)) return l;
    }
    return 0;
  }
  bool regression() const { return task.problem == "regression"; }
  double score(const std::vector<uint32_t>& s) const {
    const double m = static_cast<double>(s.size());
    if (regression()) {
      double sum = -0.0;
      for (uint32_t i : s) sum += json_number_value(train[i].target);
      const double mean = sum / m;
      double sq = -0.0;
      for (uint32_t i : s) {
        const double e = json_number_value(train[i].target) - mean;
        sq += e * e;
      }
      return sq / m;
    }
    double sum = -0.0;
    for (size_t l = 0; l < task.labels.size(); ++l) {
      double c = 0;
      for (uint32_t i : s) c += label(i) == l ? 1 : 0;
      sum += (c / m) * (c / m);
    }
    return 1.0 - sum;
  }
  std::string leaf(const std::vector<uint32_t>& s) const {
    std::string out = R"({"count":)" + std::to_string(s.size()) + R"(,"kind":"leaf","label_counts":[)";
    if (regression()) {
      double sum = -0.0;
      for (uint32_t i : s) sum += json_number_value(train[i].target);
      return out + R"(],"value":")" + vm::f64_bits_text(sum / static_cast<double>(s.size())) + "\"}";
    }
    for (size_t l = 0; l < task.labels.size(); ++l) {
      uint64_t c = 0;
      for (uint32_t i : s) c += label(i) == l;
      out += (l ? "," : "") + std::to_string(c);
    }
    return out + R"(],"value":null})";
  }
  bool grow(const std::vector<uint32_t>& s, uint64_t d, uint64_t limit) {
    const uint64_t m = s.size();
    if (charged + m > limit) return false;
    charged += m;
    const size_t k = nodes.size();
    nodes.emplace_back();
    if (d >= o.max_depth || m < 2 * o.min_leaf) {
      nodes[k] = leaf(s);
      return true;
    }
    const double P = score(s);
    const size_t q = task.feature_schema.size();
    std::vector<size_t> feats(q);
    std::iota(feats.begin(), feats.end(), size_t{0});
    if (forest) {
      const size_t c = std::max<size_t>(1, static_cast<size_t>(std::sqrt(static_cast<double>(q))));
      for (size_t i = 0; i < c; ++i) std::swap(feats[i], feats[i + rng.below(q - i)]);
      feats.resize(c);
      std::sort(feats.begin(), feats.end());
    }
    bool found = false;
    double best_gain = 0;
    std::string best_text;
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
        for (uint32_t i : s) {
          const JsonTree* x = json_find(train[i].features, feat.name);
          if (x->type != JsonType::Null) v.push_back(json_number_value(*x));
        }
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        for (size_t i = 0; i + 1 < v.size(); ++i) {
          const double mid = v[i] + (v[i + 1] - v[i]) * 0.5;
          if (v[i] < mid && mid < v[i + 1]) consts.push_back(JsonTree::of_float(mid));
        }
      }
      for (const JsonTree& c : consts) {
        for (bool ml : {true, false}) {
          if (charged + m > limit) return false;
          charged += m;
          ++splits;
          std::vector<uint32_t> l, r;
          for (uint32_t i : s) {
            const JsonTree* x = json_find(train[i].features, feat.name);
            bool left = x->type == JsonType::Null ? ml
                        : feat.kind == "number"   ? json_number_value(*x) <= c.f
                                                  : json_tree_equal(*x, c);
            (left ? l : r).push_back(i);
          }
          if (l.size() < o.min_leaf || r.size() < o.min_leaf) continue;
          const double gain = P - (score(l) * static_cast<double>(l.size()) +
                                   score(r) * static_cast<double>(r.size())) /
                                      static_cast<double>(m);
          if (!(gain > 0) || (found && !(gain > best_gain))) continue;
          found = true;
          best_gain = gain;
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
      nodes[k] = leaf(s);
      return true;
    }
    const size_t left = nodes.size();
    if (!grow(bl, d + 1, limit)) return false;
    const size_t right = nodes.size();
    if (!grow(br, d + 1, limit)) return false;
    const size_t at = best_text.find('@');
    const std::string ml = best_text.substr(at + 1, best_text.find('@', at + 1) - at - 1);
    const std::string op = best_text.substr(best_text.rfind('@') + 1);
    nodes[k] = best_text.substr(0, at) + std::to_string(left) + R"(,"missing_left":)" + ml +
               R"(,"operator":")" + op + R"(","right":)" + std::to_string(right) + "}";
    return true;
  }
};

TEST(TreesFitReference, RandomTasksMatchTheLiteralRules) {
  std::mt19937 gen(12345);
  for (int round = 0; round < 60; ++round) {
    const bool regression = round % 3 == 2;
    const std::string family = round % 2 ? "forest" : "tree";
    const int n = 4 + static_cast<int>(gen() % 14);
    std::string train = "[";
    for (int i = 0; i < n; ++i) {
      const int x = static_cast<int>(gen() % 5);
      std::string xv = gen() % 5 == 0 ? "null" : std::to_string(x) + (x == 3 ? ".5" : "");
      std::string b = gen() % 2 ? "true" : "false";
      std::string c = std::string("\"") + "rgb"[gen() % 3] + "\"";
      std::string y = std::to_string(static_cast<int>(gen() % 4) - 1);
      std::string t = regression ? y : (gen() % 3 == 0 ? "\"u\"" : (gen() % 2 ? "\"v\"" : "\"w\""));
      train += std::string(i ? "," : "") + R"(["e)" + std::to_string(i) + R"(",{"x":)" + xv +
               R"(,"b":)" + b + R"(,"c":)" + c + "}," + t + "]";
    }
    train += "]";
    auto task = trees_decode_task(read_json_tree(
        std::string(R"(["t",[["x","number",true,[]],["b","boolean",false,[]],)") +
        R"(["c","category",false,["r","g","b"]]],")" + (regression ? "regression\",[]" : "classification\",[\"u\",\"v\",\"w\"]") +
        "]").value()).value();
    auto ex = decode_examples(read_json_tree(train).value()).value();
    trees::Options opt;
    opt.family = family;
    opt.seed = gen() % 1000;
    opt.min_leaf = 1 + gen() % 2;
    opt.max_depth = 1 + gen() % 4;
    opt.ensemble_size = family == "forest" ? 2 : 1;
    auto v = trees_validate(task, ex, {}, opt);
    ASSERT_TRUE(v.has_value()) << train;

    // The full charge first, then budgets from 0 to it.
    auto full_vm = make_vm();
    const uint64_t base = full_vm->instructions;
    auto full = trees_fit_model(task, ex, {}, *v, *full_vm);
    ASSERT_TRUE(full.has_value());
    const uint64_t total = full_vm->instructions - base;
    for (uint64_t budget = 0; budget <= total; budget += 1 + total / 7) {
      for (uint64_t b : {budget, total}) {
        TreesPcg32 rng(*opt.seed);
        std::vector<std::string> trees;
        uint64_t charged = 0, splits = 0;
        bool ok = true;
        for (uint64_t t = 0; t < v->ensemble_size && ok; ++t) {
          std::vector<uint32_t> s(ex.size());
          std::iota(s.begin(), s.end(), 0u);
          if (family == "forest") {
            for (auto& j : s) j = rng.below(ex.size());
          }
          Ref ref{task, ex, *v, rng, charged, splits, {}, family == "forest"};
          ok = ref.grow(s, 0, b);
          charged = ref.charged;
          splits = ref.splits;
          std::string nodes = "[";
          for (size_t i = 0; i < ref.nodes.size(); ++i) nodes += (i ? "," : "") + ref.nodes[i];
          trees.push_back(R"({"nodes":)" + nodes + "]}");
        }
        auto machine = make_vm();
        const uint64_t start = machine->instructions;
        machine->instruction_limit = start + b;
        auto fit = trees_fit_model(task, ex, {}, *v, *machine);
        ASSERT_EQ(fit.has_value(), ok) << train << " budget " << b;
        EXPECT_EQ(machine->instructions - start, charged) << train << " budget " << b;
        if (!ok) {
          EXPECT_EQ(fit.error(), ErrorCode::Limit);
          continue;
        }
        std::string all = "[";
        for (size_t i = 0; i < trees.size(); ++i) all += (i ? "," : "") + trees[i];
        all += "]";
        EXPECT_EQ(json_tree_to_text(*json_find(*json_find(*fit, "model_or_rule"), "trees")).value(),
                  all)
            << train;
        EXPECT_EQ(json_find(*json_find(*fit, "limits_used"), "split_evaluations")->u, splits);
      }
    }
  }
}

}  // namespace
}  // namespace tuvo::runtime::learned
