// Tree prediction and the explain record.
#include "runtime/learned/trees_predict.hpp"

#include <cmath>

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/trees_model.hpp"
#include "vm/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kSchema = ErrorCode::Schema;

Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// Objects are built with their keys already in byte order, as `json_object` would leave them.
void add_member(JsonTree& object, const char* key, JsonTree value) {
  object.object.emplace_back(key, std::move(value));
}

JsonTree probabilities(const std::vector<JsonTree>& labels, const double* p) {
  JsonTree out = JsonTree::of_array();
  out.array.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    JsonTree entry = JsonTree::of_object();
    entry.object.reserve(2);
    add_member(entry, "label", labels[i]);
    add_member(entry, "probability", JsonTree::of_float(p[i]));
    out.array.push_back(std::move(entry));
  }
  return out;
}

JsonTree uncalibrated() { return JsonTree::of_string("uncalibrated"); }

JsonTree classification(const std::vector<JsonTree>& labels, size_t chosen, const double* p) {
  JsonTree out = JsonTree::of_object();
  out.object.reserve(3);
  add_member(out, "calibration", uncalibrated());
  add_member(out, "label", labels[chosen]);
  add_member(out, "probabilities", probabilities(labels, p));
  return out;
}

size_t first_largest(const std::vector<double>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

}  // namespace

Expected<TreePrediction, ErrorCode> trees_predict_model(const JsonTree& model,
                                                        const FeatureValues& record, vm::Vm& vm) {
  auto compact = trees_decode_compact(model);
  if (!compact) return fail(compact.error());
  return trees_predict_decoded(*compact, record, vm);
}

Expected<TreePrediction, ErrorCode> trees_predict_decoded(const CompactTreeModel& compact,
                                                          const FeatureValues& record, vm::Vm& vm,
                                                          bool with_contributions) {
  using Family = CompactTreeModel::Family;
  const Family family = compact.family;
  const bool regression = compact.regression;
  const std::vector<JsonTree>& labels = *compact.labels;
  if (ErrorCode e = vm::charge_work(vm, compact.node_count); e != ErrorCode::Ok) return fail(e);

  TreePrediction out;
  out.contributions = JsonTree::of_array();
  std::vector<const CompactTreeNode*> leaves;
  leaves.reserve(compact.trees.size());
  std::vector<JsonTree> path;
  const std::vector<const JsonTree*> values = trees_resolve_record(compact, record);
  for (const std::vector<CompactTreeNode>& tree : compact.trees) {
    path.clear();
    auto leaf = trees_walk_resolved(tree, values, vm, with_contributions ? &path : nullptr);
    if (!leaf) return fail(leaf.error());
    leaves.push_back(*leaf);
    if (with_contributions) {
      out.contributions.array.push_back(
          json_object({{"leaf", *(*leaf)->node}, {"path", JsonTree::of_array(std::move(path))}}));
    }
  }

  const double base = compact.base_score, rate = compact.learning_rate;

  if (regression) {
    double sum = 0;
    for (const CompactTreeNode* leaf : leaves) sum += leaf->leaf_value;
    double value;
    if (family == Family::Boosted) {
      volatile double scaled = rate * sum;  // rounded before the sum
      value = base + scaled;
    } else {
      value = sum / static_cast<double>(leaves.size());
    }
    if (!std::isfinite(value)) return fail(kSchema);
    out.prediction = JsonTree::of_object();
    out.prediction.object.reserve(2);
    add_member(out.prediction, "calibration", uncalibrated());
    add_member(out.prediction, "value", JsonTree::of_float(value));
    return out;
  }

  if (family == Family::Boosted) {
    double s = base;
    for (const CompactTreeNode* leaf : leaves) {
      volatile double step = rate * leaf->leaf_value;
      s = s + step;
    }
    if (!std::isfinite(s)) return fail(kSchema);
    const double p = s >= 0 ? 1 / (std::exp(-s) + 1) : std::exp(s) / (std::exp(s) + 1);
    const double pair[2] = {1 - p, p};
    out.prediction = classification(labels, p > 0.5 ? 1 : 0, pair);
    return out;
  }

  auto counts_of = [&](const JsonTree* leaf) {
    std::vector<double> c;
    for (const JsonTree& n : json_find(*leaf, "label_counts")->array) {
      c.push_back(static_cast<double>(n.u));
    }
    return c;
  };
  std::vector<double> fractions(labels.size(), 0);
  if (family == Family::Tree) {
    std::vector<double> c = counts_of(leaves[0]->node);
    double sum = 0;
    for (const JsonTree& n : json_find(*leaves[0]->node, "label_counts")->array) {
      sum += static_cast<double>(n.u);
    }
    if (!(sum > 0)) return fail(kSchema);
    for (size_t i = 0; i < c.size(); ++i) fractions[i] = c[i] / sum;
  } else {
    std::vector<double> votes(labels.size(), 0);
    for (const CompactTreeNode* leaf : leaves) votes[leaf->leaf_vote] += 1;
    for (size_t i = 0; i < votes.size(); ++i) {
      fractions[i] = votes[i] / static_cast<double>(leaves.size());
    }
  }
  out.prediction = classification(labels, first_largest(fractions), fractions.data());
  return out;
}

JsonTree trees_explain_record(TreePrediction prediction, const JsonTree& model) {
  return json_object({{"aggregation", *json_find(model, "family")},
                      {"contributions", std::move(prediction.contributions)},
                      {"prediction", std::move(prediction.prediction)}});
}

}  // namespace tuvo::runtime::learned
