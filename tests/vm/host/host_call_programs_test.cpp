// Assembled programs that build and use maps, sets and arrays through HOST_CALL, with the
// printed output compared byte for byte, the error codes of bad uses, and a runtime call
// reaching the host callback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/hostcall/vm_fixture.hpp"

namespace tuvo::vm::host_call_programs_test {
namespace {

using namespace hostcall_testing;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/hostcall/" + name);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened gives empty text instead of an exception, so emptiness is what
  // reveals a wrong name. ASSERT_FALSE would not compile here, because it returns void from a
  // function that returns a string.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

TEST(HostCallPrograms, Maps) {
  Outcome o = run_program(fixture("maps.tusm"));
  ASSERT_EQ(o.code, ErrorCode::Ok);
  // Maps print in insertion order, not sorted. A new value for an existing key keeps the key's
  // place: b goes from 1 to 3 and stays first, while c joins at the end. Keys are quoted, string
  // values are not.
  EXPECT_EQ(o.output,
            "{\"b\": 1, \"a\": 2}\n"
            "{\"b\": 3, \"a\": 2, \"c\": xyz}\n"
            "[b, a, c]\n"
            "xyz\n"
            "false\n"
            "2\n"
            "{\"b\": 3, \"a\": false, \"c\": xyz}\n");
}

TEST(HostCallPrograms, Sets) {
  Outcome o = run_program(fixture("sets.tusm"));
  ASSERT_EQ(o.code, ErrorCode::Ok);
  // An empty set still prints its prefix, which keeps it distinct from an empty map.
  EXPECT_EQ(o.output,
            "set{1, 2}\n"
            "set{}\n"
            "true\n"
            "set{1, 2, 3}\n"
            "set{2}\n"
            "set{1}\n");
}

TEST(HostCallPrograms, ArraysIndexedAndWalked) {
  Outcome o = run_program(fixture("arrays.tusm"));
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(o.output, "[10, twenty, 30]\n10\ntwenty\n30\n");
}

TEST(HostCallPrograms, RuntimeCallReachesTheCallback) {
  auto log = std::make_shared<CallbackLog>();
  Outcome o = run_program(fixture("callback.tusm"), recording_callback(log));
  ASSERT_EQ(o.code, ErrorCode::Ok);
  EXPECT_EQ(o.output, "7\n");
  // The callback must be reached exactly once, with the index of store_put.
  EXPECT_EQ(log->indices, std::vector<uint32_t>{hc(HostCall::store_put)});
  // The same program without a callback fails with Format, so the call has no built-in fallback.
  EXPECT_EQ(run_program(fixture("callback.tusm")).code, ErrorCode::Format);
}

TEST(HostCallPrograms, BadUsesFailWithTheirCodes) {
  struct Case {
    const char* name;
    // The text leaves out the final HALT, which the loop adds. HOST_CALL is written as name, first
    // argument register, count, destination.
    const char* program;
    ErrorCode code;
  };
  // The code depends on what is wrong. An unusable index into an array gives Limit, even when it
  // is text. A container of the wrong kind gives Type, and a missing or repeated key gives Key.
  // For an array of length 2 the valid indexes are 0 and 1, so 2 is already refused.
  const Case cases[] = {
      {"odd map_new", "LOAD_CONST R1 a\nHOST_CALL map_new R1 1 R0\n", ErrorCode::Type},
      {"number key", "LOAD_CONST R1 1\nLOAD_CONST R2 2\nHOST_CALL map_new R1 2 R0\n",
       ErrorCode::Type},
      {"repeated key",
       "LOAD_CONST R1 a\nLOAD_CONST R2 1\nLOAD_CONST R3 a\nLOAD_CONST R4 2\n"
       "HOST_CALL map_new R1 4 R0\n",
       ErrorCode::Key},
      {"missing key",
       "HOST_CALL map_new R0 0 R1\nLOAD_CONST R2 k\nHOST_CALL map_get R1 2 R0\n",
       ErrorCode::Key},
      {"missing key by index",
       "HOST_CALL map_new R0 0 R1\nLOAD_CONST R2 k\nHOST_CALL index_get R1 2 R0\n",
       ErrorCode::Key},
      {"fractional index",
       "ARRAY_NEW R1 R0 2\nLOAD_CONST R2 0.5\nHOST_CALL index_get R1 2 R0\n", ErrorCode::Limit},
      {"negative index",
       "ARRAY_NEW R1 R0 2\nLOAD_CONST R2 -1\nHOST_CALL index_get R1 2 R0\n", ErrorCode::Limit},
      {"text index", "ARRAY_NEW R1 R0 2\nLOAD_STRING R2 31\n"
                     "HOST_CALL index_get R1 2 R0\n",
       ErrorCode::Limit},
      {"index at length",
       "ARRAY_NEW R1 R0 2\nLOAD_CONST R2 2\nHOST_CALL index_set R1 3 R0\n", ErrorCode::Limit},
      {"index a string",
       "LOAD_CONST R1 abc\nLOAD_CONST R2 0\nHOST_CALL index_get R1 2 R0\n", ErrorCode::Type},
      {"set_new with an argument", "HOST_CALL set_new R0 1 R0\n", ErrorCode::Type},
      {"set algebra on a map",
       "HOST_CALL set_new R0 0 R1\nHOST_CALL map_new R0 0 R2\nHOST_CALL set_union R1 2 R0\n",
       ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_program(std::string(c.program) + "HALT\n").code, c.code);
  }
}

TEST(HostCallPrograms, FailedAssertionCarriesItsText) {
  // LOAD_STRING takes the bytes of its text in hex, which lets the message contain a space. The
  // assertion reads its condition from R1 and its message from R2.
  Outcome o = run_program(
      "LOAD_CONST R1 false\n"
      "LOAD_STRING R2 746f6f20736d616c6c\n"  // "too small"
      "HOST_CALL assert R1 2 R0\n"
      "HALT\n");
  EXPECT_EQ(o.code, ErrorCode::Assertion);
  // The message travels beside the error code in the outcome, not in the printed output.
  EXPECT_EQ(o.assert_message, std::optional<std::string>("too small"));
}

}  // namespace
}  // namespace tuvo::vm::host_call_programs_test
