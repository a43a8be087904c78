// The loop's forms of the index_get, index_set and array_push host calls on arrays: each
// program runs once through the fast forms and once through the general step (forced by a
// collection rule not known to be idle), and both must end alike, with the host call's own
// failure codes for every receiver and index the forms leave to it, and the same heap
// charges.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::loop_index_forms_test {
namespace {

using namespace tuvo::vm::testing;

std::string describe(const Value& v, int depth = 0) {
  switch (v.variant()) {
    case Variant::Null: return "null";
    case Variant::Bool: return v.as_bool() ? "true" : "false";
    case Variant::Number: return std::to_string(v.as_number());
    case Variant::String: return "'" + std::string(v.string_view()) + "'";
    case Variant::Array: {
      if (depth >= 3) return "[...]";
      std::string out = "[";
      SharedArray* a = v.get<Variant::Array>();
      for (uint64_t i = 0; i < a->object.size(); ++i) {
        out += describe(a->object.element(i).value, depth + 1) + ",";
      }
      return out + "]";
    }
    default: return std::string(variant_name(v.variant()));
  }
}

struct Outcome {
  ErrorCode code = ErrorCode::Ok;
  uint64_t error_instruction = 0;
  uint64_t instructions = 0;
  std::string registers;
  uint64_t host_calls = 0;
  uint64_t heap_used = 0;
  uint64_t allocations = 0;
};

// `memory_limit`: the machine's limit in bytes (0: its default); `instruction_limit` its
// budget (0: its default).
Outcome run(const bytecode::ChunkPtr& chunk, bool general, uint64_t memory_limit = 0,
            uint64_t instruction_limit = 0) {
  auto vm = machine(chunk);
  if (memory_limit != 0) {
    EXPECT_EQ(set_memory_limit(*vm, memory_limit), ErrorCode::Ok);
  }
  if (instruction_limit != 0) vm->instruction_limit = instruction_limit;
  if (general) vm->instance_count = 1'000'000;
  Outcome o;
  o.code = run_vm(*vm);
  o.error_instruction = vm->error.instruction;
  o.instructions = vm->instructions;
  o.host_calls = vm->opcode_counts[bytecode::opcode_byte(Opcode::HOST_CALL)];
  o.heap_used = heap_used(*vm->heap);
  o.allocations = heap_allocation_count(*vm->heap, vm->reserved_allocations);
  for (const Slot& s : vm->frames.back().registers) o.registers += describe(s.value) + " ";
  return o;
}

void expect_alike(const Outcome& fast, const Outcome& general) {
  EXPECT_EQ(fast.code, general.code);
  EXPECT_EQ(fast.error_instruction, general.error_instruction);
  EXPECT_EQ(fast.instructions, general.instructions);
  EXPECT_EQ(fast.host_calls, general.host_calls);
  EXPECT_EQ(fast.registers, general.registers);
  EXPECT_EQ(fast.heap_used, general.heap_used);
  EXPECT_EQ(fast.allocations, general.allocations);
}

// A chunk in the form without links that uses `form` ends with `code`, and its fast run is
// alike the general step's whole and at every budget.
void expect_fused_form_agrees(const bytecode::ChunkPtr& chunk, FastForm form, ErrorCode code) {
  const auto forms = fast_forms_for(chunk);
  EXPECT_TRUE(forms->unlinked_opcodes);
  EXPECT_TRUE(std::any_of(forms->code.begin(), forms->code.end(), [&](const FastInstruction& f) {
    return static_cast<FastForm>(f.word & 0xFF) == form;
  }));
  Outcome whole = run(chunk, false);
  EXPECT_EQ(whole.code, code);
  expect_alike(whole, run(chunk, true));
  for (uint64_t budget = 1; budget <= whole.instructions + 1; ++budget) {
    SCOPED_TRACE(budget);
    expect_alike(run(chunk, false, 0, budget), run(chunk, true, 0, budget));
  }
}

// R0 = [5, 7] (packed), R3 = [[5, 7], 9] (slots), R5 = {"k": 1}; the case's lines follow.
constexpr std::string_view kPrelude =
    ".version 5\n"
    "LOAD_CONST R1 5\nLOAD_CONST R2 7\nARRAY_NEW R0 R1 2\n"
    "LOAD_CONST R4 9\nMOVE R3 R0\nARRAY_NEW R3 R3 2\n"
    "HOST_CALL map_new R5 0 R5\nMOVE R6 R5\nLOAD_STRING R7 6b\nLOAD_CONST R8 1\n"
    "HOST_CALL map_set R6 3 R9\n";

// A case of the array calls: lines after the prelude, the code the run ends with, and the
// register the run leaves its result in (-1: none) as described.
struct FormCase {
  const char* name;
  std::string lines;
  ErrorCode code;
  const char* last;
  int result_register;
};

// Each case ends alike in the fast forms and in the general step, with the case's code and
// result.
void expect_forms_agree(std::span<const FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bytecode::ChunkPtr chunk = assemble_text(std::string(kPrelude) + c.lines + "HALT\n");
    Outcome fast = run(chunk, false);
    Outcome general = run(chunk, true);
    EXPECT_EQ(fast.code, c.code);
    expect_alike(fast, general);
    if (c.result_register >= 0) {
      auto vm = machine(chunk);
      ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
      EXPECT_EQ(describe(vm->frames.back().registers[c.result_register].value), c.last);
    }
  }
}

TEST(LoopIndexForms, AgreeWithTheHostCallAndKeepItsCodes) {
  const FormCase cases[] = {
      // Reads: the element into the receiver's own register, a row out of an array of arrays.
      {"packed read over its receiver", "LOAD_CONST R1 1\nHOST_CALL index_get R0 2 R0\n", ErrorCode::Ok,
       "7.000000", 0},
      {"row of an array of arrays", "MOVE R10 R3\nLOAD_CONST R11 0\nHOST_CALL index_get R10 2 R10\n",
       ErrorCode::Ok, "[5.000000,7.000000,]", 10},
      {"map receiver", "MOVE R10 R5\nLOAD_STRING R11 6b\nHOST_CALL index_get R10 2 R10\n", ErrorCode::Ok,
       "1.000000", 10},
      // Writes: the result is the stored value, wherever the destination is.
      {"packed write", "LOAD_CONST R1 0\nLOAD_CONST R2 8\nHOST_CALL index_set R0 3 R9\n", ErrorCode::Ok,
       "8.000000", 9},
      {"write whose result is the value's register",
       "LOAD_CONST R1 1\nLOAD_CONST R2 3\nHOST_CALL index_set R0 3 R2\nMOVE R9 R0\n", ErrorCode::Ok,
       "[5.000000,3.000000,]", 9},
      {"write whose result is the receiver's register",
       "MOVE R9 R0\nLOAD_CONST R1 1\nLOAD_CONST R2 4\nHOST_CALL index_set R0 3 R0\nMOVE R10 R9\n",
       ErrorCode::Ok, "[5.000000,4.000000,]", 10},
      {"array stored into a packed array", "MOVE R9 R0\nLOAD_CONST R1 0\nMOVE R2 R3\nHOST_CALL index_set R0 3 R10\n",
       ErrorCode::Ok, "[[[[...],7.000000,],9.000000,],7.000000,]", 9},  // R3 holds R0 itself
      // The host call's own failures.
      {"fractional index", "LOAD_CONST R1 0.5\nHOST_CALL index_get R0 2 R0\n", ErrorCode::Limit, "", -1},
      {"negative index", "LOAD_CONST R1 -1\nHOST_CALL index_get R0 2 R0\n", ErrorCode::Limit, "", -1},
      {"index past the end", "LOAD_CONST R1 2\nHOST_CALL index_get R0 2 R0\n", ErrorCode::Limit, "", -1},
      {"number receiver", "LOAD_CONST R0 3\nLOAD_CONST R1 0\nHOST_CALL index_get R0 2 R0\n", ErrorCode::Type,
       "", -1},
      {"missing map key", "MOVE R10 R5\nLOAD_STRING R11 78\nHOST_CALL index_get R10 2 R10\n", ErrorCode::Key,
       "", -1},
      {"string key of an array", "LOAD_STRING R1 6b\nHOST_CALL index_set R0 3 R9\n", ErrorCode::Limit, "", -1},
      {"write past the end", "LOAD_CONST R1 2\nHOST_CALL index_set R0 3 R9\n", ErrorCode::Limit, "", -1},
      {"write into a number", "LOAD_CONST R0 3\nLOAD_CONST R1 0\nHOST_CALL index_set R0 3 R9\n",
       ErrorCode::Type, "", -1},
  };
  expect_forms_agree(cases);
}

TEST(LoopIndexForms, ArrayPushAgreesWithTheHostCall) {
  const FormCase cases[] = {
      // Numbers onto the packed array, growing it, the result in a register of its own.
      {"numbers onto a packed array",
       "MOVE R10 R0\nLOAD_CONST R11 3\nHOST_CALL array_push R10 2 R12\nLOAD_CONST R11 4\n"
       "HOST_CALL array_push R10 2 R12\nHOST_CALL array_push R10 2 R12\n",
       ErrorCode::Ok, "[5.000000,7.000000,3.000000,4.000000,4.000000,]", 12},
      // The result in the receiver's register, and in the value's.
      {"result over the receiver", "MOVE R10 R0\nLOAD_CONST R11 1\nHOST_CALL array_push R10 2 R10\n",
       ErrorCode::Ok, "[5.000000,7.000000,1.000000,]", 10},
      {"result over the value", "MOVE R10 R0\nLOAD_CONST R11 1\nHOST_CALL array_push R10 2 R11\n",
       ErrorCode::Ok, "[5.000000,7.000000,1.000000,]", 11},
      // Values that switch the packed array to slots, and pushes onto slots.
      {"a string onto a packed array", "MOVE R10 R0\nLOAD_STRING R11 6b\nHOST_CALL array_push R10 2 R12\n",
       ErrorCode::Ok, "[5.000000,7.000000,'k',]", 12},
      {"an array onto itself", "MOVE R10 R0\nMOVE R11 R0\nHOST_CALL array_push R10 2 R12\n",
       ErrorCode::Ok, "[5.000000,7.000000,[5.000000,7.000000,[5.000000,7.000000,[...],],],]", 12},
      {"onto an array of slots", "MOVE R10 R3\nLOAD_CONST R11 2\nHOST_CALL array_push R10 2 R10\n",
       ErrorCode::Ok, "[[5.000000,7.000000,],9.000000,2.000000,]", 10},
      {"null and booleans", "MOVE R10 R0\nLOAD_CONST R11 null\nHOST_CALL array_push R10 2 R12\n"
       "LOAD_CONST R11 true\nHOST_CALL array_push R10 2 R12\n",
       ErrorCode::Ok, "[5.000000,7.000000,null,true,]", 12},
      // The host call's own failures.
      {"number receiver", "LOAD_CONST R10 3\nLOAD_CONST R11 1\nHOST_CALL array_push R10 2 R12\n",
       ErrorCode::Type, "", -1},
      {"map receiver", "MOVE R10 R5\nLOAD_CONST R11 1\nHOST_CALL array_push R10 2 R12\n", ErrorCode::Type,
       "", -1},
  };
  expect_forms_agree(cases);
}

// A push whose growth the heap refuses fails with the call's code at the call, and a frozen
// array is refused, in both forms.
TEST(LoopIndexForms, ArrayPushFailuresAreTheHostCalls) {
  // R0 grows by doubling until the heap refuses; R2 counts the pushes.
  const bytecode::ChunkPtr growing = assemble_text(
      ".version 5\nARRAY_NEW R0 R1 0\nLOAD_CONST R1 1\nLOAD_CONST R2 0\n"
      "loop:\nMOVE R10 R0\nMOVE R11 R2\nHOST_CALL array_push R10 2 R10\nBINARY R2 + R1 R2\n"
      "JUMP loop\n");
  Outcome fast = run(growing, false, 4u << 20);
  Outcome general = run(growing, true, 4u << 20);
  EXPECT_EQ(fast.code, ErrorCode::Oom);
  EXPECT_EQ(fast.error_instruction, 5u);  // the push
  expect_alike(fast, general);

  const bytecode::ChunkPtr chunk = assemble_text(
      ".version 5\nLOAD_CONST R1 5\nARRAY_NEW R0 R1 1\nMOVE R10 R0\nHALT\n"
      "HOST_CALL array_push R10 2 R12\nHALT\n");
  for (bool general_step : {false, true}) {
    SCOPED_TRACE(general_step ? "general" : "fast");
    auto vm = machine(chunk);
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
    if (general_step) vm->instance_count = 1'000'000;
    vm->frames.back().registers[0].value.get<Variant::Array>()->object.frozen = true;
    vm->running = true;
    vm->pc = 4;
    EXPECT_EQ(run_vm(*vm), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(vm->frames.back().registers[0].value.get<Variant::Array>()->object.size(), 1u);
    EXPECT_TRUE(vm->frames.back().registers[12].value.is_null());
  }
}

// A chunk whose only host calls are the array calls runs in the loop's form for chunks
// without links (no locks, no link tests): it ends as it does with another host call in the
// chunk (the form with the tests) and through the general step.
TEST(LoopIndexForms, ArrayCallsKeepAChunkWithoutLinks) {
  // Rows of 0..4 pushed onto R0, read back and summed into R3, one element rewritten, the
  // length of the outer array in R4; then an index past the end fails.
  const std::string body =
      ".version 5\nARRAY_NEW R0 R1 0\nLOAD_CONST R1 0\nLOAD_CONST R2 1\nLOAD_CONST R3 0\n"
      "LOAD_CONST R8 5\n"
      "outer:\nCOMPARE R1 < R8 R9\nJUMP_IF_FALSE R9 filled\nARRAY_NEW R5 R1 0\nLOAD_CONST R6 0\n"
      "inner:\nCOMPARE R6 < R8 R9\nJUMP_IF_FALSE R9 row_done\nMOVE R10 R5\nMOVE R11 R6\n"
      "HOST_CALL array_push R10 2 R10\nBINARY R6 + R2 R6\nJUMP inner\n"
      "row_done:\nMOVE R10 R0\nMOVE R11 R5\nHOST_CALL array_push R10 2 R12\nBINARY R1 + R2 R1\n"
      "JUMP outer\n"
      "filled:\nMOVE R10 R0\nLOAD_CONST R11 3\nHOST_CALL index_get R10 2 R10\nLOAD_CONST R11 4\n"
      "LOAD_CONST R12 40\nHOST_CALL index_set R10 3 R13\nLOAD_CONST R1 0\n"
      "sum:\nCOMPARE R1 < R8 R9\nJUMP_IF_FALSE R9 summed\nMOVE R10 R0\nMOVE R11 R1\n"
      "HOST_CALL index_get R10 2 R10\nLOAD_CONST R6 0\n"
      "row:\nCOMPARE R6 < R8 R9\nJUMP_IF_FALSE R9 row_summed\nMOVE R14 R10\nMOVE R15 R6\n"
      "HOST_CALL index_get R14 2 R14\nBINARY R3 + R14 R3\nBINARY R6 + R2 R6\nJUMP row\n"
      "row_summed:\nBINARY R1 + R2 R1\nJUMP sum\n"
      "summed:\nMOVE R10 R0\nHOST_CALL array_length R10 1 R4\nMOVE R10 R0\nMOVE R11 R8\n"
      "HOST_CALL index_get R10 2 R10\nHALT\n";
  const bytecode::ChunkPtr unlinked = assemble_text(body);
  // The same with a map made after the end, which no run reaches.
  const bytecode::ChunkPtr linked = assemble_text(body + "HOST_CALL map_new R20 0 R20\nHALT\n");
  EXPECT_TRUE(fast_forms_for(unlinked)->unlinked_opcodes);
  EXPECT_FALSE(fast_forms_for(linked)->unlinked_opcodes);
  Outcome plain = run(unlinked, false);
  EXPECT_EQ(plain.code, ErrorCode::Limit);
  expect_alike(plain, run(unlinked, true));
  Outcome tested = run(linked, false);
  EXPECT_EQ(tested.code, plain.code);
  EXPECT_EQ(tested.instructions, plain.instructions);
  EXPECT_EQ(tested.registers, plain.registers);
  EXPECT_EQ(tested.heap_used, plain.heap_used);
  EXPECT_EQ(tested.allocations, plain.allocations);
  auto vm = machine(unlinked);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Limit);
  const auto& regs = vm->frames.back().registers;
  EXPECT_EQ(regs[3].value.as_number(), 5 * 10 + 40 - 4);
  EXPECT_EQ(regs[4].value.as_number(), 5);
}

// The two moves before an index_get and the call, run in one dispatch in the form without
// links, end as the three instructions do one by one, at every budget, whichever register
// the result replaces, and with the call's failures.
TEST(LoopIndexForms, MovesAndTheIndexReadTogether) {
  // R0 = [5, 7] (packed), R3 = [[5, 7], 9] (slots), R1 = 1; no map, so the chunk keeps the
  // form without links.
  const std::string prelude =
      ".version 5\nLOAD_CONST R1 5\nLOAD_CONST R2 7\nARRAY_NEW R0 R1 2\n"
      "LOAD_CONST R4 9\nMOVE R3 R0\nARRAY_NEW R3 R3 2\nLOAD_CONST R1 1\n";
  struct Case {
    const char* name;
    const char* lines;
    ErrorCode code;
  };
  const Case cases[] = {
      {"result over the receiver's copy", "MOVE R10 R0\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n",
       ErrorCode::Ok},
      {"result elsewhere", "MOVE R10 R0\nMOVE R11 R1\nHOST_CALL index_get R10 2 R12\n", ErrorCode::Ok},
      {"result over the key's copy", "MOVE R10 R0\nMOVE R11 R1\nHOST_CALL index_get R10 2 R11\n",
       ErrorCode::Ok},
      {"result over the receiver", "MOVE R10 R3\nMOVE R11 R1\nHOST_CALL index_get R10 2 R3\n",
       ErrorCode::Ok},
      {"result over the key", "MOVE R10 R3\nMOVE R11 R1\nHOST_CALL index_get R10 2 R1\n", ErrorCode::Ok},
      {"a row, twice", "LOAD_CONST R1 0\nMOVE R10 R3\nMOVE R11 R1\nHOST_CALL index_get R10 2 R12\n"
       "MOVE R10 R3\nMOVE R11 R1\nHOST_CALL index_get R10 2 R12\nMOVE R10 R12\nMOVE R11 R1\n"
       "HOST_CALL index_get R10 2 R10\n", ErrorCode::Ok},
      {"index past the end", "LOAD_CONST R1 2\nMOVE R10 R0\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n",
       ErrorCode::Limit},
      {"fractional index", "LOAD_CONST R1 0.5\nMOVE R10 R0\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n",
       ErrorCode::Limit},
      {"number receiver", "MOVE R10 R1\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n", ErrorCode::Type},
      // A loop of reads over the rows, summed into R5.
      {"loop", "LOAD_CONST R5 0\nLOAD_CONST R6 0\nLOAD_CONST R7 1\nLOAD_CONST R8 2\n"
       "top:\nCOMPARE R6 < R8 R9\nJUMP_IF_FALSE R9 done\nMOVE R10 R0\nMOVE R11 R6\n"
       "HOST_CALL index_get R10 2 R12\nBINARY R5 + R12 R5\nBINARY R6 + R7 R6\nJUMP top\ndone:\n",
       ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fused_form_agrees(assemble_text(prelude + c.lines + "HALT\n"), FastForm::MoveMoveIndexGet, c.code);
  }
}

// The key's move before an index_get, and the five instructions of a read through two
// indexes, run in one dispatch in the form without links, end as the instructions do one by
// one, at every budget, whichever register the result replaces, and with the call's failures
// at the instruction that fails.
TEST(LoopIndexForms, KeyMovesAndReadsThroughTwoIndexesTogether) {
  // R0 = [5, 7] (packed), R3 = [[5, 7], 9] (slots), R1 = 1; no map, so the chunk keeps the
  // form without links.
  const std::string prelude =
      ".version 5\nLOAD_CONST R1 5\nLOAD_CONST R2 7\nARRAY_NEW R0 R1 2\n"
      "LOAD_CONST R4 9\nMOVE R3 R0\nARRAY_NEW R3 R3 2\nLOAD_CONST R1 1\nLOAD_CONST R6 0\n";
  // R3[0][1] through R10, the compiler's copies.
  const std::string chain = "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\nMOVE R11 R1\n"
                            "HOST_CALL index_get R10 2 R10\n";
  struct Case {
    const char* name;
    std::string lines;
    FastForm form;
    ErrorCode code;
  };
  const Case cases[] = {
      {"key move, result over the receiver", "MOVE R10 R0\nNOP\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n",
       FastForm::MoveIndexGet, ErrorCode::Ok},
      {"key move, result over the key", "MOVE R10 R0\nNOP\nMOVE R11 R1\nHOST_CALL index_get R10 2 R11\n",
       FastForm::MoveIndexGet, ErrorCode::Ok},
      {"key move, result elsewhere", "MOVE R10 R0\nNOP\nMOVE R11 R1\nHOST_CALL index_get R10 2 R12\n",
       FastForm::MoveIndexGet, ErrorCode::Ok},
      {"key move, result over its source", "MOVE R10 R0\nNOP\nMOVE R11 R1\nHOST_CALL index_get R10 2 R1\n",
       FastForm::MoveIndexGet, ErrorCode::Ok},
      {"key move, index past the end", "MOVE R10 R0\nNOP\nLOAD_CONST R7 2\nMOVE R11 R7\n"
       "HOST_CALL index_get R10 2 R10\n", FastForm::MoveIndexGet, ErrorCode::Limit},
      {"key move, number receiver", "MOVE R10 R1\nNOP\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n",
       FastForm::MoveIndexGet, ErrorCode::Type},
      {"two indexes", chain, FastForm::IndexChain, ErrorCode::Ok},
      {"two indexes, twice", chain + chain, FastForm::IndexChain, ErrorCode::Ok},
      {"two indexes, the row a number", "MOVE R10 R3\nMOVE R11 R1\nHOST_CALL index_get R10 2 R10\n"
       "MOVE R11 R1\nHOST_CALL index_get R10 2 R10\n", FastForm::IndexChain, ErrorCode::Type},
      {"two indexes, past the row's end", "LOAD_CONST R7 2\nMOVE R10 R3\nMOVE R11 R6\n"
       "HOST_CALL index_get R10 2 R10\nMOVE R11 R7\nHOST_CALL index_get R10 2 R10\n",
       FastForm::IndexChain, ErrorCode::Limit},
      {"two indexes, a packed outer array", "MOVE R10 R0\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\n"
       "MOVE R11 R1\nHOST_CALL index_get R10 2 R10\n", FastForm::IndexChain, ErrorCode::Type},
      // A loop of reads R3[0][k], summed into R5.
      {"two indexes in a loop", "LOAD_CONST R5 0\nLOAD_CONST R8 0\nLOAD_CONST R7 1\nLOAD_CONST R9 2\n"
       "top:\nCOMPARE R8 < R9 R12\nJUMP_IF_FALSE R12 done\nMOVE R10 R3\nMOVE R11 R6\n"
       "HOST_CALL index_get R10 2 R10\nMOVE R11 R8\nHOST_CALL index_get R10 2 R10\n"
       "BINARY R5 + R10 R5\nBINARY R8 + R7 R8\nJUMP top\ndone:\n", FastForm::IndexChain, ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fused_form_agrees(assemble_text(prelude + c.lines + "HALT\n"), c.form, c.code);
  }
}

// The key's copy and the chain are fused only where the registers are the ones the forms
// assume.
TEST(LoopIndexForms, OnlyTheirOwnRegistersTakeTheKeyAndChainForms) {
  struct Case {
    const char* name;
    const char* lines;
    FastForm first;
  };
  const Case cases[] = {
      {"key move", "MOVE R11 R1\nHOST_CALL index_get R10 2 R10\n", FastForm::MoveIndexGet},
      {"key not after the receiver", "MOVE R12 R1\nHOST_CALL index_get R10 2 R10\n", FastForm::Move},
      {"key from the receiver", "MOVE R11 R10\nHOST_CALL index_get R10 2 R10\n", FastForm::Move},
      {"chain", "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\nMOVE R11 R1\n"
       "HOST_CALL index_get R10 2 R10\n", FastForm::IndexChain},
      {"chain, first result elsewhere", "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R12\n"
       "MOVE R11 R1\nHOST_CALL index_get R10 2 R10\n", FastForm::MoveMoveIndexGet},
      {"chain, last result elsewhere", "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\n"
       "MOVE R11 R1\nHOST_CALL index_get R10 2 R12\n", FastForm::MoveMoveIndexGet},
      {"chain, second key from the receiver", "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\n"
       "MOVE R11 R10\nHOST_CALL index_get R10 2 R10\n", FastForm::MoveMoveIndexGet},
      {"chain, second key from the first key", "MOVE R10 R3\nMOVE R11 R6\nHOST_CALL index_get R10 2 R10\n"
       "MOVE R11 R11\nHOST_CALL index_get R10 2 R10\n", FastForm::MoveMoveIndexGet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto forms = fast_forms_for(assemble_text(std::string(".version 5\n") + c.lines + "HALT\n"));
    EXPECT_EQ(static_cast<FastForm>(forms->code[0].word & 0xFF), c.first);
  }
}

TEST(LoopIndexForms, OnlyTheCallsWithTheirOwnArgumentCountsTakeTheForms) {
  const bytecode::ChunkPtr chunk = assemble_text(
      ".version 5\n"
      "HOST_CALL index_get R0 2 R0\nHOST_CALL index_set R0 3 R3\n"
      "HOST_CALL index_get R0 3 R0\nHOST_CALL index_set R0 2 R0\nHOST_CALL map_has R0 2 R0\n"
      "HOST_CALL array_push R4 2 R7\nHOST_CALL array_push R4 3 R7\nHALT\n");
  const auto forms = fast_forms_for(chunk);
  auto form = [&](size_t i) { return static_cast<FastForm>(forms->code[i].word & 0xFF); };
  EXPECT_EQ(form(0), FastForm::IndexGet);
  EXPECT_EQ(form(1), FastForm::IndexSet);
  EXPECT_EQ(form(2), FastForm::General);
  EXPECT_EQ(form(3), FastForm::General);
  EXPECT_EQ(form(4), FastForm::General);
  EXPECT_EQ(form(5), FastForm::ArrayPush);
  EXPECT_EQ(form(6), FastForm::General);
  // The receiver, key and value are read where the call reads them; index_get's result goes
  // to its destination, index_set's stays in `a`.
  EXPECT_EQ(forms->code[1].oa, 0u);
  EXPECT_EQ(forms->code[1].ob, sizeof(Slot));
  EXPECT_EQ(forms->code[1].oc, 2 * sizeof(Slot));
  EXPECT_EQ(forms->code[1].a, 3u);
  // array_push: the receiver and the value where the call reads them, the destination in `oc`.
  EXPECT_EQ(forms->code[5].oa, 4 * sizeof(Slot));
  EXPECT_EQ(forms->code[5].ob, 5 * sizeof(Slot));
  EXPECT_EQ(forms->code[5].oc, 7 * sizeof(Slot));
}


// Which chunks' arrays no other thread can reach: plain opcodes and host calls that keep to
// the machine, and nothing that forks, shares a cell or runs a callback.
TEST(PrivateArrays, OnlyChunksThatKeepToTheMachine) {
  struct Case {
    const char* tail;
    bool expected;
  };
  const std::string head = "LOAD_CONST R1 0\nARRAY_NEW R0 R1 1\nARRAY_GET R0 R1 R2\nHALT\n";
  for (const Case& c : {Case{"", true}, Case{"HOST_CALL map_new R20 0 R20\n", true},
                        Case{"HOST_CALL json_parse R20 1 R20\n", true},
                        Case{"HOST_CALL read_text R20 1 R20\n", true},
                        Case{"HOST_CALL shared_information R20 1 R20\n", false},
                        Case{"HOST_CALL run_async R20 1 R20\n", false},
                        Case{"HOST_CALL dataset_map R20 2 R20\n", false},
                        Case{"HOST_CALL future_message R20 1 R20\n", false},
                        Case{"FORK f R0 0 R1\n.function f 0 1\nHALT\n", false},
                        Case{".version 4\nASYNC f R0 0 R1\n.function f 0 1\nHALT\n", false}}) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(fast_forms_for(assemble_text(head + c.tail))->private_arrays, c.expected);
  }
}

// In such a chunk the array forms read an array's lock instead of taking it. A poisoned lock
// still leaves the instruction to the host call, which reports it as it does where the lock
// is taken; the forms' normal paths are checked against the general step above.
TEST(PrivateArrays, APoisonedLockStillGoesToTheHostCall) {
  struct Case {
    const char* name;
    const char* ops;
  };
  // (index_get, index_set, ARRAY_GET and ARRAY_SET wait for the lock in the general step,
  // which stops the process on a poisoned one, in either kind of chunk.)
  for (const Case& c :
       {Case{"array_push", "MOVE R10 R0\nMOVE R11 R2\nHOST_CALL array_push R10 2 R10\n"},
        Case{"array_push of a string", "MOVE R10 R0\nLOAD_CONST R11 \"s\"\nHOST_CALL array_push R10 2 R12\n"}}) {
    SCOPED_TRACE(c.name);
    // R0 = [7], made before the lock is poisoned; map_new after the end makes the chunk one
    // with links, whose forms test links and locks.
    const bytecode::ChunkPtr chunk = assemble_text(
        std::string("LOAD_CONST R1 0\nLOAD_CONST R2 7\nARRAY_NEW R0 R2 1\n") + c.ops +
        "HALT\nHOST_CALL map_new R20 0 R20\n");
    ASSERT_TRUE(fast_forms_for(chunk)->private_arrays);
    ASSERT_FALSE(fast_forms_for(chunk)->unlinked_opcodes);
    ErrorCode codes[2];
    for (bool general : {false, true}) {
      auto vm = machine(chunk);
      for (int i = 0; i < 3; ++i) {
        vm->running = true;
        ASSERT_EQ(interpret_loop(*vm, true), ErrorCode::Ok);
      }
      vm->frames.back().registers[0].value.get<Variant::Array>()->lock.poison();
      if (general) vm->instance_count = 1'000'000;
      vm->running = true;
      codes[general] = interpret_loop(*vm, false);
    }
    EXPECT_NE(codes[0], ErrorCode::Ok);
    EXPECT_EQ(codes[0], codes[1]);
  }
}


// string_byte_at's form: the byte of a string at a whole-number index below its length, into
// any destination (the string's own register among them); every other receiver and index is
// the call's, with its failure. Each case ends alike through the forms and the general step.
TEST(StringByteAtForm, AgreesWithTheCall) {
  struct Case {
    const char* name;
    const char* setup;  // R10 the receiver, R11 the index
    const char* dest;
    ErrorCode code;
  };
  for (const Case& c : {Case{"first byte", "LOAD_CONST R10 abc\nLOAD_CONST R11 0\n", "R12", ErrorCode::Ok},
                        Case{"into the string's register", "LOAD_CONST R10 abc\nLOAD_CONST R11 2\n", "R10",
                             ErrorCode::Ok},
                        Case{"a byte above 127", "LOAD_STRING R10 c3a9\nLOAD_CONST R11 1\n", "R12",
                             ErrorCode::Ok},
                        Case{"past the end", "LOAD_CONST R10 abc\nLOAD_CONST R11 3\n", "R12", ErrorCode::Limit},
                        Case{"a fraction", "LOAD_CONST R10 abc\nLOAD_CONST R11 0.5\n", "R12", ErrorCode::Type},
                        Case{"negative", "LOAD_CONST R10 abc\nLOAD_CONST R11 -1\n", "R12", ErrorCode::Type},
                        Case{"a number receiver", "LOAD_CONST R10 5\nLOAD_CONST R11 0\n", "R12", ErrorCode::Type},
                        Case{"an empty string", "LOAD_STRING R10 -\nLOAD_CONST R11 0\n", "R12", ErrorCode::Limit}}) {
    SCOPED_TRACE(c.name);
    const bytecode::ChunkPtr chunk = assemble_text(std::string(c.setup) + "HOST_CALL string_byte_at R10 2 " +
                                                   c.dest + "\nHALT\n");
    const auto forms = fast_forms_for(chunk);
    EXPECT_TRUE(std::any_of(forms->code.begin(), forms->code.end(), [](const FastInstruction& f) {
      return static_cast<FastForm>(f.word & 0xFF) == FastForm::StringByteAt;
    }));
    Outcome fast = run(chunk, false);
    EXPECT_EQ(fast.code, c.code);
    expect_alike(fast, run(chunk, true));
  }
}

}  // namespace
}  // namespace tuvo::vm::loop_index_forms_test
