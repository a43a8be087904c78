// HOST_CALL in the step: restricted runs, live paths, argument isolation and deep copies,
// the dedicated routes' count checks, the assert message and the result register.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/host/host_call.hpp"
#include "vm/values/equality.hpp"
#include "vm/host/host_stubs.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"

namespace tuvo::vm::host_call_step_test {
namespace {

using namespace hostcall_testing;

// HOST_CALL name, arguments from register `first`, `argc` of them, result into `dest`.
bytecode::Instruction host_call(HostCall name, uint32_t dest, uint32_t first, uint32_t argc) {
  bytecode::Instruction ins;
  ins.opcode = bytecode::Opcode::HOST_CALL;
  ins.a = dest;
  ins.b = hc(name);
  ins.c = first;
  ins.imm = argc;
  ins.line = 1;
  return ins;
}

ErrorCode step(Vm& vm, const bytecode::Instruction& ins) {
  return step_host_call(vm, vm.top_frame(), ins);
}

Slot& reg(Vm& vm, uint32_t r) { return vm.top_frame().registers[r]; }

TEST(HostCallStep, ResultGoesToTheDestinationOnlyOnSuccess) {
  auto vm = make_vm();
  reg(*vm, 1) = num(2.5);
  reg(*vm, 0) = num(-7);
  ASSERT_EQ(step(*vm, host_call(HostCall::floor, 0, 1, 1)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 0).value.as_number(), 2);
  reg(*vm, 1) = str(*vm, "x");
  EXPECT_EQ(step(*vm, host_call(HostCall::floor, 0, 1, 1)), ErrorCode::Type);
  EXPECT_EQ(reg(*vm, 0).value.as_number(), 2);
  // The argument registers are left as they were.
  EXPECT_EQ(reg(*vm, 1).value.string_view(), "x");
}

TEST(HostCallStep, RestrictedRunsAllowOnlyTheListedCalls) {
  auto vm = make_vm();
  reg(*vm, 1) = str(*vm, "k");
  reg(*vm, 2) = num(1);
  ASSERT_EQ(step(*vm, host_call(HostCall::map_new, 0, 1, 2)), ErrorCode::Ok);
  reg(*vm, 3) = reg(*vm, 0);
  reg(*vm, 4) = reg(*vm, 1);
  reg(*vm, 5) = num(2);
  vm->host_call_depth = 1;
  EXPECT_EQ(step(*vm, host_call(HostCall::map_get, 6, 3, 2)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 6).value.as_number(), 1);
  EXPECT_EQ(step(*vm, host_call(HostCall::map_set, 6, 3, 3)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(step(*vm, host_call(HostCall::random, 6, 0, 0)), ErrorCode::UnsupportedOperation);

  // array_push: allowed in a restricted run only while no runtime call limit is set, and
  // never in a host-restricted one; the dataset-plan calls likewise. A call the step lets
  // through with one argument meets the switch's count check (4) instead of 22.
  reg(*vm, 7) = array_of(*vm, {});
  EXPECT_EQ(step(*vm, host_call(HostCall::array_push, 6, 7, 1)), ErrorCode::Type);
  vm->dataset_row_budget = 5'000'000;
  EXPECT_EQ(step(*vm, host_call(HostCall::array_push, 6, 7, 1)), ErrorCode::UnsupportedOperation);
  vm->dataset_row_budget.reset();
  vm->restricted = 1;
  EXPECT_EQ(step(*vm, host_call(HostCall::array_push, 6, 7, 1)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(step(*vm, host_call(HostCall::dataset, 6, 7, 1)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(step(*vm, host_call(HostCall::map_get, 6, 3, 2)), ErrorCode::Ok);
}

TEST(HostCallStep, SeveralLivePathsLetOnlySnapshotThrough) {
  auto vm = make_vm();
  vm->live_paths = 2;
  EXPECT_EQ(step(*vm, host_call(HostCall::map_new, 0, 1, 0)), ErrorCode::UnsupportedOperation);
  // snapshot passes the step's checks and meets the switch's count check.
  EXPECT_EQ(step(*vm, host_call(HostCall::snapshot, 0, 1, 0)), ErrorCode::Type);
}

TEST(HostCallStep, UnresolvedArgumentsCannotLeaveUnlessShared) {
  auto vm = make_vm();
  auto p = make_rc<Possibility>();
  p->alternatives.push_back(num(1));
  p->alternatives.push_back(num(2));
  reg(*vm, 1) = Slot(Value::shared<Variant::Possibility>(p));
  EXPECT_EQ(step(*vm, host_call(HostCall::type_of, 0, 1, 1)), ErrorCode::UnresolvedValue);
  // map_new shares its arguments: a possibility may be stored.
  reg(*vm, 2) = str(*vm, "p");
  reg(*vm, 3) = reg(*vm, 1);
  EXPECT_EQ(step(*vm, host_call(HostCall::map_new, 0, 2, 2)), ErrorCode::Ok);
  EXPECT_TRUE(reg(*vm, 0).value.is(Variant::Map));
}

TEST(HostCallStep, IsolationChecksFollowTheIndexClass) {
  // Register 1 holds an unresolved possibility, register 2 a plain number and register 3 a
  // string; each case names the registers it passes, in order.
  struct Case {
    HostCall name;
    uint32_t first, argc;
    ErrorCode code;
  };
  const Case cases[] = {
      // Every argument checked, the first included.
      {HostCall::type_of, 1, 1, ErrorCode::UnresolvedValue},
      {HostCall::number_to_string, 1, 1, ErrorCode::UnresolvedValue},
      // The first argument is not checked, the others are.
      {HostCall::core_entropy, 1, 1, ErrorCode::Type},  // reaches the handler: too few
      {HostCall::core_network, 1, 2, ErrorCode::Type},  // reaches the handler: no joint
      {HostCall::core_identity_kernel, 1, 1, ErrorCode::UnresolvedValue},  // not in that class
      // Deep-copy calls are checked before they are copied.
      {HostCall::write_text, 1, 3, ErrorCode::UnresolvedValue},
      // Shared-argument calls pass the value on unchecked.
      {HostCall::array_length, 1, 1, ErrorCode::Type},
      {HostCall::claim_status, 1, 1, ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bytecode::host_call_name(c.name)));
    auto vm = make_vm();
    auto p = make_rc<Possibility>();
    p->alternatives.push_back(num(1));
    p->alternatives.push_back(num(2));
    reg(*vm, 1) = Slot(Value::shared<Variant::Possibility>(p));
    reg(*vm, 2) = num(3);
    reg(*vm, 3) = str(*vm, "x");
    EXPECT_EQ(step(*vm, host_call(c.name, 0, c.first, c.argc)), c.code);
  }
  // A possibility after the first argument is refused for the first-argument-shared calls.
  auto vm = make_vm();
  auto p = make_rc<Possibility>();
  p->alternatives.push_back(num(1));
  p->alternatives.push_back(num(2));
  reg(*vm, 1) = num(3);
  reg(*vm, 2) = Slot(Value::shared<Variant::Possibility>(p));
  EXPECT_EQ(step(*vm, host_call(HostCall::core_entropy, 0, 1, 2)), ErrorCode::UnresolvedValue);
}

// The string and map calls read their argument registers in place: a destination that is
// one of them gets the result only after the call, and a failure leaves every register alone.
TEST(HostCallStep, InPlaceCallsMayWriteOverTheirArguments) {
  auto vm = make_vm();
  reg(*vm, 1) = str(*vm, "k");
  reg(*vm, 2) = num(12);
  ASSERT_EQ(step(*vm, host_call(HostCall::number_to_string, 2, 2, 1)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 2).value.string_view(), "12");
  ASSERT_EQ(step(*vm, host_call(HostCall::string_concat, 1, 1, 2)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 1).value.string_view(), "k12");
  EXPECT_EQ(reg(*vm, 2).value.string_view(), "12");

  ASSERT_EQ(step(*vm, host_call(HostCall::map_new, 0, 0, 0)), ErrorCode::Ok);
  reg(*vm, 3) = reg(*vm, 0);
  reg(*vm, 4) = reg(*vm, 1);
  reg(*vm, 5) = num(7);
  ASSERT_EQ(step(*vm, host_call(HostCall::map_set, 5, 3, 3)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 5).value.as_number(), 7);
  ASSERT_EQ(step(*vm, host_call(HostCall::map_get, 3, 3, 2)), ErrorCode::Ok);
  EXPECT_EQ(reg(*vm, 3).value.as_number(), 7);

  reg(*vm, 3) = reg(*vm, 0);
  reg(*vm, 4) = str(*vm, "missing");
  EXPECT_EQ(step(*vm, host_call(HostCall::map_get, 3, 3, 2)), ErrorCode::Key);
  EXPECT_TRUE(reg(*vm, 3).value.is(Variant::Map));
  reg(*vm, 6) = num(1);
  EXPECT_EQ(step(*vm, host_call(HostCall::string_concat, 6, 4, 3)), ErrorCode::Type);
  EXPECT_EQ(reg(*vm, 6).value.as_number(), 1);
  EXPECT_EQ(step(*vm, host_call(HostCall::number_to_string, 4, 4, 1)), ErrorCode::Type);
  EXPECT_EQ(reg(*vm, 4).value.string_view(), "missing");
}

// The string, array and map calls that read their registers in place, each writing its
// result over its first argument: the call reads the arguments before the result lands, and
// the other arguments stay as they were.
TEST(HostCallStep, InPlaceCallsWriteOverTheirFirstArgument) {
  struct Case {
    HostCall call;
    uint32_t argc;
    std::function<void(Vm&)> set;  // registers 1 up
    std::function<void(const Slot&)> check;
  };
  auto array3 = [](Vm& vm) { reg(vm, 1) = array_of(vm, {num(4), num(5), num(6)}); };
  const Case cases[] = {
      {HostCall::string_byte_at, 2,
       [](Vm& vm) { reg(vm, 1) = str(vm, "abc"); reg(vm, 2) = num(1); },
       [](const Slot& r) { EXPECT_EQ(r.value.as_number(), 98); }},
      {HostCall::string_slice, 3,
       [](Vm& vm) { reg(vm, 1) = str(vm, "abcdef"); reg(vm, 2) = num(1); reg(vm, 3) = num(3); },
       [](const Slot& r) { EXPECT_EQ(r.value.string_view(), "bc"); }},
      {HostCall::string_hex, 1, [](Vm& vm) { reg(vm, 1) = str(vm, "AZ"); },
       [](const Slot& r) { EXPECT_EQ(r.value.string_view(), "415a"); }},
      {HostCall::array_length, 1, array3, [](const Slot& r) { EXPECT_EQ(r.value.as_number(), 3); }},
      {HostCall::index_get, 2, [&](Vm& vm) { array3(vm); reg(vm, 2) = num(2); },
       [](const Slot& r) { EXPECT_EQ(r.value.as_number(), 6); }},
      {HostCall::array_new, 1, [](Vm& vm) { reg(vm, 1) = num(2); },
       [](const Slot& r) { EXPECT_EQ(r.value.get<Variant::Array>()->object.size(), 2u); }},
      {HostCall::floor, 1, [](Vm& vm) { reg(vm, 1) = num(2.5); },
       [](const Slot& r) { EXPECT_EQ(r.value.as_number(), 2); }},
      {HostCall::array_push, 2, [&](Vm& vm) { array3(vm); reg(vm, 2) = num(7); },
       [](const Slot& r) { EXPECT_EQ(r.value.get<Variant::Array>()->object.size(), 4u); }},
      {HostCall::index_set, 3,
       [&](Vm& vm) { array3(vm); reg(vm, 2) = num(0); reg(vm, 3) = num(9); },
       [](const Slot& r) { EXPECT_EQ(r.value.as_number(), 9); }},
      {HostCall::string_join, 2,
       [](Vm& vm) { reg(vm, 1) = array_of(vm, {str(vm, "a"), str(vm, "b")}); reg(vm, 2) = str(vm, "-"); },
       [](const Slot& r) { EXPECT_EQ(r.value.string_view(), "a-b"); }},
      {HostCall::map_new, 2, [](Vm& vm) { reg(vm, 1) = str(vm, "k"); reg(vm, 2) = num(3); },
       [](const Slot& r) { EXPECT_TRUE(r.value.is(Variant::Map)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(bytecode::host_call_name(c.call)));
    auto vm = make_vm();
    c.set(*vm);
    std::vector<Slot> others;
    for (uint32_t i = 2; i <= c.argc; ++i) others.push_back(reg(*vm, i));
    ASSERT_EQ(step(*vm, host_call(c.call, 1, 1, c.argc)), ErrorCode::Ok);
    c.check(reg(*vm, 1));
    for (uint32_t i = 2; i <= c.argc; ++i) {
      EXPECT_TRUE(value_eq(reg(*vm, i), others[i - 2])) << i;
    }
  }
}

// Plain numbers and strings skip the isolation walk; a container around an unresolved value
// is still walked and refused before the call sees it.
TEST(HostCallStep, ContainersOfUnresolvedValuesAreStillRefused) {
  auto vm = make_vm();
  auto p = make_rc<Possibility>();
  p->alternatives.push_back(num(1));
  p->alternatives.push_back(num(2));
  reg(*vm, 1) = str(*vm, "a");
  reg(*vm, 2) = array_of(*vm, {Slot(Value::shared<Variant::Possibility>(p))});
  EXPECT_EQ(step(*vm, host_call(HostCall::string_concat, 0, 1, 2)), ErrorCode::UnresolvedValue);
  reg(*vm, 2) = array_of(*vm, {num(1)});
  EXPECT_EQ(step(*vm, host_call(HostCall::string_concat, 0, 1, 2)), ErrorCode::Type);
}

TEST(HostCallStep, NoArgumentsNeedNoArgumentRegister) {
  auto vm = make_vm();
  reg(*vm, 0) = num(9);
  // The first-argument operand of a call without arguments may lie past the frame.
  ASSERT_EQ(step(*vm, host_call(HostCall::map_new, 0, 255, 0)), ErrorCode::Ok);
  EXPECT_TRUE(reg(*vm, 0).value.is(Variant::Map));
}

TEST(HostCallStep, LongArgumentListsReachTheCall) {
  // More arguments than the vector keeps inline: five key, value pairs.
  auto vm = make_vm();
  const char* keys[] = {"a", "b", "c", "d", "e"};
  for (uint32_t i = 0; i < 5; ++i) {
    reg(*vm, 10 + 2 * i) = str(*vm, keys[i]);
    reg(*vm, 11 + 2 * i) = num(i);
  }
  ASSERT_EQ(step(*vm, host_call(HostCall::map_new, 0, 10, 10)), ErrorCode::Ok);
  const auto& entries = reg(*vm, 0).value.get<Variant::Map>()->object.entries;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].key->view(), "e");
  EXPECT_EQ(entries[4].value.value.as_number(), 4);
}

TEST(HostCallStep, DedicatedRoutesCheckTheirCounts) {
  auto vm = make_vm();
  EXPECT_EQ(step(*vm, host_call(HostCall::grad, 0, 1, 3)), ErrorCode::Type);
  EXPECT_EQ(step(*vm, host_call(HostCall::vjp, 0, 1, 2)), ErrorCode::Type);
  // With the right counts they reach their handlers: grad refuses null arguments itself,
  // and train, whose route takes any count, refuses none.
  EXPECT_EQ(step(*vm, host_call(HostCall::grad, 0, 1, 2)), ErrorCode::Type);
  EXPECT_EQ(step(*vm, host_call(HostCall::train, 0, 1, 0)), ErrorCode::Type);
}

TEST(HostCallStep, FailedAssertKeepsItsMessage) {
  auto vm = make_vm();
  reg(*vm, 1) = boolean(false);
  reg(*vm, 2) = str(*vm, "balance went negative");
  EXPECT_EQ(step(*vm, host_call(HostCall::assert, 0, 1, 2)), ErrorCode::Assertion);
  ASSERT_TRUE(vm->assert_message.has_value());
  EXPECT_EQ(*vm->assert_message, "balance went negative");
  reg(*vm, 2) = str(*vm, "second");
  EXPECT_EQ(step(*vm, host_call(HostCall::assert, 0, 1, 2)), ErrorCode::Assertion);
  EXPECT_EQ(*vm->assert_message, "second");
  reg(*vm, 1) = boolean(true);
  EXPECT_EQ(step(*vm, host_call(HostCall::assert, 0, 1, 2)), ErrorCode::Ok);
  EXPECT_TRUE(reg(*vm, 0).value.is_null());
}

TEST(HostCallStep, RegistersBeyondTheFrameFailTheInstruction) {
  auto vm = make_vm();
  EXPECT_EQ(step(*vm, host_call(HostCall::map_new, 0, 255, 2)), ErrorCode::Register);
  EXPECT_EQ(step(*vm, host_call(HostCall::map_new, 300, 0, 0)), ErrorCode::Register);
}

TEST(HostCallStep, CallbackRoutedCallsFromAProgram) {
  auto log = std::make_shared<CallbackLog>();
  Outcome o = run_program(
      "LOAD_CONST R1 1\n"
      "LOAD_CONST R2 2\n"
      "HOST_CALL store_put R1 2 R0\n"
      "HOST_CALL trees_load R1 1 R3\n"
      "HALT\n",
      recording_callback(log));
  EXPECT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(log->indices, (std::vector<uint32_t>{hc(HostCall::store_put), hc(HostCall::trees_load)}));
  EXPECT_EQ(log->counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(run_program("HOST_CALL store_open R0 0 R0\nHALT\n").code, ErrorCode::Format);
}

// ---- Deep copies -----------------------------------------------------------------------------

// The copy the step makes of an argument: one fresh context per argument.
SlotResult argument_copy(Vm& vm, const Slot& slot) {
  SnapshotContext context = new_snapshot_context();
  Slot out;
  snapshot_copy_value(out, vm, slot, context);
  if (out.is_empty()) return out.empty_code();
  return out;
}

TEST(HostCallDeepCopy, CopySharesNothingAndKeepsSharedPartsAndCycles) {
  auto vm = make_vm();
  Slot inner = array_of(*vm, {num(1)});
  Slot outer = array_of(*vm, {inner, inner});
  // outer[1] := outer, a cycle.
  outer.value.get<Variant::Array>()->object.slots()[1] = outer;
  ASSERT_EQ(outer.value.get<Variant::Array>()->object.slots().push(clone_slot(inner)),
            ErrorCode::Ok);
  SlotResult r = argument_copy(*vm, outer);
  ASSERT_TRUE(r.ok());
  const auto& copy = r.slot.value.get<Variant::Array>()->object.slots();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_NE(r.slot.value.identity(), outer.value.identity());
  EXPECT_EQ(copy[1].value.identity(), r.slot.value.identity());  // the cycle
  EXPECT_NE(copy[0].value.identity(), inner.value.identity());   // a copy of inner ...
  EXPECT_EQ(copy[0].value.identity(), copy[2].value.identity());  // ... made once
  // Breaking the cycles so both graphs are released.
  outer.value.get<Variant::Array>()->object.slots().clear();
  r.slot.value.get<Variant::Array>()->object.slots().clear();
}

TEST(HostCallDeepCopy, MapsAndSetsAreCopiedWithTheirSelfReferences) {
  auto vm = make_vm();
  Slot inner = array_of(*vm, {num(1)});
  auto m = new_map(vm->heap, 2);
  ASSERT_TRUE(m.has_value());
  Slot map = map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  auto* shared_map = map.value.get<Variant::Map>();
  ASSERT_EQ(map_insert(shared_map->object, "a", clone_slot(inner), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(shared_map->object, "self", clone_slot(map), false), ErrorCode::Ok);
  auto s = new_set(vm->heap, 2);
  ASSERT_TRUE(s.has_value());
  Slot set = set_slot_from_object(make_rc<SharedSet>(std::move(*s)));
  ASSERT_EQ(set.value.get<Variant::Set>()->object.values.push(num(4)), ErrorCode::Ok);
  ASSERT_EQ(set.value.get<Variant::Set>()->object.values.push(clone_slot(map)), ErrorCode::Ok);

  SlotResult r = argument_copy(*vm, set);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r.slot.value.identity(), set.value.identity());
  const auto& members = r.slot.value.get<Variant::Set>()->object.values;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].value.as_number(), 4);
  const Value& map_copy = members[1].value;
  ASSERT_TRUE(map_copy.is(Variant::Map));
  EXPECT_NE(map_copy.identity(), map.value.identity());
  const auto& entries = map_copy.get<Variant::Map>()->object.entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key->view(), "a");
  EXPECT_EQ(entries[1].key->view(), "self");
  EXPECT_NE(entries[0].value.value.identity(), inner.value.identity());
  EXPECT_EQ(entries[0].value.value.get<Variant::Array>()->object.slots()[0].value.as_number(), 1);
  EXPECT_EQ(entries[1].value.value.identity(), map_copy.identity());  // the cycle, copied
  // Breaking the cycles so both graphs are released.
  map_copy.get<Variant::Map>()->object.entries.clear();
  shared_map->object.entries.clear();
}

}  // namespace
}  // namespace tuvo::vm::host_call_step_test
