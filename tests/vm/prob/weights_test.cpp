// Forgetting and assigning the weights of a possibility value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/weights.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::weights_test {
namespace {

using namespace tuvo::vm::prob_testing;

// The fixture builds possibility values and [alternative, weight] pairs by hand and passes them
// straight to core_forget_weights and core_assign_weights on the fixture's machine, with no
// bytecode in between. The tests then read the weights, the id and the derivation node of the
// result. Refusal tests fill the output slot beforehand and check that it is still the same
// afterwards. Only the last test reaches both functions through HOST_CALL in an assembled program.
class Weights : public ProbValues {
 protected:
  // Refers into the object the slot holds, so the slot has to stay alive while the reference is
  // used.
  static const Possibility& parts(const Slot& s) { return *s.value.get<Variant::Possibility>(); }
  // A distribution stored as given (zero and unnormalised weights included).
  Slot weighted(std::vector<Slot> alternatives, std::vector<double> weights, uint64_t id = 41) {
    // Filled field by field so that a NaN, a weight of 0 or a wrong number of weights gets as far
    // as the function under test.
    Possibility p;
    p.alternatives = std::move(alternatives);
    p.weights = std::move(weights);
    p.id = id;
    return ok(possibility_slot(*vm_, std::move(p)));
  }
  // Builds the second argument of assign: {num(2), 0.25} becomes the two-element array [2, 0.25],
  // and the order of the items is kept.
  Slot pairs(std::vector<std::pair<Slot, double>> items) {
    std::vector<Slot> out;
    for (auto& [v, w] : items) out.push_back(arr({v, num(w)}));
    return arr(out);
  }
  ErrorCode forget(const Slot& value, Slot& out) { return core_forget_weights(*vm_, &value, 1, out); }
  ErrorCode assign(const Slot& value, const Slot& with, Slot& out) {
    // The function takes a pointer and a count, so both arguments must lie next to each other: the
    // possibility first, its pairs second.
    Slot args[2] = {value, with};
    return core_assign_weights(*vm_, args, 2, out);
  }
  static std::string text(const Rc<StringObject>& s) { return std::string(s->view()); }
};

TEST_F(Weights, ForgetKeepsPositiveAlternativesAndIdentity) {
  // The weights sum to 1 with the third at 0, so forgetting them leaves the alternatives 1 and 2
  // and drops 3.
  Slot d = weighted({num(1), num(2), num(3)}, {0.5, 0.5, 0});
  Slot out;
  ASSERT_EQ(forget(d, out), ErrorCode::Ok);
  const Possibility& p = parts(out);
  EXPECT_FALSE(p.weights.has_value());
  ASSERT_EQ(p.alternatives.size(), 2u);
  EXPECT_TRUE(value_eq(p.alternatives[0], num(1)));
  EXPECT_TRUE(value_eq(p.alternatives[1], num(2)));
  EXPECT_EQ(p.id, 41u);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(text(out.derivation->operation), "forget_weights");
  EXPECT_EQ(text(out.derivation->summary), "probabilities_discarded");
  EXPECT_FALSE(out.information || out.claim || out.planned_effect);

  // With weights 1 and 0 a single alternative is left. The result is still a possibility, not the
  // bare number 1.
  Slot one;
  ASSERT_EQ(forget(weighted({num(1), num(2)}, {1, 0}), one), ErrorCode::Ok);
  ASSERT_EQ(parts(one).alternatives.size(), 1u);
  EXPECT_TRUE(value_eq(parts(one).alternatives[0], num(1)));
}

TEST_F(Weights, ForgetRefuses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Slot value;
    ErrorCode code;
  };
  // A possibility whose weights do not form a distribution gives InvalidDistribution; a value that
  // has no weights to forget gives Type. A lone weight of 0 belongs to the first group, since
  // dropping it would leave no alternatives.
  std::vector<Case> cases = {
      {"sum 1.1", weighted({num(1), num(2)}, {0.5, 0.6}), ErrorCode::InvalidDistribution},
      {"NaN weight", weighted({num(1), num(2)}, {nan, 1}), ErrorCode::InvalidDistribution},
      {"infinite weight", weighted({num(1), num(2)}, {inf, 0}), ErrorCode::InvalidDistribution},
      {"count mismatch", weighted({num(1), num(2)}, {1}), ErrorCode::InvalidDistribution},
      {"nothing left", weighted({num(1)}, {0}), ErrorCode::InvalidDistribution},
      {"no weights", possibility({num(1), num(2)}), ErrorCode::Type},
      {"not a possibility", num(1), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recognisable value, so that a refusal which still writes to its output is noticed.
    Slot out = str("untouched");
    EXPECT_EQ(forget(c.value, out), c.code);
    EXPECT_TRUE(value_eq(out, str("untouched")));
  }
  Slot out;
  // The argument pointer is null here, so the count has to be refused before an argument is read.
  EXPECT_EQ(core_forget_weights(*vm_, nullptr, 0, out), ErrorCode::Type);
}

TEST_F(Weights, AssignInAlternativeOrder) {
  Slot p = possibility({num(1), num(2)});
  Slot out;
  // The pairs come in the opposite order to the alternatives. Each weight is matched by value, so
  // alternatives 1 and 2 get 0.75 and 0.25, not 0.25 and 0.75.
  ASSERT_EQ(assign(p, pairs({{num(2), 0.25}, {num(1), 0.75}}), out), ErrorCode::Ok);
  const Possibility& d = parts(out);
  ASSERT_TRUE(d.weights.has_value());
  ASSERT_EQ(d.alternatives.size(), 2u);
  EXPECT_TRUE(value_eq(d.alternatives[0], num(1)));
  // Both weights have exact binary forms, so plain equality needs no tolerance.
  EXPECT_EQ((*d.weights)[0], 0.75);
  EXPECT_EQ((*d.weights)[1], 0.25);
  // The result keeps the id of the possibility it was made from, as forgetting does.
  EXPECT_EQ(d.id, parts(p).id);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(text(out.derivation->operation), "assign_weights");
  EXPECT_EQ(text(out.derivation->summary), "explicit_weights");
  EXPECT_EQ(out.derivation->kind, kDerivationOperation);
  EXPECT_EQ(text(out.derivation->reason), "none");
}

TEST_F(Weights, AssignRefuses) {
  Slot p = possibility({num(1), num(2)});
  struct Case {
    const char* name;
    Slot value;
    Slot with;
    ErrorCode code;
  };
  // Wrong shapes and wrong kinds of value give Type; well-formed pairs that do not fit the
  // alternatives or do not sum to 1 give InvalidDistribution. The repeated alternative has the
  // right count and sums to 1, so only the repetition can refuse it. A weight of 0 is refused even
  // when the sum is 1, whereas forgetting accepts a stored 0 and drops it.
  std::vector<Case> cases = {
      {"repeated alternative", p, pairs({{num(1), 0.5}, {num(1), 0.5}}),
       ErrorCode::InvalidDistribution},
      {"zero weight", p, pairs({{num(1), 1}, {num(2), 0}}), ErrorCode::InvalidDistribution},
      {"too few pairs", p, pairs({{num(1), 1}}), ErrorCode::InvalidDistribution},
      {"unknown alternative", p, pairs({{num(1), 0.5}, {num(3), 0.5}}),
       ErrorCode::InvalidDistribution},
      {"sum 0.9", p, pairs({{num(1), 0.5}, {num(2), 0.4}}), ErrorCode::InvalidDistribution},
      {"string weight", p, arr({arr({num(1), str("x")}), arr({num(2), num(1)})}), ErrorCode::Type},
      {"pair of three", p, arr({arr({num(1), num(1), num(0)}), arr({num(2), num(1)})}),
       ErrorCode::Type},
      {"pairs not an array", p, num(1), ErrorCode::Type},
      {"already weighted", weighted({num(1), num(2)}, {0.5, 0.5}),
       pairs({{num(1), 0.5}, {num(2), 0.5}}), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot out = str("untouched");
    EXPECT_EQ(assign(c.value, c.with, out), c.code);
    EXPECT_TRUE(value_eq(out, str("untouched")));
  }
  Slot out;
  // The possibility is valid, but the count of 1 says that no pairs were given.
  EXPECT_EQ(core_assign_weights(*vm_, &p, 1, out), ErrorCode::Type);
}

TEST_F(Weights, AssignChargesSquareFirst) {
  Slot p = possibility({num(1), num(2), num(3)});
  Slot with = pairs({{num(1), 0.25}, {num(2), 0.25}, {num(3), 0.5}});
  // Starting from zero makes the later readings the charge of this call alone.
  vm_->instructions = 0;
  // Three alternatives against three pairs cost 3 * 3 = 9, one more than this limit.
  vm_->instruction_limit = 8;  // 9 needed
  Slot out;
  EXPECT_EQ(assign(p, with, out), ErrorCode::Limit);
  // The charge is made whole or not at all: a refused call leaves the counter where it was.
  EXPECT_EQ(vm_->instructions, 0u);
  // An exact fit is allowed, since 0 + 9 does not go past 9.
  vm_->instruction_limit = 9;
  EXPECT_EQ(assign(p, with, out), ErrorCode::Ok);
  EXPECT_EQ(vm_->instructions, 9u);
}

TEST_F(Weights, NodeTakesTheArgumentsNodeAndRevision) {
  vm_->revision = 3;
  auto made = new_derivation(*vm_, kDerivationEvidence, "evidence", {}, "seen", 0, kExact,
                             "evidence", kOutcomeSuccess, "none");
  ASSERT_TRUE(made.has_value());
  auto evidence = alloc_derivation(*vm_, std::move(*made));
  ASSERT_TRUE(evidence.has_value());
  // The evidence node was made at revision 3. Moving the machine on to 9 lets the checks tell
  // which of the two a result took.
  vm_->revision = 9;
  Slot p = possibility({num(1), num(2)});
  p.derivation = *evidence;
  Slot out;
  ASSERT_EQ(assign(p, pairs({{num(1), 0.5}, {num(2), 0.5}}), out), ErrorCode::Ok);
  ASSERT_EQ(out.derivation->inputs.size(), 1u);
  // Compares addresses: the input is the evidence node itself, not an equal copy.
  EXPECT_EQ(out.derivation->inputs[0].get(), evidence->get());
  EXPECT_EQ(out.derivation->revision, 3u);

  // Without a node of its own the argument is read at the machine's revision.
  Slot plain;
  // The argument is now the result of the assignment, whose node carries revision 3, so the older
  // revision passes through a second operation.
  ASSERT_EQ(forget(out, plain), ErrorCode::Ok);
  EXPECT_EQ(plain.derivation->revision, 3u);  // out's node
  Slot bare = weighted({num(1)}, {1});
  ASSERT_EQ(forget(bare, plain), ErrorCode::Ok);
  EXPECT_TRUE(plain.derivation->inputs.empty());
  EXPECT_EQ(plain.derivation->revision, 9u);
}

TEST(WeightsProgram, AssignedWeightsAreDrawn) {
  // R5 holds the possibility of 1 and 2, and R6 the pairs [[2, 0.25], [1, 0.75]]. They must be
  // neighbours because HOST_CALL reads its two arguments from R5 onwards. The drawn value is
  // compared exactly, so the test relies on the same draw in each run. The final forget prints
  // nothing and only has to succeed.
  const std::string program =
      ".version 5\n"
      "LOAD_CONST R0 1\nLOAD_CONST R1 2\nARRAY_NEW R2 R0 2\nPOSSIBILITY_BUILD R2 R5\n"
      "LOAD_CONST R0 2\nLOAD_CONST R1 0.25\nARRAY_NEW R2 R0 2\n"
      "LOAD_CONST R0 1\nLOAD_CONST R1 0.75\nARRAY_NEW R3 R0 2\n"
      "ARRAY_NEW R6 R2 2\n"
      "HOST_CALL core_assign_weights R5 2 R7\nINFO_SAMPLE R7 R8\nPRINT R8\n"
      "HOST_CALL core_forget_weights R7 1 R9\nHALT\n";
  auto r = run_program(program);
  EXPECT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.output, "1\n");
}

}  // namespace
}  // namespace tuvo::vm::weights_test
