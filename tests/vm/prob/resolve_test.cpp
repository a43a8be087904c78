// RESOLVE (the one definite value of an uncertain value) and INFO_SAMPLE (one drawn value).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/values/managed_alloc.hpp"
#include "vm/prob/joint_build.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/resolve.hpp"
#include "vm/prob/state_graph.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::resolve_test {
namespace {

using namespace tuvo::vm::prob_testing;

// Checks both operations twice: directly, through resolve_value and sample_value on values built
// by hand, and as instructions in assembled programs. The fixture adds builders for path sets and
// component joints and a way to change the machine's version, on which drawing from a possibility
// depends. Values are built on the current machine, so a test picks the version first and builds
// afterwards. Draws are predicted from a copy of the generator state, and their cost is read from
// the machine's instruction counter.
class Resolve : public ProbValues {
 protected:
  // Allocates the set directly from the entries, with the optional third field empty in each.
  // Nothing here demands any entry, which is how a set without entries can be made.
  Slot paths(std::vector<std::pair<Slot, double>> entries) {
    PathSet set;
    for (auto& [v, w] : entries) set.entries.push_back(PathEntry{v, w, std::nullopt});
    ManagedContext ctx = managed_context(*vm_);
    auto p = alloc_paths(ctx, std::move(set));
    EXPECT_TRUE(p.has_value());
    return Slot(Value::shared<Variant::Paths>(std::move(*p)));
  }
  // The identity text is the kind of joint, a colon and the names of the components, in the order
  // of comps, as in "independent:a,b".
  Slot components(std::vector<Slot> comps, const char* identity) {
    return ok(joint_build(*vm_, comps, identity));
  }
  // Replaces the whole machine, so the instruction count, the limit and the generator state start
  // anew as well.
  void machine_of_version(uint32_t version) {
    vm_ = machine(make_chunk({ins(Opcode::HALT)}, {}, {}, version));
  }
};

TEST_F(Resolve, DefiniteValues) {
  Slot graph = ok(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  // Equal alternatives count as one, so {3, 3} gives 3, and so do paths that agree. The
  // two-variable row holds y = 4 and x = t but prints [t, 4]: the values come out by variable
  // name, not by column. Independent components resolve to an array in which a possibility may
  // remain, whereas a state graph among them refuses the whole. A two-outcome distribution comes
  // back unchanged.
  struct Case {
    const char* name;
    Slot value;
    ErrorCode code;
    std::string printed;  // of the result
  } cases[] = {
      {"number", num(7), ErrorCode::Ok, "7"},
      {"one alternative", possibility({num(3), num(3)}), ErrorCode::Ok, "3"},
      {"two alternatives", possibility({num(3), num(4)}), ErrorCode::UnresolvedValue, ""},
      {"one weighted alternative", distribution({{str("s"), 1}}), ErrorCode::Ok, "s"},
      {"two weighted", distribution({{num(1), 0.5}, {num(2), 0.5}}), ErrorCode::UnresolvedValue,
       ""},
      {"paths agreeing", paths({{num(5), 0.5}, {num(5), 0.5}}), ErrorCode::Ok, "5"},
      {"paths differing", paths({{num(5), 0.5}, {num(6), 0.5}}), ErrorCode::UnresolvedValue, ""},
      {"paths without entries", paths({}), ErrorCode::UnresolvedValue, ""},
      {"one-row table, one variable", table({{num(4), num(1)}}, "x"), ErrorCode::Ok, "4"},
      {"one-row table, two variables", table({{num(4), str("t"), num(1)}}, "y,x"),
       ErrorCode::Ok, "[t, 4]"},
      {"two-row table", table({{num(1), num(0.5)}, {num(2), num(0.5)}}, "x"),
       ErrorCode::UnresolvedValue, ""},
      {"independent components", components({num(1), possibility({num(2), num(3)})}, "independent:a,b"),
       ErrorCode::Ok, "[1, possibility{2, 3}]"},
      {"conditional components", components({num(1)}, "conditional:a"),
       ErrorCode::UnsupportedOperation, ""},
      {"graph component", components({graph}, "independent:g"), ErrorCode::UnresolvedValue, ""},
      {"state graph", graph, ErrorCode::UnresolvedValue, ""},
      {"function", Slot(Value::function(0)), ErrorCode::UnresolvedValue, ""},
      {"two-outcome distribution", Slot(Value::distribution(0.25, 0.75)), ErrorCode::Ok,
       "distribution(p0=0.25, p1=0.75)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotResult r = resolve_value(*vm_, c.value);
    // Stops the test on a wrong code, since the lines below rely on r matching the expected
    // outcome.
    ASSERT_EQ(code(r), c.code);
    if (!r.ok()) continue;
    EXPECT_EQ(display_text(r.slot), c.printed);
  }
}

TEST_F(Resolve, Programs) {
  // ARRAY_NEW gathers neighbouring registers, here R0 and R1. In the first program RESOLVE goes
  // through two layers, the information value and the possibility {5, 5} inside it, to reach 5.
  const ProgramCase cases[] = {
      {"information value",
       "LOAD_CONST R0 5\nMOVE R1 R0\nARRAY_NEW R2 R0 2\nPOSSIBILITY_BUILD R2 R3\n"
       "HOST_CALL information_new R3 1 R4\nRESOLVE R4 R5\nPRINT R5\n",
       ErrorCode::Ok, "5\n"},
      {"two alternatives",
       "LOAD_CONST R0 5\nLOAD_CONST R1 6\nARRAY_NEW R2 R0 2\nPOSSIBILITY_BUILD R2 R3\n"
       "RESOLVE R3 R4\n",
       ErrorCode::UnresolvedValue, ""},
  };
  expect_programs(cases);
}

TEST_F(Resolve, DrawsByKind) {
  machine_of_version(4);
  // Built after the change of version, so that it belongs to the machine that samples it.
  Slot graph = ok(append_to_state_dist(*vm_, state(0.5), state(0.5)));
  // Kinds that cannot be drawn from are refused without taking a unit, even the two-outcome
  // distribution that resolve_value accepts. A table with a single row still costs one, although
  // its outcome is certain.
  struct Case {
    const char* name;
    Slot value;
    ErrorCode code;
    uint64_t units;  // budget units taken
  } cases[] = {
      {"number", num(7), ErrorCode::Type, 0},
      {"two-outcome distribution", Slot(Value::distribution(0.5, 0.5)), ErrorCode::Type, 0},
      {"array", arr({num(1)}), ErrorCode::Type, 0},
      {"distribution", distribution({{num(1), 0.25}, {num(2), 0.75}}), ErrorCode::Ok, 1},
      {"possibility before version 5", possibility({num(1), num(2)}), ErrorCode::Ok, 1},
      {"paths", paths({{num(1), 0.5}, {num(2), 0.5}}), ErrorCode::Ok, 1},
      {"table joint", table({{num(1), num(1)}}, "x"), ErrorCode::Ok, 1},
      {"state graph", graph, ErrorCode::Ok, 1},  // the collapse walk's one step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case because the counter keeps growing; the values were built earlier, so
    // the difference is the cost of the draw alone.
    const uint64_t used = vm_->instructions;
    EXPECT_EQ(code(sample_value(*vm_, c.value)), c.code);
    EXPECT_EQ(vm_->instructions - used, c.units);
  }
}

TEST_F(Resolve, WeightedAndUnweightedDraws) {
  machine_of_version(4);
  Slot d = distribution({{num(1), 0.25}, {num(2), 0.75}});
  Slot p = possibility({num(1), num(2), num(3)});
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    // Seeding has to come before the copy, or the prediction would start from another state.
    seed_rng(*vm_, seed);
    uint64_t copy = vm_->rng_state;
    // Running the generator on the copy foretells the next two outputs without moving the
    // machine's own state. The samples below must be taken in the same order, d first and then p.
    const uint32_t first = pcg32_draw(copy, vm_->rng_increment);
    const uint32_t second = pcg32_draw(copy, vm_->rng_increment);
    // Dividing by 2^32 maps the output to [0, 1). Outputs below 1073741824 fall under the weight
    // 0.25 and give 1, the rest give 2.
    EXPECT_EQ(ok(sample_value(*vm_, d)).value.as_number(), first / 4294967296.0 < 0.25 ? 1 : 2);
    // Without weights the remainder is the index: 0, 1 or 2 picks 1, 2 or 3.
    EXPECT_EQ(ok(sample_value(*vm_, p)).value.as_number(), 1 + second % 3);
    EXPECT_EQ(vm_->rng_state, copy);  // one output per draw
  }
  // One alternative of weight 1 always comes out.
  Slot one = distribution({{str("only"), 1}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(display_text(ok(sample_value(*vm_, one))), "only");
}

TEST_F(Resolve, DrawRefusals) {
  // From version 5 on, a possibility has no weights to draw by.
  for (uint32_t version : {5u, 6u}) {
    machine_of_version(version);
    EXPECT_EQ(code(sample_value(*vm_, possibility({num(1), num(2)}))),
              ErrorCode::UnsupportedOperation);
    // Weighted values can still be drawn in the same versions.
    EXPECT_TRUE(sample_value(*vm_, distribution({{num(1), 1}})).ok());
  }
  // With the budget used up: 25, and the generator stays where it was.
  Slot d = distribution({{num(1), 0.5}, {num(2), 0.5}});
  // Sets the limit to what is already used, which leaves no unit for the draw.
  vm_->instruction_limit = vm_->instructions;
  const uint64_t before = vm_->rng_state;
  EXPECT_EQ(code(sample_value(*vm_, d)), ErrorCode::BudgetExhausted);
  // The budget must be checked before the generator is advanced, so that a refused draw does not
  // shift later ones.
  EXPECT_EQ(vm_->rng_state, before);
  // A possibility decoded without alternatives has nothing to draw.
  machine_of_version(4);
  // Wraps an empty record directly instead of going through build_possibility. The new machine
  // also has a budget again, so the refusal comes from the missing alternatives; a remainder by a
  // count of 0 would be undefined.
  Slot empty = ok(possibility_slot(*vm_, Possibility{}));
  EXPECT_EQ(code(sample_value(*vm_, empty)), ErrorCode::UnresolvedValue);
}

TEST_F(Resolve, SamplePrograms) {
  // Builds [1, 0.25] in R2 and [2, 0.75] in R3, reusing R0 and R1 in between. The pairs must sit
  // in neighbouring registers for the last ARRAY_NEW, and the distribution ends up in R5.
  const std::string pairs =
      "LOAD_CONST R0 1\nLOAD_CONST R1 0.25\nARRAY_NEW R2 R0 2\n"
      "LOAD_CONST R0 2\nLOAD_CONST R1 0.75\nARRAY_NEW R3 R0 2\n"
      "ARRAY_NEW R4 R2 2\nDISTRIBUTION_BUILD R4 R5\n";
  // Leaves its result in R5 too, so that both prefixes can be followed by the same INFO_SAMPLE
  // line.
  const std::string alternatives =
      "LOAD_CONST R0 1\nLOAD_CONST R1 1\nLOAD_CONST R2 2\nARRAY_NEW R3 R0 3\n"
      "POSSIBILITY_BUILD R3 R5\n";
  // No program sets a seed, so the printed 2 depends on the generator starting from the same state
  // in each run. The last case shows that MEASURE with distribution yields the two-outcome kind,
  // which INFO_SAMPLE refuses by its type.
  const ProgramCase cases[] = {
      {"distribution", ".version 5\n" + pairs + "INFO_SAMPLE R5 R6\nPRINT R6\n", ErrorCode::Ok,
       "2\n"},
      {"possibility, version 4", ".version 4\n" + alternatives + "INFO_SAMPLE R5 R6\nPRINT R6\n",
       ErrorCode::Ok, "2\n"},
      {"possibility, version 6", ".version 6\n.function main 0 8\n" + alternatives + "INFO_SAMPLE R5 R6\n",
       ErrorCode::UnsupportedOperation, ""},
      {"two live paths",
       ".version 5\nLOAD_CONST R0 true\nLOAD_CONST R1 false\nARRAY_NEW R2 R0 2\n"
       "POSSIBILITY_BUILD R2 R3\nPATH_SPLIT R3 ELSE\nINFO_SAMPLE R3 R4\nELSE:\n",
       ErrorCode::UnsupportedOperation, ""},
      {"measured outcome",
       "STATE_NEW R0 0.5 0 0\nMEASURE R0 distribution R1\nINFO_SAMPLE R1 R2\n",
       ErrorCode::Type, ""},
  };
  expect_programs(cases);
}

}  // namespace
}  // namespace tuvo::vm::resolve_test
