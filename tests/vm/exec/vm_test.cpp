// The machine record: defaults, per-function register counts, the PCG32 generator, the
// configuration accessors, and the native call of a bytecode function.
#include <gtest/gtest.h>

#include <cmath>

#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::vm_test {
namespace {

using namespace tuvo::vm::testing;

// These words pin the generator's exact output. A change to its arithmetic, its seeding or the
// default seed shows up here, and seeded programs would then draw different numbers.
TEST(Pcg32, DefaultSeedGivesTheReferenceSequence) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  EXPECT_EQ(vm->seed, 0x5455564Fu);
  EXPECT_EQ(next_u32(*vm), 0x63BC1983u);
  EXPECT_EQ(next_u32(*vm), 0xDECAAAC4u);
  EXPECT_EQ(next_u32(*vm), 0xAB54DBECu);
}

TEST(Pcg32, ReseedingRestartsTheSequenceAndUnitsStayInRange) {
  auto a = machine(make_chunk({ins(Opcode::HALT)}));
  auto b = machine(make_chunk({ins(Opcode::HALT)}));
  seed_rng(*a, 7);
  seed_rng(*b, 7);
  for (int i = 0; i < 100; ++i) {
    double u = next_unit(*a);
    EXPECT_EQ(u, next_unit(*b));
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  // Both machines have drawn exactly 100 units by now, so equal Gaussians also show that the two
  // generators stand at the same position.
  EXPECT_EQ(next_gaussian(*a), next_gaussian(*b));
  EXPECT_TRUE(std::isfinite(next_gaussian(*a)));
  // After units and Gaussians have moved the state on, reseeding must bring back the first word of
  // the default sequence, not continue from where the draws stopped.
  seed_rng(*a, kDefaultSeed);
  EXPECT_EQ(next_u32(*a), 0x63BC1983u);
}

TEST(NewVm, StartsWithItsDefaults) {
  auto chunk = std::make_shared<bytecode::Chunk>();
  chunk->instructions = {ins(Opcode::NOP), ins(Opcode::NOP), ins(Opcode::HALT)};
  // An entry other than 0 lets the pc check below tell a copied entry point from a counter that
  // merely starts at zero.
  chunk->entry = 1;
  auto vm = new_vm(chunk);
  ASSERT_EQ(vm->frames.size(), 1u);
  EXPECT_EQ(vm->frames[0].registers.size(), 256u);
  EXPECT_EQ(vm->frames[0].function, kNoFunction);
  // Registers start as null, so a program that reads one before writing it gets null.
  for (const Slot& s : vm->frames[0].registers) EXPECT_TRUE(s.value.is_null());
  EXPECT_EQ(vm->pc, 1u);
  EXPECT_TRUE(vm->result.value.is_null());
  EXPECT_TRUE(vm->error.empty());
  EXPECT_TRUE(vm->running);
  EXPECT_TRUE(vm->workers_enabled);
  EXPECT_EQ(vm->instruction_limit, 50'000'000u);
  EXPECT_EQ(vm->memory_limit, 268'435'456u);
  EXPECT_EQ(vm->path_limit, 64u);
  EXPECT_EQ(vm->max_tasks, 64u);
  EXPECT_EQ(vm->live_paths, 1u);
  // The worker count is checked as a range, unlike the fixed limits above. The bounds are those
  // default_worker_count clamps to.
  EXPECT_GE(vm->workers, 1u);
  EXPECT_LE(vm->workers, 8u);
  for (uint64_t c : vm->opcode_counts) EXPECT_EQ(c, 0u);
}

TEST(NewVm, MemoryLimitLeavesTheHeapWhatTheReservedBytesDoNotTake) {
  auto chunk = std::make_shared<bytecode::Chunk>();
  chunk->instructions = {ins(Opcode::HALT)};
  auto vm = new_vm(chunk);
  // With nothing reserved yet, the heap may use the whole machine limit.
  EXPECT_EQ(vm->heap->limit, vm->memory_limit);
  vm->reserved_bytes = 4096;
  ASSERT_EQ(set_memory_limit(*vm, 1 << 20), ErrorCode::Ok);
  EXPECT_EQ(vm->memory_limit, 1u << 20);
  // The heap gets 1,048,576 - 4,096 = 1,044,480 bytes, while memory_limit keeps the full figure.
  // Both must change together, or the heap could fill space already promised to the reserved
  // bytes.
  EXPECT_EQ(vm->heap->limit, (1u << 20) - 4096);
  // Reserved bytes above the new limit: refused, nothing changes.
  EXPECT_EQ(set_memory_limit(*vm, 4095), ErrorCode::Oom);
  EXPECT_EQ(vm->memory_limit, 1u << 20);
  EXPECT_EQ(vm->heap->limit, (1u << 20) - 4096);
}

TEST(NewVm, WorkerCountIsClampedToOneThroughEight) {
  // A count of zero must still give one worker. At the other end 32 is cut to 8, while 6 passes
  // through unchanged.
  EXPECT_EQ(default_worker_count(0), 1u);
  EXPECT_EQ(default_worker_count(1), 1u);
  EXPECT_EQ(default_worker_count(6), 6u);
  EXPECT_EQ(default_worker_count(32), 8u);
}

// ---- Register counts ---------------------------------------------------------------------------

struct CountCase {
  const char* name;
  // One instruction list is shared by all functions of the case. A body starts at its function's
  // entry and stops where the next one starts, so the HALT before entry 1 in the empty-body case
  // counts for neither function.
  std::vector<Instruction> code;
  // The numbers after the name are the entry, the declared register count and the arity.
  std::vector<FunctionInfo> functions;
  // The version decides whether the declared count matters. Under version 2, "first" declares 4
  // but gets 3, its arity. Under version 6, a declared 40 wins over the 4 registers that MOVE 3, 0
  // needs.
  uint32_t version;
  // One count per function, in list order. A count is the highest register named plus one: a CALL
  // with 3 arguments from register 10 reaches register 12 and needs 13. The crafted HOST_CALL
  // range would reach 250 + 200 = 450 and is cut to 256.
  std::vector<uint64_t> expected;
};

TEST(RegisterCounts, FollowTheRegistersEachBodyNames) {
  const uint32_t none = bytecode::kNoOperand;
  std::vector<CountCase> cases = {
      {"load_const names its destination only",
       {ins(Opcode::LOAD_CONST, 4, 0, 0, 9000)},
       {{"f", 0, 0, 0}},
       2,
       {5}},
      {"an empty body gets one register",
       {ins(Opcode::HALT), ins(Opcode::RETURN, 3)},
       {{"empty", 1, 0, 0}, {"g", 1, 4, 0}},
       2,
       {1, 4}},
      {"call counts its argument range",
       {ins(Opcode::CALL, 0, 0, 10, 3)},
       {{"f", 0, 0, 3}},
       2,
       {13}},
      {"call with no arguments counts the destination",
       {ins(Opcode::CALL, 0, 0, 10, 0)},
       {{"f", 0, 0, 0}},
       2,
       {1}},
      {"functions with one entry: the lower index gets the empty range",
       {ins(Opcode::MOVE, 2, 7)},
       {{"a", 0, 0, 0}, {"b", 0, 0, 0}},
       2,
       {1, 8}},
      {"every parameter is a register, named or not",
       {ins(Opcode::RETURN, 0), ins(Opcode::RETURN, 1)},
       {{"first", 0, 4, 3}, {"none", 1, 0, 0}},
       2,
       {3, 2}},
      {"a version-6 declared count raises the count",
       {ins(Opcode::MOVE, 3, 0)},
       {{"f", 0, 40, 0}},
       6,
       {40}},
      {"string and selector operands are no registers",
       {ins(Opcode::JOINT_CONDITION, 1, 2, 5000, 3), ins(Opcode::GET_FIELD, 0, 1, 3),
        ins(Opcode::JUMP, 0, 0, 0, 700)},
       {{"f", 0, 0, 0}},
       2,
       {4}},
      {"unused operands of all bits set count as none",
       {ins(Opcode::NOP, none, none, none, none), ins(Opcode::RETURN, 2, none, none, none)},
       {{"f", 0, 0, 0}},
       2,
       {3}},
      {"a crafted range never asks for more than 256 registers",
       {ins(Opcode::HOST_CALL, 0, 0, 250, 200), ins(Opcode::ARRAY_NEW, 0, 255, 256)},
       {{"f", 0, 0, 0}},
       2,
       {256}},
  };
  for (const auto& c : cases) {
    // The chunks are only counted, not run, so they can hold operands that no run could use, such
    // as constant 9000 with an empty constant list.
    auto chunk = make_chunk(c.code, {}, c.functions, c.version);
    EXPECT_EQ(compute_register_counts(*chunk), c.expected) << c.name;
  }
}

// ---- Configuration ----------------------------------------------------------------------------

TEST(Configuration, ProgramArgumentsAreReplacedAsAWhole) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  set_program_args(*vm, {"a", "-b"});
  ASSERT_EQ(vm->arg_count, 2u);
  EXPECT_EQ(vm->program_args[1]->view(), "-b");
  // An empty list must clear the earlier arguments. The count is kept beside the vector, so both
  // are checked.
  set_program_args(*vm, {});
  EXPECT_EQ(vm->arg_count, 0u);
  EXPECT_TRUE(vm->program_args.empty());
}

TEST(Configuration, InstallingACallbackReleasesTheEarlierOneOnce) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  int released = 0;
  struct Tracker {
    explicit Tracker(int* r) : released(r) {}
    // Each destructor run adds one to the count, so a copied tracker would be counted twice.
    Tracker(const Tracker&) = delete;
    ~Tracker() { ++*released; }
    int* released;
  };
  auto make = [&] {
    auto tracker = std::make_shared<Tracker>(&released);
    // The lambda captures the shared pointer by value. Once make returns, the callback is the
    // tracker's only owner, so the tracker dies exactly when the last copy of the callback does.
    return make_host_callback([tracker](Vm&, uint32_t, std::span<const Slot>, Slot&) {
      return ErrorCode::Ok;
    });
  };
  set_host_callback(*vm, make());
  EXPECT_EQ(released, 0);
  set_host_callback(*vm, make());
  EXPECT_EQ(released, 1);
  // The machine goes explicitly, while the counter still exists. Locals are destroyed in reverse
  // order, so at the end of the scope the counter would go before the machine, and the tracker
  // would write to a dead variable.
  vm.reset();
  EXPECT_EQ(released, 2);
}

TEST(Configuration, CapturedOutputIsAbsentUntilACaptureIsSet) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  // No capture and an empty capture are different answers: nullopt before capture_output, an empty
  // string after it.
  EXPECT_FALSE(captured_output(*vm).has_value());
  capture_output(*vm);
  EXPECT_EQ(captured_output(*vm), std::optional<std::string>(""));
}

TEST(Configuration, CurrentFunctionName) {
  auto vm = machine(make_chunk({ins(Opcode::HALT), ins(Opcode::RETURN, 0)}, {}, {{"f", 1, 1, 0}}));
  EXPECT_EQ(current_function_name(*vm), "<main>");
  // Index 0 is a real function, so the mark for top-level code cannot be zero. A new machine's
  // frame holds kNoFunction.
  vm->frames.back().function = 0;
  EXPECT_EQ(current_function_name(*vm), "f");
  // With no frames there is no last frame to ask, and the name must still come back as the
  // top-level one.
  vm->frames.clear();
  EXPECT_EQ(current_function_name(*vm), "<main>");
}

// ---- call_function --------------------------------------------------------------------------------

// Entry: HALT. Function "add1" (arity 1): r1 := r0 + 1, return r1. Function "two" (arity 2).
bytecode::ChunkPtr call_chunk() {
  // BINARY reads its operands from a and b, writes to c and takes the operator from imm. Thus 0,
  // 1, 1, 0 is r1 := r0 + r1, adding to the constant 1 just loaded into r1.
  return make_chunk(
      {
          ins(Opcode::HALT),
          ins(Opcode::LOAD_CONST, 1, 0, 0, 0),  // 1: add1
          ins(Opcode::BINARY, 0, 1, 1, 0),
          ins(Opcode::RETURN, 1),
          ins(Opcode::RETURN, 0),  // 4: two
      },
      {Constant::number(1)}, {{"add1", 1, 2, 1}, {"two", 4, 2, 2}});
}

TEST(CallFunction, RunsTheFunctionAndLeavesTheResultInOutAndTheReturnRegister) {
  auto vm = machine(call_chunk());
  vm->pc = 0;
  Slot arg(Value::number(41));
  Slot out;
  ASSERT_EQ(call_function(*vm, 0, std::span<const Slot>(&arg, 1), 7, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 42);
  EXPECT_EQ(vm->frames[0].registers[7].value.as_number(), 42);
  EXPECT_EQ(vm->frames.size(), 1u);
  EXPECT_EQ(vm->pc, 0u);
  // LOAD_CONST, BINARY and RETURN are charged to the machine's own count. The caller's HALT is not
  // run.
  EXPECT_EQ(vm->instructions, 3u);
  EXPECT_TRUE(vm->error.empty());
}

TEST(CallFunction, ChecksItsArgumentsInOrder) {
  struct Case {
    const char* name;
    uint32_t function;
    int args;
    uint32_t return_register;
    // Filling brings the machine to kMaxFrames, so the frame limit is broken in every row and must
    // lose to each earlier check. The added frames hold one register, which is why the last row
    // returns into register 0.
    bool fill_frames;
    ErrorCode expected;
  };
  // Every case breaks its own rule and all the later ones, so only the order decides.
  std::vector<Case> cases = {
      {"function index beyond the list", 9, 3, 999, true, ErrorCode::Type},
      {"argument count other than the arity", 0, 3, 999, true, ErrorCode::Type},
      {"return register beyond the caller's frame", 0, 1, 256, true, ErrorCode::Format},
      {"64 frames already", 0, 1, 0, true, ErrorCode::Limit},
  };
  for (const auto& c : cases) {
    auto vm = machine(call_chunk());
    if (c.fill_frames) {
      while (vm->frames.size() < kMaxFrames) vm->frames.push_back(new_register_file(1));
    }
    std::vector<Slot> args(c.args, Slot(Value::number(1)));
    // The -1 is a marker: a refused call must leave out untouched.
    Slot out(Value::number(-1));
    EXPECT_EQ(call_function(*vm, c.function, args, c.return_register, out), c.expected) << c.name;
    EXPECT_EQ(out.value.as_number(), -1) << c.name;
    EXPECT_EQ(vm->frames.size(), kMaxFrames) << c.name;
  }
}

TEST(CallFunction, FewerFrameRegistersThanArgumentsIsAFormatError) {
  // More parameters than any frame holds (a crafted chunk).
  auto vm = machine(make_chunk({ins(Opcode::HALT), ins(Opcode::RETURN, 0)}, {}, {{"f", 1, 3, 300}}));
  // The argument count matches the arity of 300, so the arity check passes and the refusal comes
  // from the frame, which is capped at 256 registers.
  std::vector<Slot> args(300);
  Slot out;
  EXPECT_EQ(call_function(*vm, 0, args, 0, out), ErrorCode::Format);
  // A version-2 body that names fewer registers than its parameters still holds them all.
  auto fits = machine(make_chunk({ins(Opcode::HALT), ins(Opcode::RETURN, 0)}, {}, {{"f", 1, 3, 3}}));
  // The body names only r0, yet the arity of 3 gives the frame three registers. Arguments land
  // from r0 up, so RETURN 0 hands back the first one, 7.
  std::vector<Slot> three = {Slot(Value::number(7)), Slot(Value::number(8)), Slot(Value::number(9))};
  EXPECT_EQ(call_function(*fits, 0, three, 0, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 7);
}

TEST(CallFunction, SixtyThreeFramesStillAllowACall) {
  auto vm = machine(call_chunk());
  while (vm->frames.size() < kMaxFrames - 1) vm->frames.push_back(new_register_file(1));
  // The callee's frame becomes the 64th and last one allowed. The calling frame has a single
  // register, so the result must go to register 0.
  Slot arg(Value::number(1));
  Slot out;
  EXPECT_EQ(call_function(*vm, 0, std::span<const Slot>(&arg, 1), 0, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 2);
}

// The checks of the inner loop, in their order: cancel, memory, instruction pointer, budget.
TEST(CallFunction, InnerLoopChecksRunInOrder) {
  struct Case {
    const char* name;
    bool cancel;
    bool memory;
    bool budget;
    ErrorCode expected;
  };
  // Each row drops the condition that won the row before and keeps the later ones, so the expected
  // code moves down the list of checks one at a time.
  std::vector<Case> cases = {
      {"cancel comes first", true, true, true, ErrorCode::Cancelled},
      {"then memory", false, true, true, ErrorCode::Oom},
      {"then the instruction budget", false, false, true, ErrorCode::Limit},
  };
  for (const auto& c : cases) {
    auto vm = machine(call_chunk());
    if (c.cancel) vm->cancel_flag->raise();
    // Reserved bytes above the limit trip the memory check without any allocation by the callee.
    if (c.memory) vm->reserved_bytes = vm->memory_limit + 1;
    if (c.budget) vm->instruction_limit = 0;
    Slot arg(Value::number(1));
    Slot out(Value::number(-1));
    EXPECT_EQ(call_function(*vm, 0, std::span<const Slot>(&arg, 1), 0, out), c.expected) << c.name;
    EXPECT_EQ(out.value.as_number(), -1) << c.name;
    // The callee's frame is taken off again even though the loop stopped before its first
    // instruction.
    EXPECT_EQ(vm->frames.size(), 1u) << c.name;
    EXPECT_TRUE(vm->error.empty()) << c.name << ": nothing is recorded by call_function";
  }
  // The instruction pointer is tested before the budget is charged: a body that runs off the
  // end of the program fails with 8 even with no budget left.
  auto vm = machine(make_chunk({ins(Opcode::HALT), ins(Opcode::NOP)}, {}, {{"f", 1, 1, 0}}));
  Slot out;
  // The single unit pays for the NOP at 1. The pointer is then 2, just past a program of two
  // instructions, and Jump must win over Limit.
  vm->instruction_limit = 1;
  EXPECT_EQ(call_function(*vm, 0, {}, 0, out), ErrorCode::Jump);
  EXPECT_EQ(vm->instructions, 1u);  // the NOP only: the failed attempt charged nothing
}

TEST(CallFunction, AFailingCalleeLeavesFramesAndPcAsTheyWere) {
  // "bad" calls "div0", which divides by zero two frames down.
  auto chunk = make_chunk(
      {
          ins(Opcode::HALT),
          ins(Opcode::CALL, 0, 1, 0, 0),  // 1: bad
          ins(Opcode::RETURN, 0),
          ins(Opcode::LOAD_CONST, 0, 0, 0, 0),  // 3: div0
          ins(Opcode::BINARY, 0, 1, 2, 3),
          ins(Opcode::RETURN, 2),
      },
      {Constant::number(5)}, {{"bad", 1, 1, 0}, {"div0", 3, 3, 0}});
  auto vm = machine(chunk);
  // The 9 sits in the return register, so a result written in spite of the failure would show.
  vm->frames[0].registers[4] = Slot(Value::number(9));
  vm->pc = 0;
  Slot out(Value::number(-1));
  EXPECT_EQ(call_function(*vm, 0, {}, 4, out), ErrorCode::Type);
  // Both the inner and the outer callee's frames must be gone, not just the one that failed.
  EXPECT_EQ(vm->frames.size(), 1u);
  EXPECT_EQ(vm->pc, 0u);
  EXPECT_EQ(out.value.as_number(), -1);
  EXPECT_EQ(vm->frames[0].registers[4].value.as_number(), 9);
  EXPECT_TRUE(vm->error.empty());
}

TEST(CallFunction, ACalleeThatHaltsStopsTheMachine) {
  auto chunk = make_chunk({ins(Opcode::HALT), ins(Opcode::HALT)}, {}, {{"h", 1, 1, 0}});
  auto vm = machine(chunk);
  vm->frames[0].registers[2] = Slot(Value::number(3));
  Slot out;
  EXPECT_EQ(call_function(*vm, 0, {}, 2, out), ErrorCode::Ok);
  EXPECT_FALSE(vm->running);
  // HALT does not pop the callee's frame as RETURN does. Code that gets Ok must therefore look at
  // running before it relies on the frame depth.
  EXPECT_EQ(vm->frames.size(), 2u);
  // No RETURN wrote a result, so out receives what the caller's return register already held, the
  // 3 set above.
  EXPECT_EQ(out.value.as_number(), 3);
}

}  // namespace
}  // namespace tuvo::vm::vm_test

namespace tuvo::vm::vm_test {
namespace {

using namespace tuvo::vm::testing;

TEST(Accessors, PossibilitySlotMakesARegisteredValue) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  Possibility parts;
  parts.alternatives = {Slot(Value::number(1)), Slot(Value::number(2))};
  parts.weights = std::vector<double>{0.25, 0.75};
  uint64_t before = heap_used(*vm->heap);
  SlotResult r = possibility_slot(*vm, std::move(parts));
  ASSERT_TRUE(r.ok()) << to_u32(r.error());
  ASSERT_TRUE(r.slot.value.is(Variant::Possibility));
  EXPECT_EQ(r.slot.value.get<Variant::Possibility>()->alternatives.size(), 2u);
  // The new value is charged to the machine's heap and recorded with its collector, which holds
  // exactly this one cell.
  EXPECT_GT(heap_used(*vm->heap), before);
  ASSERT_TRUE(vm->collector_owner->retained_cells.has_value());
  EXPECT_EQ(vm->collector_owner->retained_cells->size(), 1u);
}

TEST(Accessors, AllocationFailuresComeBackAsTheCode) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  // Setting the limit to the bytes already in use leaves no room, so the next charge fails
  // whatever its size.
  ASSERT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap)), ErrorCode::Ok);
  Possibility parts;
  parts.alternatives = {Slot(Value::number(1))};
  SlotResult r = possibility_slot(*vm, std::move(parts));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::vm::vm_test
