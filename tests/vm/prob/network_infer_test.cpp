// Exact inference over networks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/network_infer.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::network_infer_test {
namespace {

using namespace tuvo::vm::prob_testing;

// A joint on a with 0 and 1 at 0.5 and a node b copying a.
class NetworkInfer : public ProbValues {
 protected:
  // Runs for each test, so every test has its own network. The support lists 0 before 1 as the
  // table's rows do, which the kernel needs to match the root a.
  NetworkInfer() {
    Slot support = arr({num(0), num(1)});
    Slot copy;
    EXPECT_EQ(core_identity_kernel(*vm_, &support, 1, copy), ErrorCode::Ok);
    Slot joint = table({{num(0), num(0.5)}, {num(1), num(0.5)}}, "a");
    Slot node = map({str("name"), str("b"), str("parents"), arr({str("a")}), str("kernel"), copy});
    Slot args[2] = {joint, arr({node})};
    EXPECT_EQ(core_network(*vm_, args, 2, net_), ErrorCode::Ok);
  }
  // Takes keys and values alternately in one flat list, and map_new gets the number of slots
  // rather than of pairs: the node above passes 6. An empty list makes an empty map, which stands
  // for no evidence.
  Slot map(std::vector<Slot> pairs) {
    Slot out;
    EXPECT_EQ(map_new(*vm_, pairs.data(), pairs.size(), out), ErrorCode::Ok);
    return out;
  }
  ErrorCode infer(std::vector<Slot> queries, std::vector<Slot> evidence, Slot& out) {
    Slot args[3] = {net_, arr(std::move(queries)), map(std::move(evidence))};
    return core_infer(*vm_, args, 3, out);
  }
  static const JointState& joint(const Slot& s) { return *s.value.get<Variant::JointState>(); }
  Slot net_;
};

TEST_F(NetworkInfer, EvidenceSelectsTheWorlds) {
  Slot out;
  // Only the world a = 1 agrees with the evidence; b copies it, so one row is left, and its weight
  // 0.5 is divided by the kept total 0.5.
  ASSERT_EQ(infer({str("b")}, {str("a"), num(1)}, out), ErrorCode::Ok);
  const JointState& j = joint(out);
  ASSERT_EQ(j.rows.size(), 1u);
  EXPECT_TRUE(value_eq(j.rows[0].values[0], num(1)));
  EXPECT_EQ(j.rows[0].weight, 1.0);
  EXPECT_EQ(j.dependency, 1u);
  EXPECT_EQ(j.flags, 15u);
  EXPECT_FALSE(out.derivation);

  // No evidence: the prior, names in query order.
  ASSERT_EQ(infer({str("b"), str("a")}, {}, out), ErrorCode::Ok);
  const JointState& prior = joint(out);
  ASSERT_EQ(prior.names.size(), 2u);
  EXPECT_EQ(prior.names[0]->view(), "b");
  EXPECT_EQ(prior.names[1]->view(), "a");
  // The copy gives b ≠ a probability 0, so two of the four combinations of a and b remain, each
  // with weight 0.5 × 1.
  ASSERT_EQ(prior.rows.size(), 2u);
  EXPECT_EQ(prior.rows[0].weight, 0.5);
  EXPECT_EQ(display_text(out), "joint_state{b: <finite-law>, a: <finite-law>}");
}

TEST_F(NetworkInfer, Refuses) {
  struct Case {
    const char* name;
    std::vector<Slot> queries;
    std::vector<Slot> evidence;
    ErrorCode code;
  };
  // The first two cases differ in where they fail: 2 isn't in the support of a at all, whereas a =
  // 1 and b = 0 are both possible alone but have no world in common, since b copies a.
  std::vector<Case> cases = {
      {"evidence outside the support", {str("b")}, {str("a"), num(2)}, ErrorCode::InvalidParameters},
      {"impossible evidence", {str("b")}, {str("a"), num(1), str("b"), num(0)},
       ErrorCode::InvalidConditioning},
      {"unknown evidence variable", {str("b")}, {str("z"), num(1)}, ErrorCode::InvalidParameters},
      {"repeated query", {str("a"), str("a")}, {}, ErrorCode::InvalidParameters},
      {"no query", {}, {}, ErrorCode::InvalidParameters},
      {"unknown query", {str("z")}, {}, ErrorCode::InvalidParameters},
      {"query not a string", {num(1)}, {}, ErrorCode::Type},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out = str("untouched");
    EXPECT_EQ(infer(std::move(c.queries), std::move(c.evidence), out), c.code);
    EXPECT_TRUE(value_eq(out, str("untouched")));
  }
}

TEST_F(NetworkInfer, ChargesEveryStep) {
  // Roots: 2² × 1 + 2 × 1 to collect, 2 × 1 for the rows; the node: 2 worlds × (2 support
  // values + 2 outputs); collecting: the second world compares with one row of one value;
  // capturing the two result values one unit each.
  Slot args[3] = {net_, arr({str("b")}), map({})};
  vm_->instructions = 0;
  vm_->instruction_limit = 1000;
  Slot out;
  ASSERT_EQ(core_infer(*vm_, args, 3, out), ErrorCode::Ok);
  // 4 + 2 for the supports, 2 for the rows, 2 × 4 = 8 for the node, 1 for the comparison and 2 for
  // the captures make 19. The counter was reset after the arguments were built, so they don't
  // count.
  EXPECT_EQ(vm_->instructions, 19u);
  vm_->instructions = 0;
  // 16 covers the supports, the rows and the node at most, so the comparison and the captures can
  // no longer be paid.
  vm_->instruction_limit = 16;
  EXPECT_EQ(core_infer(*vm_, args, 3, out), ErrorCode::Limit);
}

TEST_F(NetworkInfer, WorldChargeMustFitTheHeap) {
  Slot out;
  const uint64_t before = vm_->heap->limit;
  // 2 × 4 worlds (2 rows × 2 outputs) × (104 × 2 + 32) bytes, before any world is built.
  Slot args[3] = {net_, arr({str("b")}), map({})};
  // The charge is 8 × 240 = 1920 bytes, so this leaves one byte too few. The usage is read after
  // the arguments are made, because they may take heap room too.
  vm_->heap->limit = vm_->heap->used + 1919;
  vm_->instructions = 0;
  EXPECT_EQ(core_infer(*vm_, args, 3, out), ErrorCode::Oom);
  EXPECT_EQ(vm_->instructions, 6u);  // only the root supports
  vm_->heap->limit = before;
}

TEST_F(NetworkInfer, WorldProductUnderflowing) {
  // Two independent roots whose rare alternatives multiply below the smallest double.
  auto rare = [&] {
    Possibility p;
    p.alternatives = {num(0), num(1)};
    // Each weight is representable, but the world a = 0, b = 0 gets 1e-400, which rounds to 0 in a
    // double. The inference reports InvalidDistribution for this, although the query names a
    // alone.
    p.weights = std::vector<double>{1e-200, 1};
    return ok(possibility_slot(*vm_, std::move(p)));
  };
  JointState j;
  j.names = {arc_str_from("a"), arc_str_from("b")};
  j.kinds.assign(2, 0);
  j.components = {rare(), rare()};
  j.dependency = 0;
  Slot args[2] = {ok(joint_state_slot(*vm_, std::move(j))), arr({})};
  Slot net;
  ASSERT_EQ(core_network(*vm_, args, 2, net), ErrorCode::Ok);
  Slot query[3] = {net, arr({str("a")}), map({})};
  Slot out;
  EXPECT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::InvalidDistribution);
}

TEST_F(NetworkInfer, WorldCountOverflowing) {
  Slot support = arr({num(0), num(1)});
  Slot copy;
  ASSERT_EQ(core_identity_kernel(*vm_, &support, 1, copy), ErrorCode::Ok);
  // A chain of `length` copies below a, the last named "last".
  auto chain = [&](int length) {
    // Each node copies the one before it: chain(3) gives n0 below a, n1 below n0 and last below
    // n1. Naming the end the same at each length lets one query serve for all the networks.
    std::vector<Slot> nodes;
    std::string parent = "a";
    for (int i = 0; i < length; ++i) {
      const std::string name = i + 1 == length ? "last" : "n" + std::to_string(i);
      nodes.push_back(map({str("name"), str(name.c_str()), str("parents"),
                           arr({str(parent.c_str())}), str("kernel"), copy}));
      parent = name;
    }
    Slot args[2] = {table({{num(0), num(0.5)}, {num(1), num(0.5)}}, "a"), arr(std::move(nodes))};
    Slot net;
    EXPECT_EQ(core_network(*vm_, args, 2, net), ErrorCode::Ok);
    return net;
  };
  // The networks are all built before the heap use is read, so the comparison at the end covers
  // the inferences alone.
  const Slot nets[3] = {chain(64), chain(63), chain(62)};
  Slot query[3] = {nets[0], arr({str("last")}), map({})};
  const uint64_t used = vm_->heap->used;
  // 2 rows × 2^64 outputs overflows the count before any world is built or byte charged.
  vm_->instructions = 0;
  Slot out = str("untouched");
  EXPECT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Limit);
  EXPECT_EQ(vm_->instructions, 6u);  // only the root supports
  EXPECT_TRUE(value_eq(out, str("untouched")));
  // One copy fewer: the count (2^64) still overflows; two fewer fit the count (2^63) and
  // overflow the bytes instead.
  query[0] = nets[1];
  EXPECT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Limit);
  query[0] = nets[2];
  EXPECT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Oom);
  EXPECT_EQ(vm_->heap->used, used);
}

TEST_F(NetworkInfer, KernelRowMissingOrShort) {
  // Kernels made directly (a program cannot make them): the world a = 1 needs row 1.
  Slot support = arr({num(0), num(1)});
  Slot copy;
  ASSERT_EQ(core_identity_kernel(*vm_, &support, 1, copy), ErrorCode::Ok);
  // Only the supports are taken from here, so that each kernel fits the root a; the reference
  // needs copy to stay alive through the loop.
  const Kernel& good = *copy.value.get<Variant::Kernel>();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> rows;
    ErrorCode code;
  };
  std::vector<Case> cases = {
      {"the full rows", {{1, 0}, {0, 1}}, ErrorCode::Ok},
      {"row 1 missing", {{1, 0}}, ErrorCode::InvalidDistribution},
      {"row 1 short", {{1, 0}, {1}}, ErrorCode::InvalidDistribution},
      {"row 1 long", {{1, 0}, {0, 1, 0}}, ErrorCode::InvalidDistribution},
      {"no rows", {}, ErrorCode::InvalidDistribution},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    k.inputs = good.inputs;
    k.outputs = good.outputs;
    k.rows = std::move(c.rows);
    ManagedContext ctx = managed_context(*vm_);
    auto made = alloc_kernel(ctx, std::move(k));
    ASSERT_TRUE(made.has_value());
    Slot kernel(Value::shared<Variant::Kernel>(std::move(*made)));
    Slot node = map({str("name"), str("b"), str("parents"), arr({str("a")}), str("kernel"), kernel});
    Slot args[2] = {table({{num(0), num(0.5)}, {num(1), num(0.5)}}, "a"), arr({node})};
    Slot net;
    // The network is accepted whatever the rows look like, so bad rows show up in the inference,
    // which fails once a world needs a row that is absent or not two entries wide.
    ASSERT_EQ(core_network(*vm_, args, 2, net), ErrorCode::Ok);
    Slot query[3] = {net, arr({str("b")}), map({})};
    Slot out = str("untouched");
    EXPECT_EQ(core_infer(*vm_, query, 3, out), c.code);
    if (c.code != ErrorCode::Ok) {
      EXPECT_TRUE(value_eq(out, str("untouched")));
    }
  }
}

TEST_F(NetworkInfer, ComponentRootsAndTwoParents) {
  // a ∈ {0, 1} and c ∈ {0, 1, 2} independent, b below both: row a × 3 + c.
  auto weighted = [&](std::vector<Slot> values, std::vector<double> weights) {
    Possibility p;
    p.alternatives = std::move(values);
    p.weights = std::move(weights);
    return ok(possibility_slot(*vm_, std::move(p)));
  };
  const double pa[2] = {0.25, 0.75}, pc[3] = {0.2, 0.3, 0.5};
  JointState j;
  j.names = {arc_str_from("a"), arc_str_from("c")};
  j.kinds.assign(2, 0);
  j.components = {weighted({num(0), num(1)}, {pa[0], pa[1]}),
                  weighted({num(0), num(1), num(2)}, {pc[0], pc[1], pc[2]})};
  Kernel k;
  k.inputs = {{num(0), num(1)}, {num(0), num(1), num(2)}};
  k.outputs = {num(0), num(1)};
  // Entry r is P(b = 1) in row r; for a = 1 and c = 2 that is row 1 × 3 + 2 = 5, so 0.6.
  const double one[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  for (double p : one) k.rows.push_back({1 - p, p});
  ManagedContext ctx = managed_context(*vm_);
  auto made = alloc_kernel(ctx, std::move(k));
  ASSERT_TRUE(made.has_value());
  Slot kernel(Value::shared<Variant::Kernel>(std::move(*made)));
  Slot node =
      map({str("name"), str("b"), str("parents"), arr({str("a"), str("c")}), str("kernel"), kernel});
  Slot args[2] = {ok(joint_state_slot(*vm_, std::move(j))), arr({node})};
  Slot net;
  ASSERT_EQ(core_network(*vm_, args, 2, net), ErrorCode::Ok);

  // P(b = 1 | c = 2) = Σ_a pa × pc[2] × row(a, 2) / pc[2].
  Slot out;
  // The evidence keeps rows 2 and 5, one for each value of a, and b = 1 comes to (0.125 × 0.3 +
  // 0.375 × 0.6) / 0.5 = 0.525.
  Slot query[3] = {net, arr({str("b")}), map({str("c"), num(2)})};
  ASSERT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Ok);
  const JointState& law = joint(out);
  ASSERT_EQ(law.rows.size(), 2u);
  EXPECT_TRUE(value_eq(law.rows[1].values[0], num(1)));
  const double w0 = pa[0] * pc[2], w1 = pa[1] * pc[2];
  // The total is written out term by term, in the order the outputs come up, instead of as pc[2]:
  // the comparison is exact, and floating-point sums taken in another order can differ in the last
  // bit.
  EXPECT_EQ(law.rows[1].weight, (w0 * one[2] + w1 * one[5]) / (w0 * (1 - one[2]) + w0 * one[2] +
                                                                w1 * (1 - one[5]) + w1 * one[5]));

  // The joint law of (c, a), rows in order of first appearance: a splits first, then c.
  query[1] = arr({str("c"), str("a")});
  query[2] = map({});
  ASSERT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Ok);
  const JointState& both = joint(out);
  ASSERT_EQ(both.rows.size(), 6u);
  // Row 1 is a = 0, c = 1, since c runs through its three values before a moves on; the values
  // themselves stand in query order, c first. Row 5 is then a = 1, c = 2.
  EXPECT_TRUE(value_eq(both.rows[1].values[0], num(1)));
  EXPECT_TRUE(value_eq(both.rows[1].values[1], num(0)));
  EXPECT_EQ(both.rows[1].weight, pa[0] * pc[1] * (1 - one[1]) + pa[0] * pc[1] * one[1]);
  EXPECT_TRUE(value_eq(both.rows[5].values[0], num(2)));
  EXPECT_TRUE(value_eq(both.rows[5].values[1], num(1)));
}

TEST_F(NetworkInfer, TableRowsWithEqualValuesMerge) {
  // Rows a = 0, a = -0 and a = 1: the first two are one result row holding the first
  // world's value, +0.
  JointState j;
  j.names = {arc_str_from("a")};
  j.kinds.assign(1, 0);
  j.rows.resize(3);
  j.rows[0].values = {num(0)};
  j.rows[1].values = {num(-0.0)};
  j.rows[2].values = {num(1)};
  j.rows[0].weight = 0.25;
  j.rows[1].weight = 0.25;
  j.rows[2].weight = 0.5;
  j.dependency = 1;
  Slot args[2] = {ok(joint_state_slot(*vm_, std::move(j))), arr({})};
  Slot net, out;
  ASSERT_EQ(core_network(*vm_, args, 2, net), ErrorCode::Ok);
  // The evidence −0 also matches +0, so both rows are kept: 0.25 + 0.25, divided by the same
  // total, gives the weight 1.
  Slot query[3] = {net, arr({str("a")}), map({str("a"), num(-0.0)})};
  ASSERT_EQ(core_infer(*vm_, query, 3, out), ErrorCode::Ok);
  const JointState& law = joint(out);
  ASSERT_EQ(law.rows.size(), 1u);
  // +0 and −0 compare equal, so only the sign bit tells which of the two was kept.
  EXPECT_FALSE(std::signbit(law.rows[0].values[0].value.as_number()));
  EXPECT_EQ(law.rows[0].weight, 1.0);
}

// The calls read consecutive registers, so the program has to lay out its arguments side by side:
// R20 to R25 hold the three pairs of the node map, R14 and R15 the joint and the nodes, R17 to R19
// the network, the queries and the empty evidence. The function row returns the same law for
// either value of a: 0 with 0.25 and 1 with 0.75.
TEST(NetworkInferProgram, KernelNetworkAndInference) {
  // A kernel from a function, a network of a coin a and b below it, the law of b.
  const std::string program =
      ".version 6\n.function main 0 40\n"
      "LOAD_CONST R0 false\nLOAD_CONST R1 true\nARRAY_NEW R2 R0 2\nARRAY_NEW R3 R2 1\n"
      "LOAD_CONST R0 0\nLOAD_CONST R1 1\nARRAY_NEW R4 R0 2\n"
      "MOVE R5 R3\nMOVE R6 R4\nLOAD_FUNCTION R7 row\nHOST_CALL core_kernel R5 3 R8\n"
      "LOAD_CONST R0 false\nLOAD_CONST R1 0.5\nARRAY_NEW R10 R0 2\n"
      "LOAD_CONST R0 true\nARRAY_NEW R11 R0 2\nARRAY_NEW R12 R10 2\nJOINT_BUILD_FINITE R12 R13 a\n"
      "LOAD_CONST R20 name\nLOAD_CONST R21 b\nLOAD_CONST R22 parents\n"
      "LOAD_CONST R30 a\nARRAY_NEW R23 R30 1\nLOAD_CONST R24 kernel\nMOVE R25 R8\n"
      "HOST_CALL map_new R20 6 R26\nMOVE R14 R13\nARRAY_NEW R15 R26 1\n"
      "HOST_CALL core_network R14 2 R16\nPRINT R16\n"
      "MOVE R17 R16\nLOAD_CONST R30 b\nARRAY_NEW R18 R30 1\nHOST_CALL map_new R19 0 R19\n"
      "HOST_CALL core_infer R17 3 R31\n"
      "MOVE R32 R31\nARRAY_NEW R33 R30 1\nHOST_CALL core_entropy R32 2 R34\nPRINT R34\n"
      "JOINT_SAMPLE R31 R35\nPRINT R35\nHALT\n"
      ".function row 1 8\n"
      "LOAD_CONST R1 0\nLOAD_CONST R2 0.25\nARRAY_NEW R3 R1 2\n"
      "LOAD_CONST R1 1\nLOAD_CONST R2 0.75\nARRAY_NEW R4 R1 2\nARRAY_NEW R5 R3 2\nRETURN R5\n";
  auto r = run_program(program);
  EXPECT_EQ(r.code, ErrorCode::Ok);
  // The entropy is in bits: 0.25 × 2 + 0.75 × 0.415 ≈ 0.811. The last line is one draw of b,
  // printed as an array of the queried values, so it may change if the sampler draws differently.
  EXPECT_EQ(r.output, "network\n0.811278124459\n[1]\n");
}

}  // namespace
}  // namespace tuvo::vm::network_infer_test
