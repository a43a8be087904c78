// The trees-v1 model record: its full check before use, and the walk of one tree that routes
// a feature record from the root to a leaf, charging the machine one unit per node visited.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "vm/vm.hpp"

namespace tuvo::runtime::learned {

inline constexpr size_t kMaxModelTrees = 100;
inline constexpr size_t kMaxTreeNodes = 131071;
inline constexpr uint64_t kMaxModelNodes = 100000;

// 36 for any shape rule, 22 for boosted classification without two labels, 17 past 100,000
// nodes, or the code of a bits text or the feature schema. Changes nothing.
Expected<std::vector<rules::Feature>, ErrorCode> trees_decode_model(const JsonTree& model);

struct TreeWalk {
  const JsonTree* leaf = nullptr;  // inside the tree walked
  std::vector<JsonTree> path;      // one TreePathStep per split passed
};

// 36 for a malformed node, operator or child number, 4 for a record value of the wrong kind,
// 19 when cancelled, 17 at the instruction limit.
Expected<TreeWalk, ErrorCode> trees_walk_tree(const JsonTree& tree, const FeatureValues& record,
                                              vm::Vm& vm);

}  // namespace tuvo::runtime::learned
