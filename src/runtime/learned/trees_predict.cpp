// Tree prediction and the explain record.
#include "runtime/learned/trees_predict.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/trees_model.hpp"
#include "vm/exec/work_charge.hpp"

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

// The position of the first largest of `n` values.
uint32_t first_largest(const double* v, size_t n) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

constexpr size_t kBlock = 256;  // records walked together, one tree at a time

// One block's walk state, reused from block to block.
struct Block {
  std::vector<TreeValueCell> cells;  // record × feature
  std::vector<double> sum;           // per record: the running score or value sum
  std::vector<uint32_t> votes;       // forest classification: record × label
  std::vector<uint32_t> units;       // per record: the nodes visited
  std::vector<uint32_t> leaf;        // single tree classification: the leaf in tree 0
  std::vector<uint8_t> wrong_kind;   // per record: stopped at a value of the wrong kind
  std::vector<uint8_t> clean;        // per record: every value null or of its splits' kind
};

// Walks every tree over the block's records, in model order, tree by tree.
void walk_block(const CompactTreeModel& m, size_t count, Block& b) {
  using Family = CompactTreeModel::Family;
  const size_t features = m.feature_schema.size();
  const size_t labels = m.labels->size();
  const bool votes = !m.regression && m.family == Family::Forest;
  const bool boosted_score = !m.regression && m.family == Family::Boosted;
  const double rate = m.learning_rate;
  const FlatTreeNode* flat = m.flat.data();
  for (size_t r = 0; r < count; ++r) {
    b.sum[r] = boosted_score ? m.base_score : 0;
    b.units[r] = 0;
    b.wrong_kind[r] = 0;
  }
  if (votes) std::fill(b.votes.begin(), b.votes.begin() + count * labels, 0);
  // Records go down a tree in groups walked in step (independent loads in flight), each
  // for the tree's depth; a leaf keeps its walkers in place.
  constexpr size_t kGroup = 16;
  for (size_t t = 0; t < m.roots.size(); ++t) {
    const uint32_t root = m.roots[t], depth = m.depths[t];
    for (size_t g0 = 0; g0 < count; g0 += kGroup) {
      const size_t group = std::min(kGroup, count - g0);
      uint32_t n[kGroup], steps[kGroup];
      bool wrong[kGroup];
      const TreeValueCell* cells[kGroup];
      for (size_t g = 0; g < kGroup; ++g) {
        const size_t r = g0 + (g < group ? g : 0);
        n[g] = root;
        steps[g] = 0;
        wrong[g] = b.wrong_kind[r] != 0;
        cells[g] = &b.cells[r * features];
      }
      bool clean = true;  // no value of the wrong kind in the group
      for (size_t g = 0; g < kGroup; ++g) clean &= b.clean[g0 + (g < group ? g : 0)] != 0;
      if (clean) {
        for (uint32_t d = 0; d < depth; ++d) {
          for (size_t g = 0; g < kGroup; ++g) {
            const FlatTreeNode& node = flat[n[g]];
            const TreeValueCell v = cells[g][node.feature];
            const bool test = node.le ? v.code <= node.threshold : v.code == node.threshold;
            const bool left = v.tag == kTreeMissing ? node.missing_left : test;
            n[g] = node.child[left ? 0 : 1];
          }
        }
        for (size_t g = 0; g < kGroup; ++g) steps[g] = m.units[n[g]] - 1;
      }
      for (uint32_t d = 0; d < depth && !clean; ++d) {
        for (size_t g = 0; g < kGroup; ++g) {
          const FlatTreeNode& node = flat[n[g]];
          const TreeValueCell v = cells[g][node.feature];
          const bool ok = v.tag == node.want;
          const bool missing = v.tag == kTreeMissing;
          const bool test = node.le ? v.code <= node.threshold : v.code == node.threshold;
          const bool left = ok ? test : node.missing_left;
          const bool active = node.split & !wrong[g];
          steps[g] += active;
          const bool bad = active & !ok & !missing;
          wrong[g] |= bad;
          n[g] = (wrong[g] | !active) ? n[g] : node.child[left ? 0 : 1];
        }
      }
      for (size_t g = 0; g < group; ++g) {
        const size_t r = g0 + g;
        if (b.wrong_kind[r]) continue;
        if (wrong[g]) {
          b.units[r] += steps[g];
          b.wrong_kind[r] = 1;
          continue;
        }
        b.units[r] += steps[g] + 1;  // the leaf
        const FlatTreeNode& leaf = flat[n[g]];
        if (votes) {
          ++b.votes[r * labels + static_cast<uint32_t>(leaf.threshold)];
        } else if (boosted_score) {
          volatile double step = rate * leaf.threshold;  // rounded before the sum
          b.sum[r] = b.sum[r] + step;
        } else {
          b.sum[r] += leaf.threshold;
        }
        b.leaf[r] = n[g] - root;
      }
    }
  }
}

// The charges of one record as its own prediction makes them: all nodes at once, then one
// unit per node visited (in one step when the allowance holds them all).
ErrorCode charge_record(const CompactTreeModel& m, uint32_t units, vm::Vm& vm) {
  const uint64_t left =
      vm.instruction_limit > vm.instructions ? vm.instruction_limit - vm.instructions : 0;
  if (!(vm.cancel_flag && vm.cancel_flag->is_set()) && m.node_count <= left &&
      units <= left - m.node_count) {
    vm.instructions += m.node_count + units;
    return ErrorCode::Ok;
  }
  if (ErrorCode e = vm::charge_work(vm, m.node_count); e != ErrorCode::Ok) return e;
  for (uint32_t u = 0; u < units; ++u) {
    if (ErrorCode e = vm::charge_work_unit(vm); e != ErrorCode::Ok) return e;
  }
  return ErrorCode::Ok;
}

// One walked record's scores appended to `out`: 36 for a non-finite score or an empty leaf.
ErrorCode finish_record(const CompactTreeModel& m, const Block& b, size_t r, TreeScores& out) {
  using Family = CompactTreeModel::Family;
  const size_t trees = m.roots.size();
  if (m.regression) {
    double value;
    if (m.family == Family::Boosted) {
      volatile double scaled = m.learning_rate * b.sum[r];  // rounded before the sum
      value = m.base_score + scaled;
    } else {
      value = b.sum[r] / static_cast<double>(trees);
    }
    if (!std::isfinite(value)) return kSchema;
    out.value.push_back(value);
    return ErrorCode::Ok;
  }
  const size_t labels = m.labels->size();
  const size_t at = out.probabilities.size();
  out.probabilities.resize(at + labels);
  double* fractions = &out.probabilities[at];
  if (m.family == Family::Boosted) {
    const double s = b.sum[r];
    if (!std::isfinite(s)) {
      out.probabilities.resize(at);
      return kSchema;
    }
    const double p = s >= 0 ? 1 / (std::exp(-s) + 1) : std::exp(s) / (std::exp(s) + 1);
    fractions[0] = 1 - p;
    fractions[1] = p;
    out.label.push_back(p > 0.5 ? 1 : 0);
    return ErrorCode::Ok;
  }
  if (m.family == Family::Tree) {
    const auto& counts = json_find(*m.trees[0][b.leaf[r]].node, "label_counts")->array;
    double sum = 0;
    for (const JsonTree& n : counts) sum += static_cast<double>(n.u);
    if (!(sum > 0)) {
      out.probabilities.resize(at);
      return kSchema;
    }
    for (size_t i = 0; i < labels; ++i) fractions[i] = static_cast<double>(counts[i].u) / sum;
  } else {
    for (size_t i = 0; i < labels; ++i) {
      fractions[i] = static_cast<double>(b.votes[r * labels + i]) / static_cast<double>(trees);
    }
  }
  out.label.push_back(first_largest(fractions, labels));
  return ErrorCode::Ok;
}

// The member positions of the last record encoded: records with the same keys in the same
// order (as a batch's records usually are) find their values without a name search.
struct Layout {
  const FeatureValues* record = nullptr;
  std::vector<int32_t> member;  // per feature: the member holding its value, or -1
};

bool same_keys(const FeatureValues& a, const FeatureValues& b) {
  if (a.type != JsonType::Object || b.type != JsonType::Object) return false;
  if (a.object.size() != b.object.size()) return false;
  for (size_t i = 0; i < a.object.size(); ++i) {
    if (a.object[i].first != b.object[i].first) return false;
  }
  return true;
}

void encode(const CompactTreeModel& m, const FeatureValues& record, TreeValueCell* cells,
            Layout& layout) {
  const size_t features = m.feature_schema.size();
  const auto& members = record.object;
  if (record.type != JsonType::Object) {
    trees_encode_record(m, record, cells);
    layout.record = nullptr;
    return;
  }
  if (layout.record == nullptr || !same_keys(*layout.record, record)) {
    const std::vector<const JsonTree*> values = trees_resolve_record(m, record);
    layout.member.assign(features, -1);
    for (size_t f = 0; f < features; ++f) {
      for (size_t i = 0; values[f] != nullptr && i < members.size(); ++i) {
        if (&members[i].second == values[f]) layout.member[f] = static_cast<int32_t>(i);
      }
    }
  }
  layout.record = &record;
  for (size_t f = 0; f < features; ++f) {
    const int32_t i = layout.member[f];
    cells[f] = trees_encode_value(m, f, i < 0 ? nullptr : &members[i].second);
  }
}

// The batch over any list of records: `records.size()` and `records[i]`, the record itself.
template <typename Records>
ErrorCode predict_batch(const CompactTreeModel& m, const Records& records, vm::Vm& vm,
                        TreeScores& out) {
  out.width = m.regression ? 0 : m.labels->size();
  out.label.clear();
  out.probabilities.clear();
  out.value.clear();
  (m.regression ? out.value : out.probabilities).reserve(records.size() * std::max<size_t>(out.width, 1));
  if (!m.regression) out.label.reserve(records.size());
  const size_t features = m.feature_schema.size();
  const size_t block = std::min(records.size(), kBlock);
  Block b;
  Layout layout;
  b.cells.resize(block * features);
  b.sum.resize(block);
  b.units.resize(block);
  b.leaf.resize(block);
  b.wrong_kind.resize(block);
  b.clean.resize(block);
  if (!m.regression && m.family == CompactTreeModel::Family::Forest) {
    b.votes.resize(block * m.labels->size());
  }
  for (size_t first = 0; first < records.size(); first += block) {
    const size_t count = std::min(block, records.size() - first);
    for (size_t r = 0; r < count; ++r) {
      TreeValueCell* cells = &b.cells[r * features];
      encode(m, records[first + r], cells, layout);
      bool clean = true;
      for (size_t f = 0; f < features; ++f) {
        clean &= cells[f].tag == kTreeMissing || cells[f].tag == m.wants[f] || m.wants[f] == kTreeNone;
      }
      b.clean[r] = clean;
    }
    walk_block(m, count, b);
    for (size_t r = 0; r < count; ++r) {
      if (ErrorCode e = charge_record(m, b.units[r], vm); e != ErrorCode::Ok) return e;
      if (b.wrong_kind[r]) return ErrorCode::Type;
      if (ErrorCode e = finish_record(m, b, r, out); e != ErrorCode::Ok) return e;
    }
  }
  return ErrorCode::Ok;
}

// The feature records of examples, in place.
struct ExampleRecords {
  std::span<const rules::Example> examples;
  size_t size() const { return examples.size(); }
  const FeatureValues& operator[](size_t i) const { return examples[i].features; }
};

}  // namespace

ErrorCode trees_predict_batch(const CompactTreeModel& m, std::span<const FeatureValues> records,
                              vm::Vm& vm, TreeScores& out) {
  return predict_batch(m, records, vm, out);
}

ErrorCode trees_predict_batch(const CompactTreeModel& m, std::span<const rules::Example> examples,
                              vm::Vm& vm, TreeScores& out) {
  return predict_batch(m, ExampleRecords{examples}, vm, out);
}

JsonTree trees_prediction_of(const CompactTreeModel& m, const TreeScores& scores, size_t row) {
  if (m.regression) {
    JsonTree out = JsonTree::of_object();
    out.object.reserve(2);
    add_member(out, "calibration", uncalibrated());
    add_member(out, "value", JsonTree::of_float(scores.value[row]));
    return out;
  }
  return classification(*m.labels, scores.label[row], &scores.probabilities[row * scores.width]);
}

Expected<TreePrediction, ErrorCode> trees_predict_model(const JsonTree& model,
                                                        const FeatureValues& record, vm::Vm& vm) {
  auto compact = trees_decode_compact(model);
  if (!compact) return fail(compact.error());
  return trees_predict_decoded(*compact, record, vm);
}

Expected<TreePrediction, ErrorCode> trees_predict_decoded(const CompactTreeModel& compact,
                                                          const FeatureValues& record, vm::Vm& vm,
                                                          bool with_contributions) {
  TreeScores scores;
  if (ErrorCode e = trees_predict_batch(compact, std::span(&record, 1), vm, scores);
      e != ErrorCode::Ok) {
    return fail(e);
  }
  TreePrediction out;
  out.prediction = trees_prediction_of(compact, scores, 0);
  out.contributions = JsonTree::of_array();
  if (!with_contributions) return out;
  // The walks again for their paths, charged already above.
  const std::vector<const JsonTree*> values = trees_resolve_record(compact, record);
  std::vector<JsonTree> path;
  for (const std::vector<CompactTreeNode>& tree : compact.trees) {
    path.clear();
    auto leaf = trees_walk_resolved(tree, values, vm, &path, false);
    if (!leaf) return fail(leaf.error());
    out.contributions.array.push_back(
        json_object({{"leaf", *(*leaf)->node}, {"path", JsonTree::of_array(std::move(path))}}));
  }
  return out;
}

JsonTree trees_explain_record(TreePrediction prediction, const JsonTree& model) {
  return json_object({{"aggregation", *json_find(model, "family")},
                      {"contributions", std::move(prediction.contributions)},
                      {"prediction", std::move(prediction.prediction)}});
}

}  // namespace tuvo::runtime::learned
