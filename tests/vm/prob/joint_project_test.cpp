// Projection of joint states (JOINT_PROJECT) and drawing one row (JOINT_SAMPLE).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/prob/joint_build.hpp"
#include "vm/prob/joint_project.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/state_graph.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::joint_project_test {
namespace {

using namespace tuvo::vm::prob_testing;

// Projection reduces a joint state to the listed names, and sampling turns one into an array with
// a value per name. Both are tried on joints stored as rows and on joints stored as components,
// and both refuse a conditional joint. The draw test seeds the vm's generator and repeats the draw
// on a copy of its state, so it can predict the chosen row, the generator's advance and the
// instruction charge.
class JointProject : public ProbValues {
 protected:
  // The table joint over a and b with rows (1, 1) and (1, 2), each of weight 0.5.
  Slot ab() { return table({{num(1), num(1), num(0.5)}, {num(1), num(2), num(0.5)}}, "a;b"); }
  static const JointState& joint(const Slot& s) { return *s.value.get<Variant::JointState>(); }
  // Each name is followed by a bar, so the text shows both the order and the number of names: a
  // and b give "a|b|".
  static std::string names(const Slot& s) {
    std::string out;
    for (const auto& n : joint(s).names) out += std::string(n->view()) + "|";
    return out;
  }
  static std::vector<double> numbers(const Slot& array) {
    std::vector<double> out;
    for (const Slot& v : array.value.get<Variant::Array>()->object.slots()) {
      out.push_back(v.value.as_number());
    }
    return out;
  }
};

TEST_F(JointProject, TableProjections) {
  // Commas and semicolons both separate, and empty entries between names are skipped, as in "
  // b,,a". Leading blanks are dropped, but a trailing blank stays part of the name, so "a " is not
  // found. A list without names is a Format error, as is one that ends in a blank entry.
  struct Case {
    const char* list;
    ErrorCode code;
    const char* names;
    size_t rows;
  } cases[] = {
      {"a", ErrorCode::Ok, "a|", 1},
      {"b;a", ErrorCode::Ok, "a|b|", 2},
      {" b,,a", ErrorCode::Ok, "a|b|", 2},
      {"", ErrorCode::Format, "", 0},
      {";;", ErrorCode::Format, "", 0},
      {"a, ", ErrorCode::Format, "", 0},
      {"a;a", ErrorCode::InvalidDependency, "", 0},
      {"c", ErrorCode::Key, "", 0},
      {"a ", ErrorCode::Key, "", 0},
  };
  Slot j = ab();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SlotResult r = joint_project(*vm_, j, c.list);
    ASSERT_EQ(code(r), c.code);
    if (!r.ok()) continue;
    EXPECT_EQ(names(r.slot), c.names);
    ASSERT_EQ(joint(r.slot).rows.size(), c.rows);
    // Dependency 3 marks a projection, whichever form the source had.
    EXPECT_EQ(joint(r.slot).dependency, 3u);
    EXPECT_EQ(joint(r.slot).flags, 15);
  }
  // Projecting on a merges the two rows into one of weight 1.
  Slot a = ok(joint_project(*vm_, j, "a"));
  EXPECT_EQ(joint(a).rows[0].values[0].value.as_number(), 1);
  // Exact comparison is fine because 0.5 + 0.5 has no rounding in binary.
  EXPECT_EQ(joint(a).rows[0].weight, 1);
  EXPECT_EQ(joint(j).rows.size(), 2u);  // the source is untouched
}

TEST_F(JointProject, ComponentProjections) {
  // By position c is 1, a is 2 and b is 3. Asking for "c;a" still gives a before c, so the
  // components read 2 and then 1.
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{num(1), num(2), num(3)}, "independent:c,a,b"));
  Slot p = ok(joint_project(*vm_, j, "c;a"));
  EXPECT_EQ(names(p), "a|c|");
  EXPECT_EQ(joint(p).components[0].value.as_number(), 2);
  EXPECT_EQ(joint(p).components[1].value.as_number(), 1);
  EXPECT_EQ(joint(p).dependency, 3u);
  EXPECT_EQ(joint(p).flags, 15);
  // The list becomes an identity text, whose length is bounded.
  const std::string longest = "a" + std::string(1010, ';');
  // Separators add length without adding names, so this list of 1011 characters still means just
  // a. One more character passes the bound.
  EXPECT_TRUE(joint_project(*vm_, j, longest).ok());
  EXPECT_EQ(code(joint_project(*vm_, j, longest + ";")), ErrorCode::Limit);
  // This list is also one character too long, yet the unknown name is what gets reported, so names
  // are looked up before the length is checked.
  EXPECT_EQ(code(joint_project(*vm_, j, "d" + std::string(1011, ';'))), ErrorCode::Key);
}

TEST_F(JointProject, ConditionalJointsRefuseProjectionAndSampling) {
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{num(1)}, "conditional:x"));
  EXPECT_EQ(code(joint_project(*vm_, j, "x")), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(code(joint_sample(*vm_, j)), ErrorCode::UnsupportedOperation);
  // The instruction has to pass on the same refusal as the direct call.
  auto r = run_program(
      "LOAD_CONST R0 1\nJOINT_BUILD R1 R0 1 conditional:x\nJOINT_PROJECT R1 R2 x\nHALT\n");
  EXPECT_EQ(r.code, ErrorCode::UnsupportedOperation);
}

TEST_F(JointProject, TableDrawsTakeOneUnitAndOneOutput) {
  Slot j = ab();
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    seed_rng(*vm_, seed);
    // Drawing from a copy leaves the vm's own generator untouched, so the sample that follows sees
    // the same state and must produce the same number.
    uint64_t copy = vm_->rng_state;
    // A 32-bit draw divided by 2^32 lies in [0, 1). Values below 0.5 fall in the first row's
    // weight and pick (1, 1), the others pick (1, 2).
    const double u = pcg32_draw(copy, vm_->rng_increment) / 4294967296.0;
    const uint64_t used = vm_->instructions;
    Slot row = ok(joint_sample(*vm_, j));
    EXPECT_EQ(numbers(row), (std::vector<double>{1, u < 0.5 ? 1.0 : 2.0}));
    EXPECT_EQ(vm_->instructions, used + 1);
    // Equal states prove that the sample took exactly one draw, no more and no fewer.
    EXPECT_EQ(vm_->rng_state, copy);
  }
  // A one-row joint always gives its row.
  Slot one = table({{num(7), num(1)}}, "x");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(numbers(ok(joint_sample(*vm_, one))), std::vector<double>{7});
  // With the budget used up nothing is drawn.
  vm_->instruction_limit = vm_->instructions;
  const uint64_t before = vm_->rng_state;
  EXPECT_EQ(code(joint_sample(*vm_, j)), ErrorCode::BudgetExhausted);
  EXPECT_EQ(vm_->rng_state, before);
}

TEST_F(JointProject, ComponentDrawsCollapseStateGraphs) {
  Slot graph = ok(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  Slot p = possibility({num(1), num(2)});
  Slot j = ok(joint_build(*vm_, std::vector<Slot>{graph, p}, "independent:g,h"));
  Slot drawn = ok(joint_sample(*vm_, j));
  const auto& values = drawn.value.get<Variant::Array>()->object.slots();
  // The drawn values follow the sorted names, so the graph g is at index 0 and the possibility h
  // at index 1.
  ASSERT_EQ(values.size(), 2u);
  ASSERT_TRUE(values[0].value.is(Variant::State));
  EXPECT_DOUBLE_EQ(values[0].value.as_state().p, 0.75);
  // Other components are kept as they are, uncertain ones too.
  EXPECT_TRUE(values[1].value.is(Variant::Possibility));
}

}  // namespace
}  // namespace tuvo::vm::joint_project_test
