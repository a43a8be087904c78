// Generators and asynchronous functions in the step: GENERATOR, NEXT, YIELD, ASYNC, AWAIT,
// RUN_ASYNC and RETURN from their frames.
#include <gtest/gtest.h>

#include <string>

#include "vm/tasks/coroutine_support.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/tasks/generator.hpp"

namespace tuvo::vm::generators_test {
namespace {

using namespace tuvo::vm::testing;

// `text` is a whole program, header included, unlike a fragment that a test completes.
struct ProgramCase {
  const char* name;
  std::string text;
  ErrorCode code;
  const char* output;
};

// Failures are recorded without stopping, so one failing program does not hide the outcome of
// those after it.
void run_cases(const std::vector<ProgramCase>& cases) {
  for (const ProgramCase& c : cases) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (general ? " (general step)" : " (fast forms)"));
      ProgramRun r = run_program(c.text, general);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.output, c.output);
    }
  }
}

// Register 0 of a body holds its own generator, which is why YIELD names R0 and arguments start at
// register 1. The final RETURN hands back 2, but the caller never sees it: a NEXT that reaches the
// end yields [false, exhausted].
const char* kYieldsOneAndTwo =
    ".function g 0 3\nLOAD_CONST R1 1\nYIELD R0 R1\nLOAD_CONST R1 2\nYIELD R0 R1\nRETURN R1\n";

TEST(Generators, Programs) {
  // Arguments 7 and 8 land in the body's registers 1 and 2, giving 7 * 8 = 56. In the last case g
  // declares one register but needs two, one for its generator and one for its argument, so
  // GENERATOR fails with Format and the PRINT is never reached.
  run_cases({
      {"yields then exhausted",
       std::string(".version 5\n.function main 0 6\nGENERATOR g R1 0 R0\n"
                   "NEXT R0 R2\nPRINT R2\nNEXT R0 R2\nPRINT R2\nNEXT R0 R2\nPRINT R2\n"
                   "NEXT R0 R2\nPRINT R2\nHALT\n") +
           kYieldsOneAndTwo,
       ErrorCode::Ok, "[true, 1]\n[true, 2]\n[false, exhausted]\n[false, exhausted]\n"},
      {"arguments in registers 1 and up",
       ".version 5\n.function main 0 6\nLOAD_CONST R1 7\nLOAD_CONST R2 8\n"
       "GENERATOR g R1 2 R0\nNEXT R0 R3\nPRINT R3\nHALT\n"
       ".function g 2 4\nBINARY R1 * R2 R3\nYIELD R0 R3\n",
       ErrorCode::Ok, "[true, 56]\n"},
      {"NEXT on a number", ".version 5\n.function main 0 2\nLOAD_CONST R0 1\nNEXT R0 R1\nHALT\n",
       ErrorCode::Type, ""},
      // A body that resumes its own generator again and again runs out of frames.
      {"65th frame",
       ".version 5\n.function main 0 3\nGENERATOR g R1 0 R0\nNEXT R0 R2\nHALT\n"
       ".function g 0 2\nNEXT R0 R1\nRETURN R1\n",
       ErrorCode::Limit, ""},
      // Declared 2 registers, the body names 3: register 1 is kept, register 2 is not.
      {"saved registers",
       ".version 5\n.function main 0 3\nGENERATOR g R1 0 R0\nNEXT R0 R2\nNEXT R0 R2\nHALT\n"
       ".function g 0 2\nLOAD_CONST R1 5\nLOAD_CONST R2 6\nYIELD R0 R1\nPRINT R1\nPRINT R2\n"
       "YIELD R0 R1\n",
       ErrorCode::Ok, "5\nnull\n"},
      {"too few saved registers",
       ".version 5\n.function main 0 3\nLOAD_CONST R1 1\nGENERATOR g R1 1 R0\nPRINT R0\nHALT\n"
       ".function g 1 1\nRETURN R0\n",
       ErrorCode::Format, ""},
  });
}

TEST(Generators, NextAndYieldRefuseWhileTwoPathsLive) {
  // Main is no generator's body, so the YIELD line also shows that the path count is checked
  // before the ownership of the generator, which gives Type in
  // YieldActsOnlyForTheFramesOwnGenerator.
  for (const char* body : {"NEXT R0 R2\n", "LOAD_CONST R1 1\nYIELD R0 R1\n"}) {
    SCOPED_TRACE(body);
    auto vm = machine(assemble_text(std::string(".version 5\n.function main 0 3\n"
                                                "GENERATOR g R1 0 R0\n") +
                                    body + "HALT\n" + kYieldsOneAndTwo));
    vm->live_paths = 2;
    EXPECT_EQ(run_vm(*vm), ErrorCode::UnsupportedOperation);
  }
}

// The generator in register `r` of the entry frame.
GeneratorState state_of(Vm& vm, uint32_t r) {
  GeneratorObject& g = *vm.frames[0].registers[r].value.get<Variant::Generator>();
  // The lock is held until the state has been copied, so the caller can read the copy without it.
  auto lock = g.lock.lock();
  return g.state;
}

// A frame may hold a generator without being its body. In the first case f was entered by an
// ordinary CALL; in the second h is a generator's body but yields for g, which it was given as an
// argument. Both stop with two frames: main and the one that tried.
TEST(Generators, YieldActsOnlyForTheFramesOwnGenerator) {
  struct Case {
    const char* name;
    const char* text;
    size_t frames;
  } cases[] = {
      {"ordinary callee",
       ".version 5\n.function main 0 3\nGENERATOR g R1 0 R0\nCALL f R0 1 R1\nHALT\n"
       ".function f 1 2\nYIELD R0 R0\nRETURN R0\n"
       ".function g 0 2\nYIELD R0 R0\n",
       2},
      {"another generator",
       ".version 5\n.function main 0 3\nGENERATOR g R1 0 R0\nGENERATOR h R0 1 R1\n"
       "NEXT R1 R2\nHALT\n"
       ".function g 0 2\nYIELD R0 R0\n"
       ".function h 1 3\nYIELD R1 R1\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = machine(assemble_text(c.text));
    EXPECT_EQ(run_vm(*vm), ErrorCode::Type);
    EXPECT_EQ(vm->frames.size(), c.frames);
    // Main's R0 holds g in both programs, so this reads the generator that was wrongly named.
    GeneratorState g = state_of(*vm, 0);
    uint32_t entry = 0;
    // The entry is looked up by name because g stands at a different place in each program: last
    // in the first, second in the other.
    for (const auto& fn : vm->chunk->functions) {
      if (fn.name == "g") entry = fn.entry;
    }
    // A YIELD that had acted would have moved the resume point past the entry and saved registers.
    // Both are still as GENERATOR left them.
    EXPECT_EQ(g.resume_pc, entry);
    for (const Slot& saved : g.saved_registers) EXPECT_TRUE(saved.value.is_null());
    EXPECT_FALSE(g.finished);
  }
}

TEST(Generators, ReturnOfAGeneratorFrameThatIsTheOnlyFrame) {
  auto vm = machine(assemble_text(std::string(".version 5\n.function main 0 3\nHALT\n") +
                                  kYieldsOneAndTwo));
  // The entry frame is marked as a generator's body by hand, with a function as its owner instead
  // of a generator. A RETURN from it then has no caller frame to go back to.
  vm->frames.back().generator_body = true;
  vm->frames.back().body_owner = Value::function(0);
  // The body of g is LOAD_CONST, YIELD, LOAD_CONST, YIELD, RETURN, so its RETURN is four
  // instructions after the entry.
  vm->pc = vm->chunk->functions[1].entry + 4;  // RETURN R1
  // The loop is entered directly so that it starts at the pc set above. The refused RETURN must
  // also leave the only frame in place.
  EXPECT_EQ(interpret_loop(*vm, false), ErrorCode::Type);
  EXPECT_EQ(vm->frames.size(), 1u);
  vm->frames.back().generator_body = false;
  vm->frames.back().body_owner = Value();
}

}  // namespace
}  // namespace tuvo::vm::generators_test
