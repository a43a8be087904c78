// Network roots and network construction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::network_calls_test {
namespace {

using namespace tuvo::vm::prob_testing;

// Builds networks from a joint and an array of node maps, and checks the parent indexes, the
// evaluation order and the refusals. The fixture makes the pieces, kernels with uniform rows, node
// maps and joints, and network() packs them into the two arguments of core_network. Root supports
// are also checked directly through collect_network_nodes, which reads a joint's variables. The
// last test pins what that costs in instructions, so it sets the machine's counter and limit
// itself.
class NetworkCalls : public ProbValues {
 protected:
  // A kernel over the given input supports and outputs, every row uniform.
  Slot kernel(std::vector<std::vector<Slot>> inputs, std::vector<Slot> outputs) {
    Kernel k;
    // One row per combination of input values: two Boolean inputs give 2 × 2 = 4 rows, and a
    // kernel without inputs keeps the single row of the empty product.
    uint64_t rows = 1;
    for (const auto& in : inputs) rows *= in.size();
    // Filled before the moves below, since the row width and the uniform weight come from outputs;
    // two outputs give rows of {0.5, 0.5}.
    k.rows.assign(rows, std::vector<double>(outputs.size(), 1.0 / outputs.size()));
    k.inputs = std::move(inputs);
    k.outputs = std::move(outputs);
    ManagedContext ctx = managed_context(*vm_);
    auto made = alloc_kernel(ctx, std::move(k));
    EXPECT_TRUE(made.has_value());
    return Slot(Value::shared<Variant::Kernel>(std::move(*made)));
  }
  // The input support is in the order false, true, the same as the rows of coin(), because a
  // support in another order is refused as a mismatch.
  Slot bits() { return kernel({{boolean(false), boolean(true)}}, {boolean(false), boolean(true)}); }
  Slot node(const char* name, std::vector<Slot> parents, Slot k) {
    Slot args[6] = {str("name"), str(name), str("parents"), arr(std::move(parents)), str("kernel"), k};
    Slot out;
    EXPECT_EQ(map_new(*vm_, args, 6, out), ErrorCode::Ok);
    return out;
  }
  Slot coin() { return table({{boolean(false), num(0.5)}, {boolean(true), num(0.5)}}, "a"); }
  ErrorCode network(const Slot& joint, std::vector<Slot> nodes, Slot& out) {
    Slot args[2] = {joint, arr(std::move(nodes))};
    return core_network(*vm_, args, 2, out);
  }
  static const Network& net(const Slot& s) { return *s.value.get<Variant::Network>(); }
  Slot joint_of(JointState j) { return ok(joint_state_slot(*vm_, std::move(j))); }
  // Makes a joint of independent components, at most three of them, because the names come from a
  // fixed array of three.
  JointState components(std::vector<Slot> parts) {
    JointState j;
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < parts.size(); ++i) j.names.push_back(arc_str_from(names[i]));
    j.components = std::move(parts);
    j.kinds.assign(j.names.size(), 0);
    j.dependency = 0;
    return j;
  }
};

TEST_F(NetworkCalls, NodeAfterItsParentInOrder) {
  Slot out;
  // c names b, which is declared after it.
  ASSERT_EQ(network(coin(), {node("c", {str("b")}, bits()), node("b", {str("a")}, bits())}, out),
            ErrorCode::Ok);
  const Network& n = net(out);
  ASSERT_EQ(n.nodes.size(), 2u);
  EXPECT_EQ(n.nodes[0].name, "c");
  // Parent indexes count the joint's variables first and then the nodes as declared: a is 0, c is
  // 1 and b is 2.
  EXPECT_EQ(n.nodes[0].parents, std::vector<uint64_t>{2});
  EXPECT_EQ(n.nodes[1].parents, std::vector<uint64_t>{0});
  // The order counts nodes alone, unlike the parent indexes, so b is 1 here and comes before c,
  // which is 0.
  EXPECT_EQ(n.order, (std::vector<uint64_t>{1, 0}));
  EXPECT_TRUE(n.joint);
  EXPECT_TRUE(n.nodes[1].kernel);
}

TEST_F(NetworkCalls, RefusesBadNodes) {
  struct Case {
    const char* name;
    std::vector<Slot> nodes;
    ErrorCode code;
  };
  // Two inputs let the repeated parent case pass the check on the number of parents, which the
  // same list with bits() fails, so that only the repetition is left to refuse.
  Slot two_inputs = kernel({{boolean(false), boolean(true)}, {boolean(false), boolean(true)}},
                           {num(0), num(1)});
  Slot empty_map;
  ASSERT_EQ(map_new(*vm_, nullptr, 0, empty_map), ErrorCode::Ok);
  // A value of the wrong kind gives Type, while well-typed nodes that don't fit together, or lack
  // their entries, give InvalidParameters.
  std::vector<Case> cases = {
      {"own parent", {node("b", {str("b")}, bits())}, ErrorCode::InvalidParameters},
      {"each other's parent",
       {node("b", {str("c")}, bits()), node("c", {str("b")}, bits())},
       ErrorCode::InvalidParameters},
      {"named like a joint variable", {node("a", {str("a")}, bits())}, ErrorCode::InvalidParameters},
      {"repeated name", {node("b", {str("a")}, bits()), node("b", {str("a")}, bits())},
       ErrorCode::InvalidParameters},
      {"more parents than inputs", {node("b", {str("a"), str("a")}, bits())},
       ErrorCode::InvalidParameters},
      {"repeated parent", {node("b", {str("a"), str("a")}, two_inputs)},
       ErrorCode::InvalidParameters},
      {"unknown parent", {node("b", {str("z")}, bits())}, ErrorCode::InvalidParameters},
      {"support mismatch", {node("b", {str("a")}, kernel({{boolean(true), boolean(false)}}, {num(0)}))},
       ErrorCode::InvalidParameters},
      {"parent not a string", {node("b", {num(1)}, bits())}, ErrorCode::Type},
      {"kernel not a kernel", {node("b", {str("a")}, num(1))}, ErrorCode::Type},
      {"node not a map", {num(1)}, ErrorCode::Type},
      {"empty node", {empty_map}, ErrorCode::InvalidParameters},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal must leave the destination alone, so each case starts from a known value.
    Slot out = str("untouched");
    EXPECT_EQ(network(coin(), std::move(c.nodes), out), c.code);
    EXPECT_TRUE(value_eq(out, str("untouched")));
  }
  Slot out;
  Slot one = coin();
  EXPECT_EQ(core_network(*vm_, &one, 1, out), ErrorCode::Type);
}

TEST_F(NetworkCalls, RootSupportsByDependency) {
  // A table joint: values of positive weight, in row order.
  Slot t = table({{num(2), num(0.5)}, {num(1), num(0.5)}}, "a");
  auto s = collect_network_nodes(*vm_, *t.value.get<Variant::JointState>());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 1u);
  ASSERT_EQ((*s)[0].size(), 2u);
  EXPECT_TRUE(value_eq((*s)[0][0], num(2)));

  Possibility weightless;
  weightless.alternatives = {num(1), num(2)};
  Possibility weighted = weightless;
  // The zero weight takes 2 out of the support, so this component contributes only 1; the copy was
  // made first so that the original stays without weights.
  weighted.weights = std::vector<double>{1, 0};
  Slot w = ok(possibility_slot(*vm_, std::move(weighted)));
  Slot bare = ok(possibility_slot(*vm_, std::move(weightless)));
  auto c = collect_network_nodes(*vm_, components({w, num(7)}));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ((*c)[0].size(), 1u);
  ASSERT_EQ((*c)[1].size(), 1u);
  EXPECT_TRUE(value_eq((*c)[1][0], num(7)));

  JointState conditioned = components({num(1)});
  conditioned.dependency = 2;
  struct Case {
    const char* name;
    JointState joint;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {"conditioned", conditioned, ErrorCode::UnsupportedOperation},
      {"weightless component", components({bare}), ErrorCode::UnsupportedOperation},
      {"no variables", JointState{}, ErrorCode::InvalidParameters},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = collect_network_nodes(*vm_, k.joint);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), k.code);
  }
  // Through the call: a conditioned joint is refused before any node is read.
  Slot out;
  // The number in the node list would give Type if it were read, so the error code tells which
  // check ran first.
  EXPECT_EQ(network(joint_of(conditioned), {num(1)}, out), ErrorCode::UnsupportedOperation);
}

TEST_F(NetworkCalls, TableSupportsChargeUpFront) {
  Slot t = table({{num(1), num(0.5)}, {num(2), num(0.5)}}, "a");
  const JointState& j = *t.value.get<Variant::JointState>();
  vm_->instructions = 0;
  vm_->instruction_limit = 3;  // rows² × variables = 4 first
  auto refused = collect_network_nodes(*vm_, j);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Limit);
  // The refused charge isn't counted even in part, so the second call starts from zero and the 6
  // below is its whole cost.
  EXPECT_EQ(vm_->instructions, 0u);
  vm_->instruction_limit = 100;
  ASSERT_TRUE(collect_network_nodes(*vm_, j).has_value());
  EXPECT_EQ(vm_->instructions, 6u);  // 4, then one variable per row
}

}  // namespace
}  // namespace tuvo::vm::network_calls_test
