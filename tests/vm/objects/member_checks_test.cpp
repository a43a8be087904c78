// Instruction effects, the capability checks of host calls, and the member-context checks of
// version-6 steps: the static check at the first step and the per-instruction check.
#include <gtest/gtest.h>

#include "bytecode/host_calls.hpp"
#include "bytecode/verifier.hpp"
#include "vm/objects/object_model_support.hpp"
#include "vm/objects/effects.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm::member_checks_test {
namespace {

using namespace object_testing;
using bytecode::Opcode;

// The name must be in the host-call table, because the lookup result is dereferenced without a
// test.
uint32_t host(std::string_view name) { return *bytecode::host_call_index(name); }

// Each mask is a set of bits, and a row passes only on an exact match: PRINT gives 4, ARRAY_SET
// and OO_SET give 8, FORK gives 16. Later tests in this file build their method masks from the
// same bits.
TEST(InstructionEffects, ByOpcodeAndHostCallName) {
  const uint8_t hc = bytecode::opcode_byte(Opcode::HOST_CALL);
  const struct {
    const char* what;
    // Matters only in the HOST_CALL rows. The MOVE row passes 4 and still expects mask 0, so an
    // index left over in another opcode must not add an effect.
    uint32_t index;
    // Held as a raw byte rather than an Opcode so that a row can also pass a number such as 200.
    uint8_t opcode;
    EffectMask mask;
  } cases[] = {
      {"now", host("now"), hc, 32},
      {"getenv", host("getenv"), hc, 32},
      {"random", host("random"), hc, 2},
      {"random_seed", host("random_seed"), hc, 2},
      {"index 222", 222, hc, 32},
      {"map_set", host("map_set"), hc, 8},
      {"map_get", host("map_get"), hc, 0},
      {"http_get", host("http_get"), hc, 4},
      {"train is pure", host("train"), hc, 0},
      {"tensor range", host("tensor_complex"), hc, 0},
      {"information range", host("information_inspect"), hc, 32},
      {"PRINT", 0, bytecode::opcode_byte(Opcode::PRINT), 4},
      {"ARRAY_SET", 0, bytecode::opcode_byte(Opcode::ARRAY_SET), 8},
      {"OO_SET", 0, bytecode::opcode_byte(Opcode::OO_SET), 8},
      {"FORK", 0, bytecode::opcode_byte(Opcode::FORK), 16},
      {"OBSERVE", 0, bytecode::opcode_byte(Opcode::OBSERVE), 1},
      {"JOINT_SAMPLE", 0, bytecode::opcode_byte(Opcode::JOINT_SAMPLE), 2},
      {"MOVE ignores the index", 4, bytecode::opcode_byte(Opcode::MOVE), 0},
      {"byte 200", 0, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = instruction_effect(c.index, c.opcode);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, c.mask);
  }
  // Having no effect and having no answer are different results: byte 200 above yields an empty
  // mask, while HALT and byte 90 yield an error that callers must test for before reading a mask.
  EXPECT_EQ(instruction_effect(0, Opcode::HALT).error(), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(instruction_effect(0, uint8_t{90}).error(), ErrorCode::UnsupportedOperation);
}

// Builds a cell whose base value is the capability's name and which lists one unrevoked read
// capability. That capability is constructed from the cell itself, so the two are tied together
// until the caller empties the list, as the test below does at the end of each row.
Rc<SharedCell> capability_cell(Vm& vm, std::string_view name) {
  auto cell = make_rc<SharedCell>();
  auto text = new_string(*vm.heap, name);
  cell->base_value = Slot(Value::string(std::move(*text)));
  cell->history.emplace();
  cell->capabilities.push_back(make_rc<SharedCapability>(cell, 1, kRightRead));
  return cell;
}

// Each row goes through three states: no cell gives the refusal, a cell with the matching name
// gives Ok, and the same cell with its capability revoked gives the refusal again.
TEST(CapabilityChecks, GuardedHostCallsNeedTheirCapability) {
  auto vm = new_vm(assemble_v6("HALT\n"));
  const struct {
    const char* name;
    const char* capability;
    // The code expected both when the capability is absent and when it is revoked. It depends on
    // the guard: the ffi rows expect External, the others Capability.
    ErrorCode missing;
  } cases[] = {
      {"infer", "infer", ErrorCode::Capability},     {"train", "train", ErrorCode::Capability},
      {"update", "train", ErrorCode::Capability},    {"resume", "train", ErrorCode::Capability},
      {"http_get", "net", ErrorCode::Capability},    {"http_post", "net", ErrorCode::Capability},
      {"socket_connect", "net", ErrorCode::Capability}, {"socket_send", "net", ErrorCode::Capability},
      {"socket_recv", "net", ErrorCode::Capability}, {"socket_close", "net", ErrorCode::Capability},
      {"ffi_load", "ffi", ErrorCode::External},      {"ffi_call", "ffi", ErrorCode::External},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the row with nothing granted. Neighbouring rows share a name, as train, update and
    // resume do, so a cell left over from one row must not count for the next.
    vm->shared_cells.clear();
    EXPECT_EQ(check_host_call_capability(*vm, host(c.name)), c.missing);
    Rc<SharedCell> cell = capability_cell(*vm, c.capability);
    vm->shared_cells.push_back(cell);
    EXPECT_EQ(check_host_call_capability(*vm, host(c.name)), ErrorCode::Ok);
    // The entry stays in the list and the name still matches, so the flag alone has to turn the
    // answer back into a refusal.
    cell->capabilities[0]->revoked.store(1);
    EXPECT_EQ(check_host_call_capability(*vm, host(c.name)), c.missing);
    cell->capabilities.clear();
  }
  vm->shared_cells.clear();
  // With no cells at all, ffi_declare passes although ffi_load and ffi_call are guarded: the guard
  // goes by the individual call, not by the name's prefix.
  EXPECT_EQ(check_host_call_capability(*vm, host("ffi_declare")), ErrorCode::Ok);
  EXPECT_EQ(check_host_call_capability(*vm, host("map_get")), ErrorCode::Ok);
}

// A value type whose method `m` (mask `mask`) runs `body`, plus plain functions after it.
std::string one_method(uint32_t mask, const std::string& body, const std::string& rest = "",
                       const std::string& main = "HALT\n") {
  // The method is bound to function 1, so m must stay the second function in the text; functions
  // in `rest` are numbered from 2.
  const json v = descriptor("value", "project/geo/E", json::array({field("n", "number")}),
                            json::array({method("m", {}, "number", 1, mask)}));
  // LOAD_STRING is what brings the descriptor into the program, as main has no object opcode by
  // default. With the default main, instruction 0 is the load, 1 is HALT and the body of m starts
  // at 2; tests that index instructions depend on this.
  return ".version 6\n.function main 0 4\nLOAD_STRING R3 " + hex(v) + "\n" + main +
         ".function m 1 4\n" + body + rest;
}

// In the version-6 rows main halts without calling m, init or the default function, so a refusal
// cannot come from executing their bodies. It has to come from examining them beforehand.
TEST(MemberChecks, StaticCheckAtTheFirstStep) {
  // The method itself only calls f1, f1 calls f2, and f2 holds the ARRAY_SET with effect 8. Mask 0
  // lacks that bit two calls away and is refused, while mask 8 has it and passes.
  const std::string chain = "CALL f1 R0 0 R1\nRETURN R1\n";
  // The calls go by name, so the same text serves as functions 2 and 3 after m, and as functions 1
  // and 2 in the version-5 program.
  const std::string fns =
      ".function f1 0 4\nCALL f2 R0 0 R1\nRETURN R1\n"
      ".function f2 0 4\nLOAD_CONST R1 0\nARRAY_NEW R0 R1 1\nARRAY_SET R0 R1 R1\nRETURN R1\n";
  // The mask is 8 | 4 = 12, so the mutation bit is declared and the ARRAY_SET is refused all the
  // same. The name "init" matters: method() sets is_init from it.
  const json init_class = descriptor(
      "class", "project/geo/K", json::array({field("n", "number", nullptr, true)}),
      json::array({method("init", {}, nullptr, 1, 8 | 4)}));
  // The field's default is function 1, which is d in the program. A field has no effect mask, so
  // there is nowhere to declare the output bit that PRINT needs.
  const json print_default = descriptor("class", "project/geo/P",
                                        json::array({field("n", "number", 1)}));
  const struct {
    const char* what;
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"mutation through a chain of calls", one_method(0, chain, fns), ErrorCode::UnsupportedOperation},
      {"the mutation bit allows it", one_method(8, chain, fns), ErrorCode::Ok},
      {"PRINT without the output bit", one_method(0, "PRINT R0\nRETURN R0\n"),
       ErrorCode::UnsupportedOperation},
      {"HALT in a method declaring every bit", one_method(63, "HALT\n"),
       ErrorCode::UnsupportedOperation},
      {"map_get needs nothing", one_method(0, "HOST_CALL map_new R0 0 R1\nRETURN R0\n"), ErrorCode::Ok},
      {"an initialiser may not mutate arrays",
       ".version 6\n.function main 0 4\nLOAD_STRING R3 " + hex(init_class) +
           "\nHALT\n.function init 1 4\nARRAY_NEW R1 R2 0\nARRAY_SET R1 R2 R2\nRETURN R2\n",
       ErrorCode::UnsupportedOperation},
      {"a field default that prints",
       ".version 6\n.function main 0 4\nLOAD_STRING R3 " + hex(print_default) +
           "\nHALT\n.function d 0 2\nPRINT R0\nRETURN R0\n",
       ErrorCode::UnsupportedOperation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_text(c.text).code, c.code);
  }
  // The same chain in a version-5 chunk runs, without any of these checks.
  RunResult v5 = run_text(".version 5\n.function main 0 4\nCALL f1 R0 0 R1\nHALT\n" + fns);
  EXPECT_EQ(v5.code, ErrorCode::Ok);
}

TEST(MemberChecks, FailedBuildLeavesNothingBehind) {
  // An OO_STATIC_CALL naming a method number the descriptor lacks.
  const json s = descriptor("value", "project/geo/S", json::array(),
                            json::array({method("f", {}, "number", 1, 0, true)}));
  // Instructions are numbered across functions: 0 LOAD_STRING, 1 HALT, 2 ARRAY_NEW, 3
  // OO_STATIC_CALL, 4 RETURN. The edits below use these numbers.
  const std::string text = ".version 6\n.function main 0 4\nLOAD_STRING R3 " + hex(s) +
                           "\nHALT\n.function f 0 4\nARRAY_NEW R1 R2 0\nOO_STATIC_CALL R0 R1 " +
                           hex(s) + " 0\nRETURN R0\n";
  // assemble_v6 returns a const chunk, so a mutable copy is made. The machine is given this copy,
  // and the later edits are meant to reach it through the shared pointer.
  auto chunk = std::make_shared<bytecode::Chunk>(*assemble_v6(text));
  // The descriptor has one method, number 0, so 3 is out of range.
  chunk->instructions[3].imm = 3;
  auto vm = new_vm(chunk);
  EXPECT_EQ(build_object_tables(*vm), ErrorCode::Format);
  EXPECT_FALSE(vm->object_types.has_value());
  EXPECT_TRUE(vm->member_functions.empty());
  EXPECT_TRUE(vm->function_table.empty());
  // An unknown key is 13 too.
  chunk->instructions[3].imm = 0;
  // The method number was put back to 0 first, so the unknown key is the only thing wrong.
  chunk->instructions[3].c = 77;
  EXPECT_EQ(build_object_tables(*vm), ErrorCode::Format);
  // The first step verifies first, with the verifier's code.
  chunk->instructions[3].c = chunk->instructions[0].imm;
  // The key is valid again, taken from the LOAD_STRING operand that names the same descriptor.
  // What remains wrong is register 300 in a function of 4 registers, which is for the verifier to
  // report.
  chunk->instructions[2].a = 300;
  auto verdict = bytecode::verify_chunk(*chunk);
  ASSERT_TRUE(verdict.has_value());
  // The expected code is taken from the verifier's own verdict, so the test holds whichever code
  // the verifier picks for a bad register.
  EXPECT_EQ(member_checks(*vm, chunk->instructions[0]), verdict->code);
  EXPECT_FALSE(vm->object_types.has_value());
}

// The per-instruction check, on a machine whose tables are built and whose frames are set.
class PerInstruction : public ::testing::Test {
 protected:
  // Building the tables here, before any step, lets the tests set frames and pc by hand and call
  // member_checks on single instructions.
  void SetUp() override {
    // Functions: main 0 (0..1), m 1 (2..4), plain 2 (5..6).
    vm_ = new_vm(assemble_v6(one_method(mask_, "PRINT R0\nMOVE R1 R0\nRETURN R0\n",
                                        ".function plain 0 2\nPRINT R0\nRETURN R0\n")));
    ASSERT_EQ(build_object_tables(*vm_), ErrorCode::Ok);
    key_ = vm_->member_functions.at(1).first;
  }
  // Leaves pc one past the instruction being checked, as the other hand-driven steps do:
  // instruction 3 goes with pc 4. The frames are left as the test set them.
  ErrorCode at(uint64_t pc, const bytecode::Instruction& ins) {
    vm_->pc = pc + 1;
    return member_checks(*vm_, ins);
  }
  void push(uint32_t function, bool member) {
    // A fatal assertion returns only from push, not from the test that called it, so the test
    // would carry on with the frame missing.
    ASSERT_EQ(push_call_frame(*vm_, function, 0, 0,
                              member ? MethodIdentity{1, key_, 0} : MethodIdentity{}),
              ErrorCode::Ok);
  }
  // Bit 4 is PRINT's effect, so both m and a plain function called under it may print.
  uint32_t mask_ = 4;
  std::unique_ptr<Vm> vm_;
  uint32_t key_ = 0;
};

TEST_F(PerInstruction, FramesAndBodiesMustAgree) {
  // Instruction 3 is the MOVE in m, whose effect is 0. Its refusal under the entry frame therefore
  // cannot be a missing bit; the frame and the body disagree.
  const auto& code = vm_->chunk->instructions;
  // The entry frame inside main's body: fine.
  EXPECT_EQ(at(0, code[0]), ErrorCode::Ok);
  // A jump from main into the method's body.
  EXPECT_EQ(at(3, code[3]), ErrorCode::UnsupportedOperation);
  push(1, true);
  EXPECT_EQ(at(3, code[3]), ErrorCode::Ok);
  EXPECT_EQ(at(2, code[2]), ErrorCode::Ok);  // PRINT under a method with bit 4
  // A member frame running main's body.
  EXPECT_EQ(at(0, code[0]), ErrorCode::UnsupportedOperation);
  // A plain function called from the method is held to the method's mask.
  push(2, false);
  EXPECT_EQ(at(5, code[5]), ErrorCode::Ok);
  // A frame that claims a member identity while running a plain body.
  vm_->frames[2].method = MethodIdentity{1, key_, 0};
  // Instruction 5 passed a moment ago under the same mask. Only the frame's identity has changed,
  // so that is what gets refused.
  EXPECT_EQ(at(5, code[5]), ErrorCode::UnsupportedOperation);
}

TEST(MemberChecksRunTime, PrintUnderAMethodWithoutTheOutputBit) {
  auto vm = new_vm(assemble_v6(one_method(4, "RETURN R0\n", ".function plain 0 2\nPRINT R0\nRETURN R0\n")));
  ASSERT_EQ(build_object_tables(*vm), ErrorCode::Ok);
  const uint32_t key = vm->member_functions.at(1).first;
  // The table holds shared pointers to descriptors, so the change is made on a copy that then
  // replaces the entry.
  auto d = std::make_shared<bytecode::Descriptor>(*vm->object_types->at(key));
  // Done after the build, so only a check that reads the mask from the table at each step can
  // notice it.
  d->methods[0].effect_mask = 0;
  (*vm->object_types)[key] = d;
  ASSERT_EQ(push_call_frame(*vm, 1, 0, 0, MethodIdentity{1, key, 0}), ErrorCode::Ok);
  ASSERT_EQ(push_call_frame(*vm, 2, 0, 0, MethodIdentity{}), ErrorCode::Ok);
  const auto& code = vm->chunk->instructions;
  // Instruction 3 is the PRINT in plain, after the load, HALT and m's RETURN. The frames pushed
  // above put plain under m, although m's body never calls it.
  vm->pc = 4;
  EXPECT_EQ(member_checks(*vm, code[3]), ErrorCode::UnsupportedOperation);
}

}  // namespace
}  // namespace tuvo::vm::member_checks_test
