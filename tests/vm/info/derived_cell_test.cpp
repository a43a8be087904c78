// Operations on information values give derived cells.
#include "vm/info/information_record.hpp"
#include "vm/exec/vm_step.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"

namespace tuvo::vm::hostcall_testing::derived_cell_test {
namespace {

// Runs short assembled programs to the end and then reads the registers, checking what BINARY does
// when an operand carries an information record. An information value plus a constant gives a
// result with its own record linked back to the source. Two information values made by separate
// calls are refused.
TEST(DerivedCells, BinaryOnAnInformationValue) {
  auto vm = make_vm(
      "LOAD_CONST R1 5\n"
      "HOST_CALL information_new R1 1 R2\n"
      "LOAD_CONST R3 1\n"
      "BINARY R2 + R3 R4\n"
      "HALT\n");
  ASSERT_EQ(run_steps(*vm), ErrorCode::Ok);
  const auto& regs = vm->top_frame().registers;
  const Slot& source = regs[2];
  const Slot& sum = regs[4];
  ASSERT_TRUE(source.information);
  ASSERT_TRUE(sum.information);
  EXPECT_EQ(sum.value.as_number(), 6.0);
  const InformationState& st = sum.information->state;
  EXPECT_EQ(st.recompute_mode, 1u);
  EXPECT_EQ(st.source_id, source.information->state.source_id);
  EXPECT_EQ(st.revision, vm->revision);
  EXPECT_EQ(st.first_dependency.get(), source.information.get());
  // The constant 1 carries no record to link to, so it is kept by value as second_operand instead.
  EXPECT_FALSE(st.second_dependency);
  ASSERT_TRUE(st.second_operand.has_value());
  EXPECT_EQ(st.second_operand->value.as_number(), 1.0);
  EXPECT_EQ(st.current.value.as_number(), 6.0);
  EXPECT_EQ(st.information_id, source.information->state.information_id + 1);
  EXPECT_EQ(source.information->state.has_dependents, 1);
}

TEST(DerivedCells, TwoSourcesDoNotCombine) {
  auto vm = make_vm(
      "LOAD_CONST R1 5\n"
      "HOST_CALL information_new R1 1 R2\n"
      "HOST_CALL information_new R1 1 R3\n"
      "BINARY R2 + R3 R4\n"
      "HALT\n");
  // Both cells start from the same 5 in R1, but each information_new call on a plain number draws
  // its own source id.
  EXPECT_EQ(run_steps(*vm), ErrorCode::UnsupportedOperation);
}

}  // namespace
}  // namespace tuvo::vm::hostcall_testing::derived_cell_test
