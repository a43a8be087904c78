// State graphs: the builders, the probability and collapse walks (stages, depth limit, budget),
// the sampled estimate and the support of exact graphs; then the graph opcodes as programs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vm/values/managed_alloc.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/objects/object_model_support.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::state_graph_test {
namespace {

using namespace tuvo::vm::testing;
using object_testing::run_text;

// Builds graphs of binary states and checks what the probability walk, the collapse walk, the
// estimate and the support query make of them. Builders normally make the nodes; raw nodes stand
// in where a builder would refuse the content. Tests that count work reset the machine's
// instruction counter first, since the walks charge their steps to it. The last part runs the
// graph opcodes as program text and compares error code and output.
class StateGraph : public ::testing::Test {
 protected:
  StateGraph() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  // Makes the value without going through a builder, so a test can hand over an inconsistent state
  // such as p = 1 with d_re = 1 and see the builder refuse it.
  static Slot state(double p, double re = 0, double im = 0) {
    return Slot(Value::state(BinaryState{p, re, im}));
  }
  // Unwraps a builder's result. The expectation is not fatal: after a failure the test goes on
  // with an empty slot.
  Slot graph(SlotResult r) {
    EXPECT_TRUE(r.ok()) << static_cast<int>(r.error());
    return r.ok() ? std::move(r.slot) : Slot();
  }
  // A node made directly, for contents the builders never make.
  Slot raw(StateDist n) {
    ManagedContext ctx = managed_context(*vm_);
    auto node = alloc_state_dist(ctx, std::move(n));
    EXPECT_TRUE(node.has_value());
    return Slot(Value::shared<Variant::StateDist>(std::move(*node)));
  }
  // A leaf holding one state as given. Nothing here checks the state, which is how the walks get
  // to see invalid content.
  Slot dirac(BinaryState s) {
    StateDist n;
    n.kind = StateDist::kDirac;
    n.state = Value::state(s);
    return raw(std::move(n));
  }
  // Takes an index that transform_state_dist would refuse, such as 2. The child is shared with the
  // new node, not copied.
  Slot transform_raw(uint32_t index, const Slot& child) {
    StateDist n;
    n.kind = StateDist::kTransform;
    n.transform = index;
    n.child = child.value.share<Variant::StateDist>();
    return raw(std::move(n));
  }
  // `depth` invert nodes over `base`.
  Slot inverts(Slot base, int depth) {
    // Each pass wraps the previous graph as the child of a new node. Index 0 turns p into 1 - p,
    // so an even depth gives back the p of the base.
    for (int i = 0; i < depth; ++i) base = graph(transform_state_dist(*vm_, 0, base));
    return base;
  }
  // Zeroing the counter along with setting the limit lets a test read the counter afterwards as
  // the exact charge.
  void budget(uint64_t units) {
    vm_->instructions = 0;
    vm_->instruction_limit = units;
  }

  std::unique_ptr<Vm> vm_;
};

TEST_F(StateGraph, AppendOfStatesIsPrecomputed) {
  // p = 1 - 0.5 * 0.5 = 0.75. The two opposite coherences cancel in the mean, so d_re is 0 and the
  // whole uncertainty is left in sigma.
  Slot g = graph(append_to_state_dist(*vm_, state(0.5, 1, 0), state(0.5, -1, 0)));
  const StateDist& n = *g.value.get<Variant::StateDist>();
  EXPECT_TRUE(n.precomputed);
  EXPECT_DOUBLE_EQ(n.p, 0.75);
  EXPECT_EQ(n.d_re, 0);
  EXPECT_DOUBLE_EQ(n.sigma, 1);
  // A graph child is shared, and the append is not precomputed.
  Slot h = graph(append_to_state_dist(*vm_, g, state(0.5)));
  EXPECT_FALSE(h.value.get<Variant::StateDist>()->precomputed);
  // Comparing addresses proves that the child is the same node and not an equal copy.
  EXPECT_EQ(h.value.get<Variant::StateDist>()->left.node.get(), &n);
  EXPECT_EQ(append_to_state_dist(*vm_, state(0.5), Slot(Value::number(1))).error(),
            ErrorCode::Type);
  // At p = 1 there is no room for a coherence, so this state is invalid even though each field is
  // in range by itself.
  EXPECT_EQ(append_to_state_dist(*vm_, state(1, 1, 0), state(0.5)).error(),
            ErrorCode::InvalidState);
}

TEST_F(StateGraph, ProbabilityWalkOverMixedChildren) {
  Slot a = graph(append_to_state_dist(*vm_, state(0.5), state(0.5)));  // 0.75
  Slot b = graph(append_to_state_dist(*vm_, a, state(0.2)));           // 1 - 0.25 * 0.8
  // The graph is the right child here and the left child in b, so the walk has to descend on
  // either side.
  Slot c = graph(append_to_state_dist(*vm_, state(0.5), b));           // 1 - 0.5 * 0.2
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, b), 0.8);
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, c), 0.9);
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, inverts(c, 1)), 0.1);
  Slot neutral = graph(transform_state_dist(*vm_, 1, c));
  // Index 1 neutralizes and, like the attenuation below, leaves the probability alone; invert is
  // the transform that changes it.
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, neutral), 0.9);
  Slot att = graph(attenuate_state_dist(*vm_, c, 0.5));
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, att), 0.9);
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, dirac({0.3, 0, 0})), 0.3);
  // A factor above 1 and a transform index beyond the known two are refused when the node is
  // built, before any walk.
  EXPECT_EQ(attenuate_state_dist(*vm_, c, 1.5).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(transform_state_dist(*vm_, 2, c).error(), ErrorCode::UnsupportedOperation);
}

TEST_F(StateGraph, CollapseKeepsStatesWithinTheDisc) {
  Slot g = graph(append_to_state_dist(*vm_, state(0.5, 1, 0), state(0.5, -1, 0)));
  for (int i = 0; i < 50; ++i) {
    // Reset on every pass, so that the instruction check below sees the charge of this collapse
    // alone.
    budget(1000);
    auto s = collapse_state_dist(*vm_, g);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->state.p, 0.75);
    // The drawn coherence varies from pass to pass, so the test can demand no more than that it
    // stays in the unit disc, while p is fixed.
    EXPECT_LE(s->state.d_re * s->state.d_re + s->state.d_im * s->state.d_im, 1);
    EXPECT_GE(vm_->instructions, 2u);  // one loop step and at least one draw
  }
  // Collapse over node children: append, then transform and attenuate.
  Slot h = graph(append_to_state_dist(*vm_, dirac({0.5, 0.6, 0.8}), dirac({0.5, 0.6, 0.8})));
  Slot t = graph(attenuate_state_dist(*vm_, inverts(h, 1), 0.5));
  auto s = collapse_state_dist(*vm_, t);
  ASSERT_TRUE(s.has_value());
  // The append gives p = 0.75 with coherence (0.6, 0.8). Inverting gives 0.25 and (0.6, -0.8), and
  // attenuating by 0.5 halves that to (0.3, -0.4).
  EXPECT_DOUBLE_EQ(s->state.p, 0.25);
  EXPECT_DOUBLE_EQ(s->state.d_re, 0.3);
  EXPECT_DOUBLE_EQ(s->state.d_im, -0.4);
}

TEST_F(StateGraph, DepthLimitInBothWalks) {
  Slot base = graph(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  // The largest depth accepted: 1024 transforms above the append. One more, below, is refused by
  // both walks. 1024 is even, so p is back at 0.75.
  Slot ok = inverts(base, 1024);
  EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, ok), 0.75);
  ASSERT_TRUE(collapse_state_dist(*vm_, ok).has_value());
  Slot deep = inverts(ok, 1);
  EXPECT_EQ(state_dist_probability(*vm_, deep).error(), ErrorCode::InvalidDistribution);
  EXPECT_EQ(collapse_state_dist(*vm_, deep).error(), ErrorCode::InvalidDistribution);
}

TEST_F(StateGraph, BudgetIsChargedPerLoopStep) {
  Slot base = graph(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  Slot over = inverts(base, 1);
  // The base is precomputed and costs a single step. With the same single unit the graph with one
  // invert above it runs out.
  budget(1);
  EXPECT_TRUE(state_dist_probability(*vm_, base).has_value());
  budget(1);
  EXPECT_EQ(state_dist_probability(*vm_, over).error(), ErrorCode::BudgetExhausted);
  budget(3);  // push the child, finish it, finish the transform
  EXPECT_TRUE(state_dist_probability(*vm_, over).has_value());
  EXPECT_EQ(vm_->instructions, 3u);

  // Estimate: count 0 is refused; an exhausted budget keeps what was spent.
  const StateDist& root = *base.value.get<Variant::StateDist>();
  EXPECT_EQ(estimate_measure_mean(*vm_, root, 0, 0).error(), ErrorCode::Format);
  // Each sample costs 2 units, so three samples use 6 and the fourth stops after its first. The
  // counter ends at 7 = 3 * 2 + 1.
  budget(7);
  EXPECT_EQ(estimate_measure_mean(*vm_, root, 0, 10).error(), ErrorCode::BudgetExhausted);
  EXPECT_EQ(vm_->instructions, 7u);
  budget(100);
  // These states have no coherence, so every sample has p = 0.75 and the mean is exact despite the
  // sampling.
  EXPECT_DOUBLE_EQ(*estimate_measure_mean(*vm_, root, 0, 10), 0.75);
  EXPECT_EQ(vm_->instructions, 20u);  // one per sample, one per collapse step
}

TEST_F(StateGraph, JitterRunsOutOfBudgetMidDraw) {
  // With no units left, the first draw is already refused.
  budget(0);
  EXPECT_EQ(state_from_jittered(*vm_, 0.5, 0, 0, 1).error(), ErrorCode::BudgetExhausted);
  // p at an end needs no draw.
  auto s = state_from_jittered(*vm_, 1, 0.5, 0, 1);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->d_re, 0);
}

TEST_F(StateGraph, WalksRefuseInvalidContent) {
  // p = 1 with a coherence of 0.5 contradicts itself. The builders refuse such a state, so it is
  // planted in a raw node to show that the walks check leaves too.
  Slot bad = dirac({1, 0.5, 0});
  EXPECT_EQ(state_dist_probability(*vm_, bad).error(), ErrorCode::InvalidDistribution);
  EXPECT_EQ(collapse_state_dist(*vm_, bad).error(), ErrorCode::InvalidDistribution);
  Slot t2 = transform_raw(2, dirac({0.5, 0, 0}));
  // The same unknown transform gets a different code from each walk, so the two expectations must
  // not be merged.
  EXPECT_EQ(state_dist_probability(*vm_, t2).error(), ErrorCode::UnsupportedExactMeasurement);
  EXPECT_EQ(collapse_state_dist(*vm_, t2).error(), ErrorCode::UnsupportedOperation);
}

TEST_F(StateGraph, RedundancyModes) {
  // p is the expected probability, and is read for accepted cases alone. x is the strength of the
  // overlap between the two states.
  struct Case {
    uint32_t mode;
    double p1, p2, x;
    ErrorCode code;
    double p;
  };
  // The result is p1 + p2 minus the joint part. Mode 1 blends the joint part from p1 * p2 towards
  // the smaller p: for 0.5, 0.4 and x = 0.5 it is 0.1 + 0.2 = 0.3, giving 0.6. Mode 3 shrinks it
  // towards zero: at x = 1 the result is 0.5 + 0.5 = 1. Mode 2 needs equal probabilities and
  // returns that value. Mode 1 refuses x = 1, which mode 3 accepts.
  const Case cases[] = {
      {2, 0.3, 0.3, 0, ErrorCode::Ok, 0.3},
      {2, 0.3, 0.4, 0, ErrorCode::InvalidParameters, 0},
      {1, 0.5, 0.5, 1, ErrorCode::InvalidParameters, 0},
      {1, 0.5, 0.5, 0, ErrorCode::Ok, 0.75},
      {1, 0.5, 0.4, 0.5, ErrorCode::Ok, 0.9 - (0.5 * 0.2 + 0.5 * 0.4)},
      {3, 0.5, 0.5, 1, ErrorCode::Ok, 1},
      {3, 0.5, 0.5, -0.0, ErrorCode::Ok, 0.75},
      {3, 0.5, 0.5, 1.1, ErrorCode::InvalidParameters, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.p1 << " " << c.p2 << " " << c.x);
    SlotResult r = append_redundancy(*vm_, state(c.p1), state(c.p2), c.mode, c.x);
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(r.error(), c.code);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(*state_dist_probability(*vm_, r.slot), c.p);
  }
  // These appends combine plain states. A graph operand is a known kind that is not supported,
  // while a number is a type error, so the codes differ.
  Slot g = graph(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  for (uint32_t mode : {1u, 2u, 3u}) {
    EXPECT_EQ(append_redundancy(*vm_, g, state(0.5), mode, 0).error(),
              ErrorCode::UnsupportedOperation);
    EXPECT_EQ(append_redundancy(*vm_, state(0.5), Slot(Value::number(1)), mode, 0).error(),
              ErrorCode::Type);
  }
}

TEST_F(StateGraph, SupportOfExactChains) {
  // Equal coherences of length 1 (0.36 + 0.64) leave no spread, so the append stands for exactly
  // one state.
  Slot exact = graph(append_to_state_dist(*vm_, state(0.5, 0.6, 0.8), state(0.5, 0.6, 0.8)));
  Slot att = graph(attenuate_state_dist(*vm_, exact, 0.5));
  Slot top = graph(transform_state_dist(*vm_, 0, att));
  const StateDist& root = *top.value.get<Variant::StateDist>();
  // The support has one state, so the smallest useful limit and the largest value of the type must
  // give the same answer.
  for (uint32_t limit : {1u, 4294967295u}) {
    auto s = state_dist_support(root, limit);
    ASSERT_TRUE(s.has_value());
    // From p = 0.75 and (0.6, 0.8): attenuating by 0.5 gives (0.3, 0.4), then inverting gives p =
    // 0.25 and (0.3, -0.4).
    EXPECT_DOUBLE_EQ(s->state.p, 0.25);
    EXPECT_DOUBLE_EQ(s->state.d_re, 0.3);
    EXPECT_DOUBLE_EQ(s->state.d_im, -0.4);
  }
  // Even a single state does not fit a limit of 0.
  EXPECT_EQ(state_dist_support(root, 0).error(), ErrorCode::InvalidDistribution);
  // Opposite coherences leave a spread, so there is no finite set of states to return. The two
  // inverts make the query find this below the root.
  Slot spread = graph(append_to_state_dist(*vm_, state(0.5, 1, 0), state(0.5, -1, 0)));
  EXPECT_EQ(state_dist_support(*inverts(spread, 2).value.get<Variant::StateDist>(), 1).error(),
            ErrorCode::UnsupportedOperation);
  // An append whose children are graphs is not precomputed, and is refused although each child is
  // exact by itself.
  Slot nested = graph(append_to_state_dist(*vm_, exact, exact));
  EXPECT_EQ(state_dist_support(*nested.value.get<Variant::StateDist>(), 1).error(),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(state_dist_support(*dirac({0, 1, 0}).value.get<Variant::StateDist>(), 1).error(),
            ErrorCode::InvalidDistribution);
  // A very deep chain is walked without recursion.
  Slot deep = inverts(exact, 100000);
  auto s = state_dist_support(*deep.value.get<Variant::StateDist>(), 1);
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->state.p, 0.75);
}

// ---- The opcodes as programs ----

struct GraphCase {
  // Also becomes the suffix of the test's name, so it must be unique and use only letters, digits
  // and underscores.
  const char* name;
  // Program text without the final HALT, which the test adds.
  std::string body;
  ErrorCode code;
  std::string output;
};

class GraphProgramTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(GraphProgramTest, Runs) {
  const GraphCase& c = GetParam();
  auto r = run_text(c.body + "HALT\n");
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.output, c.output);
}

// Both prefixes leave their graph in R1, and the case bodies rely on that. kHalves has no
// coherence, so its support is one state; kSpread has opposite coherences, so its support cannot
// be listed.
const std::string kHalves = "STATE_NEW R0 0.5 0 0\nAPPEND R0 R0 R1\n";
const std::string kSpread = "STATE_NEW R0 0.5 1 0\nSTATE_NEW R5 0.5 -1 0\nAPPEND R0 R5 R1\n";

// A case that expects an error expects empty output as well, so nothing may be printed before the
// failing opcode. The numbers follow from 1 - 0.5 * 0.5 = 0.75: invert prints 0.25 and neutralize
// still 0.75. The two redundancy cases that succeed give 0.3 for equal states and 0.5 + 0.5 = 1
// for complementary ones.
INSTANTIATE_TEST_SUITE_P(
    Graphs, GraphProgramTest,
    ::testing::Values(
        GraphCase{"measure", kHalves + "MEASURE R1 probability R2\nPRINT R2\n", ErrorCode::Ok,
                  "0.75\n"},
        GraphCase{"support", kHalves + "SUPPORT R2 R1 1\nPRINT R2\n", ErrorCode::Ok,
                  "[state(p=0.75, d_re=0, d_im=0)]\n"},
        GraphCase{"support_spread", kSpread + "SUPPORT R2 R1 1\n", ErrorCode::UnsupportedOperation,
                  ""},
        GraphCase{"invert", kHalves + "TRANSFORM R2 R1 invert\nMEASURE R2 probability R3\nPRINT R3\n",
                  ErrorCode::Ok, "0.25\n"},
        GraphCase{"neutralize",
                  kHalves + "TRANSFORM R2 R1 neutralize\nMEASURE R2 probability R3\nPRINT R3\n",
                  ErrorCode::Ok, "0.75\n"},
        GraphCase{"full_redundancy",
                  "STATE_NEW R0 0.3 0 0\nAPPEND_FULL_REDUNDANCY R0 R0 R1\n"
                  "MEASURE R1 probability R2\nPRINT R2\n",
                  ErrorCode::Ok, "0.3\n"},
        GraphCase{"complementary",
                  "STATE_NEW R0 0.5 0 0\nLOAD_CONST R3 1\nAPPEND_COMPLEMENTARY R0 R0 R1 R3\n"
                  "MEASURE R1 probability R2\nPRINT R2\n",
                  ErrorCode::Ok, "1\n"},
        GraphCase{"redundant_one",
                  "STATE_NEW R0 0.5 0 0\nLOAD_CONST R3 1\nAPPEND_REDUNDANT R0 R0 R1 R3\n",
                  ErrorCode::InvalidParameters, ""},
        GraphCase{"basis_probability_mode", kSpread + "MEASURE_BASIS R1 R2 x probability\n",
                  ErrorCode::UnsupportedExactMeasurement, ""},
        GraphCase{"attenuate_graph_attaches_nothing",
                  kHalves + "LOAD_CONST R3 0.5\nATTENUATE R2 R1 R3\nDERIVATION R2 R4\n",
                  ErrorCode::UnsupportedOperation, ""},
        GraphCase{"map_state", "STATE_NEW R0 0.5 0 0\nMAP R1 R0 neutralize\n", ErrorCode::Type, ""},
        GraphCase{"trace_graph", kHalves + "TRACE_DISTANCE R2 R1 R0\n",
                  ErrorCode::UnsupportedOperation, ""},
        GraphCase{"estimate", kHalves + "ESTIMATE_MEASURE_PROBABILITY R1 R2 computational 10\nPRINT R2\n",
                  ErrorCode::Ok, "0.75\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphPrograms, SampledStateHasTheAppendsProbability) {
  auto r = run_text(kSpread + "SAMPLE_STATE_DIST R1 R2\nPRINT R2\nHALT\n");
  EXPECT_EQ(r.code, ErrorCode::Ok);
  // The coherence is drawn at random, so the text is compared only as far as the start of d_re.
  EXPECT_EQ(r.output.rfind("state(p=0.75, d_re=", 0), 0u) << r.output;
}

}  // namespace
}  // namespace tuvo::vm::state_graph_test
