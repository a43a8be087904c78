// The trees-v1 model record: its full check before use, and the walk of one tree that routes
// a feature record from the root to a leaf, charging the machine one unit per node visited.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

inline constexpr size_t kMaxModelTrees = 100;
inline constexpr size_t kMaxTreeNodes = 131071;
inline constexpr uint64_t kMaxModelNodes = 100000;

// 36 for any shape rule, 22 for boosted classification without two labels, 17 past 100,000
// nodes, or the code of a bits text or the feature schema. Changes nothing.
Expected<std::vector<rules::Feature>, ErrorCode> trees_decode_model(const JsonTree& model);

// A model accepted by `trees_decode_model`, laid out for walking many records: per tree a
// node array with the feature's name, the test and the children resolved, pointing into the
// model document, which must outlive it.
// The fields a walk reads at every node come first, and a node takes one cache line.
struct alignas(64) CompactTreeNode {
  double le_constant = 0;              // splits with "le": the constant's double
  const JsonTree* constant = nullptr;  // splits: the test constant
  uint32_t left = 0, right = 0;        // 0 for a leaf (children always follow their parent)
  uint32_t feature_index = 0;          // splits: the feature's position in the schema
  bool le = false;
  bool missing_left = false;
  const JsonTree* node = nullptr;      // the node as stored
  const std::string* feature = nullptr;  // splits: the feature's name
  double leaf_value = 0;               // leaves with a bits text value: that value
  uint32_t leaf_vote = 0;              // leaves with label counts: the first largest count's label
};

// The node as the batch walk reads it: 24 bytes, every tree's nodes in one array with the
// children as indices into it. A split tests the record value's code when its tag is `want`;
// a null or absent value follows `missing_left`; any other tag is a value of the wrong kind.
// A leaf's children are itself, so a walk may step past it without moving.
struct FlatTreeNode {
  double threshold = 0;  // "le": the constant; "eq": the constant's code; leaves: the value,
                         // or with label counts the vote (first largest count's label)
  uint32_t feature = 0;  // splits: the schema position (0 for leaves)
  uint32_t child[2] = {0, 0};  // left, right
  uint8_t want = 0;      // a TreeValueTag (none for leaves)
  bool le = false;
  bool missing_left = false;
  bool split = false;
};

// A record value as the batch walk reads it: its kind and its code (the number, 0 or 1 for a
// boolean, the position of a text among the model's "eq" constants of that feature, or -1).
enum TreeValueTag : uint8_t { kTreeMissing, kTreeNumber, kTreeBool, kTreeText, kTreeOther, kTreeNone };
struct TreeValueCell {
  double code = 0;
  uint8_t tag = kTreeMissing;
};

struct CompactTreeModel {
  enum class Family : uint8_t { Tree, Forest, Boosted };
  const JsonTree* model = nullptr;
  Family family = Family::Tree;
  bool regression = false;
  const std::vector<JsonTree>* labels = nullptr;  // the model's labels
  double base_score = 0, learning_rate = 0;       // boosted: their bits texts' values
  std::vector<rules::Feature> feature_schema;
  std::vector<uint32_t> name_order;  // schema positions by feature name in byte order
  std::vector<std::vector<CompactTreeNode>> trees;
  uint64_t node_count = 0;
  std::vector<FlatTreeNode> flat;          // every tree's nodes in model order
  std::vector<uint32_t> roots;             // each tree's root in `flat`
  std::vector<uint32_t> depths;            // each tree's longest path in splits
  std::vector<uint32_t> units;             // per node of `flat`: the nodes on its path
  std::vector<std::vector<std::string>> eq_texts;  // per feature: its distinct "eq" texts
  std::vector<uint8_t> wants;  // per feature: the tag its splits test (kTreeNone when unused)
};

// The codes of a record's schema features (`model.feature_schema.size()` cells).
void trees_encode_record(const CompactTreeModel& model, const FeatureValues& record,
                         TreeValueCell* cells);
// The code of one value (null when absent) of the schema feature at `feature`.
TreeValueCell trees_encode_value(const CompactTreeModel& model, size_t feature,
                                 const JsonTree* value);

// `trees_decode_model` and then the compact form; the same codes.
Expected<CompactTreeModel, ErrorCode> trees_decode_compact(const JsonTree& model);

struct TreeWalk {
  const JsonTree* leaf = nullptr;  // inside the tree walked
  std::vector<JsonTree> path;      // one TreePathStep per split passed
};

// 36 for a malformed node, operator or child number, 4 for a record value of the wrong kind,
// 19 when cancelled, 17 at the instruction limit.
Expected<TreeWalk, ErrorCode> trees_walk_tree(const JsonTree& tree, const FeatureValues& record,
                                              vm::Vm& vm);
// The same walk over one tree of a compact model, with the same charges, codes and path
// (recorded only when `path` is given).
Expected<const JsonTree*, ErrorCode> trees_walk_compact(const std::vector<CompactTreeNode>& tree,
                                                       const FeatureValues& record, vm::Vm& vm,
                                                       std::vector<JsonTree>* path);
// A record's value of each schema feature (null when absent), found once for many walks.
std::vector<const JsonTree*> trees_resolve_record(const CompactTreeModel& model,
                                                  const FeatureValues& record);
// `trees_walk_compact` with the record's values resolved by `trees_resolve_record`; the leaf
// reached as its compact node. Without `charge` nothing is charged (for a walk repeated
// after its charges were made).
Expected<const CompactTreeNode*, ErrorCode> trees_walk_resolved(
    const std::vector<CompactTreeNode>& tree, const std::vector<const JsonTree*>& values,
    vm::Vm& vm, std::vector<JsonTree>* path, bool charge = true);

}  // namespace tuvo::runtime::learned
