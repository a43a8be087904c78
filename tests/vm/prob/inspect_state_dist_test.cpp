// The inspect output of state graphs: numbering, depths and counters of the walk, the exact
// JSON and DOT texts over every node kind, and graphs deeper than any native stack.
#include <gtest/gtest.h>

#include <string>

#include "vm/values/managed_alloc.hpp"
#include "vm/prob/inspect_state_dist.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::inspect_state_dist_test {
namespace {

using namespace tuvo::vm::testing;

class InspectStateDist : public ::testing::Test {
 protected:
  InspectStateDist() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  // Nodes made directly, so that contents the builders never make (a dirac node, an unknown
  // transform index, a sigma other than 0 and 1) can be shown.
  Slot raw(StateDist n) {
    ManagedContext ctx = managed_context(*vm_);
    auto node = alloc_state_dist(ctx, std::move(n));
    EXPECT_TRUE(node.has_value());
    return node ? Slot(Value::shared<Variant::StateDist>(std::move(*node))) : Slot();
  }
  static Rc<StateDist> ref(const Slot& s) { return s.value.share<Variant::StateDist>(); }
  Slot dirac(BinaryState s) {
    StateDist n;
    n.kind = StateDist::kDirac;
    n.state = Value::state(s);
    return raw(std::move(n));
  }
  Slot transform(uint32_t index, const Slot& child) {
    StateDist n;
    n.kind = StateDist::kTransform;
    n.transform = index;
    n.child = ref(child);
    return raw(std::move(n));
  }
  Slot attenuate(double factor, const Slot& child) {
    StateDist n;
    n.kind = StateDist::kAttenuate;
    n.factor = factor;
    n.child = ref(child);
    return raw(std::move(n));
  }
  // An append whose children are nodes (when the slot holds a graph) or inline states.
  Slot append(const Slot& left, const Slot& right, double sigma) {
    StateDist n;
    n.kind = StateDist::kAppend;
    n.sigma = sigma;
    for (auto [slot, child] : {std::pair{&left, &n.left}, std::pair{&right, &n.right}}) {
      if (slot->value.is(Variant::StateDist)) {
        child->node = ref(*slot);
      } else {
        child->state = slot->value;
      }
    }
    return raw(std::move(n));
  }
  static Slot state(double p, double re = 0, double im = 0) { return Slot(Value::state({p, re, im})); }
  static const StateDist* node(const Slot& s) { return s.value.get<Variant::StateDist>(); }

  std::unique_ptr<Vm> vm_;
};

// root = append(x, inline) with sigma 0.5; x = append(t, a); t = transform 5 over d; a is an
// attenuate over t again, so t is met twice and listed once.
TEST_F(InspectStateDist, EveryKindInBothForms) {
  Slot d = dirac({1e-05, 0.4, 0});
  Slot t = transform(5, d);
  Slot a = attenuate(0.125, t);
  Slot x = append(t, a, 0);
  Slot root = append(x, state(0.25, 0.1, -0.2), 0.5);

  auto json = inspect_state_dist(root.value, false);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"kind\":\"state_dist\",\"node_count\":5,\"max_depth\":4,\"append_count\":2,\"transform_count\":2,"
            "\"dirac_count\":1,\"exact_measurement\":false,\"sampling_required\":true,\"provenance\":{},\"root\":0,"
            "\"nodes\":[{\"id\":0,\"kind\":\"append\",\"left\":{\"node\":1},\"right\":{\"inline\":{\"p\":0.25,"
            "\"d_re\":0.1,\"d_im\":-0.2}},\"sigma\":0.5},{\"id\":1,\"kind\":\"append\",\"left\":{\"node\":2},"
            "\"right\":{\"node\":4},\"sigma\":0},{\"id\":2,\"kind\":\"transform\",\"transform_id\":5,\"child\":3},"
            "{\"id\":3,\"kind\":\"dirac\",\"state\":{\"p\":1e-05,\"d_re\":0.4,\"d_im\":0}},{\"id\":4,"
            "\"kind\":\"attenuate\",\"factor\":0.125,\"child\":2}]}");

  auto dot = inspect_state_dist(root.value, true);
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot,
            "digraph state_dist {\n"
            "  n0 [label=\"append\\nsigma=0.5\"];\n"
            "  n1 [label=\"append\\nsigma=0\"];\n"
            "  n2 [label=\"transform\\n?\"];\n"
            "  n3 [label=\"dirac\\np=1e-05\"];\n"
            "  n4 [label=\"attenuate\\nfactor=0.125\"];\n"
            "  n0 -> n1 [label=\"left\"];\n"
            "  n0 -> i0_right [label=\"right: state(p=0.25)\"];\n"
            "  i0_right [label=\"state(p=0.25)\"];\n"
            "  n1 -> n2 [label=\"left\"];\n"
            "  n1 -> n4 [label=\"right\"];\n"
            "  n2 -> n3 [label=\"child\"];\n"
            "  n4 -> n2 [label=\"child\"];\n"
            "}\n");
}

TEST_F(InspectStateDist, SingleDiracAndNamedTransforms) {
  Slot d = dirac({0.5, 0, 0});
  EXPECT_EQ(*inspect_state_dist(d.value, false),
            "{\"kind\":\"state_dist\",\"node_count\":1,\"max_depth\":0,\"append_count\":0,\"transform_count\":0,"
            "\"dirac_count\":1,\"exact_measurement\":true,\"sampling_required\":false,\"provenance\":{},\"root\":0,"
            "\"nodes\":[{\"id\":0,\"kind\":\"dirac\",\"state\":{\"p\":0.5,\"d_re\":0,\"d_im\":0}}]}");
  EXPECT_EQ(*inspect_state_dist(transform(1, transform(0, d)).value, true),
            "digraph state_dist {\n"
            "  n0 [label=\"transform\\nneutralize\"];\n"
            "  n1 [label=\"transform\\ninvert\"];\n"
            "  n2 [label=\"dirac\\np=0.5\"];\n"
            "  n0 -> n1 [label=\"child\"];\n"
            "  n1 -> n2 [label=\"child\"];\n"
            "}\n");
}

TEST_F(InspectStateDist, OnlyStateGraphsRender) {
  for (const Value& v : {Value::number(3), Value::null(), Value::state({0.5, 0, 0})}) {
    auto r = inspect_state_dist(v, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::Type);
    EXPECT_FALSE(inspect_state_dist(v, true).has_value());
  }
}

// The numbering is first-visit order, left before right; depths are per node, and a node
// already in the table keeps its number and depth when a later walk meets it.
TEST_F(InspectStateDist, WalkNumbersDepthsAndCounters) {
  Slot d = dirac({0.2, 0, 0});
  Slot inner = append(state(0.5), state(0.5), 0);  // depth 1
  Slot left = transform(0, inner);                 // depth 2
  Slot root = append(left, d, 0);                  // depth 3

  StateDistTable table;
  StateDistDepth r = state_dist_depth(*node(root), table);
  EXPECT_EQ(r.id, 0u);
  EXPECT_EQ(r.depth, 3u);
  ASSERT_EQ(table.nodes.size(), 4u);
  EXPECT_EQ(table.nodes[1], node(left));
  EXPECT_EQ(table.nodes[2], node(inner));
  EXPECT_EQ(table.nodes[3], node(d));
  EXPECT_EQ(table.depths, (std::vector<uint64_t>{3, 2, 1, 0}));
  EXPECT_EQ(table.append_count, 2u);
  EXPECT_EQ(table.transform_count, 1u);
  EXPECT_EQ(table.dirac_count, 1u);
  EXPECT_FALSE(table.nonzero_sigma);

  // A second root over the same table: only the new node is numbered.
  Slot again = attenuate(0.5, left);
  r = state_dist_depth(*node(again), table);
  EXPECT_EQ(r.id, 4u);
  EXPECT_EQ(r.depth, 3u);
  EXPECT_EQ(table.nodes.size(), 5u);
  EXPECT_EQ(table.transform_count, 2u);
  r = state_dist_depth(*node(inner), table);
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.depth, 1u);
  EXPECT_EQ(state_dist_node_id(table, node(d)), 3u);
}

TEST_F(InspectStateDist, IdOfAnUnvisitedNodeStopsTheProcess) {
  Slot d = dirac({0.2, 0, 0});
  StateDistTable table;
  EXPECT_DEATH(state_dist_node_id(table, node(d)), "node was visited before its id is requested");
}

TEST_F(InspectStateDist, ChildReferencesAndInlineStates) {
  StateDistTable table;
  Slot d = dirac({0.2, 0, 0});
  state_dist_depth(*node(d), table);
  std::string text;
  write_child_ref(text, table, StateDistChild{Value(), ref(d)});
  text += '|';
  write_child_ref(text, table, StateDistChild{Value::state({0.75, -0.5, 0.25}), {}});
  text += '|';
  write_inline_state(text, {1, 0, 0});
  EXPECT_EQ(text, "{\"node\":0}|{\"inline\":{\"p\":0.75,\"d_re\":-0.5,\"d_im\":0.25}}|{\"p\":1,\"d_re\":0,\"d_im\":0}");
}

// A chain far deeper than the native stack renders, and both forms agree on its size.
TEST_F(InspectStateDist, DeepChainRendersWithoutRecursion) {
  constexpr int kDepth = 200'000;
  Slot g = append(state(0.5), state(0.5), 0);
  for (int i = 0; i < kDepth; ++i) {
    SlotResult next = transform_state_dist(*vm_, static_cast<uint32_t>(i % 2), g);
    ASSERT_TRUE(next.ok()) << static_cast<int>(next.error());
    g = std::move(next.slot);
  }
  auto json = inspect_state_dist(g.value, false);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->rfind("{\"kind\":\"state_dist\",\"node_count\":200001,\"max_depth\":200001,\"append_count\":1,"
                        "\"transform_count\":200000,\"dirac_count\":0,",
                        0),
            0u);
  EXPECT_NE(json->find("{\"id\":199999,\"kind\":\"transform\",\"transform_id\":0,\"child\":200000}"),
            std::string::npos);
  auto dot = inspect_state_dist(g.value, true);
  ASSERT_TRUE(dot.has_value());
  EXPECT_NE(dot->find("  n199999 -> n200000 [label=\"child\"];\n  n200000 -> i200000_left"), std::string::npos);
}

}  // namespace
}  // namespace tuvo::vm::inspect_state_dist_test
