// The instruction loop, run_vm and the error recorders.
#include <gtest/gtest.h>

#include <cstring>

#include "vm/values/managed_objects.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_error.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::loop_test {
namespace {

using namespace tuvo::vm::testing;

bytecode::ChunkPtr nops_then_halt(int n) {
  std::vector<Instruction> code(n, ins(Opcode::NOP));
  code.push_back(ins(Opcode::HALT));
  return make_chunk(code);
}

TEST(Loop, InstructionLimitStopsBeforeTheNextInstruction) {
  auto vm = machine(nops_then_halt(5));
  vm->instruction_limit = 3;
  EXPECT_EQ(run_vm(*vm), ErrorCode::Limit);
  const VmError& e = vm->error;
  EXPECT_EQ(e.code, ErrorCode::Limit);
  EXPECT_EQ(e.message, "instruction limit exceeded");
  EXPECT_EQ(e.instruction, 3u);
  EXPECT_EQ(e.operation, "execute");
  EXPECT_EQ(e.opcode, 0);
  EXPECT_EQ(e.line, 0u);
  EXPECT_EQ(vm->instructions, 4u);
  EXPECT_EQ(vm->opcode_counts[0], 3u);
  EXPECT_EQ(e.resource_kind, static_cast<uint32_t>(ResourceKind::Instructions));
  EXPECT_EQ(e.resource_limit, 3u);
  EXPECT_EQ(e.resource_observed, 4u);
  EXPECT_EQ(e.resource_unit, std::optional<std::string>("instructions"));
  EXPECT_EQ(e.resolution, kResolutionResourceLimit);
  EXPECT_EQ(e.exact_support, kExactSupportUnavailable);
  EXPECT_FALSE(vm->running);
}

// Before each instruction: memory, then cancellation, then the budget, then the pointer.
TEST(Loop, ChecksBeforeEachInstructionRunInOrder) {
  struct Case {
    const char* name;
    bool memory;
    bool cancel;
    bool budget;
    bool pointer;
    ErrorCode expected;
    const char* message;
  };
  std::vector<Case> cases = {
      {"memory first", true, true, true, true, ErrorCode::Oom, "memory limit exceeded"},
      {"then cancellation", false, true, true, true, ErrorCode::Cancelled, "task cancelled"},
      {"then the budget", false, false, true, true, ErrorCode::Limit, "instruction limit exceeded"},
      {"then the pointer", false, false, false, true, ErrorCode::Jump,
       "instruction pointer is out of range"},
  };
  // The loop runs in a plain form and, with a breakpoint set, in a watching form; both check
  // in the same order.
  for (bool watching : {false, true}) {
    for (const auto& c : cases) {
      auto vm = machine(nops_then_halt(2));
      if (watching) vm->breakpoint = 999;
      if (c.memory) vm->reserved_bytes = vm->memory_limit + 1;
      if (c.cancel) vm->cancel_flag->raise();
      if (c.budget) vm->instruction_limit = 0;
      if (c.pointer) vm->pc = 77;
      EXPECT_EQ(interpret_loop(*vm, false), c.expected) << c.name;
      EXPECT_EQ(vm->error.message, c.message) << c.name;
      EXPECT_EQ(vm->error.operation, "execute") << c.name;
      EXPECT_EQ(vm->opcode_counts[0], 0u) << c.name;
      // The budget is charged only once memory and cancellation have passed.
      EXPECT_EQ(vm->instructions, (c.memory || c.cancel) ? 0u : 1u) << c.name;
    }
  }
}

// The checks run before every instruction, not only before the first: the budget runs out in
// the middle of a loop of fast forms, and memory that grows between two instructions stops
// the next one.
TEST(Loop, ChecksRunBeforeEveryInstruction) {
  // 0: r0 := 1; 1: r1 := r0 + r0; 2: jump 1 (forever)
  auto chunk = make_chunk({ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::BINARY, 0, 0, 1, 0),
                           ins(Opcode::JUMP, 0, 0, 0, 1)},
                          {Constant::number(1)});
  auto vm = machine(chunk);
  vm->instruction_limit = 1000;
  EXPECT_EQ(run_vm(*vm), ErrorCode::Limit);
  EXPECT_EQ(vm->instructions, 1001u);
  EXPECT_EQ(vm->error.instruction, vm->pc);
  EXPECT_EQ(vm->opcode_counts[bytecode::opcode_byte(Opcode::BINARY)] +
                vm->opcode_counts[bytecode::opcode_byte(Opcode::JUMP)] + 1,
            1000u);

  // Memory that grows past the limit while the program runs stops it before the next
  // instruction.
  auto grow = machine(make_chunk({ins(Opcode::NOP), ins(Opcode::NOP), ins(Opcode::HALT)}));
  grow->memory_limit = heap_used(*grow->heap) + 100;
  grow->pc = 0;
  EXPECT_EQ(interpret_loop(*grow, true), ErrorCode::Ok);
  grow->reserved_bytes = 101;
  grow->running = true;
  EXPECT_EQ(interpret_loop(*grow, false), ErrorCode::Oom);
  EXPECT_EQ(grow->error.instruction, 1u);
}

TEST(Loop, MemoryFailureReportsTheBytesInUse) {
  auto vm = machine(nops_then_halt(1));
  vm->memory_limit = 100;
  vm->reserved_bytes = 101;
  uint64_t heap_bytes = heap_used(*vm->heap);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Oom);
  EXPECT_EQ(vm->error.resource_kind, static_cast<uint32_t>(ResourceKind::Memory));
  EXPECT_EQ(vm->error.resource_limit, 100u);
  EXPECT_EQ(vm->error.resource_observed, 101u + heap_bytes);
  EXPECT_EQ(vm->error.resource_unit, std::optional<std::string>("bytes"));
  EXPECT_EQ(vm->error.instruction, 0u);
}

TEST(Loop, CancellationCarriesTheLineage) {
  auto vm = machine(nops_then_halt(1));
  vm->lineage = 12345;
  vm->cancel_flag->raise();
  EXPECT_EQ(run_vm(*vm), ErrorCode::Cancelled);
  EXPECT_EQ(vm->error.lineage, 12345u);
  EXPECT_EQ(vm->error.cancellation, std::optional<std::string>("task cancelled"));
  EXPECT_EQ(vm->error.resolution, kResolutionCancelled);
  EXPECT_FALSE(vm->error.resource_unit.has_value());
}

TEST(Loop, RunningOffTheEndFailsAtTheInstructionCount) {
  auto vm = machine(make_chunk({ins(Opcode::NOP), ins(Opcode::NOP)}));
  EXPECT_EQ(run_vm(*vm), ErrorCode::Jump);
  EXPECT_EQ(vm->error.instruction, 2u);
  EXPECT_FALSE(vm->error.resource_unit.has_value());
  EXPECT_EQ(vm->error.resolution, kResolutionNone);
}

TEST(Loop, BreakpointStopsBeforeTheInstructionRuns) {
  auto vm = machine(make_chunk({ins(Opcode::NOP, 0, 0, 0, 0, 7), ins(Opcode::HALT, 0, 0, 0, 0, 8)}));
  vm->breakpoint = 7;
  EXPECT_EQ(run_vm(*vm), ErrorCode::Ok);
  EXPECT_TRUE(vm->breakpoint_hit);
  EXPECT_EQ(vm->pc, 0u);
  EXPECT_EQ(vm->instructions, 1u);
  EXPECT_EQ(vm->opcode_counts[0], 0u);
  // A resume with the breakpoint still set stops again at once; cleared, the program ends.
  vm->running = true;
  EXPECT_EQ(run_vm(*vm), ErrorCode::Ok);
  EXPECT_EQ(vm->pc, 0u);
  vm->breakpoint.reset();
  vm->running = true;
  EXPECT_EQ(run_vm(*vm), ErrorCode::Ok);
  EXPECT_EQ(vm->pc, 2u);
  EXPECT_EQ(vm->opcode_counts[bytecode::opcode_byte(Opcode::HALT)], 1u);
}

TEST(Loop, SingleStepRunsExactlyOneInstruction) {
  auto vm = machine(nops_then_halt(3));
  EXPECT_EQ(interpret_loop(*vm, true), ErrorCode::Ok);
  EXPECT_FALSE(vm->running);
  EXPECT_EQ(vm->pc, 1u);
  EXPECT_EQ(vm->instructions, 1u);
  EXPECT_EQ(interpret_loop(*vm, true), ErrorCode::Ok);  // not running: nothing happens
  EXPECT_EQ(vm->pc, 1u);
}

TEST(Loop, NestedRunEndsWhenTheFrameCountFallsToItsBase) {
  auto vm = machine(nops_then_halt(3));
  vm->nested = true;
  vm->nested_base = 1;
  EXPECT_EQ(interpret_loop(*vm, false), ErrorCode::Ok);
  EXPECT_FALSE(vm->nested);
  EXPECT_TRUE(vm->running);
  EXPECT_EQ(vm->instructions, 0u);
}

TEST(Loop, AnInstructionFailureIsRecordedAtItsOwnIndex) {
  // f (line 12) divides by zero; the entry calls it.
  auto chunk = make_chunk(
      {
          ins(Opcode::CALL, 0, 0, 0, 0, 3),
          ins(Opcode::HALT, 0, 0, 0, 0, 4),
          ins(Opcode::LOAD_CONST, 0, 0, 0, 0, 10),
          ins(Opcode::LOAD_CONST, 1, 0, 0, 1, 11),
          ins(Opcode::BINARY, 0, 1, 2, 3, 12),
          ins(Opcode::RETURN, 2, 0, 0, 0, 13),
      },
      {Constant::number(1), Constant::number(0)}, {{"f", 2, 3, 0}});
  auto vm = machine(chunk);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Type);
  const VmError& e = vm->error;
  EXPECT_EQ(e.message, "TUVO_ERR_TYPE");
  EXPECT_EQ(e.function_name, "f");
  EXPECT_EQ(e.operation, "BINARY");
  EXPECT_EQ(e.instruction, 4u);
  EXPECT_EQ(e.line, 12u);
  EXPECT_EQ(e.opcode, bytecode::opcode_byte(Opcode::BINARY));
  EXPECT_EQ(e.resolution, 0u);
  EXPECT_FALSE(e.resource_unit || e.cancellation || e.path || e.durability || e.exact_support_reason);
  // The machine stopped where it failed.
  EXPECT_EQ(vm->frames.size(), 2u);
  EXPECT_EQ(vm->pc, 5u);
  EXPECT_TRUE(vm->result.value.is_null());
}

TEST(Loop, VerificationFailureRunsNothing) {
  auto vm = machine(make_chunk({ins(Opcode::MOVE, 0, 300), ins(Opcode::HALT)}));
  EXPECT_EQ(run_vm(*vm), ErrorCode::Register);
  EXPECT_EQ(vm->error.operation, "execute");
  EXPECT_EQ(vm->instructions, 0u);
}

TEST(Loop, ReturnFromTheLastFrameSetsTheResult) {
  auto vm = machine(make_chunk({ins(Opcode::LOAD_CONST, 3, 0, 0, 0), ins(Opcode::RETURN, 3)},
                               {Constant::number(8)}));
  EXPECT_EQ(run_vm(*vm), ErrorCode::Ok);
  EXPECT_EQ(vm->result.value.as_number(), 8);
  EXPECT_FALSE(vm->running);
  EXPECT_EQ(vm->frames.size(), 1u);
}

TEST(Loop, CallsPassReferenceArgumentsBesidePlainOnes) {
  // f(n, [n], n) returns [its arguments]; the arguments from the first that holds a
  // reference on are copied apart from the plain ones before it. The fast forms (this chunk
  // runs in the form without links) and the general step (many instances rule the fast forms
  // out) agree.
  auto chunk = make_chunk(
      {
          ins(Opcode::LOAD_CONST, 0, 0, 0, 0),
          ins(Opcode::ARRAY_NEW, 1, 0, 1),
          ins(Opcode::MOVE, 2, 0),
          ins(Opcode::CALL, 3, 0, 0, 3),
          ins(Opcode::RETURN, 3),
          ins(Opcode::ARRAY_NEW, 3, 0, 3),
          ins(Opcode::RETURN, 3),
      },
      {Constant::number(5)}, {{"f", 5, 4, 3}});
  uint64_t heap_in_use[2] = {};
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general step" : "fast forms");
    auto vm = machine(chunk);
    if (general) vm->instance_count = 1'000'000;
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok) << vm->error.operation << " " << vm->error.message;
    ASSERT_TRUE(vm->result.value.is(Variant::Array));
    const auto& values = vm->result.value.get<Variant::Array>()->object.slots();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].value.as_number(), 5);
    // The argument and the caller's register share the array.
    ASSERT_TRUE(values[1].value.is(Variant::Array));
    EXPECT_EQ(values[1].value.get<Variant::Array>(),
              vm->frames.back().registers[1].value.get<Variant::Array>());
    EXPECT_EQ(values[2].value.as_number(), 5);
    EXPECT_EQ(vm->frames.size(), 1u);
    heap_in_use[general] = heap_used(*vm->heap);
  }
  EXPECT_EQ(heap_in_use[0], heap_in_use[1]);
}

// Recursion in the fast forms (with and without opcode counts) and in the general step
// (many instances rule the fast forms out) ends alike at every budget: the same failure at
// the same instruction, the same counter, pointer and frames, across calls and returns.
// Recursion deeper than the frame limit fails alike too. A popped frame's registers are
// left exactly as new ones.
// Two runs of one program, in different forms of the loop, ended alike: the failure and
// where it was recorded, the counters, the frames, the output and the heap's figures (and the
// opcode counts, when both kept them).
void expect_same_end(const Vm& a, const Vm& b, bool counted) {
  EXPECT_EQ(a.error.instruction, b.error.instruction);
  EXPECT_EQ(a.error.message, b.error.message);
  EXPECT_EQ(a.error.resource_observed, b.error.resource_observed);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.frames.size(), b.frames.size());
  EXPECT_EQ(a.output_capture->text, b.output_capture->text);
  EXPECT_EQ(heap_used(*a.heap), heap_used(*b.heap));
  EXPECT_EQ(heap_allocation_count(*a.heap, 0), heap_allocation_count(*b.heap, 0));
  if (counted) {
    EXPECT_EQ(a.opcode_counts, b.opcode_counts);
  }
}

// Runs the chunk in the general step, in the fast forms and in the fast forms without opcode
// counts, with the given budget and memory limit (0: the default one), capturing the output,
// and expects the fast runs to end as the general run did.
void expect_every_form_ends_alike(const bytecode::ChunkPtr& chunk, uint64_t budget,
                                  uint64_t memory = 0) {
  struct Form {
    const char* name;
    bool general;
    bool counted;
  };
  const Form forms[] = {{"general", true, true}, {"fast", false, true}, {"uncounted", false, false}};
  std::unique_ptr<Vm> runs[3];
  ErrorCode codes[3];
  for (int f = 0; f < 3; ++f) {
    runs[f] = machine(chunk);
    runs[f]->output_capture = make_rc<OutputCapture>();
    runs[f]->instruction_limit = budget;
    if (memory != 0) {
      runs[f]->memory_limit = memory;
      ASSERT_EQ(heap_apply_memory_limit(*runs[f]->heap, memory, runs[f]->reserved_bytes),
                ErrorCode::Ok);
    }
    runs[f]->count_opcodes = forms[f].counted;
    if (forms[f].general) runs[f]->instance_count = 1'000'000;
    codes[f] = run_vm(*runs[f]);
  }
  for (int f = 1; f < 3; ++f) {
    SCOPED_TRACE(forms[f].name);
    ASSERT_EQ(codes[f], codes[0]);
    expect_same_end(*runs[f], *runs[0], forms[f].counted);
  }
}

TEST(Loop, RecursionEndsAlikeInEveryFormAtEveryBudget) {
  const char* fib = R"(LOAD_CONST R0 6
CALL fib R0 1 R1
PRINT R1
HALT
.function fib 1 3
LOAD_CONST R1 2
COMPARE R0 < R1 R1
JUMP_IF_FALSE R1 recurse
RETURN R0
recurse:
LOAD_CONST R1 1
BINARY R0 - R1 R2
CALL fib R2 1 R2
LOAD_CONST R1 2
BINARY R0 - R1 R1
CALL fib R1 1 R1
BINARY R2 + R1 R2
RETURN R2
)";
  // down(n) = n > 0 ? down(n - 1) : n, from 70: more frames than the limit allows.
  const char* deep = R"(LOAD_CONST R0 70
CALL down R0 1 R1
HALT
.function down 1 2
LOAD_CONST R1 0
COMPARE R0 > R1 R1
JUMP_IF_TRUE R1 more
RETURN R0
more:
LOAD_CONST R1 1
BINARY R0 - R1 R0
CALL down R0 1 R0
RETURN R0
)";
  for (const char* text : {fib, deep}) {
    auto chunk = assemble_text(text);
    // The budget that lets the whole run finish (or fail at the frame limit).
    auto whole = machine(chunk);
    whole->output_capture = make_rc<OutputCapture>();
    const ErrorCode full = run_vm(*whole);
    EXPECT_EQ(full, text == fib ? ErrorCode::Ok : ErrorCode::Limit) << whole->error.message;
    const uint64_t needed = whole->instructions;
    for (uint64_t limit = 1; limit <= needed + 1; ++limit) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      expect_every_form_ends_alike(chunk, limit);
    }
    // The frames the run popped are kept for reuse with every register as Value() makes it:
    // null, its auxiliary word and all four payload words zero (the 32 bytes after the tag
    // and auxiliary word), no links.
    static constexpr unsigned char kZero[32] = {};
    for (size_t f = whole->frames.size(); f < whole->frames.size() + whole->frames.spare(); ++f) {
      for (const Slot& r : whole->frames[f].registers) {
        EXPECT_TRUE(r.value.is_null()) << "frame " << f;
        EXPECT_EQ(r.value.aux_word(), 0u) << "frame " << f;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&r.value) + 8, kZero, 32), 0)
            << "frame " << f;
        EXPECT_FALSE(r.has_links());
      }
    }
    if (text == fib) {
      EXPECT_GT(whole->frames.spare(), 0u);
    }
  }
}

// UNARY on numbers and booleans, its type failure, and strings loaded over strings, numbers
// and each other, run in the fast forms, end exactly as the general step ends them at every
// budget (a UNARY on a plain value takes two units) and at memory limits around the point
// where the strings stop fitting: the same code and message at the same instruction, the
// same counters, heap figures and output.
TEST(Loop, UnaryAndStringLoadsEndAlikeInEveryFormAtEveryBudgetAndLimit) {
  const std::string long_text(300, 'q');
  const std::string text_head = R"(LOAD_CONST R0 0
LOAD_CONST R1 12
LOAD_CONST R2 1
LOAD_CONST R7 true
LOAD_CONST R6 5
loop:
COMPARE R0 < R1 R9
JUMP_IF_FALSE R9 done
UNARY - R0 R3
UNARY ! R7 R7
UNARY - R3 R3
LOAD_CONST R4 "churn"
LOAD_CONST R6 ")" + long_text + R"("
LOAD_CONST R6 "x"
MOVE R8 R4
LOAD_CONST R4 ""
)";
  // The same with a host call in the loop: the form with link tests runs it.
  for (const char* call : {"", "HOST_CALL string_length R8 1 R10\n"}) {
    SCOPED_TRACE(*call ? "linked form" : "unlinked form");
    const std::string program = text_head + call + R"(BINARY R0 + R2 R0
JUMP loop
done:
PRINT R3
PRINT R7
PRINT R8
UNARY - R7 R5
HALT
)";
    auto chunk = assemble_text(program);
    auto whole = machine(chunk);
    whole->output_capture = make_rc<OutputCapture>();
    ASSERT_EQ(run_vm(*whole), ErrorCode::Type) << whole->error.message;
    EXPECT_EQ(whole->output_capture->text, "11\ntrue\n\"churn\"\n");
    const uint64_t needed = whole->instructions;
    const uint64_t start_used = heap_used(*machine(chunk)->heap);
    // Budgets 1 .. needed + 1 at the default limit, then memory limits from below what the
    // first strings need to past what the run needs.
    struct Run {
      uint64_t budget;
      uint64_t memory;
    };
    std::vector<Run> runs;
    for (uint64_t b = 1; b <= needed + 1; ++b) runs.push_back({b, 0});
    for (uint64_t m = start_used; m <= start_used + 1200; m += 7) runs.push_back({needed + 1, m});
    for (const Run& run : runs) {
      SCOPED_TRACE("budget " + std::to_string(run.budget) + " memory " + std::to_string(run.memory));
      expect_every_form_ends_alike(chunk, run.budget, run.memory);
    }
  }
}

// ---- Recorders -----------------------------------------------------------------------------------

TEST(Recorders, TheFirstFailureStays) {
  auto vm = machine(nops_then_halt(1));
  record_instruction_error(*vm, ErrorCode::Type, 5, 19, 9, "BINARY", "inner");
  vm->running = true;
  vm->result = Slot(Value::number(1));
  EXPECT_EQ(record_instruction_error(*vm, ErrorCode::Limit, 6, 28, 10, "CALL", "outer"),
            ErrorCode::Limit);
  EXPECT_EQ(vm->error.code, ErrorCode::Type);
  EXPECT_EQ(vm->error.message, "inner");
  EXPECT_EQ(vm->error.instruction, 5u);
  EXPECT_FALSE(vm->running);
  EXPECT_TRUE(vm->result.value.is_null());
}

TEST(Recorders, CodeSpecificDetails) {
  struct Case {
    ErrorCode code;
    uint8_t opcode;
    const char* message;
    uint32_t resolution;
    std::optional<std::string> unit;
    bool reason;
  };
  const uint8_t fork = bytecode::opcode_byte(Opcode::FORK);
  std::vector<Case> cases = {
      {ErrorCode::Limit, 1, "instruction budget gone", kResolutionResourceLimit, "instructions", false},
      {ErrorCode::Limit, fork, "TUVO_ERR_LIMIT", kResolutionNone, "tasks", false},
      {ErrorCode::Limit, 1, "TUVO_ERR_LIMIT", kResolutionNone, std::nullopt, false},
      {ErrorCode::BudgetExhausted, 1, "step instruction budget", kResolutionResourceLimit, "instructions",
       false},
      {ErrorCode::BudgetExhausted, 1, "TUVO_ERR_BUDGET_EXHAUSTED", kResolutionResourceLimit, std::nullopt,
       false},
      {ErrorCode::PathLimit, 48, "TUVO_ERR_PATH_LIMIT", kResolutionResourceLimit, "paths", false},
      {ErrorCode::UnsupportedExactMeasurement, 6, "x", kResolutionUnsupportedExact, std::nullopt, true},
      {ErrorCode::InvalidConditioning, 42, "x", kResolutionInvalidConditioning, std::nullopt, false},
      {ErrorCode::UnresolvedValue, 30, "x", kResolutionNoAlternatives, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto vm = machine(nops_then_halt(1));
    record_instruction_error(*vm, c.code, 0, c.opcode, 1, "OP", c.message);
    EXPECT_EQ(vm->error.resolution, c.resolution) << c.message;
    EXPECT_EQ(vm->error.resource_unit, c.unit) << c.message;
    EXPECT_EQ(vm->error.exact_support_reason.has_value(), c.reason) << c.message;
  }
}

TEST(Recorders, TheLastWrittenPathIsTakenWithItsDurability) {
  auto vm = machine(nops_then_halt(1));
  vm->last_written_path = "/tmp/out.txt";
  vm->durability_uncertain = true;
  record_instruction_error(*vm, ErrorCode::Io, 0, 39, 1, "HOST_CALL", "disk full");
  EXPECT_EQ(vm->error.path, std::optional<std::string>("/tmp/out.txt"));
  EXPECT_EQ(vm->error.durability, std::optional<std::string>("uncertain"));
  EXPECT_FALSE(vm->last_written_path.has_value());

  auto certain = machine(nops_then_halt(1));
  certain->last_written_path = "/tmp/a";
  record_instruction_error(*certain, ErrorCode::Io, 0, 39, 1, "HOST_CALL", "x");
  EXPECT_EQ(certain->error.path, std::optional<std::string>("/tmp/a"));
  EXPECT_FALSE(certain->error.durability.has_value());
}

TEST(Recorders, MentionsInstructionIsExactAndCaseSensitive) {
  EXPECT_TRUE(mentions_instruction("instruction limit exceeded"));
  EXPECT_FALSE(mentions_instruction("Instruction"));
  EXPECT_FALSE(mentions_instruction("instr"));
}

TEST(Recorders, PendingConstructionsAreUnwound) {
  auto vm = machine(nops_then_halt(1));
  vm->construction_records.resize(3);
  vm->construction_stack = {make_rc<ClassHandle>()};
  record_loop_error(*vm, ErrorCode::Cancelled, 0, "task cancelled");
  EXPECT_TRUE(vm->construction_records.empty());
  EXPECT_TRUE(vm->construction_stack.empty());
}

}  // namespace
}  // namespace tuvo::vm::loop_test
