// Lazy sequences, bootstrap intervals, returns from body frames and the text of a failed
// assert inside a natively called function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/tasks/coroutine_support.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::calls_lazy_test {
namespace {

using namespace tuvo::vm::testing;

// main: R1 := LAZY sq over bound `bound`, then FORCE at `index`, printing the result; sq
// prints its argument before returning its square.
std::string lazy_program(const std::string& bound, const std::string& index) {
  return ".function main 0 4\nLOAD_CONST R0 " + bound + "\nLAZY R1 sq R0\nLOAD_CONST R2 " +
         index + "\nFORCE R3 R1 R2\nPRINT R3\nFORCE R3 R1 R2\nPRINT R3\nHALT\n"
         ".function sq 1 2\nPRINT R0\nBINARY R0 * R0 R1\nRETURN R1\n";
}

TEST(Lazy, BoundIndexAndArity) {
  struct Case {
    const char* bound;
    const char* index;
    ErrorCode code;
    const char* output;
  } cases[] = {
      {"2.9", "1", ErrorCode::Ok, "1\n1\n1\n1\n"},  // forced twice: called twice
      {"2.9", "0", ErrorCode::Ok, "0\n0\n0\n0\n"},
      {"2.9", "2", ErrorCode::Limit, ""},
      {"2.9", "1.5", ErrorCode::Type, ""},
      {"2.9", "-1", ErrorCode::Type, ""},
      {"-1", "0", ErrorCode::Type, ""},
      {"-0", "0", ErrorCode::Limit, ""},
      {"nan", "0", ErrorCode::Type, ""},
  };
  for (const Case& c : cases) {
    for (bool general : {false, true}) {
      SCOPED_TRACE(std::string(c.bound) + " " + c.index + (general ? " general" : " fast"));
      ProgramRun r = run_program(lazy_program(c.bound, c.index), general);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.vm->frames.size(), 1u);
    }
  }
}

TEST(Lazy, FunctionOfTwoParametersIsRefused) {
  ProgramRun r = run_program(
      ".function main 0 4\nLOAD_CONST R0 3\nLAZY R1 f R0\nLOAD_CONST R2 0\nFORCE R3 R1 R2\n"
      "HALT\n.function f 2 3\nRETURN R0\n",
      false);
  EXPECT_EQ(r.code, ErrorCode::Type);
  EXPECT_EQ(r.vm->frames.size(), 1u);
}

// main: data array in R1, count in R2, BOOTSTRAP into R3 with statistic `stat`, printed.
std::string bootstrap_program(const std::string& data, const std::string& count,
                              const std::string& functions) {
  return ".function main 0 8\n" + data + "LOAD_CONST R2 " + count +
         "\nBOOTSTRAP R3 R1 R2 stat\nPRINT R3\nHALT\n" + functions;
}

const char* kThree =
    "LOAD_CONST R4 1\nLOAD_CONST R5 2\nLOAD_CONST R6 3\nARRAY_NEW R1 R4 3\n";
// The first element of the data.
const char* kFirst = ".function stat 1 3\nLOAD_CONST R1 0\nARRAY_GET R0 R1 R2\nRETURN R2\n";

TEST(Bootstrap, ParametersAndStatistics) {
  struct Case {
    const char* name;
    std::string data;
    const char* count;
    std::string functions;
    ErrorCode code;
  } cases[] = {
      {"zero resamples", kThree, "0", kFirst, ErrorCode::InvalidParameters},
      {"fractional resamples", kThree, "2.5", kFirst, ErrorCode::InvalidParameters},
      {"empty data", "ARRAY_NEW R1 R4 0\n", "3", kFirst, ErrorCode::InvalidParameters},
      {"two parameters", kThree, "3", ".function stat 2 3\nRETURN R0\n", ErrorCode::Type},
      {"not a number", kThree, "3", ".function stat 1 2\nRETURN R0\n", ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun r = run_program(bootstrap_program(c.data, c.count, c.functions), false);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.vm->frames.size(), 1u);
  }
}

TEST(Bootstrap, ResultMapAndItsIndices) {
  ProgramRun r = run_program(bootstrap_program(kThree, "1", kFirst), false);
  ASSERT_EQ(r.code, ErrorCode::Ok);
  const Value& m = r.vm->frames.back().registers[3].value;
  ASSERT_TRUE(m.is(Variant::Map));
  std::vector<std::string> keys;
  const SharedMap& map = *m.get<Variant::Map>();
  for (const MapEntry& e : map.object.entries) keys.emplace_back(e.key->view());
  EXPECT_EQ(keys, (std::vector<std::string>{"estimate", "ci_low", "ci_high", "method",
                                            "procedure", "sample_count", "seed"}));
  const Slot* low = map_lookup(map.object.entries, "ci_low");
  const Slot* high = map_lookup(map.object.entries, "ci_high");
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->value.as_number(), high->value.as_number());
  EXPECT_EQ(r.output.rfind("{\"estimate\": 1, \"ci_low\": ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\"method\": sampled, \"procedure\": bootstrap, \"sample_count\": 1, "
                          "\"seed\": " + std::to_string(r.vm->seed) + "}\n"),
            std::string::npos)
      << r.output;

  // Forty resamples of the first element: ci_low is the smallest of the sorted results at
  // index 1 and ci_high the one at index 39; the same seed gives the same map.
  ProgramRun a = run_program(bootstrap_program(kThree, "40", kFirst), false);
  ProgramRun b = run_program(bootstrap_program(kThree, "40", kFirst), true);
  ASSERT_EQ(a.code, ErrorCode::Ok);
  EXPECT_EQ(a.output, b.output);
}

TEST(Bootstrap, ResultsAreChargedAsTheyArrive) {
  // 200,000 results cannot be kept under one MiB; nothing is reserved up front either.
  auto vm = machine(assemble_text(bootstrap_program("LOAD_CONST R4 1\nARRAY_NEW R1 R4 1\n",
                                                    "200000", kFirst)));
  ASSERT_EQ(set_memory_limit(*vm, 1u << 20), ErrorCode::Ok);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Oom);
  EXPECT_EQ(vm->frames.size(), 1u);
}

// "inner" as string bytes.
const char* kInnerAssert =
    ".function fails 1 4\nLOAD_CONST R1 false\nLOAD_STRING R2 696e6e6572\nHOST_CALL assert R1 2 R3\n"
    "LOAD_CONST R1 0\nARRAY_GET R0 R1 R2\nRETURN R2\n";

TEST(AssertMessage, BelongsToTheFailureItCameWith) {
  std::string text = std::string(".function main 0 8\nLOAD_CONST R4 1\nARRAY_NEW R1 R4 1\n"
                                 "LOAD_CONST R2 3\nLOAD_FUNCTION R0 fails\n"
                                 "BINARY R0 + R1 R5\nHALT\n") +
                     kInnerAssert;
  auto vm = machine(assemble_text(text));
  Slot arg = Slot(Value::number(1));
  Slot out;
  // A native caller that drops the failure.
  EXPECT_EQ(call_function(*vm, 1, std::span<const Slot>(&arg, 1), 0, out), ErrorCode::Assertion);
  EXPECT_EQ(run_vm(*vm), ErrorCode::Type);
  EXPECT_EQ(vm->error.message, "TUVO_ERR_TYPE");

  ProgramRun r = run_program(bootstrap_program("LOAD_CONST R4 1\nARRAY_NEW R1 R4 1\n", "3",
                                               std::string(kInnerAssert) +
                                                   ".function stat 1 2\nCALL fails R0 1 R1\n"
                                                   "RETURN R1\n"),
                             false);
  EXPECT_EQ(r.code, ErrorCode::Assertion);
  EXPECT_EQ(r.vm->error.message, "inner");
}

}  // namespace
}  // namespace tuvo::vm::calls_lazy_test
