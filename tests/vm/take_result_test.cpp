// Handing a finished machine's result to its creator.
#include <gtest/gtest.h>

#include "vm/take_result.hpp"
#include "vm_test_support.hpp"

namespace tuvo::vm {
namespace {

using namespace tuvo::vm::testing;

TEST(TakeResult, CopiesTheResultAndLeavesTheMachinesOwn) {
  auto vm = machine(assemble_text("STATE_NEW R0 0.5 0 0\nAPPEND R0 R0 R1\nRETURN R1\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  ASSERT_TRUE(vm->result.value.is(Variant::StateDist));
  const uint64_t held = vm->result.value.shared_header()->strong.load();
  SlotResult taken = take_result_value(*vm);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken.slot.value.is(Variant::StateDist));
  // The same graph, shared: both the machine and the caller hold a reference.
  EXPECT_EQ(taken.slot.value.get<Variant::StateDist>(), vm->result.value.get<Variant::StateDist>());
  EXPECT_EQ(taken.slot.value.shared_header()->strong.load(), held + 1);
  vm.reset();
  EXPECT_TRUE(taken.slot.value.is(Variant::StateDist));  // outlives the machine
}

TEST(TakeResult, HaltedProgramGivesNullAndAnErrorSlotItsCode) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  SlotResult taken = take_result_value(*vm);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.slot.value.is_null());
  vm->result = Slot::empty(ErrorCode::Oom);
  EXPECT_EQ(take_result_value(*vm).error(), ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::vm
