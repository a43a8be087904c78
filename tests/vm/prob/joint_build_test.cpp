// Component joints (JOINT_BUILD), renaming (JOINT_RENAME), the correlated pair of binary
// variables, and which rows and alternatives the builders treat as equal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vm/prob/joint_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/state_graph.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::joint_build_test {
namespace {

using namespace tuvo::vm::prob_testing;

// Joint states are made by calling the builders on the fixture's vm_ or by running small assembled
// programs, then checked through their names, components, kinds, rows, dependency and flags. The
// static readers flatten a joint into strings and numbers, so a whole table compares in one
// EXPECT_EQ. Names come back sorted, and components or row columns move with them, so expected
// values are in name order and not in the order given. The last test feeds the same values to the
// row table, the possibility and the distribution builder to compare their notion of equality.
class JointBuild : public ProbValues {
 protected:
  // The slot must hold a joint state, so callers pass results that have already passed ok() or an
  // error check. The reference points into the slot's value and is good only while that slot
  // lives.
  static const JointState& joint(const Slot& s) { return *s.value.get<Variant::JointState>(); }
  static std::vector<std::string> names(const Slot& s) {
    std::vector<std::string> out;
    for (const auto& n : joint(s).names) out.emplace_back(n->view());
    return out;
  }
  // The rows as numbers, each with its weight last.
  static std::vector<std::vector<double>> rows(const Slot& s) {
    std::vector<std::vector<double>> out;
    for (const JointRow& r : joint(s).rows) {
      std::vector<double> row;
      // Only joints with numeric values can be read this way. A row with values 1 and 10 and
      // weight 0.5 becomes {1, 10, 0.5}.
      for (const Slot& v : r.values) row.push_back(v.value.as_number());
      row.push_back(r.weight);
      out.push_back(row);
    }
    return out;
  }
  // The host function takes its arguments as one contiguous array with a count, and reports
  // through an error code and an output slot. Both are folded into a SlotResult here so that
  // code() and ok() apply as they do to the builders.
  SlotResult correlated(Slot a, Slot b, Slot rho) {
    Slot args[3] = {std::move(a), std::move(b), std::move(rho)};
    Slot out;
    ErrorCode e = host_correlated(*vm_, args, 3, out);
    if (e != ErrorCode::Ok) return e;
    return out;
  }
};

TEST_F(JointBuild, ComponentJointsSortTheirNames) {
  // The identity names z first, so z owns the number 1 and a owns the possibility. Sorting must
  // swap the components together with the names, or each value would end up under the wrong name.
  std::vector<Slot> comps = {num(1), possibility({num(2), num(3)})};
  Slot j = ok(joint_build(*vm_, comps, "independent:z;a"));
  EXPECT_EQ(names(j), (std::vector<std::string>{"a", "z"}));
  ASSERT_EQ(joint(j).components.size(), 2u);
  EXPECT_TRUE(joint(j).components[0].value.is(Variant::Possibility));
  EXPECT_EQ(joint(j).components[1].value.as_number(), 1);
  EXPECT_EQ(joint(j).kinds, (std::vector<uint8_t>{13, 1}));
  // A component joint keeps its values in components and leaves rows empty. The renaming test uses
  // this to tell the two forms apart.
  EXPECT_TRUE(joint(j).rows.empty());
  EXPECT_EQ(joint(j).dependency, 0u);
  EXPECT_EQ(joint(j).flags, 15);

  // Commas separate names as well as semicolons. The conditional prefix shows up as dependency 2
  // with flags 0, against 0 and 15 for the independent joint above.
  Slot c = ok(joint_build(*vm_, comps, "conditional:z,a"));
  EXPECT_EQ(joint(c).dependency, 2u);
  EXPECT_EQ(joint(c).flags, 0);

  // A state graph is a usual component.
  Slot graph = ok(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  std::vector<Slot> with_graph = {graph};
  // The temporary from ok() lives until the end of the full expression, so reading its kinds
  // inside the macro argument is valid.
  EXPECT_EQ(joint(ok(joint_build(*vm_, with_graph, "independent:g"))).kinds,
            (std::vector<uint8_t>{11}));
}

TEST_F(JointBuild, ComponentJointRefusals) {
  std::vector<Slot> two = {num(1), num(2)};
  // Each row breaks one rule of the identity text: a supported prefix in exact lower case,
  // distinct names, and as many names as components. A repeated name is InvalidDependency even
  // when the count fits, while a wrong count is Format in either direction.
  struct Case {
    const char* identity;
    size_t count;
    ErrorCode code;
  } cases[] = {
      {"independent:a,b", 0, ErrorCode::Format},  // no components
      {"correlated:z;a", 2, ErrorCode::UnsupportedOperation},
      {"independent:a,a", 2, ErrorCode::InvalidDependency},
      {"independent:a", 2, ErrorCode::Format},
      {"independent:a,b,c", 2, ErrorCode::Format},
      {"Independent:a,b", 2, ErrorCode::Format},
      {"a,b", 2, ErrorCode::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // The span covers only the first count slots of two, so a count of 0 passes no components
    // although the text still lists two names.
    EXPECT_EQ(code(joint_build(*vm_, std::span(two.data(), c.count), c.identity)), c.code);
  }
}

TEST_F(JointBuild, Programs) {
  // The builds read two consecutive registers from R0, so with the names z;a the value 1 belongs
  // to z and 2 to a. The printed joint lists a first because of the sorting.
  const std::string build = "LOAD_CONST R0 1\nLOAD_CONST R1 2\n";
  // In the merged rows program R2 and R3 hold the same row [1, 0.5], which gives two equal rows of
  // weight 0.5. They merge into one of weight 1, so the sample is [1] whatever is drawn. The
  // correlated pair has two equally likely rows, (0, 0) and (1, 1), so its expected text depends
  // on the generator's starting state.
  const ProgramCase cases[] = {
      {"independent", build + "JOINT_BUILD R2 R0 2 independent:z;a\nPRINT R2\n", ErrorCode::Ok,
       "joint_state{a: 2, z: 1}\n"},
      {"conditional refuses sampling",
       build + "JOINT_BUILD R2 R0 2 conditional:z;a\nJOINT_SAMPLE R2 R3\n",
       ErrorCode::UnsupportedOperation, ""},
      {"correlated", build + "JOINT_BUILD R2 R0 2 correlated:z;a\n",
       ErrorCode::UnsupportedOperation, ""},
      {"merged rows", "LOAD_CONST R0 1\nLOAD_CONST R1 0.5\nARRAY_NEW R2 R0 2\nMOVE R3 R2\n"
                      "ARRAY_NEW R4 R2 2\n"  // [[1, 0.5], [1, 0.5]]
                      "JOINT_BUILD_FINITE R4 R5 x\nJOINT_SAMPLE R5 R6\nPRINT R6\n",
       ErrorCode::Ok, "[1]\n"},
      {"correlated pair",
       "STATE_NEW R0 0.5 0 0\nSTATE_NEW R1 0.5 0 0\nLOAD_CONST R2 1\n"
       "HOST_CALL correlated R0 3 R3\nJOINT_SAMPLE R3 R4\nPRINT R4\n",
       ErrorCode::Ok, "[0, 0]\n"},
      {"correlated wrong count", "STATE_NEW R0 0.5 0 0\nHOST_CALL correlated R0 2 R3\n",
       ErrorCode::Type, ""},
  };
  expect_programs(cases);
}

TEST_F(JointBuild, Renaming) {
  // Both sources carry the names a and b, one as rows and one as components. The second is
  // conditional so that the change of its dependency by renaming can be seen further down.
  Slot table_ab = table({{num(1), num(10), num(0.5)}, {num(2), num(20), num(0.5)}}, "a,b");
  Slot comps_ab = ok(joint_build(*vm_, std::vector<Slot>{num(1), num(2)}, "conditional:a,b"));
  for (const Slot* j : {&table_ab, &comps_ab}) {
    SCOPED_TRACE(joint(*j).rows.empty() ? "components" : "table");
    struct Case {
      const char* from;
      const char* to;
      ErrorCode code;
    } cases[] = {
        {"a", "b", ErrorCode::InvalidDependency},
        {"c", "z", ErrorCode::Key},
        {"a ", "z", ErrorCode::Key},  // no trimming of the old name
        {"a", "", ErrorCode::Format},
        {"a", "x;y", ErrorCode::Format},  // the names list reads back three names
        {"a", ",", ErrorCode::Format},    // and here one
    };
    // The refusals must not depend on how the joint stores its values, so both sources run through
    // the same cases.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
      EXPECT_EQ(code(joint_rename(*vm_, *j, c.from, c.to)), c.code);
    }
  }
  // Renaming a to z in a table moves its column after b.
  Slot t = ok(joint_rename(*vm_, table_ab, "a", "z"));
  EXPECT_EQ(names(t), (std::vector<std::string>{"b", "z"}));
  // The values of a row are reordered with the names while the weight stays last: {1, 10, 0.5}
  // turns into {10, 1, 0.5}.
  EXPECT_EQ(rows(t), (std::vector<std::vector<double>>{{10, 1, 0.5}, {20, 2, 0.5}}));
  EXPECT_EQ(joint(t).flags, 15);
  // A renamed component joint is an independent one, whatever the source was; leading
  // blanks of the new name go, as the names list is parsed again.
  Slot c = ok(joint_rename(*vm_, comps_ab, "b", " 0"));
  // The character 0 sorts before a, so the renamed component, whose value is 2, moves to the
  // front.
  EXPECT_EQ(names(c), (std::vector<std::string>{"0", "a"}));
  EXPECT_EQ(joint(c).components[0].value.as_number(), 2);
  EXPECT_EQ(joint(c).dependency, 0u);
  EXPECT_EQ(joint(c).flags, 15);
}

TEST_F(JointBuild, CorrelatedPairs) {
  using Rows = std::vector<std::vector<double>>;
  // For two binary variables P(1, 1) = pa * pb + rho * sqrt(pa(1 - pa) * pb(1 - pb)). Halves with
  // rho 1 give 0.25 + 0.25 = 0.5, and outcomes of probability zero get no row. With 0.9, 0.1 and
  // rho 1 it is 0.09 + 0.09 = 0.18, more than the 0.1 that b allows, so P(0, 1) would be negative
  // and the pair is refused.
  struct Case {
    const char* name;
    double pa, pb, rho;
    ErrorCode code;
    Rows rows;
  } cases[] = {
      {"fully correlated halves", 0.5, 0.5, 1, ErrorCode::Ok, {{0, 0, 0.5}, {1, 1, 0.5}}},
      {"anti-correlated halves", 0.5, 0.5, -1, ErrorCode::Ok, {{0, 1, 0.5}, {1, 0, 0.5}}},
      {"independent certain a", 1, 0.5, 0, ErrorCode::Ok, {{1, 0, 0.5}, {1, 1, 0.5}}},
      {"rho above 1", 0.5, 0.5, 1.5, ErrorCode::InvalidParameters, {}},
      {"rho NaN", 0.5, 0.5, std::nan(""), ErrorCode::InvalidParameters, {}},
      {"unreachable correlation", 0.9, 0.1, 1, ErrorCode::InvalidParameters, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotResult r = correlated(state(c.pa), state(c.pb), num(c.rho));
    ASSERT_EQ(code(r), c.code);
    // A refused call has no joint to read, so only its code is compared.
    if (!r.ok()) continue;
    EXPECT_EQ(names(r.slot), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(rows(r.slot), c.rows);
  }
  // The marginals must be states, so a plain number is refused even though 0.5 would be a valid
  // probability. A boolean is not taken as a number for rho either.
  EXPECT_EQ(code(correlated(state(0.5), num(0.5), num(0))), ErrorCode::Type);
  EXPECT_EQ(code(correlated(state(0.5), state(0.5), boolean(true))), ErrorCode::Type);
}

// Which rows merge and which alternatives count as repeats: equal by value for numbers
// (negative zero is zero, NaN equals nothing) and strings, by identity for arrays. Other
// values of the same kind stand between the two, so the first equal one must be found past
// them.
TEST_F(JointBuild, EqualValuesAreFoundPastOthers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Copies of this slot refer to one array and so count as equal. Two separate arr({num(1)}) calls
  // have the same contents but different identities.
  Slot shared = arr({num(1)});
  struct Case {
    const char* name;
    Slot first, second;
    std::vector<Slot> between;
    bool equal;
  } cases[] = {
      {"negative zero", num(-0.0), num(0), {num(5), num(6)}, true},
      {"NaN", num(nan), num(nan), {num(5), num(6)}, false},
      {"same bytes", str("ab"), str("ab"), {str("a"), str("abc")}, true},
      {"other bytes", str("ab"), str("ba"), {str("a"), str("abc")}, false},
      {"same array", shared, shared, {arr({num(2)}), arr({num(3)})}, true},
      {"equal arrays", arr({num(1)}), arr({num(1)}), {arr({num(2)})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Slot> values = {c.first};
    values.insert(values.end(), c.between.begin(), c.between.end());
    values.push_back(c.second);
    // Equal weights keep the total at 1 for either list length. With four values w is 0.25, so a
    // merge leaves three rows and gives the first of them 0.5.
    const double w = 1.0 / static_cast<double>(values.size());
    std::vector<std::vector<Slot>> rs;
    for (const Slot& v : values) rs.push_back({v, num(w)});
    Slot j = table(rs, "x");
    const JointState& js = *j.value.get<Variant::JointState>();
    EXPECT_EQ(js.rows.size(), values.size() - (c.equal ? 1 : 0));
    // The merged weight must land on the row of the first occurrence, not on a row of the values
    // in between.
    EXPECT_DOUBLE_EQ(js.rows[0].weight, c.equal ? 2 * w : w);
    Slot p = possibility(values);
    EXPECT_EQ(p.value.get<Variant::Possibility>()->alternatives.size(),
              values.size() - (c.equal ? 1 : 0));
    std::vector<Slot> pairs;
    for (const Slot& v : values) pairs.push_back(arr({v, num(w)}));
    // The table and the possibility fold a repeat into one entry, but the distribution builder
    // refuses the whole list. A missed repeat would show here as Ok.
    EXPECT_EQ(code(build_distribution(*vm_, pairs)),
              c.equal ? ErrorCode::InvalidDistribution : ErrorCode::Ok);
  }
}

}  // namespace
}  // namespace tuvo::vm::joint_build_test
