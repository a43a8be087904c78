// The inspect output of a state graph: one JSON object or a Graphviz DOT graph.
//
// Both forms number the graph's distinct nodes (by identity) in one fixed order, the
// first-visit order of a depth-first walk from the root that visits an append's left child
// before its right one, so a sub-graph shared by several parents is listed once and referred
// to by its number. The walk keeps its own stack: a graph may be far deeper than the native
// stack allows, and no depth error is defined for this output. It reads only the immutable
// nodes and allocates only its tables and the text.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct StateDist;
struct StateDistChild;

// The distinct nodes met by the walk, with their numbers, depths and the counters over them.
struct StateDistTable {
  std::vector<const StateDist*> nodes;  // in number order
  std::vector<uint64_t> depths;         // per number
  std::unordered_map<const StateDist*, uint64_t> ids;
  uint64_t append_count = 0;
  uint64_t transform_count = 0;  // transform and attenuate nodes
  uint64_t dirac_count = 0;
  bool nonzero_sigma = false;  // some append node stores a sigma other than 0
};

struct StateDistDepth {
  uint64_t id = 0;
  uint64_t depth = 0;
};

// Walks the graph under `node` into `table` and answers the node's number and depth. Nodes
// already in the table keep their numbers and are not walked again.
StateDistDepth state_dist_depth(const StateDist& node, StateDistTable& table);

// The number of a node the walk has met; any other node stops the process.
uint64_t state_dist_node_id(const StateDistTable& table, const StateDist* node);

// {"p":…,"d_re":…,"d_im":…}
void write_inline_state(std::string& text, const BinaryState& state);
// {"node":N} for a node child, {"inline":{…}} for an inline state.
void write_child_ref(std::string& text, const StateDistTable& table, const StateDistChild& child);

// The JSON form (no trailing newline) or, with `dot`, the DOT form (ending in a newline) of a
// state_dist value; 4 for any other value.
Expected<std::string, ErrorCode> inspect_state_dist(const Value& value, bool dot);

}  // namespace tuvo::vm
