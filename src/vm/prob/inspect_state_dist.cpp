// The node numbering walk and the two text forms of a state graph.
#include "vm/prob/inspect_state_dist.hpp"

#include <algorithm>
#include <string_view>

#include "bytecode/number_text.hpp"
#include "platform/fatal.hpp"
#include "vm/prob/state_dist.hpp"

namespace tuvo::vm {
namespace {

using bytecode::number_to_text;

// The node children of `node` in walk order: an append's left then right, the one child of
// a transform or attenuate node. Slots without a node child answer null.
constexpr int kChildPositions = 2;
const StateDist* node_child(const StateDist& node, int position) {
  switch (node.kind) {
    case StateDist::kAppend:
      return (position == 0 ? node.left : node.right).node.get();
    case StateDist::kTransform:
    case StateDist::kAttenuate:
      return position == 0 ? node.child.get() : nullptr;
    default:
      return nullptr;
  }
}

// Hands out the next free number, which is also the node's index in `nodes` and `depths`, so the
// two lists and `ids` have to grow together here. The depth pushed is a placeholder until the walk
// leaves the node. Callers look the node up in `ids` first: entering it twice would list and count
// it twice, while `emplace` would keep the old number.
uint64_t enter_node(StateDistTable& table, const StateDist* node) {
  uint64_t id = table.nodes.size();
  table.nodes.push_back(node);
  table.depths.push_back(0);
  table.ids.emplace(node, id);
  switch (node->kind) {
    case StateDist::kAppend:
      ++table.append_count;
      // One such append is enough, and the flag is never cleared again. The test is exact: -0
      // counts as zero, a NaN does not.
      if (node->sigma != 0) table.nonzero_sigma = true;
      break;
    case StateDist::kTransform:
    case StateDist::kAttenuate:
      ++table.transform_count;
      break;
    default:
      ++table.dirac_count;
      break;
  }
  return id;
}

BinaryState state_of(const Value& v) { return v.as_state(); }

// An index without a label gives "?" rather than an error, so the DOT text is still completed. The
// JSON form writes the raw index instead.
std::string_view transform_label(uint32_t index) {
  switch (index) {
    case 0:
      return "invert";
    case 1:
      return "neutralize";
    default:
      return "?";
  }
}

void append_number(std::string& text, uint64_t n) { text += std::to_string(n); }

// Expects a table filled by one walk that began at the root: the fixed `"root":0` and the use of
// `depths[0]` as the greatest depth both rest on the root holding number 0.
void write_json(std::string& out, const StateDistTable& t) {
  out += "{\"kind\":\"state_dist\",\"node_count\":";
  append_number(out, t.nodes.size());
  out += ",\"max_depth\":";
  append_number(out, t.depths.empty() ? 0 : t.depths[0]);
  out += ",\"append_count\":";
  append_number(out, t.append_count);
  out += ",\"transform_count\":";
  append_number(out, t.transform_count);
  out += ",\"dirac_count\":";
  append_number(out, t.dirac_count);
  // Both fields come from the one flag and are always opposites.
  out += t.nonzero_sigma ? ",\"exact_measurement\":false,\"sampling_required\":true"
                         : ",\"exact_measurement\":true,\"sampling_required\":false";
  out += ",\"provenance\":{},\"root\":0,\"nodes\":[";
  for (uint64_t i = 0; i < t.nodes.size(); ++i) {
    const StateDist& n = *t.nodes[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    append_number(out, i);
    switch (n.kind) {
      case StateDist::kAppend:
        out += ",\"kind\":\"append\",\"left\":";
        write_child_ref(out, t, n.left);
        out += ",\"right\":";
        write_child_ref(out, t, n.right);
        out += ",\"sigma\":";
        out += number_to_text(n.sigma);
        break;
      case StateDist::kTransform:
        out += ",\"kind\":\"transform\",\"transform_id\":";
        append_number(out, n.transform);
        out += ",\"child\":";
        // A transform's or attenuate's child is written as a bare number, while an append's
        // children are objects, since those may also be inline states. A null child would stop the
        // process here, because the walk never enters one.
        append_number(out, state_dist_node_id(t, n.child.get()));
        break;
      case StateDist::kAttenuate:
        out += ",\"kind\":\"attenuate\",\"factor\":";
        out += number_to_text(n.factor);
        out += ",\"child\":";
        append_number(out, state_dist_node_id(t, n.child.get()));
        break;
      default:
        out += ",\"kind\":\"dirac\",\"state\":";
        write_inline_state(out, state_of(n.state));
        break;
    }
    out += '}';
  }
  out += "]}";
}

void write_dot_node_edge(std::string& out, uint64_t from, std::string_view edge, const StateDistTable& t,
                         const StateDist* node) {
  out += "  n" + std::to_string(from) + " -> n" + std::to_string(state_dist_node_id(t, node)) + " [label=\"";
  out += edge;
  out += "\"];\n";
}

// An inline state has no number, so its target gets a name built from the parent and the edge: the
// left state of node 3 becomes `i3_left`. The `i` prefix keeps it apart from the `n` names, and
// equal states under different parents stay separate. Only `p` is shown.
void write_dot_child_edge(std::string& out, uint64_t from, std::string_view edge, const StateDistTable& t,
                          const StateDistChild& child) {
  if (child.node) return write_dot_node_edge(out, from, edge, t, child.node.get());
  const std::string target = "i" + std::to_string(from) + "_" + std::string(edge);
  const std::string state_label = "state(p=" + number_to_text(state_of(child.state).p) + ")";
  out += "  n" + std::to_string(from) + " -> " + target + " [label=\"";
  out += edge;
  out += ": " + state_label + "\"];\n";
  out += "  " + target + " [label=\"" + state_label + "\"];\n";
}

void write_dot(std::string& out, const StateDistTable& t) {
  out += "digraph state_dist {\n";
  for (uint64_t i = 0; i < t.nodes.size(); ++i) {
    const StateDist& n = *t.nodes[i];
    out += "  n" + std::to_string(i) + " [label=\"";
    switch (n.kind) {
      case StateDist::kAppend:
        // The doubled backslash puts a literal `\n` into the text, which DOT renders as a line
        // break inside the label.
        out += "append\\nsigma=" + number_to_text(n.sigma);
        break;
      case StateDist::kTransform:
        out += "transform\\n";
        out += transform_label(n.transform);
        break;
      case StateDist::kAttenuate:
        out += "attenuate\\nfactor=" + number_to_text(n.factor);
        break;
      default:
        out += "dirac\\np=" + number_to_text(state_of(n.state).p);
        break;
    }
    out += "\"];\n";
  }
  // Edges take a second pass, so each numbered node has been declared with its label before an
  // edge mentions it.
  for (uint64_t i = 0; i < t.nodes.size(); ++i) {
    const StateDist& n = *t.nodes[i];
    switch (n.kind) {
      case StateDist::kAppend:
        write_dot_child_edge(out, i, "left", t, n.left);
        write_dot_child_edge(out, i, "right", t, n.right);
        break;
      case StateDist::kTransform:
      case StateDist::kAttenuate:
        write_dot_node_edge(out, i, "child", t, n.child.get());
        break;
      default:
        break;
    }
  }
  out += "}\n";
}

}  // namespace

// Numbers are given on entering a node, depths on leaving it. For an append whose left child is a
// transform over dirac D and whose right child is that same D, the append gets 0, the transform 1
// and D 2. D leaves with depth 0, the transform with 1 and the append with 2; the right edge finds
// D in `ids` and adds no node.
StateDistDepth state_dist_depth(const StateDist& node, StateDistTable& table) {
  if (auto it = table.ids.find(&node); it != table.ids.end()) return {it->second, table.depths[it->second]};
  // One frame per node being walked: its number, the next child position to look at, and the
  // largest depth among the node children seen so far.
  struct Frame {
    const StateDist* node;
    uint64_t id;
    int next;
    uint64_t deepest_child;
  };
  std::vector<Frame> stack;
  const uint64_t root_id = enter_node(table, &node);
  stack.push_back({&node, root_id, 0, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < kChildPositions) {
      // The position advances before a child is pushed, so the frame resumes at its next child
      // once that child is done.
      const StateDist* child = node_child(*top.node, top.next++);
      if (!child) continue;
      if (auto it = table.ids.find(child); it != table.ids.end()) {
        // This depth is final only because the graph has no cycles: a node already in the table is
        // then finished, whereas an ancestor still on the stack would show its placeholder 0.
        top.deepest_child = std::max(top.deepest_child, table.depths[it->second]);
        continue;
      }
      const uint64_t id = enter_node(table, child);
      stack.push_back({child, id, 0, 0});  // `top` is not used past this point
      continue;
    }
    // A dirac node has depth 0; every other node lies one above its deepest node child (an
    // append over two inline states has depth 1).
    const uint64_t depth = top.node->kind == StateDist::kDirac ? 0 : 1 + top.deepest_child;
    table.depths[top.id] = depth;
    stack.pop_back();
    // After the pop, the back of the stack is the parent, which takes over the finished depth.
    // `top` no longer refers to a live frame here, hence the local `depth`.
    if (!stack.empty()) stack.back().deepest_child = std::max(stack.back().deepest_child, depth);
  }
  return {root_id, table.depths[root_id]};
}

uint64_t state_dist_node_id(const StateDistTable& table, const StateDist* node) {
  auto it = table.ids.find(node);
  // A null pointer ends here too, as it is never entered in the table.
  if (it == table.ids.end()) fatal("node was visited before its id is requested");
  return it->second;
}

void write_inline_state(std::string& text, const BinaryState& state) {
  text += "{\"p\":";
  text += number_to_text(state.p);
  text += ",\"d_re\":";
  text += number_to_text(state.d_re);
  text += ",\"d_im\":";
  text += number_to_text(state.d_im);
  text += '}';
}

void write_child_ref(std::string& text, const StateDistTable& table, const StateDistChild& child) {
  // The node pointer alone decides the form; `state` is read only when it is null.
  if (child.node) {
    text += "{\"node\":";
    append_number(text, state_dist_node_id(table, child.node.get()));
    text += '}';
    return;
  }
  text += "{\"inline\":";
  write_inline_state(text, state_of(child.state));
  text += '}';
}

Expected<std::string, ErrorCode> inspect_state_dist(const Value& value, bool dot) {
  if (!value.is(Variant::StateDist)) return unexpected(ErrorCode::Type);
  StateDistTable table;
  // Has to run before either writer, since both look numbers up in the table. The result can be
  // dropped: in a fresh table the root is number 0.
  state_dist_depth(*value.get<Variant::StateDist>(), table);
  std::string out;
  if (dot) {
    write_dot(out, table);
  } else {
    write_json(out, table);
  }
  return out;
}

}  // namespace tuvo::vm
