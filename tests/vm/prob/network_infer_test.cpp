// Exact inference over networks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/equality.hpp"
#include "vm/maps.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/network_infer.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm {
namespace {

using namespace tuvo::vm::prob_testing;

// A joint on a with 0 and 1 at 0.5 and a node b copying a.
class NetworkInfer : public ProbValues {
 protected:
  NetworkInfer() {
    Slot support = arr({num(0), num(1)});
    Slot copy;
    EXPECT_EQ(core_identity_kernel(*vm_, &support, 1, copy), ErrorCode::Ok);
    Slot joint = table({{num(0), num(0.5)}, {num(1), num(0.5)}}, "a");
    Slot node = map({str("name"), str("b"), str("parents"), arr({str("a")}), str("kernel"), copy});
    Slot args[2] = {joint, arr({node})};
    EXPECT_EQ(core_network(*vm_, args, 2, net_), ErrorCode::Ok);
  }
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
  EXPECT_EQ(vm_->instructions, 19u);
  vm_->instructions = 0;
  vm_->instruction_limit = 16;
  EXPECT_EQ(core_infer(*vm_, args, 3, out), ErrorCode::Limit);
}

TEST_F(NetworkInfer, WorldChargeMustFitTheHeap) {
  Slot out;
  const uint64_t before = vm_->heap->limit;
  // 2 × 4 worlds (2 rows × 2 outputs) × (104 × 2 + 32) bytes, before any world is built.
  Slot args[3] = {net_, arr({str("b")}), map({})};
  vm_->heap->limit = vm_->heap->used + 1919;
  vm_->instructions = 0;
  EXPECT_EQ(core_infer(*vm_, args, 3, out), ErrorCode::Oom);
  EXPECT_EQ(vm_->instructions, 6u);  // only the root supports
  vm_->heap->limit = before;
}

}  // namespace
}  // namespace tuvo::vm
