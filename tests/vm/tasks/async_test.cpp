// Asynchronous functions in the step: ASYNC, AWAIT, RUN_ASYNC and the completion of a
// future by RETURN.
#include <gtest/gtest.h>

#include <string>

#include "vm/tasks/coroutine_support.hpp"

namespace tuvo::vm::async_test {
namespace {

using namespace tuvo::vm::testing;

// inner prints 7 and returns it; outer keeps 10 in R2 across an AWAIT of inner.
const char* kBodies =
    ".function outer 0 4\nASYNC inner R1 0 R1\nLOAD_CONST R2 10\nAWAIT R1 R3\n"
    "BINARY R3 + R2 R3\nRETURN R3\n"
    ".function inner 0 2\nLOAD_CONST R1 7\nPRINT R1\nRETURN R1\n";

// `main` holds only the instructions of the entry function; the loop in the test adds the header,
// the HALT and kBodies. `output` is compared for failing programs too, where it is empty.
struct Case {
  const char* name;
  std::string main;
  ErrorCode code;
  const char* output;
};

TEST(Async, Programs) {
  // In the first case 0 is printed before any body runs, inner prints 7, and outer resumes with
  // its saved 10 to return 7 + 10 = 17. In the second, inner prints 7 once and the two AWAITs read
  // the stored result without running the body again.
  const Case cases[] = {
      {"nothing runs before RUN_ASYNC; a body resumes at its AWAIT",
       "ASYNC outer R1 0 R0\nLOAD_CONST R2 0\nPRINT R2\nRUN_ASYNC R0 R3\nPRINT R3\n",
       ErrorCode::Ok, "0\n7\n17\n"},
      {"awaiting a finished future anywhere, twice",
       "ASYNC inner R1 0 R0\nRUN_ASYNC R0 R3\nAWAIT R0 R4\nAWAIT R0 R5\nPRINT R4\nPRINT R5\n",
       ErrorCode::Ok, "7\n7\n7\n"},
      {"awaiting an unfinished future in entry code", "ASYNC inner R1 0 R0\nAWAIT R0 R4\n",
       ErrorCode::Type, ""},
      {"wrong argument count", "ASYNC inner R1 1 R0\n", ErrorCode::Type, ""},
      {"RUN_ASYNC of a number", "LOAD_CONST R0 1\nRUN_ASYNC R0 R1\n", ErrorCode::Type, ""},
      // b finishes first: a awaits a third future that is queued behind b.
      {"future_all keeps the order of its components",
       "ASYNC outer R1 0 R1\nASYNC inner R1 0 R2\nARRAY_NEW R3 R1 2\n"
       "HOST_CALL future_all R3 1 R4\nRUN_ASYNC R4 R5\nPRINT R5\n",
       ErrorCode::Ok, "7\n7\n[17, 7]\n"},
  };
  for (const Case& c : cases) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (general ? " (general step)" : " (fast forms)"));
      // Main gets eight registers, R0 to R7, which covers the highest one the cases use, R5.
      ProgramRun r = run_program(".version 5\n.function main 0 8\n" + c.main + "HALT\n" + kBodies,
                                 general);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.output, c.output);
    }
  }
}

// Having a caller is not enough to suspend: f was entered by CALL, so no future stands behind its
// frame that could be resumed later.
TEST(Async, AnOrdinaryFunctionGivenAFutureCannotAwait) {
  auto vm = machine(assemble_text(std::string(".version 5\n.function main 0 3\n"
                                              "ASYNC inner R1 0 R0\nCALL f R0 1 R1\nHALT\n"
                                              ".function f 1 2\nAWAIT R0 R1\nRETURN R1\n") +
                                  kBodies));
  EXPECT_EQ(run_vm(*vm), ErrorCode::Type);
  // The failing frame of f stays on top of main's, and main's R1 never receives a result.
  ASSERT_EQ(vm->frames.size(), 2u);
  EXPECT_TRUE(vm->frames[0].registers[1].value.is_null());
  // The refused AWAIT leaves nothing behind: no future is queued to run and none is registered as
  // waiting.
  EXPECT_TRUE(vm->ready_futures.empty());
  EXPECT_TRUE(vm->future_waiters.empty());
}

TEST(Async, AwaitRefusesWhileTwoPathsLive) {
  auto vm = machine(assemble_text(std::string(".version 5\n.function main 0 3\n"
                                              "ASYNC inner R1 0 R0\nAWAIT R0 R1\nHALT\n") +
                                  kBodies));
  // With one live path this AWAIT in entry code would end in Type, as a case in Programs shows.
  // The different code here means the path count is looked at first.
  vm->live_paths = 2;
  EXPECT_EQ(run_vm(*vm), ErrorCode::UnsupportedOperation);
}

}  // namespace
}  // namespace tuvo::vm::async_test
