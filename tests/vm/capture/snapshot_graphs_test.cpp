// The graph walkers: long derivation chains on constant native stack with exact budget use,
// shared nodes copied once, and the budget of state graphs.
#include <gtest/gtest.h>

#include <vector>

#include "vm/capture/capture_support.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::snapshot_graphs_test {
namespace {

using namespace capture_testing;

// A node over the given inputs, its words shared with every other node of the test.
Rc<Derivation> node_over(std::vector<Rc<Derivation>> inputs, uint64_t serial) {
  // The static local is built once, so every node holds the same string object; the diamond test's
  // pointer comparison of copied words relies on that.
  static const Rc<StringObject> word = arc_str_from("op");
  auto d = make_rc<Derivation>();
  d->inputs = std::move(inputs);
  d->operation = d->label = d->function = d->summary = d->reason = word;
  d->serial = serial;
  d->kind = kDerivationOperation;
  return d;
}

TEST(GraphWalkers, ALongChainUsesThreeUnitsPerNode) {
  auto source = make_vm();
  auto target = make_vm();
  constexpr uint64_t kNodes = 100'000;
  Rc<Derivation> chain = node_over({}, 1);
  // Each pass wraps the previous head as the sole input of a new node, so the final head has
  // serial 100000 and every step down through inputs[0] lowers the serial by one.
  for (uint64_t i = 2; i <= kNodes; ++i) chain = node_over({chain}, i);
  Slot value = num(1);
  value.derivation = chain;

  SnapshotContext ctx = context(Mode::Transfer);
  Slot copy;
  // The charge is measured as a difference, so whatever the counter held beforehand does not
  // matter; 100000 nodes must add exactly 300000.
  const uint64_t before = target->instructions;
  snapshot_copy_slot(copy, *target, value, ctx);
  ASSERT_FALSE(copy.is_empty()) << static_cast<int>(copy.empty_code());
  EXPECT_EQ(target->instructions - before, 3 * kNodes);
  ASSERT_TRUE(copy.derivation);
  EXPECT_NE(copy.derivation.get(), chain.get());
  EXPECT_EQ(copy.derivation->serial, kNodes);
  EXPECT_EQ(copy.derivation->inputs[0]->serial, kNodes - 1);
  // The context must end with one table entry per node and its nesting depth back at zero, however
  // long the chain was.
  EXPECT_EQ(ctx.derivations.size(), kNodes);
  EXPECT_EQ(ctx.depth, 0u);
}

TEST(GraphWalkers, ADiamondKeepsOneSharedCopy) {
  auto target = make_vm();
  Rc<Derivation> deep = node_over({}, 1);
  Rc<Derivation> left = node_over({deep}, 2);
  Rc<Derivation> right = node_over({deep}, 3);
  Rc<Derivation> top = node_over({left, right}, 4);
  SnapshotContext ctx = context(Mode::Transfer);
  auto copy = snapshot_copy_derivation(*target, top, ctx);
  ASSERT_TRUE(copy.has_value());
  const Derivation& c = **copy;
  ASSERT_EQ(c.inputs.size(), 2u);
  // The deep node is reached through both left and right, so equal pointers here show that the
  // second path reused the first path's copy.
  EXPECT_EQ(c.inputs[0]->inputs[0].get(), c.inputs[1]->inputs[0].get());
  EXPECT_NE(c.inputs[0]->inputs[0].get(), deep.get());
  // The words were copied into the target heap once.
  EXPECT_NE(c.operation.get(), deep->operation.get());
  EXPECT_EQ(c.operation.get(), c.inputs[1]->operation.get());
}

TEST(GraphWalkers, BuildingADerivationChecksNestingAndCancellation) {
  auto target = make_vm();
  Rc<Derivation> leaf = node_over({}, 1);
  SnapshotContext deep = context(Mode::Transfer);
  // Starting at depth 64 makes even a leaf without inputs fail with Limit, so the refusal comes
  // from the nesting and not from the size of the graph.
  deep.depth = 64;
  auto limited = snapshot_copy_derivation(*target, leaf, deep);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), ErrorCode::Limit);
  target->cancel_flag->raise();
  // A fresh context starts without the raised depth, which leaves the cancel flag as the cause of
  // this failure.
  SnapshotContext ctx = context(Mode::Transfer);
  auto cancelled = snapshot_copy_derivation(*target, leaf, ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), ErrorCode::Cancelled);
}

TEST(GraphWalkers, AGradientLockedElsewhereGives22) {
  auto target = make_vm();
  Rc<Derivation> leaf = node_over({}, 1);
  leaf->gradient = make_rc<GradientCell>();
  while_held_elsewhere(leaf->gradient->lock, [&] {
    // The copy runs while the gradient's lock is held, and must return an error instead of waiting
    // for it.
    SnapshotContext ctx = context(Mode::Transfer);
    auto r = snapshot_copy_derivation(*target, leaf, ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::UnsupportedOperation);
  });
}

TEST(GraphWalkers, ATwoNodeStateGraphCostsFourUnits) {
  auto source = make_vm();
  Slot graph = two_node_graph(*source, StateDist::kAttenuate);
  {
    auto target = make_vm();
    // One unit short of the cost: the copy must leave the slot empty, carrying the Limit code and
    // no links.
    target->instruction_limit = 3;
    SnapshotContext ctx = context(Mode::Plain);
    Slot out;
    snapshot_copy_slot(out, *target, graph, ctx);
    EXPECT_TRUE(out.is_empty());
    EXPECT_EQ(out.empty_code(), ErrorCode::Limit);
    EXPECT_FALSE(out.has_links());
  }
  auto target = make_vm();
  target->instruction_limit = 4;
  // Both copies share this context, since its table is what lets the second find the first's
  // result. The first uses up the limit of 4, so an unchanged counter shows the second was free.
  SnapshotContext ctx = context(Mode::Plain);
  Slot first, second;
  snapshot_copy_slot(first, *target, graph, ctx);
  ASSERT_FALSE(first.is_empty());
  EXPECT_EQ(target->instructions, 4u);
  snapshot_copy_slot(second, *target, graph, ctx);
  ASSERT_FALSE(second.is_empty());
  EXPECT_EQ(target->instructions, 4u);  // the second copy is found in the table
  EXPECT_EQ(first.value.identity(), second.value.identity());
  EXPECT_EQ(first.value.get<Variant::StateDist>()->factor, 0.5);
}

}  // namespace
}  // namespace tuvo::vm::snapshot_graphs_test
