// Observation reaching a cell made by a method call on an information value: the method runs
// again on the observed receiver, and the register it returns into is put back.
#include <gtest/gtest.h>

#include "vm/objects/object_model_support.hpp"
#include "bytecode/host_calls.hpp"
#include "vm/host/host_call.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::observe_method_cell_test {
namespace {

using namespace object_testing;

// V{n} with the pure method get() = 10 / (n − 2); main makes x = information_new(V{1}) in R2
// and y = x.get() in R4.
struct MethodCell {
  MethodCell() {
    const json d = descriptor("value", "project/geo/V", json::array({field("n", "number")}),
                              json::array({method("get", {}, "number", 1)}));
    const std::string h = hex(d);
    vm = new_vm(assemble_v6(
        ".version 6\n.function main 0 6\nLOAD_CONST R1 1\nVALUE_NEW R0 R1 " + h +
        " 1\nHOST_CALL information_new R0 1 R2\nARRAY_NEW R3 R2 1\nOO_CALL R4 R3 " + h +
        " 0\nHALT\n.function get 1 4\nOO_GET R1 R0 " + h +
        " 0\nLOAD_CONST R2 2\nBINARY R1 - R2 R3\nLOAD_CONST R2 10\nBINARY R2 / R3 R1\n"
        "RETURN R1\n"));
    vm->workers_enabled = false;
    EXPECT_EQ(build_object_tables(*vm), ErrorCode::Ok);
    key = vm->member_functions.at(1).first;
    for (uint64_t i = 0; i < 5; ++i) {
      const bytecode::Instruction ins = vm->code[vm->pc++];
      ErrorCode e = ins.opcode == bytecode::Opcode::HOST_CALL
                        ? step_host_call(*vm, vm->top_frame(), ins)
                        : execute_instruction(*vm, ins);
      EXPECT_EQ(e, ErrorCode::Ok) << "instruction " << i;
    }
  }
  Slot receiver(double n) {
    ManagedContext ctx = managed_context(*vm);
    auto v = alloc_value_object(ctx,
                                ValueObject{vm->object_types->at(key), {Slot(Value::number(n))}});
    return Slot(Value::shared<Variant::ValueObject>(std::move(*v)));
  }
  Slot& reg(size_t i) { return vm->top_frame().registers.at(i); }
  double y() { return resolve_slot(reg(4)).value.as_number(); }

  std::unique_ptr<Vm> vm;
  uint32_t key = 0;
};

TEST(ObserveMethodCell, ReRunLeavesRegisterZeroAsItWas) {
  MethodCell t;
  ASSERT_TRUE(t.reg(4).information);
  ASSERT_EQ(t.reg(4).information->state.recompute_mode, 5u);
  EXPECT_EQ(t.y(), -10);
  t.reg(0) = Slot(Value::number(-7));

  // The host-caller form (no destination): the equal receiver is admitted and get() runs
  // again.
  ASSERT_TRUE(observe_cell(*t.vm, t.reg(2), t.receiver(1), 0).ok());
  EXPECT_EQ(t.y(), -10);
  EXPECT_EQ(t.reg(4).information->state.history.size(), 1u);
  EXPECT_EQ(t.reg(0).value.as_number(), -7);

  // The engine with other receivers: V{3} gives 10; V{2} divides by zero and changes nothing.
  ASSERT_EQ(propagate_observation(*t.vm, t.reg(2).information, t.receiver(3), 0), ErrorCode::Ok);
  EXPECT_EQ(t.y(), 10);
  EXPECT_EQ(t.reg(0).value.as_number(), -7);
  EXPECT_EQ(propagate_observation(*t.vm, t.reg(2).information, t.receiver(2), 0),
            ErrorCode::Type);
  EXPECT_EQ(t.y(), 10);
  EXPECT_EQ(t.reg(0).value.as_number(), -7);
  EXPECT_EQ(t.vm->revision, 2u);
}

}  // namespace
}  // namespace tuvo::vm::observe_method_cell_test
