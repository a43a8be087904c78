// Handing a finished machine's result to its creator.
#include <gtest/gtest.h>

#include "vm/collector/collector_support.hpp"
#include "vm/exec/take_result.hpp"
#include "vm/exec/vm_test_support.hpp"
#include "vm/prob/state_dist.hpp"

namespace tuvo::vm::take_result_test {
namespace {

using namespace tuvo::vm::testing;

TEST(TakeResult, CopiesTheResultAndLeavesTheMachinesOwn) {
  auto vm = machine(assemble_text("STATE_NEW R0 0.5 0 0\nAPPEND R0 R0 R1\nRETURN R1\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  ASSERT_TRUE(vm->result.value.is(Variant::StateDist));
  const uint64_t held = vm->result.value.shared_header()->strong.load();
  RootedSlot taken = take_result_value(*vm);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken.slot.value.is(Variant::StateDist));
  // The same graph, shared: the machine, the caller and the root registration that travels
  // with the caller's copy each hold a reference.
  EXPECT_EQ(taken.slot.value.get<Variant::StateDist>(), vm->result.value.get<Variant::StateDist>());
  EXPECT_EQ(taken.slot.value.shared_header()->strong.load(), held + 2);
  EXPECT_TRUE(taken.handle);
  EXPECT_EQ(taken.owner.get(), vm->collector_owner.get());
  vm.reset();
  EXPECT_TRUE(taken.slot.value.is(Variant::StateDist));  // outlives the machine
}

TEST(TakeResult, HaltedProgramGivesNullAndAnErrorSlotItsCode) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  RootedSlot taken = take_result_value(*vm);
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.slot.value.is_null());
  EXPECT_FALSE(taken.handle);  // a null reaches nothing the collector traces
  vm->result = Slot::empty(ErrorCode::Oom);
  EXPECT_EQ(take_result_value(*vm).error(), ErrorCode::Oom);
}

TEST(TakeResult, ACycleInTheResultLivesUntilTheHandleGoesThenIsCollected) {
  auto vm = machine(assemble_text("LOAD_CONST R0 0\nARRAY_NEW R1 R0 1\nARRAY_SET R1 R0 R1\nRETURN R1\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  RootedSlot taken = take_result_value(*vm);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken.handle);
  Weak<SharedArray> cycle = taken.slot.value.share<Variant::Array>().downgrade();
  vm.reset();
  ASSERT_TRUE(cycle.alive());
  taken.slot = Slot();
  // The registration alone keeps the array that holds itself.
  EXPECT_TRUE(cycle.alive());
  taken.handle = Rc<RegistrationHandle>();
  // Its owner outlived the machine; losing the last root collects it on this thread.
  EXPECT_FALSE(cycle.alive());
}

TEST(TakeResult, AResultThatCannotBeCheckedGivesItsCode) {
  auto vm = machine(assemble_text("LOAD_CONST R0 0\nARRAY_NEW R1 R0 1\nRETURN R1\n"));
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
  {
    HeldElsewhere held(vm->collector_owner->mark_lock);
    RootedSlot taken = take_result_value(*vm);
    EXPECT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), ErrorCode::UnsupportedOperation);
    EXPECT_FALSE(taken.handle);
  }
  EXPECT_TRUE(vm->collector_owner->registrations.empty());
  EXPECT_TRUE(vm->result.value.is(Variant::Array));  // the machine keeps its own
}

}  // namespace
}  // namespace tuvo::vm::take_result_test
