// The possibility, distribution and table-joint builders and the dependency identity parser,
// and POSSIBILITY_BUILD reaching the builder through the default services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::builders_test {
namespace {

using namespace tuvo::vm::testing;

// Calls the builders directly on a small machine and compares either the error code or the built
// value. GoogleTest makes a new fixture per test, so the machine, whose chunk is a single HALT,
// starts fresh for each. The helpers wrap numbers, strings and arrays as slots, and pairs and rows
// are nested arrays made by the same helper. Most tests walk a table of cases in which the built
// value is looked at after an Ok code. The last test fills a register and executes one
// instruction, so the builder is reached the way a program reaches it.
class Builders : public ::testing::Test {
 protected:
  Builders() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  Slot num(double d) { return Slot(Value::number(d)); }
  Slot str(const char* s) { return Slot(Value::string(arc_str_from(s))); }
  Slot arr(std::vector<Slot> items) {
    SlotResult r = new_array_value(*vm_, std::move(items));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot pair(Slot v, Slot w) { return arr({std::move(v), std::move(w)}); }

  std::unique_ptr<Vm> vm_;
};

// Blanks before a name are dropped, a no-break space included, but blanks after it stay part of
// the name, so "a " is kept. An empty part between separators vanishes, while a part holding just
// a space is a Format error. The prefix must match exactly, in lower case and with nothing before
// it.
TEST_F(Builders, DependencyIdentityTexts) {
  struct Case {
    const char* text;
    // The number of names the text has to yield: with 2, both "a" and "a,b,c" are refused with
    // Format. The repeated "a,a" has the right count and fails with InvalidDependency instead.
    uint64_t expected;
    ErrorCode code;
    std::vector<std::string> names;
    uint32_t kind;
  } cases[] = {
      {"independent: a,b", 2, ErrorCode::Ok, {"a", "b"}, 0},
      {"independent:a ,b", 2, ErrorCode::Ok, {"a ", "b"}, 0},
      {"independent:a,,b", 2, ErrorCode::Ok, {"a", "b"}, 0},
      {"conditional:x; y", 2, ErrorCode::Ok, {"x", "y"}, 2},
      {"correlated:\xC2\xA0z", 1, ErrorCode::Ok, {"z"}, 1},
      {"independent:a, ,b", 2, ErrorCode::Format, {}, 0},
      {"independent:a,a", 2, ErrorCode::InvalidDependency, {}, 0},
      {"independent:a,b,c", 2, ErrorCode::Format, {}, 0},
      {"independent:a", 2, ErrorCode::Format, {}, 0},
      {"Independent:a,b", 2, ErrorCode::Format, {}, 0},
      {" independent:a,b", 2, ErrorCode::Format, {}, 0},
      {"independent a,b", 2, ErrorCode::Format, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_dependency_identity(c.text, c.expected);
    if (c.code != ErrorCode::Ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.code);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->names, c.names);
    EXPECT_EQ(r->kind, c.kind);
  }
}

TEST_F(Builders, Possibilities) {
  // The two equal 1s collapse into one alternative, so three inputs give the alternatives 1 and 2,
  // in order of first appearance.
  std::vector<Slot> xs = {num(1), num(1), num(2)};
  SlotResult a = build_possibility(*vm_, xs);
  ASSERT_TRUE(a.ok());
  // This reference points into the object held by a, so a has to stay alive until p.id is read
  // below.
  const Possibility& p = *a.slot.value.get<Variant::Possibility>();
  ASSERT_EQ(p.alternatives.size(), 2u);
  EXPECT_EQ(p.alternatives[1].value.as_number(), 2);
  EXPECT_FALSE(p.weights.has_value());
  SlotResult b = build_possibility(*vm_, xs);
  ASSERT_TRUE(b.ok());
  // Building again from the same inputs takes the next id: two possibilities with equal
  // alternatives remain distinct.
  EXPECT_EQ(b.slot.value.get<Variant::Possibility>()->id, p.id + 1);
  EXPECT_EQ(build_possibility(*vm_, {}).error(), ErrorCode::Format);
  // One unsuitable alternative refuses the whole build, even though the number before it is fine.
  std::vector<Slot> bad = {num(1), Slot(Value::shared<Variant::StateDist>(make_rc<StateDist>()))};
  EXPECT_EQ(build_possibility(*vm_, bad).error(), ErrorCode::Type);
}

TEST_F(Builders, Distributions) {
  struct Case {
    const char* name;
    // Each well-formed entry is a two-element array of value and weight. Unlike build_possibility,
    // a repeated value is an error here and is not merged. A weight of 0 is refused but 1e-300
    // passes, and 1e-300 + 1 rounds to exactly 1 in a double.
    std::vector<Slot> pairs;
    ErrorCode code;
  } cases[] = {
      {"two halves", {pair(num(1), num(0.5)), pair(num(2), num(0.5))}, ErrorCode::Ok},
      {"repeated value", {pair(num(1), num(0.5)), pair(num(1), num(0.5))}, ErrorCode::InvalidDistribution},
      {"sum 1.2", {pair(num(1), num(0.6)), pair(num(2), num(0.6))}, ErrorCode::InvalidDistribution},
      {"three elements", {arr({num(1), num(0.5), num(3)})}, ErrorCode::Type},
      {"string weight", {pair(num(1), str("x"))}, ErrorCode::Type},
      {"not an array", {num(1)}, ErrorCode::Type},
      {"tiny weight within 1e-12", {pair(num(1), num(1e-300)), pair(num(2), num(1))}, ErrorCode::Ok},
      {"zero weight", {pair(num(1), num(0)), pair(num(2), num(1))}, ErrorCode::InvalidDistribution},
      {"none", {}, ErrorCode::InvalidDistribution},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotResult r = build_distribution(*vm_, c.pairs);
    EXPECT_EQ(r.ok() ? ErrorCode::Ok : r.error(), c.code);
  }
  // The sum is 1 + 5e-13, close enough to be accepted. The weights must come back exactly as
  // given, which shows that a distribution is not rescaled to sum to 1.
  std::vector<Slot> kept = {pair(num(1), num(0.3)), pair(num(2), num(0.7000000000005))};
  SlotResult r = build_distribution(*vm_, kept);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.slot.value.get<Variant::Possibility>()->weights,
            (std::vector<double>{0.3, 0.7000000000005}));
}

TEST_F(Builders, FiniteJoints) {
  struct Case {
    const char* name;
    // A row lists its values and then its weight as the last element, so a row for one name has
    // two elements. The shape of the first row is checked too: a bare number or a lone weight
    // gives Format, while an empty table gives Type.
    Slot rows;
    ErrorCode code;
    // Rows left after merging: two rows of value 1 with weight 0.5 each become one row of weight
    // 1.
    size_t kept_rows;
  } cases[] = {
      {"equal rows merge", arr({arr({num(1), num(0.5)}), arr({num(1), num(0.5)})}), ErrorCode::Ok, 1},
      {"sum 0.9", arr({arr({num(1), num(0.5)}), arr({num(2), num(0.4)})}), ErrorCode::InvalidDistribution, 0},
      {"kind mismatch", arr({arr({num(1), num(0.5)}), arr({str("a"), num(0.5)})}), ErrorCode::Type, 0},
      {"zero weight", arr({arr({num(1), num(0)}), arr({num(2), num(1)})}), ErrorCode::InvalidDistribution, 0},
      {"empty", arr({}), ErrorCode::Type, 0},
      {"first row not an array", arr({num(1)}), ErrorCode::Format, 0},
      {"first row too short", arr({arr({num(0.5)})}), ErrorCode::Format, 0},
      {"row of another length", arr({arr({num(1), num(0.5)}), arr({num(2), num(3), num(0.5)})}), ErrorCode::Format, 0},
      {"sum 1 + 5e-13", arr({arr({num(1), num(0.5)}), arr({num(2), num(0.5 + 5e-13)})}), ErrorCode::Ok, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotResult r = build_finite_joint(*vm_, c.rows, "x");
    ASSERT_EQ(r.ok() ? ErrorCode::Ok : r.error(), c.code);
    if (!r.ok()) continue;
    const JointState& j = *r.slot.value.get<Variant::JointState>();
    ASSERT_EQ(j.rows.size(), c.kept_rows);
    double sum = 0;
    for (const JointRow& row : j.rows) sum += row.weight;
    // The bound is tighter than the 5e-13 excess of the last case, so that case passes only if the
    // weights were rescaled on building.
    EXPECT_NEAR(sum, 1, 1e-15);
    EXPECT_EQ(j.flags, 15);
    EXPECT_EQ(j.dependency, 1u);
  }
  // Names are sorted and the columns follow them.
  SlotResult r = build_finite_joint(*vm_, arr({arr({num(1), str("s"), num(1)})}), "z,a");
  ASSERT_TRUE(r.ok());
  const JointState& j = *r.slot.value.get<Variant::JointState>();
  ASSERT_EQ(j.names.size(), 2u);
  EXPECT_EQ(j.names[0]->view(), "a");
  EXPECT_EQ(j.names[1]->view(), "z");
  // The row gives z = 1 and a = "s". With the names sorted to a, z the string moves to column 0
  // and the number to column 1.
  EXPECT_TRUE(j.rows[0].values[0].value.is_string());
  EXPECT_EQ(j.rows[0].values[1].value.as_number(), 1);
  // Two names need rows of three elements, and this row has two.
  EXPECT_EQ(build_finite_joint(*vm_, arr({arr({num(1), num(1)})}), "a,b").error(), ErrorCode::Format);
}

TEST_F(Builders, PossibilityBuildRunsTheBuilderAndAttachesItsDerivation) {
  Frame& f = vm_->frames.back();
  f.registers[0] = arr({num(3), num(3), num(4)});
  // The array is read from register 0 and the result lands in register 1. The trailing 12 is the
  // source line, which has to reappear in the derivation.
  ASSERT_EQ(execute_instruction(*vm_, ins(Opcode::POSSIBILITY_BUILD, 0, 1, 0, 0, 12)), ErrorCode::Ok);
  const Slot& out = vm_->frames.back().registers[1];
  ASSERT_TRUE(out.value.is(Variant::Possibility));
  EXPECT_EQ(out.value.get<Variant::Possibility>()->alternatives.size(), 2u);
  ASSERT_TRUE(out.derivation);
  EXPECT_EQ(out.derivation->operation->view(), "possibility");
  EXPECT_EQ(out.derivation->summary->view(), "equipossible_support");
  EXPECT_EQ(out.derivation->kind, kDerivationOperation);
  EXPECT_EQ(out.derivation->line, 12u);
}

}  // namespace
}  // namespace tuvo::vm::builders_test
