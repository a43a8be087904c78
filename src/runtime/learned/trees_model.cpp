// The trees-v1 model check and the tree walk.
#include "runtime/learned/trees_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

// Checks trees-v1 models, turns them into compact and flat node arrays, and walks records from
// node 0 of a tree to a leaf. `trees_decode_model` is the full check; `trees_decode_compact` runs
// it first and then reads members without testing them again, while `trees_walk_tree` tests the
// parts of each node it steps on and so needs no earlier check. Children are numbered above their
// parent, which is what makes every walk end. The compact model borrows names, constants, labels
// and nodes from the JSON model, which must outlive it unchanged.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;

Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

bool is_text(const JsonTree* v) { return v != nullptr && v->type == JsonType::String; }

// A seed text: the decimal digits of an unsigned 64-bit number, no sign, no leading zero.
bool valid_seed(const std::string& text) {
  // "0" passes, while "" and "007" do not, so each seed has exactly one spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t n = 0;
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range and
  // from_chars reports it as an error.
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A child number: a non-negative integer after `self` and inside the array.
bool valid_child(const JsonTree* v, uint64_t self, uint64_t size) {
  // Strictly above `self`, so a path can only move forward and cannot loop. It also means 0 is
  // never a child number, which lets the compact form use 0 to mark a leaf.
  return v != nullptr && v->type == JsonType::Unsigned && v->u > self && v->u < size;
}

// What the node checks need to know of the whole model. The schema is borrowed from
// `trees_decode_model` and is valid only during its checks; `labels` is the length a counted
// leaf's `label_counts` must have.
struct ModelShape {
  const std::vector<rules::Feature>* schema;
  bool counted_leaves;  // classification by a tree or a forest
  size_t labels;
};

ErrorCode check_split(const JsonTree& node, uint64_t self, uint64_t size, const ModelShape& m) {
  // Seven members are looked up here and `kind` by the caller, so the exact size leaves no room
  // for an unknown one.
  if (node.object.size() != 8) return kSchema;
  const JsonTree* missing = json_find(node, "missing_left");
  if (missing == nullptr || missing->type != JsonType::Bool) return kSchema;
  const JsonTree* feature_name = json_find(node, "feature");
  if (!is_text(feature_name) || !is_valid_learned_name(feature_name->text)) return kSchema;
  const rules::Feature* feature = find_feature(*m.schema, feature_name->text);
  if (feature == nullptr) return kSchema;
  const JsonTree* constant = json_find(node, "constant");
  if (constant == nullptr || !feature_value_allowed(*constant, *feature)) return kSchema;
  const JsonTree* op = json_find(node, "operator");
  if (!is_text(op) || op->text.size() != 2) return kSchema;
  // Number features must use "le" and all others must not. A feature's splits therefore share one
  // kind of test, which the flat form relies on when it keeps a single wanted kind per feature.
  if ((op->text == "le") != (feature->kind == "number")) return kSchema;
  if (op->text == "le") {
    if (!constant->is_number() || !std::isfinite(json_number_value(*constant))) return kSchema;
  } else if (op->text != "eq" ||
             (constant->type != JsonType::Bool && constant->type != JsonType::String)) {
    return kSchema;
  }
  const JsonTree* gain_text = json_find(node, "gain");
  if (gain_text == nullptr) return kSchema;
  auto gain = decode_f64_bits_hex(*gain_text);
  if (!gain) return gain.error();
  // Written as a negation so that NaN is refused along with zero and negative gains.
  if (!(*gain > 0)) return kSchema;
  const JsonTree* left = json_find(node, "left");
  const JsonTree* right = json_find(node, "right");
  if (!valid_child(left, self, size) || !valid_child(right, self, size)) return kSchema;
  if (left->u == right->u) return kSchema;
  return kOk;
}

ErrorCode check_leaf(const JsonTree& node, const ModelShape& m) {
  if (node.object.size() != 4) return kSchema;
  const JsonTree* count = json_find(node, "count");
  if (count == nullptr || count->type != JsonType::Unsigned || count->u == 0) return kSchema;
  const JsonTree* counts = json_find(node, "label_counts");
  if (counts == nullptr || counts->type != JsonType::Array) return kSchema;
  const JsonTree* value = json_find(node, "value");
  // A counted leaf has one count per label, and they must add up to `count`: [3, 0, 5] needs a
  // count of 8. Its `value` may be null but not hold anything else.
  if (m.counted_leaves) {
    if (counts->array.size() != m.labels) return kSchema;
    if (value != nullptr && value->type != JsonType::Null) return kSchema;
    uint64_t sum = 0;
    for (const JsonTree& c : counts->array) {
      if (c.type != JsonType::Unsigned) return kSchema;
      // Tested before adding, since a sum that wrapped around could match `count` by accident.
      if (c.u > UINT64_MAX - sum) return kSchema;
      sum += c.u;
    }
    return sum == count->u ? kOk : kSchema;
  }
  // Regression and boosted leaves carry their result in `value` as the bits text of a double, and
  // their `label_counts` must be an empty array.
  if (!counts->array.empty() || value == nullptr) return kSchema;
  auto v = decode_f64_bits_hex(*value);
  return v ? kOk : v.error();
}

ErrorCode check_tree(const JsonTree& tree, const ModelShape& m, uint64_t& total) {
  if (tree.type != JsonType::Object || tree.object.size() != 1) return kSchema;
  const JsonTree* nodes = json_find(tree, "nodes");
  if (nodes == nullptr || nodes->type != JsonType::Array || nodes->array.empty() ||
      nodes->array.size() > kMaxTreeNodes) {
    return kSchema;
  }
  const uint64_t size = nodes->array.size();
  // `total` runs on across the model's trees, so many trees of allowed size can still pass the
  // model's limit. It is tested before this tree's nodes are visited.
  total += size;
  if (total > kMaxModelNodes) return ErrorCode::Limit;
  std::vector<bool> visited(size, false);
  // An explicit stack instead of recursion: a tree may be one long chain, and its depth must not
  // use up the call stack.
  std::vector<uint64_t> stack{0};
  uint64_t seen = 0;
  while (!stack.empty()) {
    const uint64_t n = stack.back();
    stack.pop_back();
    // Reached a second time, so two parents share this node and the array is not a tree.
    if (visited[n]) return kSchema;
    visited[n] = true;
    ++seen;
    const JsonTree& node = nodes->array[n];
    const JsonTree* kind = json_find(node, "kind");
    if (!is_text(kind)) return kSchema;
    if (kind->text == "split") {
      if (ErrorCode e = check_split(node, n, size, m); e != kOk) return e;
      // Right goes on first so that the left subtree is checked first; with several faults this
      // decides which one is reported. `check_split` has already shown both children to be present
      // and in range.
      stack.push_back(json_find(node, "right")->u);
      stack.push_back(json_find(node, "left")->u);
    } else if (kind->text == "leaf") {
      if (ErrorCode e = check_leaf(node, m); e != kOk) return e;
    } else {
      return kSchema;
    }
  }
  // Fewer seen than stored means nodes that the root does not lead to: five stored and three
  // reached is refused.
  return seen == size ? kOk : kSchema;
}

// Which way a split sends a record's value (null when absent): 36 for a bad operator or
// constant, 4 for a value of the wrong kind.
// An "eq" test of a present, non-null value.
ErrorCode route_eq(const JsonTree& value, const JsonTree& constant, bool& left) {
  // A mismatch is an error, not a plain "not equal" that would send the record right. The number
  // case cannot arise for a checked model, whose "eq" constants are booleans or texts, only for a
  // tree walked unchecked.
  const bool same_kind = (value.is_number() && constant.is_number()) ||
                         (value.type == JsonType::Bool && constant.type == JsonType::Bool) ||
                         (value.type == JsonType::String && constant.type == JsonType::String);
  if (!same_kind) return ErrorCode::Type;
  left = json_tree_equal(value, constant);
  return kOk;
}

// `left` is written only when Ok is returned, so callers must test the code before reading it.
ErrorCode route(const JsonTree* value, const std::string& op, const JsonTree& constant,
                bool missing_left, bool& left) {
  // Comes before the operator and constant are looked at, so a missing value is routed even where
  // those would be refused.
  if (value == nullptr || value->type == JsonType::Null) {
    left = missing_left;
    return kOk;
  }
  if (op.size() != 2) return kSchema;
  if (op == "le") {
    // The value is tested before the constant: when both are bad the answer is Type, not Schema.
    if (!value->is_number() || !std::isfinite(json_number_value(*value))) return ErrorCode::Type;
    if (!constant.is_number() || !std::isfinite(json_number_value(constant))) return kSchema;
    // Equality goes left: with a constant of 2.5 the value 2.5 goes left and 2.6 goes right.
    left = json_number_value(*value) <= json_number_value(constant);
    return kOk;
  }
  if (op == "eq") return route_eq(*value, constant, left);
  return kSchema;
}

JsonTree path_step(uint64_t n, const JsonTree& node, const JsonTree& feature, const JsonTree& op,
                   const JsonTree& constant, const JsonTree* value, bool left) {
  const JsonTree* gain = json_find(node, "gain");
  // An absent value or gain is written as null, so each step has the same seven members.
  return json_object({{"node", JsonTree::of_unsigned(n)},
                      {"feature", feature},
                      {"operator", op},
                      {"constant", constant},
                      {"value", value ? *value : JsonTree::null()},
                      {"went_left", JsonTree::of_bool(left)},
                      {"gain", gain ? *gain : JsonTree::null()}});
}

}  // namespace

// Gives back only the decoded schema; once this has succeeded the caller may read the other
// members straight from `model`.
Expected<std::vector<rules::Feature>, ErrorCode> trees_decode_model(const JsonTree& model) {
  // The eight members looked up below are the only ones allowed.
  if (model.type != JsonType::Object || model.object.size() != 8) return fail(kSchema);
  const JsonTree* family = json_find(model, "family");
  const JsonTree* problem = json_find(model, "problem");
  const JsonTree* labels = json_find(model, "labels");
  const JsonTree* schema_tree = json_find(model, "feature_schema");
  const JsonTree* seed = json_find(model, "seed");
  const JsonTree* base = json_find(model, "base_score");
  const JsonTree* rate = json_find(model, "learning_rate");
  const JsonTree* trees = json_find(model, "trees");
  if (!family || !problem || !labels || !schema_tree || !seed || !base || !rate || !trees) {
    return fail(kSchema);
  }
  if (!is_text(family) ||
      (family->text != "tree" && family->text != "forest" && family->text != "boosted")) {
    return fail(kSchema);
  }
  if (!is_text(problem) || (problem->text != "regression" && problem->text != "classification")) {
    return fail(kSchema);
  }
  if (!is_text(seed) || !valid_seed(seed->text)) return fail(kSchema);
  if (labels->type != JsonType::Array) return fail(kSchema);
  if (ErrorCode e = check_tree_labels(problem->text, labels->array); e != kOk) return fail(e);
  const bool classification = problem->text == "classification";
  // Only a boosted model has a base score and a rate; for a tree or a forest both must be present
  // as null.
  if (family->text == "boosted") {
    auto b = decode_f64_bits_hex(*base);
    if (!b) return fail(b.error());
    auto r = decode_f64_bits_hex(*rate);
    if (!r) return fail(r.error());
    // The rate is stored by its bits, so an exact comparison is right here: only the double
    // nearest to 0.1 passes.
    if (*r != 0.1) return fail(kSchema);
    // Boosted classification takes exactly two labels. Another number gets its own code, as the
    // model is refused for what it asks and not for its form.
    if (classification && labels->array.size() != 2) return fail(ErrorCode::UnsupportedOperation);
  } else if (base->type != JsonType::Null || rate->type != JsonType::Null) {
    return fail(kSchema);
  }
  if (trees->type != JsonType::Array || trees->array.empty() ||
      trees->array.size() > kMaxModelTrees ||
      (family->text == "tree" && trees->array.size() != 1)) {
    return fail(kSchema);
  }
  auto schema = decode_feature_schema(*schema_tree);
  if (!schema) return fail(schema.error());
  if (ErrorCode e = check_feature_schema(*schema); e != kOk) return fail(e);
  // Boosted leaves hold values even for classification, so they do not count as counted leaves.
  // The shape points at `schema`, which may be moved out only after the last tree is checked.
  const ModelShape shape{&*schema, classification && family->text != "boosted",
                         labels->array.size()};
  uint64_t total = 0;
  for (const JsonTree& tree : trees->array) {
    if (ErrorCode e = check_tree(tree, shape, total); e != kOk) return fail(e);
  }
  return std::move(*schema);
}

Expected<TreeWalk, ErrorCode> trees_walk_tree(const JsonTree& tree, const FeatureValues& record,
                                              vm::Vm& vm) {
  const JsonTree* nodes = json_find(tree, "nodes");
  if (nodes == nullptr || nodes->type != JsonType::Array || nodes->array.empty() ||
      nodes->array.size() > kMaxTreeNodes) {
    return fail(kSchema);
  }
  const uint64_t size = nodes->array.size();
  TreeWalk walk;
  uint64_t n = 0;
  for (;;) {
    // Charged before the node is read, the leaf included: a path through three splits costs four
    // units.
    if (ErrorCode e = vm::charge_work_unit(vm); e != kOk) return fail(e);
    const JsonTree& node = nodes->array[n];
    const JsonTree* kind = json_find(node, "kind");
    if (!is_text(kind)) return fail(kSchema);
    if (kind->text == "leaf") {
      // Borrowed from `tree`, so the walk's result must not outlive it.
      walk.leaf = &node;
      return walk;
    }
    if (kind->text != "split") return fail(kSchema);
    const JsonTree* feature = json_find(node, "feature");
    const JsonTree* op = json_find(node, "operator");
    const JsonTree* missing = json_find(node, "missing_left");
    if (!is_text(feature) || !is_text(op) || missing == nullptr || missing->type != JsonType::Bool) {
      return fail(kSchema);
    }
    static const JsonTree kNull;
    const JsonTree* constant = json_find(node, "constant");
    // A missing constant matters only when the record has a value to compare. With null in its
    // place `route` then refuses the "le" test with Schema and the "eq" test with Type.
    if (constant == nullptr) constant = &kNull;
    const JsonTree* value = json_find(record, feature->text);
    bool left;
    if (ErrorCode e = route(value, op->text, *constant, missing->boolean, left); e != kOk) {
      return fail(e);
    }
    walk.path.push_back(path_step(n, node, *feature, *op, *constant, value, left));
    const JsonTree* next = json_find(node, left ? "left" : "right");
    // Keeps the next index inside the array and above the current one, so the loop ends after at
    // most `size` nodes even on an unchecked tree.
    if (!valid_child(next, n, size)) return fail(kSchema);
    n = next->u;
  }
}

namespace {

// The flat node array of a compact model: splits' tests as codes, leaves' values inline.
void build_flat(CompactTreeModel& m) {
  // Both tables go by schema position. `eq_texts` collects the distinct texts a feature's splits
  // compare with, and `wants` keeps kTreeNone for a feature that no split tests.
  m.eq_texts.assign(m.feature_schema.size(), {});
  m.wants.assign(m.feature_schema.size(), kTreeNone);
  m.flat.reserve(m.node_count);
  const bool counted = !m.regression && m.family != CompactTreeModel::Family::Boosted;
  std::vector<uint32_t> depth;
  for (const std::vector<CompactTreeNode>& tree : m.trees) {
    // Child numbers count within their own tree, so `base` is added to make them positions in the
    // shared array: after a first tree of five nodes, node 2 of the next one is at 7.
    const auto base = static_cast<uint32_t>(m.flat.size());
    m.roots.push_back(base);
    depth.assign(tree.size(), 0);  // children follow their parent: depths in one pass
    uint32_t deepest = 0;
    for (uint32_t i = 0; i < tree.size(); ++i) {
      const CompactTreeNode& c = tree[i];
      FlatTreeNode f;
      deepest = std::max(deepest, depth[i]);
      // The nodes on the path from the root to this one, itself included: depth 2 gives 3, the
      // same number of units a charged walk to it costs.
      m.units.push_back(depth[i] + 1);
      // The root is nobody's child, so a left child of 0 can only mean a leaf.
      if (c.left == 0) {
        // For a leaf the threshold field carries the result: the winning label's position for
        // counted leaves, otherwise the leaf's value.
        f.threshold = counted ? static_cast<double>(c.leaf_vote) : c.leaf_value;
        // A leaf is its own child on both sides, so stepping on from it stays there. Taking the
        // tree's `deepest` number of steps thus ends on the right leaf for shorter paths too.
        f.child[0] = f.child[1] = base + i;
        f.want = kTreeNone;
        m.flat.push_back(f);
        continue;
      }
      depth[c.left] = depth[c.right] = depth[i] + 1;
      f.split = true;
      f.feature = c.feature_index;
      f.child[0] = base + c.left;
      f.child[1] = base + c.right;
      f.missing_left = c.missing_left;
      f.le = c.le;
      if (c.le) {
        f.want = kTreeNumber;
        f.threshold = c.le_constant;
      } else if (c.constant->type == JsonType::Bool) {
        f.want = kTreeBool;
        // The same 1 and 0 that `trees_encode_value` gives a boolean, so equality of numbers
        // decides the split.
        f.threshold = c.constant->boolean ? 1 : 0;
      } else {
        // Checked by the decoding: an "eq" constant is a boolean or a text.
        f.want = kTreeText;
        // A text constant becomes its position in the feature's list: constants "red", "blue",
        // "red" get 0, 1, 0. `trees_encode_value` searches the same list, so the list must not be
        // reordered once thresholds are taken from it.
        std::vector<std::string>& texts = m.eq_texts[c.feature_index];
        size_t t = 0;
        while (t < texts.size() && texts[t] != c.constant->text) ++t;
        if (t == texts.size()) texts.push_back(c.constant->text);
        f.threshold = static_cast<double>(t);
      }
      // A feature's splits all test one kind: "le" numbers, "eq" its kind's constants.
      m.wants[f.feature] = f.want;
      m.flat.push_back(f);
    }
    // The depth of the deepest node, which is the largest number of splits a record can pass in
    // this tree.
    m.depths.push_back(deepest);
  }
}

}  // namespace

Expected<CompactTreeModel, ErrorCode> trees_decode_compact(const JsonTree& model) {
  auto schema = trees_decode_model(model);
  if (!schema) return fail(schema.error());
  CompactTreeModel m;
  // Borrowed, like `labels` and the pointers in each compact node; nothing here keeps the JSON
  // model alive.
  m.model = &model;
  m.feature_schema = std::move(*schema);
  const std::string& family = json_find(model, "family")->text;
  m.family = family == "tree"     ? CompactTreeModel::Family::Tree
             : family == "forest" ? CompactTreeModel::Family::Forest
                                  : CompactTreeModel::Family::Boosted;
  m.regression = json_find(model, "problem")->text == "regression";
  // Schema positions in order of name, used by `resolve_each` to match a sorted record in one
  // pass: names "b", "a", "c" give 1, 0, 2.
  m.name_order.resize(m.feature_schema.size());
  for (uint32_t f = 0; f < m.name_order.size(); ++f) m.name_order[f] = f;
  std::stable_sort(m.name_order.begin(), m.name_order.end(), [&](uint32_t a, uint32_t b) {
    return m.feature_schema[a].name < m.feature_schema[b].name;
  });
  m.labels = &json_find(model, "labels")->array;
  if (m.family == CompactTreeModel::Family::Boosted) {
    // Checked by the decoding above.
    auto b = decode_f64_bits_hex(*json_find(model, "base_score"));
    if (!b) return fail(b.error());
    auto r = decode_f64_bits_hex(*json_find(model, "learning_rate"));
    if (!r) return fail(r.error());
    m.base_score = *b;
    m.learning_rate = *r;
  }
  for (const JsonTree& tree : json_find(model, "trees")->array) {
    const JsonTree& nodes = *json_find(tree, "nodes");
    std::vector<CompactTreeNode> compact(nodes.array.size());
    for (size_t i = 0; i < nodes.array.size(); ++i) {
      const JsonTree& node = nodes.array[i];
      CompactTreeNode& c = compact[i];
      c.node = &node;
      if (json_find(node, "kind")->text != "split") {
        // The decoding above checked the value's bits text and the counts.
        if (const JsonTree* value = json_find(node, "value"); value && value->type == JsonType::String) {
          auto v = decode_f64_bits_hex(*value);
          if (!v) return fail(v.error());
          c.leaf_value = *v;
        }
        if (const JsonTree* counts = json_find(node, "label_counts"); counts != nullptr) {
          // The label with the highest count wins, and a tie stays with the earlier one: [2, 5, 5]
          // votes for 1. Counts are compared as doubles, so very large ones that round to the same
          // double also tie. Leaves with a value have no counts and skip the loop.
          for (size_t l = 1; l < counts->array.size(); ++l) {
            if (static_cast<double>(counts->array[l].u) >
                static_cast<double>(counts->array[c.leaf_vote].u)) {
              c.leaf_vote = static_cast<uint32_t>(l);
            }
          }
        }
        // `left` is not set for a leaf: it must still be 0 here, because the walks and
        // `build_flat` recognise a leaf by that.
        continue;
      }
      c.feature = &json_find(node, "feature")->text;
      // The check has already found this name in the schema. The position saves later walks a
      // search by name.
      for (size_t f = 0; f < m.feature_schema.size(); ++f) {
        if (m.feature_schema[f].name == *c.feature) c.feature_index = static_cast<uint32_t>(f);
      }
      c.constant = json_find(node, "constant");
      c.le = json_find(node, "operator")->text == "le";
      if (c.le) c.le_constant = json_number_value(*c.constant);
      c.missing_left = json_find(node, "missing_left")->boolean;
      c.left = static_cast<uint32_t>(json_find(node, "left")->u);
      c.right = static_cast<uint32_t>(json_find(node, "right")->u);
    }
    m.node_count += compact.size();
    m.trees.push_back(std::move(compact));
  }
  // Comes last because it reads the schema, family, problem, node count and all the compact trees.
  build_flat(m);
  return m;
}

namespace {

// The compact walk with the record's value of a split's feature found by `value_of`.
template <typename Lookup>
Expected<const CompactTreeNode*, ErrorCode> walk_compact(const std::vector<CompactTreeNode>& tree,
                                                         Lookup value_of, vm::Vm& vm,
                                                         std::vector<JsonTree>* path,
                                                         bool charge = true) {
  // Node numbers and constants are used without checks, so the tree must come from
  // `trees_decode_compact`. The routing has to agree with `route`, or the two kinds of walk would
  // give different leaves for one record.
  uint32_t n = 0;
  for (;;) {
    if (charge) {
      // One unit per node, the leaf included, as in `trees_walk_tree`. Without `charge` the walk
      // costs the machine nothing, so any accounting is up to the caller.
      if (ErrorCode e = vm::charge_work_unit(vm); e != kOk) return fail(e);
    }
    const CompactTreeNode& c = tree[n];
    if (c.left == 0) return &c;
    const JsonTree* value = value_of(c);
    bool left;
    // An absent value and an explicit null are treated alike, and neither is ever an error.
    if (value == nullptr || value->type == JsonType::Null) {
      left = c.missing_left;
    } else if (c.le) {
      double x;
      // Floats are read directly and other numbers converted to double, so an integer too large to
      // be exact is compared in rounded form.
      if (value->type == JsonType::Float) {
        x = value->f;
      } else if (value->is_number()) {
        x = json_number_value(*value);
      } else {
        return fail(ErrorCode::Type);
      }
      // Infinity and NaN are refused as values of the wrong kind; a NaN would otherwise fail the
      // comparison and quietly go right.
      if (!std::isfinite(x)) return fail(ErrorCode::Type);
      left = x <= c.le_constant;
    } else if (ErrorCode e = route_eq(*value, *c.constant, left); e != kOk) {
      return fail(e);
    }
    // Built only on request, since a step copies several JSON values. The step is added before
    // moving on, while `n` still names the split.
    if (path != nullptr) {
      path->push_back(path_step(n, *c.node, *json_find(*c.node, "feature"),
                                *json_find(*c.node, "operator"), *c.constant, value, left));
    }
    n = left ? c.left : c.right;
  }
}

}  // namespace

Expected<const JsonTree*, ErrorCode> trees_walk_compact(const std::vector<CompactTreeNode>& tree,
                                                       const FeatureValues& record, vm::Vm& vm,
                                                       std::vector<JsonTree>* path) {
  // Searches the record by name at each split, which suits a single walk; for many trees
  // `trees_resolve_record` does the searches once.
  auto leaf = walk_compact(
      tree, [&](const CompactTreeNode& c) { return json_find(record, *c.feature); }, vm, path);
  if (!leaf) return fail(leaf.error());
  return (*leaf)->node;
}

namespace {

// Calls `put(position, value)` for each schema feature with the record's value of it (null
// when absent): the first member of that name.
template <typename Put>
void resolve_each(const CompactTreeModel& model, const FeatureValues& record, Put put) {
  const size_t count = model.feature_schema.size();
  const auto& members = record.object;
  // A record in strict key order is matched against the schema names in key order in one
  // pass; any other record by a search per feature.
  bool ordered = record.type == JsonType::Object;
  for (size_t i = 1; i < members.size() && ordered; ++i) {
    // Strictly rising, so a repeated name also counts as unordered and goes to the search, where
    // its first member is taken.
    ordered = members[i - 1].first < members[i].first;
  }
  if (ordered && model.name_order.size() == count) {
    // Both sides rise, so `m` need not go back: for names "b" and "c" and a record with "a", "c",
    // "d", "b" skips "a" and gets null, then "c" matches. A match does not advance `m`; the next
    // name's skip does.
    size_t m = 0;
    for (uint32_t f : model.name_order) {
      const std::string& name = model.feature_schema[f].name;
      while (m < members.size() && members[m].first < name) ++m;
      put(f, m < members.size() && members[m].first == name ? &members[m].second : nullptr);
    }
    return;
  }
  for (size_t f = 0; f < count; ++f) put(f, json_find(record, model.feature_schema[f].name));
}

}  // namespace

std::vector<const JsonTree*> trees_resolve_record(const CompactTreeModel& model,
                                                  const FeatureValues& record) {
  // Indexed by schema position, not by name order. The pointers lead into `record`, which must
  // outlive them, and an absent feature is null.
  std::vector<const JsonTree*> values(model.feature_schema.size());
  resolve_each(model, record, [&](size_t f, const JsonTree* v) { values[f] = v; });
  return values;
}

// Gives a value as a number with its kind, in the codes `build_flat` uses for thresholds. The text
// codes belong to this model and feature, so a cell is of no use with another model.
TreeValueCell trees_encode_value(const CompactTreeModel& model, size_t f, const JsonTree* v) {
  if (v == nullptr || v->type == JsonType::Null) return {0, kTreeMissing};
  // A number that is not finite is marked kTreeOther, so its kind does not match a split that
  // wants a number.
  if (v->type == JsonType::Float) return {v->f, std::isfinite(v->f) ? kTreeNumber : kTreeOther};
  if (v->is_number()) {
    const double x = json_number_value(*v);
    return {x, std::isfinite(x) ? kTreeNumber : kTreeOther};
  }
  if (v->type == JsonType::Bool) return {v->boolean ? 1.0 : 0.0, kTreeBool};
  if (v->type == JsonType::String) {
    const std::vector<std::string>& texts = model.eq_texts[f];
    size_t i = 0;
    while (i < texts.size() && texts[i] != v->text) ++i;
    // A text that no split compares with gets -1. Codes start at 0, so it equals none of them,
    // just as the text equals none of the constants.
    return {i < texts.size() ? static_cast<double>(i) : -1.0, kTreeText};
  }
  // What is left, such as arrays and objects, matches no kind that a split wants.
  return {0, kTreeOther};
}

void trees_encode_record(const CompactTreeModel& model, const FeatureValues& record,
                         TreeValueCell* cells) {
  // `cells` needs room for one cell per schema feature; each is written, absent ones as missing,
  // so old contents do not matter.
  resolve_each(model, record,
               [&](size_t f, const JsonTree* v) { cells[f] = trees_encode_value(model, f, v); });
}

Expected<const CompactTreeNode*, ErrorCode> trees_walk_resolved(
    const std::vector<CompactTreeNode>& tree, const std::vector<const JsonTree*>& values,
    vm::Vm& vm, std::vector<JsonTree>* path, bool charge) {
  // `values` must come from `trees_resolve_record` for the same model, since it is indexed by the
  // position stored in each split. That replaces the search by name in `trees_walk_compact`, with
  // the same routing.
  return walk_compact(
      tree, [&](const CompactTreeNode& c) { return values[c.feature_index]; }, vm, path, charge);
}

}  // namespace tuvo::runtime::learned
