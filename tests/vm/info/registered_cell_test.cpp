// find_registered_cell: the cell of a registered record takes the collector edges and the
// bytes of its growth before the record grows, or refuses and keeps what it had.
#include <gtest/gtest.h>

#include "bytecode/host_calls.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/info/registered_cell.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::registered_cell_test {
namespace {

using namespace tuvo::vm::testing;

TEST(RegisteredCell, ReservesEdgesAndChargesGrowth) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  Slot args[2] = {Slot(Value::string(arc_str_from("k"))), Slot(Value::number(1))};
  Slot effect;
  ASSERT_EQ(dispatch_host_call(*vm, *bytecode::host_call_index("planned_effect_new"), args, 2,
                               effect),
            ErrorCode::Ok);
  const RcHeader* object = effect.planned_effect.header();
  Rc<CollectorCell> cell = registered_cell_of(*vm, object);
  ASSERT_TRUE(cell);
  const uint64_t bytes = cell->object_charge.bytes;
  const uint64_t used = heap_used(*vm->heap);

  ASSERT_EQ(find_registered_cell(*vm, object, 10, 224), ErrorCode::Ok);
  EXPECT_GE(cell->charge.reserved_edges, 50u);
  EXPECT_EQ(cell->object_charge.bytes, bytes + 224);
  EXPECT_GE(heap_used(*vm->heap), used + 224);  // and the collector arrays grew with the edges

  // A heap that cannot take the bytes: 16, and the reservation is what it was.
  const uint64_t edges = cell->charge.reserved_edges;
  ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 8), ErrorCode::Ok);
  EXPECT_EQ(find_registered_cell(*vm, object, 100, 4096), ErrorCode::Oom);
  EXPECT_EQ(cell->charge.reserved_edges, edges);
  EXPECT_EQ(cell->object_charge.bytes, bytes + 224);

  // An object the machine never registered.
  Rc<StringObject> other = arc_str_from("x");
  EXPECT_EQ(find_registered_cell(*vm, other.header(), 1, 0), ErrorCode::Task);
}

}  // namespace
}  // namespace tuvo::vm::registered_cell_test
