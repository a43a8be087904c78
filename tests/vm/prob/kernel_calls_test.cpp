// Kernel supports, identity kernels and kernel composition.
#include <gtest/gtest.h>

#include <vector>

#include "vm/prob/kernel.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::kernel_calls_test {
namespace {

using namespace tuvo::vm::prob_testing;

// A kernel holds one support per input, a list of outputs, and a row of output probabilities for
// each combination of input values. Supports, identity kernels and composition are called directly
// on the fixture's vm_, while core_kernel runs inside assembled programs because it gets its rows
// from a bytecode function. The identity kernel has a second use here: it captures the inputs of
// hand-made kernels and is the neutral partner in composition. Instruction counters are reset
// before the exact charges are checked.
class KernelCalls : public ProbValues {
 protected:
  static const Kernel& kernel(const Slot& s) { return *s.value.get<Variant::Kernel>(); }
  ErrorCode identity(Slot support, Slot& out) {
    return core_identity_kernel(*vm_, &support, 1, out);
  }
  // The outer kernel is passed first although it is applied last, so swapping the two changes the
  // meaning of the call.
  ErrorCode compose(const Slot& outer, const Slot& inner, Slot& out) {
    Slot args[2] = {outer, inner};
    return core_compose_kernels(*vm_, args, 2, out);
  }
  // A one-input kernel over `inputs` with outputs `outputs` and the given rows.
  Slot table_kernel(std::vector<Slot> inputs, std::vector<Slot> outputs,
                    std::vector<std::vector<double>> rows) {
    // The identity kernel is built only for its captured input support, and its outputs and rows
    // are replaced below. The input values must therefore be distinct and not empty, or this step
    // fails.
    Slot id;
    EXPECT_EQ(identity(arr(inputs), id), ErrorCode::Ok);
    Kernel k;
    k.inputs = kernel(id).inputs;
    k.outputs = std::move(outputs);
    k.rows = std::move(rows);
    ManagedContext ctx = managed_context(*vm_);
    auto made = alloc_kernel(ctx, std::move(k));
    EXPECT_TRUE(made.has_value());
    return Slot(Value::shared<Variant::Kernel>(std::move(*made)));
  }
};

TEST_F(KernelCalls, SupportRefusesBadArrays) {
  struct Case {
    const char* name;
    Slot value;
    ErrorCode code;
  };
  // A support needs at least one value and no repeats. The repeated 1 is found past a string, and
  // the two zeros count as one value in spite of their signs. An uncertain value is refused by its
  // kind, even when it has just one alternative.
  std::vector<Case> cases = {
      {"not an array", num(1), ErrorCode::Type},
      {"empty", arr({}), ErrorCode::InvalidParameters},
      {"repeated value", arr({num(1), str("a"), num(1)}), ErrorCode::InvalidParameters},
      {"-0 equals +0", arr({num(0), num(-0.0)}), ErrorCode::InvalidParameters},
      {"excluded kind", arr({num(1), possibility({num(1)})}), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kernel_support(*vm_, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.code);
  }
  // A support may mix kinds, and arrays are allowed as values.
  auto good = kernel_support(*vm_, arr({num(1), boolean(true), str("x"), arr({num(2)})}));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 4u);
}

TEST_F(KernelCalls, SupportChargesSquareBeforeCapturing) {
  Slot values = arr({num(1), num(2), num(3)});
  vm_->instructions = 0;
  // Three values cost 3 * 3 = 9 units. With 8 available the charge is refused as a whole, so the
  // counter must still be 0 and not 8.
  vm_->instruction_limit = 8;  // 9 needed
  auto refused = kernel_support(*vm_, values);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Limit);
  EXPECT_EQ(vm_->instructions, 0u);
  vm_->instruction_limit = 9;
  ASSERT_TRUE(kernel_support(*vm_, values).has_value());
  EXPECT_EQ(vm_->instructions, 9u);
}

TEST_F(KernelCalls, IdentityKernel) {
  Slot out;
  EXPECT_EQ(identity(arr({num(1), num(1)}), out), ErrorCode::InvalidParameters);
  EXPECT_EQ(identity(arr({}), out), ErrorCode::InvalidParameters);
  // The slot is there only to give a valid pointer. The count of 0 is what makes the call fail.
  Slot none[1];
  EXPECT_EQ(core_identity_kernel(*vm_, none, 0, out), ErrorCode::Type);
  Slot one_two = arr({num(1), num(2)});
  vm_->instructions = 0;
  ASSERT_EQ(identity(one_two, out), ErrorCode::Ok);
  EXPECT_EQ(vm_->instructions, 9u);  // the support's 4, then 4 again, and 1 to register it
  const Kernel& k = kernel(out);
  ASSERT_EQ(k.inputs.size(), 1u);
  EXPECT_EQ(k.inputs[0].size(), 2u);
  EXPECT_EQ(k.outputs.size(), 2u);
  EXPECT_EQ(k.rows, (std::vector<std::vector<double>>{{1, 0}, {0, 1}}));
  EXPECT_EQ(display_text(out), "kernel");
  // Out of units for the second charge.
  vm_->instructions = 0;
  // The support's 4 units fit, but the second 4 would bring the total to 8, so the failure comes
  // after the support has already been accepted.
  vm_->instruction_limit = 7;
  EXPECT_EQ(identity(one_two, out), ErrorCode::Limit);
}

TEST_F(KernelCalls, ComposeAppliesInnerThenOuter) {
  // Row 0 belongs to false and gives 0 with 0.25 and 1 with 0.75. Row 1 belongs to true and is
  // even.
  Slot inner = table_kernel({boolean(false), boolean(true)}, {num(0), num(1)},
                            {{0.25, 0.75}, {0.5, 0.5}});
  Slot id;
  ASSERT_EQ(identity(arr({num(0), num(1)}), id), ErrorCode::Ok);
  Slot same;
  ASSERT_EQ(compose(id, inner, same), ErrorCode::Ok);
  // Composing with the identity only multiplies by 1 and adds zeros, so the rows can be compared
  // exactly.
  EXPECT_EQ(kernel(same).rows, kernel(inner).rows);
  EXPECT_EQ(kernel(same).inputs[0].size(), 2u);
  // outer: 0 -> "a", 1 -> "a"/"b" evenly.
  Slot outer = table_kernel({num(0), num(1)}, {str("a"), str("b")}, {{1, 0}, {0.5, 0.5}});
  Slot both;
  ASSERT_EQ(compose(outer, inner, both), ErrorCode::Ok);
  const auto& rows = kernel(both).rows;
  ASSERT_EQ(rows.size(), 2u);
  // For false, "a" is reached through 0 with 0.25 * 1 and through 1 with 0.75 * 0.5, together
  // 0.625, and "b" only through 1 with 0.375. For true, "a" gets 0.5 + 0.25 = 0.75.
  EXPECT_DOUBLE_EQ(rows[0][0], 0.25 + 0.75 * 0.5);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.375);
  EXPECT_DOUBLE_EQ(rows[1][0], 0.75);
  // Outer input support differing from the inner outputs.
  Slot other;
  // The same two values in another order are refused: columns of the inner rows meet rows of the
  // outer kernel by position, so the order has to agree as well.
  ASSERT_EQ(identity(arr({num(1), num(0)}), other), ErrorCode::Ok);
  Slot out;
  EXPECT_EQ(compose(other, inner, out), ErrorCode::InvalidParameters);
  ASSERT_EQ(identity(arr({num(0), num(1), num(2)}), other), ErrorCode::Ok);
  EXPECT_EQ(compose(other, inner, out), ErrorCode::InvalidParameters);
  Slot args[2] = {inner, num(1)};
  EXPECT_EQ(core_compose_kernels(*vm_, args, 2, out), ErrorCode::Type);
}

}  // namespace
}  // namespace tuvo::vm::kernel_calls_test

namespace tuvo::vm::kernel_calls_test {
namespace {

using namespace tuvo::vm::prob_testing;

// main builds inputs [[false, true]] and outputs [0, 1], calls core_kernel with the function
// `row` and prints the result; `row` returns [[o0, p0], [o1, p1]] from its body text.
std::string kernel_program(const std::string& row_body) {
  return ".version 6\n.function main 0 16\n"
         "LOAD_CONST R0 false\nLOAD_CONST R1 true\nARRAY_NEW R2 R0 2\nARRAY_NEW R3 R2 1\n"
         "LOAD_CONST R0 0\nLOAD_CONST R1 1\nARRAY_NEW R4 R0 2\n"
         "MOVE R5 R3\nMOVE R6 R4\nLOAD_FUNCTION R7 row\n"
         "HOST_CALL core_kernel R5 3 R8\nPRINT R8\nHALT\n"
         ".function row 1 8\n" +
         row_body;
}

// The two pairs must land in the neighbours R3 and R4, because the last ARRAY_NEW collects two
// registers from R3. R0 is left alone, as it holds the function's argument.
std::string pairs(const char* o0, const char* p0, const char* o1, const char* p1) {
  return std::string("LOAD_CONST R1 ") + o0 + "\nLOAD_CONST R2 " + p0 +
         "\nARRAY_NEW R3 R1 2\nLOAD_CONST R1 " + o1 + "\nLOAD_CONST R2 " + p1 +
         "\nARRAY_NEW R4 R1 2\nARRAY_NEW R5 R3 2\nRETURN R5\n";
}

TEST(KernelProgram, RowsFromTheFunction) {
  // The function must return its outputs in the declared order, even if each has the right
  // probability. A total of 1.0000001 is already too far from 1. In the negative case the two
  // numbers add up to 1, so it is the sign that is refused. The printing case returns good rows
  // and fails only because of its PRINT.
  const struct {
    const char* name;
    std::string body;
    ErrorCode code;
    const char* output;
  } cases[] = {
      {"proper rows", pairs("0", "0.25", "1", "0.75"), ErrorCode::Ok, "kernel\n"},
      {"outputs out of order", pairs("1", "0.75", "0", "0.25"), ErrorCode::InvalidDistribution,
       ""},
      {"sum off by 1e-7", pairs("0", "0.5", "1", "0.5000001"), ErrorCode::InvalidDistribution,
       ""},
      {"negative", pairs("0", "-0.1", "1", "1.1"), ErrorCode::InvalidDistribution, ""},
      {"string probability", pairs("0", "\"x\"", "1", "0.5"), ErrorCode::Type, ""},
      {"not an array", "LOAD_CONST R1 1\nRETURN R1\n", ErrorCode::Type, ""},
      {"prints under the restrictions", "PRINT R0\n" + pairs("0", "0.25", "1", "0.75"),
       ErrorCode::UnsupportedOperation, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_program(kernel_program(c.body));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace
}  // namespace tuvo::vm::kernel_calls_test

namespace tuvo::vm::kernel_calls_test {
namespace {

using namespace tuvo::vm::prob_testing;

// Inputs [[false, true], [[1, 0], [0.5, 0.5], [0, 1]]]: the function makes each row from the
// second input's value, so row r shows which value of that input it was given.
TEST(KernelProgram, LastInputVariesFastest) {
  // R10 is the first input's support, and R11 to R13 are the three values of the second. In row,
  // R0 is the array of chosen input values: index 1 picks the pair, whose two numbers become the
  // probabilities of outputs 0 and 1.
  const std::string program =
      ".version 6\n.function main 0 24\n"
      "LOAD_CONST R0 false\nLOAD_CONST R1 true\nARRAY_NEW R10 R0 2\n"
      "LOAD_CONST R0 1\nLOAD_CONST R1 0\nARRAY_NEW R11 R0 2\n"
      "LOAD_CONST R0 0.5\nLOAD_CONST R1 0.5\nARRAY_NEW R12 R0 2\n"
      "LOAD_CONST R0 0\nLOAD_CONST R1 1\nARRAY_NEW R13 R0 2\n"
      "ARRAY_NEW R2 R11 3\nMOVE R1 R2\nMOVE R0 R10\nARRAY_NEW R5 R0 2\n"
      "LOAD_CONST R0 0\nLOAD_CONST R1 1\nARRAY_NEW R6 R0 2\nLOAD_FUNCTION R7 row\n"
      "HOST_CALL core_kernel R5 3 R8\nMOVE R9 R8\nHALT\n"
      ".function row 1 12\n"
      "LOAD_CONST R1 1\nARRAY_GET R0 R1 R2\nLOAD_CONST R1 0\nARRAY_GET R2 R1 R3\n"
      "LOAD_CONST R1 1\nARRAY_GET R2 R1 R4\n"
      "LOAD_CONST R5 0\nMOVE R6 R3\nARRAY_NEW R7 R5 2\n"
      "LOAD_CONST R5 1\nMOVE R6 R4\nARRAY_NEW R8 R5 2\nARRAY_NEW R11 R7 2\nRETURN R11\n";
  auto vm = new_vm(object_testing::assemble_v6(program));
  vm->workers_enabled = false;
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  const Slot& result = vm->frames[0].registers[9];
  ASSERT_TRUE(result.value.is(Variant::Kernel));
  const Kernel& k = *result.value.get<Variant::Kernel>();
  // Two times three input values make six rows, the first three for false and the last three for
  // true. If the first input varied fastest, equal rows would stand next to each other instead.
  EXPECT_EQ(k.rows, (std::vector<std::vector<double>>{
                        {1, 0}, {0.5, 0.5}, {0, 1}, {1, 0}, {0.5, 0.5}, {0, 1}}));
}

}  // namespace
}  // namespace tuvo::vm::kernel_calls_test
