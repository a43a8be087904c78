// The decomposition host call: the standard tables through a program, the argument and row
// checks, the fallback and the unconverged record, the work and heap it charges, and its node.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "vm/values/heap.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/prob/broja.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::broja_test {
namespace {

using namespace tuvo::vm::prob_testing;

// A program that builds rows [t, x, y, weight] over "t;x;y" in R20 and calls core_broja with
// the names in R21..R23 (after `names`, which may replace them).
std::string broja_program(const std::vector<std::vector<const char*>>& rows,
                          const std::string& names = "", int argc = 4) {
  // Each row is loaded into R0 to R3 and packed into an array at R10 + i, so the four registers
  // can be reused for the next row. R40 then gathers the row arrays, which have to sit in
  // consecutive registers.
  std::string p;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) p += "LOAD_CONST R" + std::to_string(k) + " " + rows[i][k] + "\n";
    p += "ARRAY_NEW R" + std::to_string(10 + i) + " R0 4\n";
  }
  p += "ARRAY_NEW R40 R10 " + std::to_string(rows.size()) + "\nJOINT_BUILD_FINITE R40 R20 t;x;y\n";
  // The extra text comes after the default names, so a LOAD_CONST in it overwrites the register of
  // one argument.
  p += "LOAD_CONST R21 t\nLOAD_CONST R22 x\nLOAD_CONST R23 y\n" + names;
  // The arguments start at R20, in the order joint, target, x, y. With argc = 3 the call no longer
  // receives y.
  p += "HOST_CALL core_broja R20 " + std::to_string(argc) + " R30\nPRINT R30\n";
  return p;
}

// The full printed line of a converged result, with key order and number format as printed. The
// names t, x and y are fixed, as are the bound 1e-10 and revision 0, so it fits just the programs
// that keep the default names.
std::string record(const char* parts) {
  return std::string("{\"status\": converged, \"error_bound_bits\": 1e-10, \"input_revision\": 0, "
                     "\"target\": t, \"x\": x, \"y\": y, ") +
         parts + "}\n";
}

TEST_F(ProbValues, BrojaPrograms) {
  // Here t is the exclusive or of x and y. Neither source alone tells anything about t, while both
  // together give the whole bit, so all of it is synergy.
  const std::vector<std::vector<const char*>> exclusive_or = {
      {"0", "0", "0", "0.25"}, {"1", "0", "1", "0.25"}, {"1", "1", "0", "0.25"}, {"0", "1", "1", "0.25"}};
  const std::vector<std::vector<const char*>> copies = {{"0", "0", "0", "0.5"}, {"1", "1", "1", "0.5"}};
  // x is constant and y equals t, so the one bit is unique to y. In the table above it, x and y
  // both equal t and the bit is shared.
  const std::vector<std::vector<const char*>> constant_x = {{"0", "0", "0", "0.5"}, {"1", "0", "1", "0.5"}};
  // The case table keeps a raw pointer into this string, so the string must be declared first and
  // outlive the loop.
  const std::string xor_rec = record(
      "\"shared\": 0, \"unique_x\": 0, \"unique_y\": 0, \"synergy\": 1, \"total\": 1");
  const ProgramCase cases[] = {
      {"exclusive or", broja_program(exclusive_or), ErrorCode::Ok, xor_rec.c_str()},
      {"three copies", broja_program(copies), ErrorCode::Ok, nullptr},
      {"constant x", broja_program(constant_x), ErrorCode::Ok, nullptr},
      {"x named like the target", broja_program(copies, "LOAD_CONST R22 t\n"),
       ErrorCode::InvalidParameters, ""},
      {"y named like x", broja_program(copies, "LOAD_CONST R23 x\n"),
       ErrorCode::InvalidParameters, ""},
      {"unknown name", broja_program(copies, "LOAD_CONST R21 z\n"), ErrorCode::InvalidParameters,
       ""},
      {"number as a name", broja_program(copies, "LOAD_CONST R23 5\n"), ErrorCode::Type, ""},
      {"three arguments", broja_program(copies, "", 3), ErrorCode::Type, ""},
  };
  const std::string copies_rec = record(
      "\"shared\": 1, \"unique_x\": 0, \"unique_y\": 0, \"synergy\": 0, \"total\": 1");
  const std::string constant_rec = record(
      "\"shared\": 0, \"unique_x\": 0, \"unique_y\": 1, \"synergy\": 0, \"total\": 1");
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(c.program + "HALT\n");
    EXPECT_EQ(r.code, c.code);
    // The two rows with a null output are recognised by name and get their records here. Renaming
    // one of them without changing this test would build a std::string from a null pointer.
    const std::string want = std::string(c.name) == "three copies"  ? copies_rec
                             : std::string(c.name) == "constant x" ? constant_rec
                                                                    : c.output;
    EXPECT_EQ(r.output, want);
  }
}

class Broja : public ProbValues {
 protected:
  // A correlated table joint over t;x;y with numeric cells.
  Slot joint(std::vector<std::vector<double>> rows, uint32_t dependency = 1) {
    // Built by hand and not through the opcodes, so that a test can put in weights such as NaN or
    // -0.5. Each input row is t, x, y and then the weight.
    auto j = make_rc<JointState>();
    for (const char* n : {"t", "x", "y"}) j->names.push_back(arc_str_from(n));
    for (auto& r : rows) {
      JointRow row;
      for (size_t k = 0; k < 3; ++k) row.values.push_back(num(r[k]));
      row.weight = r[3];
      j->rows.push_back(std::move(row));
    }
    j->dependency = dependency;
    return Slot(Value::shared<Variant::JointState>(std::move(j)));
  }
  // Runs the host call with the default names and without a program. The optimiser can be
  // replaced, which lets a test dictate the outcome and examine what the call makes of it. Without
  // an out pointer the result goes to a local slot and is dropped.
  ErrorCode call(const Slot& j, Slot* out = nullptr, const BrojaOptimiser& opt = broja_optimise) {
    Slot args[4] = {j, str("t"), str("x"), str("y")}, unused;
    return broja_decompose(*vm_, args, 4, out ? *out : unused, opt);
  }
  // Gives NaN for a missing key or a value that is not a number. NaN fails equality, near and
  // ordering checks alike, so a missing entry cannot pass unnoticed.
  static double entry(const Slot& map, const char* key) {
    SharedMap& m = *map.value.get<Variant::Map>();
    auto guard = m.lock.lock("map lock poisoned");
    const Slot* s = map_lookup(m.object.entries, key);
    return s && s->value.is_number() ? s->value.as_number() : NAN;
  }
  // Returns the keys in the map's own order, which the tests compare too. They are copied to
  // strings because the lock is released on return.
  static std::vector<std::string> keys(const Slot& map) {
    SharedMap& m = *map.value.get<Variant::Map>();
    auto guard = m.lock.lock("map lock poisoned");
    std::vector<std::string> out;
    for (const MapEntry& e : m.object.entries) out.emplace_back(e.key->view());
    return out;
  }
  // Synergy on top of shared information: T three-valued, I(T;X,Y) − U above 1e-6.
  Slot mixed() {
    // The law of the 2x2 grid test. I(T;X) and I(T;Y) are both 0.1556 bits, so U, the larger of
    // them, is 0.1556 too, while I(T;X,Y) is 1.1556. The fallback is therefore a whole bit wide,
    // far beyond the 1e-6 accepted as converged.
    return joint({{0, 0, 0, 0.25}, {0, 1, 1, 0.25}, {1, 0, 1, 0.25}, {1, 1, 0, 0.125},
                  {2, 1, 0, 0.125}});
  }
};

TEST_F(Broja, RowChecks) {
  const uint64_t used = vm_->heap->used;
  // In the negative row -0.5 and 1.5 still add up to 1, so the sign has to be checked for each
  // weight. The 2e-12 row is just outside the tolerance on the total.
  struct Case {
    const char* name;
    Slot j;
    ErrorCode code;
  } cases[] = {
      {"NaN weight", joint({{0, 0, 0, NAN}, {1, 1, 1, 0.5}}), ErrorCode::InvalidDistribution},
      {"infinite weight", joint({{0, 0, 0, INFINITY}, {1, 1, 1, 0.5}}), ErrorCode::InvalidDistribution},
      {"negative weight", joint({{0, 0, 0, -0.5}, {1, 1, 1, 1.5}}), ErrorCode::InvalidDistribution},
      {"off by 2e-12", joint({{0, 0, 0, 0.5}, {1, 1, 1, 0.5 + 2e-12}}), ErrorCode::InvalidDistribution},
      {"projection", joint({{0, 0, 0, 0.5}, {1, 1, 1, 0.5}}, 3), ErrorCode::UnsupportedOperation},
      {"no rows", joint({}), ErrorCode::UnsupportedOperation},
      {"not a joint", num(1), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value: a refused call must leave the result slot as it was, and the heap count too.
    Slot out = num(7);
    EXPECT_EQ(call(c.j, &out), c.code);
    EXPECT_EQ(out.value.as_number(), 7);
    EXPECT_EQ(vm_->heap->used, used);
  }
  // Negative zero is a weight of zero; its values join no support.
  Slot out;
  ASSERT_EQ(call(joint({{0, 0, 0, 0.5}, {1, 1, 1, 0.5}, {2, 2, 2, -0.0}}), &out), ErrorCode::Ok);
  EXPECT_EQ(entry(out, "shared"), 1);
}

TEST_F(Broja, UnconvergedAndRejectedAnswers) {
  // The optimiser stops without an answer: the fallback bound is too wide.
  Slot out;
  auto stop = [](Vm&, const BrojaMarginals&) { return BrojaOutcome{}; };
  ASSERT_EQ(call(mixed(), &out, stop), ErrorCode::Ok);
  // The unconverged record has nine entries and none of the four parts or the total. It gives a
  // reason and the two residuals in their place.
  EXPECT_EQ(keys(out), (std::vector<std::string>{"status", "error_bound_bits", "input_revision",
                                                 "target", "x", "y", "reason",
                                                 "marginal_residual", "mass_residual"}));
  EXPECT_EQ(display_text(out).substr(0, 25), "{\"status\": unconverged, \"");
  EXPECT_NE(display_text(out).find("\"reason\": objective_gap"), std::string::npos);
  EXPECT_EQ(entry(out, "marginal_residual"), 0);
  EXPECT_EQ(entry(out, "mass_residual"), 0);
  EXPECT_GT(entry(out, "error_bound_bits"), 1e-6);

  // An answer below U by more than 1e-10 is an error; a certified one is taken.
  auto low = [](Vm&, const BrojaMarginals&) {
    // U is 0.1556, so an objective of 0.1 lies about 0.056 below what any law with these marginals
    // can reach.
    BrojaOutcome o;
    o.status = 1;
    o.objective = 0.1;
    return o;
  };
  EXPECT_EQ(call(mixed(), nullptr, low), ErrorCode::InvalidParameters);
  auto certified = [](Vm&, const BrojaMarginals&) {
    BrojaOutcome o;
    o.status = 1;
    // The objective is U + 3e-7, and the distance to U is a tighter bound than the claimed gap of
    // 5e-7. The reported bound is that distance plus the marginal residual, 3e-7 + 1e-10. unique_x
    // is the objective less I(T;Y), which here equals U, so it comes out as 3e-7.
    o.objective = 0.15563906222956642 + 3e-7;
    o.gap = 5e-7;
    o.marginal_residual = 1e-10;
    return o;
  };
  ASSERT_EQ(call(mixed(), &out, certified), ErrorCode::Ok);
  EXPECT_NEAR(entry(out, "error_bound_bits"), 3e-7 + 1e-10, 1e-15);
  EXPECT_NEAR(entry(out, "unique_x"), 3e-7, 1e-12);
  // A residual above 1e-9 leaves the fallback in place.
  auto loose = [](Vm&, const BrojaMarginals&) {
    BrojaOutcome o;
    o.status = 1;
    o.objective = 0.2;
    o.marginal_residual = 2e-9;
    return o;
  };
  ASSERT_EQ(call(mixed(), &out, loose), ErrorCode::Ok);
  // Nine entries identify the unconverged record, even though the optimiser reported status 1.
  EXPECT_EQ(keys(out).size(), 9u);
  // A failing optimiser's code ends the call; the real one converges here.
  auto cancel = [](Vm& vm, const BrojaMarginals& m) {
    // The flag is raised inside the optimiser, so the steps before it run undisturbed and the
    // cancellation is seen by the real optimiser in the middle of the call.
    vm.cancel_flag = make_rc<CancelFlag>();
    vm.cancel_flag->raise();
    return broja_optimise(vm, m);
  };
  const uint64_t used = vm_->heap->used;
  EXPECT_EQ(call(mixed(), nullptr, cancel), ErrorCode::Cancelled);
  EXPECT_EQ(vm_->heap->used, used);
  vm_->cancel_flag = make_rc<CancelFlag>();  // a fresh flag, never raised
  ASSERT_EQ(call(mixed(), &out), ErrorCode::Ok);
  EXPECT_LE(entry(out, "error_bound_bits"), 1e-6);
  EXPECT_NEAR(entry(out, "unique_x"), 0, 1e-6);
  // The four parts must add up to the total information, whatever point the optimiser stopped at.
  EXPECT_NEAR(entry(out, "shared") + entry(out, "unique_x") + entry(out, "unique_y") +
                  entry(out, "synergy"),
              entry(out, "total"), 1e-9);
}

TEST_F(Broja, WorkUnitsAndNode) {
  // Seven entropies charge r × r × (1+1+1+2+2+2+3); the supports 3 × r × r more.
  Slot j = mixed();
  // The number of rows in mixed(). The charge is 12 * 25 = 300 for the entropies and 3 * 25 = 75
  // for the supports, and the limit of 374 units is one short of that.
  const uint64_t r = 5;
  vm_->instruction_limit = vm_->instructions + 12 * r * r + 3 * r * r - 1;
  const uint64_t used = vm_->heap->used;
  EXPECT_EQ(call(j), ErrorCode::Limit);
  EXPECT_EQ(vm_->heap->used, used);
  vm_->instruction_limit = ~uint64_t{0};

  j.derivation = new_provenance_value(*vm_, kDerivationOperation, "joint", {}, "", 0, "s", "none");
  // Moves the VM's revision away from that of the input, so that the checks below can tell whether
  // input_revision comes from the input's node or from the VM.
  vm_->revision = j.derivation->revision + 4;
  Slot out;
  ASSERT_EQ(call(j, &out), ErrorCode::Ok);
  ASSERT_TRUE(out.derivation);
  const Derivation& d = *out.derivation;
  EXPECT_EQ(d.operation->view(), "broja");
  ASSERT_EQ(d.inputs.size(), 1u);
  // The result's node must point to the same input node, not to an equal copy.
  EXPECT_EQ(d.inputs[0].get(), j.derivation.get());
  EXPECT_EQ(d.summary->view(),
            "target=t; x=x; y=y; input_revision=" + std::to_string(j.derivation->revision));
  EXPECT_EQ(entry(out, "input_revision"), static_cast<double>(j.derivation->revision));
}

TEST_F(Broja, ValuesUnequalToThemselves) {
  // Each NaN target value is its own value, as the entropies count it.
  Slot out;
  // Two distinct targets of weight 0.5 make one bit, and x and y each identify the row, so the
  // whole bit is shared. If the two NaN values were merged, the target would be constant and the
  // total 0.
  ASSERT_EQ(call(joint({{NAN, 0, 0, 0.5}, {NAN, 1, 1, 0.5}}), &out), ErrorCode::Ok);
  EXPECT_EQ(entry(out, "total"), 1);
  EXPECT_EQ(entry(out, "shared"), 1);
}

}  // namespace
}  // namespace tuvo::vm::broja_test
