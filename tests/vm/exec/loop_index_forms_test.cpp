// The loop's forms of the index_get and index_set host calls on arrays: each program runs
// once through the fast forms and once through the general step (forced by a collection
// rule not known to be idle), and both must end alike, with the host call's own failure
// codes for every receiver and index the forms leave to it.
#include <gtest/gtest.h>

#include <string>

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
};

Outcome run(const bytecode::ChunkPtr& chunk, bool general) {
  auto vm = machine(chunk);
  if (general) vm->instance_count = 1'000'000;
  Outcome o;
  o.code = run_vm(*vm);
  o.error_instruction = vm->error.instruction;
  o.instructions = vm->instructions;
  o.host_calls = vm->opcode_counts[bytecode::opcode_byte(Opcode::HOST_CALL)];
  for (const Slot& s : vm->frames.back().registers) o.registers += describe(s.value) + " ";
  return o;
}

// R0 = [5, 7] (packed), R3 = [[5, 7], 9] (slots), R5 = {"k": 1}; the case's lines follow.
constexpr std::string_view kPrelude =
    ".version 5\n"
    "LOAD_CONST R1 5\nLOAD_CONST R2 7\nARRAY_NEW R0 R1 2\n"
    "LOAD_CONST R4 9\nMOVE R3 R0\nARRAY_NEW R3 R3 2\n"
    "HOST_CALL map_new R5 0 R5\nMOVE R6 R5\nLOAD_STRING R7 6b\nLOAD_CONST R8 1\n"
    "HOST_CALL map_set R6 3 R9\n";

TEST(LoopIndexForms, AgreeWithTheHostCallAndKeepItsCodes) {
  struct Case {
    const char* name;
    std::string lines;
    ErrorCode code;
    const char* last;  // the register the case leaves its result in, as described
    int result_register;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bytecode::ChunkPtr chunk = assemble_text(std::string(kPrelude) + c.lines + "HALT\n");
    Outcome fast = run(chunk, false);
    Outcome general = run(chunk, true);
    EXPECT_EQ(fast.code, c.code);
    EXPECT_EQ(fast.code, general.code);
    EXPECT_EQ(fast.error_instruction, general.error_instruction);
    EXPECT_EQ(fast.instructions, general.instructions);
    EXPECT_EQ(fast.host_calls, general.host_calls);
    EXPECT_EQ(fast.registers, general.registers);
    if (c.result_register >= 0) {
      auto vm = machine(chunk);
      ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
      EXPECT_EQ(describe(vm->frames.back().registers[c.result_register].value), c.last);
    }
  }
}

TEST(LoopIndexForms, OnlyTheCallsWithTheirOwnArgumentCountsTakeTheForms) {
  const bytecode::ChunkPtr chunk = assemble_text(
      ".version 5\n"
      "HOST_CALL index_get R0 2 R0\nHOST_CALL index_set R0 3 R3\n"
      "HOST_CALL index_get R0 3 R0\nHOST_CALL index_set R0 2 R0\nHOST_CALL map_has R0 2 R0\n"
      "HALT\n");
  const auto forms = fast_forms_for(chunk);
  auto form = [&](size_t i) { return static_cast<FastForm>(forms->code[i].word & 0xFF); };
  EXPECT_EQ(form(0), FastForm::IndexGet);
  EXPECT_EQ(form(1), FastForm::IndexSet);
  EXPECT_EQ(form(2), FastForm::General);
  EXPECT_EQ(form(3), FastForm::General);
  EXPECT_EQ(form(4), FastForm::General);
  // The receiver, key and value are read where the call reads them; index_get's result goes
  // to its destination, index_set's stays in `a`.
  EXPECT_EQ(forms->code[1].oa, 0u);
  EXPECT_EQ(forms->code[1].ob, sizeof(Slot));
  EXPECT_EQ(forms->code[1].oc, 2 * sizeof(Slot));
  EXPECT_EQ(forms->code[1].a, 3u);
}

}  // namespace
}  // namespace tuvo::vm::loop_index_forms_test
