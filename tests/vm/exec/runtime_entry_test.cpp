// The runtime's entry points (plan functions, imported derivations) and the interpreter's
// utility routines.
#include <gtest/gtest.h>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/info/information_record.hpp"
#include "vm/exec/runtime_entry.hpp"
#include "vm/prob/derivation_import.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_utilities.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::runtime_entry_test {
namespace {

using namespace hostcall_testing;
using testing::FunctionInfo;
using testing::ins;
using testing::Opcode;

constexpr uint32_t kRestrictedCallbackIndex = 206;

// "ident" returns its argument; "probe" makes a host call through the callback and returns
// what it answered.
std::unique_ptr<Vm> plan_machine() {
  // The entry code is a lone HALT. ident starts at instruction 1 with one parameter, probe at
  // instruction 2 with none.
  auto vm = testing::machine(testing::make_chunk(
      {ins(Opcode::HALT), ins(Opcode::RETURN, 0),
       ins(Opcode::HOST_CALL, 0, kRestrictedCallbackIndex, 0, 0), ins(Opcode::RETURN, 0)},
      {}, {FunctionInfo{"ident", 1, 1, 1}, FunctionInfo{"probe", 2, 1, 0}}));
  // A marker in the entry frame: the tests read 77 back to show that a host's call used a frame of
  // its own.
  vm->frames[0].registers[0] = num(77);
  return vm;
}

// Gives the tests a valid row: a map with the single entry k = 1, held in a slot.
Slot map_with_entry(Vm& vm) {
  auto m = new_map(vm.heap, 1);
  EXPECT_TRUE(m.has_value());
  EXPECT_EQ(map_insert(*m, "k", num(1), false), ErrorCode::Ok);
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

// Repeats one slot n times instead of building n maps, so the 100,000-row cases need only a large
// array.
Slot rows(Vm& vm, uint64_t n, Slot row) {
  std::vector<Slot> slots(n, row);
  SlotResult r = array_value_from_slots(vm.heap, std::move(slots));
  EXPECT_TRUE(r.ok());
  return r.slot;
}

TEST(CallFunctionForHost, RowsAndTheirLimits) {
  auto vm = plan_machine();
  Slot map = map_with_entry(*vm);
  // ident returns its argument, so each argument is also the result whose shape is checked. An
  // array of maps passes, even an empty one; 100,000 rows are accepted and one more gives Limit.
  const struct {
    const char* what;
    std::string name;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      {"100,000 maps", "ident", {rows(*vm, 100'000, map)}, ErrorCode::Ok},
      {"no rows", "ident", {array_of(*vm, {})}, ErrorCode::Ok},
      {"100,001 maps", "ident", {rows(*vm, 100'001, map)}, ErrorCode::Limit},
      {"a number among the rows", "ident", {array_of(*vm, {map, num(1)})}, ErrorCode::Type},
      {"not an array", "ident", {num(1)}, ErrorCode::Type},
      {"unknown name", "missing", {num(1)}, ErrorCode::NotFound},
      {"arity mismatch", "ident", {}, ErrorCode::Type},
  };
  // The cases share one machine, so anything a failed call left behind would also reach the cases
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A leftover entry is planted on purpose: the list must be empty after the call, whether it
    // succeeds or is refused.
    vm->exclusions.push_back({});
    Slot out;
    // There is no returned code to test. A failure arrives in out as an empty slot that carries
    // the error code.
    call_function_for_host(out, *vm, c.name, c.args.data(), c.args.size());
    if (c.code == ErrorCode::Ok) {
      ASSERT_FALSE(out.is_empty());
      // Equal identity means that the checked array itself is handed back, not a copy of it.
      EXPECT_EQ(out.value.identity(), c.args[0].value.identity());
    } else {
      EXPECT_TRUE(out.is_empty());
      EXPECT_EQ(out.empty_code(), c.code);
    }
    EXPECT_TRUE(vm->exclusions.empty());
    EXPECT_EQ(vm->frames.size(), 1u);
    EXPECT_EQ(vm->frames[0].registers[0].value.as_number(), 77);
    EXPECT_FALSE(vm->dataset_row_budget.has_value());
    EXPECT_EQ(vm->host_call_depth, 0u);
  }
}

TEST(CallFunctionForHost, RunsRestrictedWithThePlanBudget) {
  auto vm = plan_machine();
  // A budget already in force, different from the plan's, shows whether the call puts the old
  // value back afterwards.
  vm->dataset_row_budget = 12;
  std::optional<uint64_t> seen_budget;
  uint64_t seen_depth = 0;
  // The callback notes the budget and depth while probe is running, since both are restored by the
  // time the call returns. The result is checked only after the function has run, so these values
  // are captured even though the call ends in Type.
  set_host_callback(*vm, make_host_callback([&](Vm& v, uint32_t, std::span<const Slot>, Slot& out) {
    seen_budget = v.dataset_row_budget;
    seen_depth = v.host_call_depth;
    out = num(3);
    return ErrorCode::Ok;
  }));
  Slot out;
  call_function_for_host(out, *vm, "probe", nullptr, 0);
  EXPECT_EQ(out.empty_code(), ErrorCode::Type);  // a number is no array of rows
  EXPECT_EQ(seen_budget, std::optional<uint64_t>(kHostPlanBudget));
  EXPECT_EQ(seen_depth, 1u);
  EXPECT_EQ(vm->dataset_row_budget, std::optional<uint64_t>(12));
  EXPECT_EQ(vm->frames[0].registers[0].value.as_number(), 77);
}

// All five texts point to one string on the other machine's heap, which lets the import test see
// whether the sharing survives the copy.
Derivation description(Vm& other) {
  Derivation d;
  Rc<StringObject> word = *new_string(*other.heap, "dataset_row");
  d.operation = d.label = d.function = d.summary = d.reason = word;
  d.kind = 2;
  return d;
}

TEST(ImportDerivation, ChecksThenStampsTheNode) {
  auto runtime = make_vm();
  {
    auto vm = make_vm();
    // The refusals each get a fresh machine, so a raised flag or a used-up instruction count
    // cannot affect the successful import below.
    vm->cancel_flag->raise();
    auto r = import_derivation(*vm, description(*runtime));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::Cancelled);
  }
  {
    auto vm = make_vm();
    // The count already stands at the limit, so the one instruction that an import costs no longer
    // fits.
    vm->instructions = vm->instruction_limit;
    auto r = import_derivation(*vm, description(*runtime));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::Limit);
  }
  auto vm = make_vm();
  vm->lineage = 5;
  vm->last_derivation_id = 41;
  Derivation d = description(*runtime);
  // Taken before d is moved away, and used only to compare addresses.
  const StringObject* foreign = d.operation.get();
  auto r = import_derivation(*vm, std::move(d));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->lineage, 5u);
  // The serial is the last derivation id plus one, 41 + 1 = 42, and the machine's counter moves
  // along with it.
  EXPECT_EQ((*r)->serial, 42u);
  EXPECT_EQ(vm->last_derivation_id, 42u);
  EXPECT_EQ(vm->instructions, 1u);
  // The node must hold a copy of the text, not the string of the machine it came from.
  EXPECT_NE((*r)->operation.get(), foreign);
  EXPECT_EQ((*r)->operation->view(), "dataset_row");
  EXPECT_EQ((*r)->operation.get(), (*r)->reason.get());  // one text met five times, copied once
}

TEST(Utilities, ArrayFromRegisters) {
  auto vm = make_vm();
  Frame& top = vm->top_frame();
  SlotResult none = array_from_registers(*vm, 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.slot.value.get<Variant::Array>()->object.empty());
  top.registers[1] = num(1);
  // An empty slot is not a null: the untouched R0 and R2 are copied as nulls, while R3 ends the
  // copy before R4 is reached.
  top.registers[3] = Slot::empty();
  SlotResult r = array_from_registers(*vm, 0, 5);
  ASSERT_TRUE(r.ok());
  const auto& values = r.slot.value.get<Variant::Array>()->object.slots();
  ASSERT_EQ(values.size(), 3u);  // null, 1, null, then the empty slot ends the copy
  EXPECT_TRUE(values[0].value.is_null());
  EXPECT_EQ(values[1].value.as_number(), 1);
  // Room is reserved for the five registers asked for and is not cut back when the copy stops at
  // three.
  EXPECT_EQ(values.capacity(), 5u);
}

TEST(Utilities, PushAccountedSlotDoublesThenGrowsByOne) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  auto list = new_value_vec(heap, 4, 0);
  ASSERT_TRUE(list.has_value());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(push_accounted_slot(*list, num(i)), kSuccessAllBits);
  // The list starts with room for four, so the fifth push doubles it to eight.
  EXPECT_EQ(list->capacity(), 8u);
  // Fills the list to its capacity, so that the next push has to grow it.
  for (int i = 5; i < 8; ++i) ASSERT_EQ(push_accounted_slot(*list, num(i)), kSuccessAllBits);
  // Room for exactly one more slot: the doubling is refused, growth by one is not.
  ASSERT_EQ(heap_set_limit(*heap, heap->used + Slot::kAccountedBytes), ErrorCode::Ok);
  EXPECT_EQ(push_accounted_slot(*list, num(8)), kSuccessAllBits);
  EXPECT_EQ(list->capacity(), 9u);
  // The last spare slot is now used, so even growth by one fails, and the list keeps its nine
  // elements.
  EXPECT_EQ(push_accounted_slot(*list, num(9)), ErrorCode::Oom);
  EXPECT_EQ(list->size(), 9u);
  drop_accounted_slot_list(*list);
  // Nothing else was charged to this heap, so dropping the list must bring its use down to zero.
  EXPECT_EQ(heap->used, 0u);
}

TEST(Utilities, ResolveBoundSlotYieldsTheRecordsValue) {
  Slot bound = num(1);
  auto cell = make_rc<InformationRecord>();
  // While the record has a current value, that value wins over the slot's own: 8 instead of 1.
  // Once it is emptied the slot's 1 is used again, and a slot without a record yields itself.
  cell->state.current = num(8);
  bound.information = cell;
  EXPECT_EQ(resolve_bound_slot(bound).value.as_number(), 8);
  cell->state.current = Slot::empty();
  EXPECT_EQ(resolve_bound_slot(bound).value.as_number(), 1);
  EXPECT_EQ(resolve_bound_slot(num(4)).value.as_number(), 4);
}

TEST(Utilities, SmallRoutines) {
  int a = 0, b = 0;
  EXPECT_FALSE(list_contains_pointer(&a, {}));
  EXPECT_TRUE(list_contains_pointer(&a, {&b, &a}));
  auto vm = make_vm();
  vm->construction_records.resize(2);
  // A length above the current size changes nothing; the routine only shortens.
  truncate_construction_records(*vm, 5);
  EXPECT_EQ(vm->construction_records.size(), 2u);
  truncate_construction_records(*vm, 1);
  EXPECT_EQ(vm->construction_records.size(), 1u);

  Slot array = array_of(*vm, {num(1)});
  bool found = false;
  // Looks for the new array by walking the heap's cells. An index may yield no object, so each
  // result is tested before its kind and address are compared.
  for (uint64_t i = 0; i < heap_cell_count(*vm->heap); ++i) {
    auto object = cell_object_at(*vm->heap, i);
    if (object && object->first == ManagedKind::Array &&
        object->second.address() == array.value.identity()) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // The cell count is one past the last index, and asking for it gives no object rather than
  // failing.
  EXPECT_FALSE(cell_object_at(*vm->heap, heap_cell_count(*vm->heap)).has_value());
}

TEST(Utilities, IsolationChargesItsVisitedSet) {
  auto vm = make_vm();
  std::vector<Slot> children;
  // Each child is an array of its own, so with the root the visited set needs 65 entries: 65 * 32
  // = 2,080 bytes, just over the 2,000 allowed.
  for (int i = 0; i < 64; ++i) children.push_back(array_of(*vm, {}));
  Slot root = array_of(*vm, children);
  // 65 objects: the stack and the visited list fit in 2,000 bytes, the hash set beside them
  // (32 bytes an entry) alone does not.
  EXPECT_EQ(isolate_value(root, 2000, ErrorCode::UnresolvedValue, false), ErrorCode::Oom);
  // The same value passes with a larger allowance, so the refusal above came from the memory bound
  // and not from the contents.
  EXPECT_EQ(isolate_value(root, 100'000, ErrorCode::UnresolvedValue, false), ErrorCode::Ok);
}

}  // namespace
}  // namespace tuvo::vm::runtime_entry_test
