// The runtime error report: the main line, every detail line and its order, the category
// words, the escaping of program texts, and the load-error lines.
#include <gtest/gtest.h>

#include "cli/error_report.hpp"

namespace tuvo::cli::run_error_report_test {
namespace {

vm::VmError record(ErrorCode code, std::string message) {
  vm::VmError e;
  e.code = code;
  e.message = std::move(message);
  e.operation = "execute";
  return e;
}

TEST(ErrorReport, ResourceLimitRecord) {
  vm::VmError e = record(ErrorCode::Limit, "instruction limit exceeded");
  // Kind 2 prints as "instructions" before the limit, while resource_unit is the word after the
  // observed amount. The two are separate fields that happen to agree here.
  e.resource_kind = 2;
  e.resource_limit = 1000;
  e.resource_observed = 1000;
  e.resource_unit = "instructions";
  EXPECT_EQ(format_runtime_error(e),
            "<bytecode>:0:1-0:1: error[resource-limit/TUVO_ERR_LIMIT]: instruction limit exceeded "
            "(operation execute) (instruction 0, opcode NOP)\n"
            "  resource: instructions limit 1000, observed 1000 instructions\n");
}

TEST(ErrorReport, PositionUsesTheFunctionNameAndLineTwice) {
  vm::VmError e = record(ErrorCode::Type, "TUVO_ERR_TYPE");
  e.function_name = "main";
  // The record has a line but no column, so the range is written as 12:1-12:1, with column 1 at
  // both ends.
  e.line = 12;
  e.operation = "BINARY";
  e.instruction = 9;
  e.opcode = 19;
  EXPECT_EQ(format_runtime_error(e),
            "main:12:1-12:1: error[type/TUVO_ERR_TYPE]: TUVO_ERR_TYPE (operation BINARY) "
            "(instruction 9, opcode BINARY)\n");
}

TEST(ErrorReport, EveryDetailLineInItsOrder) {
  vm::VmError e = record(ErrorCode::Cancelled, "task cancelled");
  // The fields are numbers that the report turns into words: resolution 6 is "cancelled", exact
  // support 2 is "unavailable" and resource kind 1 is "memory". Lineage and cancellation text
  // share one line. The printed order is that of the expected text, whatever order the fields are
  // set in.
  e.resolution = 6;
  e.remaining_alternatives = 0;
  e.exact_support = 2;
  e.exact_support_reason = "operation requires explicit sampling or approximation";
  e.lineage = 77;
  e.cancellation = "task cancelled";
  e.durability = "uncertain";
  e.path = "/tmp/out.txt";
  e.resource_kind = 1;
  e.resource_limit = 10;
  e.resource_observed = 11;
  e.resource_unit = "bytes";
  e.opcode = 200;  // an opcode above 89 is named UNKNOWN
  EXPECT_EQ(format_runtime_error(e),
            "<bytecode>:0:1-0:1: error[cancellation/TUVO_ERR_CANCELLED]: task cancelled "
            "(operation execute) (instruction 0, opcode UNKNOWN)\n"
            "  resolution: cancelled, remaining alternatives: 0\n"
            "  exact support: unavailable (operation requires explicit sampling or approximation)\n"
            "  cancellation: lineage 77 (task cancelled)\n"
            "  durability: uncertain\n"
            "  path: /tmp/out.txt\n"
            "  resource: memory limit 10, observed 11 bytes\n");
}

TEST(ErrorReport, WordTables) {
  vm::VmError e = record(ErrorCode::UnresolvedValue, "x");
  // The values 9 and 7 lie outside the word tables. Resolution and exact support fall back to
  // "unknown", but an unlisted resource kind prints as "none", and its line is still written.
  e.resolution = 9;
  e.remaining_alternatives = 4;
  e.exact_support = 7;
  e.exact_support_reason = "r";
  e.resource_kind = 9;
  e.resource_unit = "u";
  std::string text = format_runtime_error(e);
  EXPECT_NE(text.find("error[resolution/TUVO_ERR_UNRESOLVED_VALUE]"), std::string::npos);
  EXPECT_NE(text.find("\n  resolution: unknown, remaining alternatives: 4\n"), std::string::npos);
  EXPECT_NE(text.find("\n  exact support: unknown (r)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  resource: none limit 0, observed 0 u\n"), std::string::npos);
  // The record is reused with only the kind changed, to check the two remaining words, samples for
  // 5 and time for 6.
  for (uint32_t kind = 5; kind <= 6; ++kind) {
    e.resource_kind = kind;
    EXPECT_NE(format_runtime_error(e).find(kind == 5 ? "resource: samples" : "resource: time"),
              std::string::npos);
  }
}

TEST(ErrorReport, Categories) {
  struct Case {
    uint32_t code;
    const char* category;
  };
  // Codes are given as numbers, so renumbering the enum shows up here. Several codes can share a
  // category: 16, 25 and 31 are all resource limits.
  std::vector<Case> cases = {{0, "none"},         {4, "type"},          {5, "bytecode"},
                             {8, "bytecode"},     {13, "bytecode"},     {14, "bytecode"},
                             {15, "io"},          {16, "resource-limit"}, {25, "resource-limit"},
                             {31, "resource-limit"}, {18, "task"},      {19, "cancellation"},
                             {20, "timeout"},     {22, "unsupported"},  {23, "unsupported"},
                             {27, "parse"},       {28, "assertion"},    {29, "resolution"},
                             {30, "resolution"}};
  // These codes have no category word of their own and are reported as "validation".
  for (uint32_t v : {1u, 2u, 3u, 9u, 10u, 11u, 12u, 21u, 24u, 26u, 32u, 40u, 47u}) {
    cases.push_back({v, "validation"});
  }
  for (const auto& c : cases) {
    ErrorCode code;
    // The conversion returns false for a number that is no known code. Stopping there matters,
    // because code would otherwise be read without a value.
    ASSERT_TRUE(error_code_from_u32(c.code, &code));
    vm::VmError e = record(code, "m");
    // The closing space belongs to the pattern: it separates the message from the "(operation"
    // part, so the message must be exactly "m".
    std::string expected = std::string("error[") + c.category + "/" +
                           std::string(error_code_name(code)) + "]: m ";
    EXPECT_NE(format_runtime_error(e).find(expected), std::string::npos) << c.code;
  }
}

TEST(ErrorReport, ARecordWithoutDetailsIsOneLine) {
  vm::VmError e = record(ErrorCode::Ok, "");
  std::string text = format_runtime_error(e);
  // The empty message leaves two spaces in a row, one from each side of the place where it would
  // stand.
  EXPECT_EQ(text,
            "<bytecode>:0:1-0:1: error[none/TUVO_OK]:  (operation execute) (instruction 0, opcode "
            "NOP)\n");
}

TEST(ErrorReport, ProgramTextsCannotForgeLines) {
  EXPECT_EQ(escape_report_text("plain text: 1 < 2 \\ ok"), "plain text: 1 < 2 \\ ok");
  EXPECT_EQ(escape_report_text("a\nb\rc\td\x1b\x7f"), "a\\u000ab\\u000dc\\u0009d\\u001b\\u007f");
  EXPECT_EQ(escape_report_text("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 text is kept

  // The message imitates a resource detail line, and the function name and path carry line feeds
  // as well, so all three texts that a program can influence are tried together.
  vm::VmError e = record(ErrorCode::Assertion, "boom\n  resource: memory limit 1, observed 2 bytes");
  e.function_name = "f\nx";
  e.path = "/tmp/a\nb";
  std::string text = format_runtime_error(e);
  // One unescaped line feed from any of the three texts would raise this count to 3.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // the main line and the path line
  EXPECT_NE(text.find("f\\u000ax:0:1-0:1: error[assertion/TUVO_ERR_ASSERTION]: boom\\u000a  resource"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  path: /tmp/a\\u000ab\n"), std::string::npos) << text;
}

TEST(ErrorReport, LoadErrorLines) {
  EXPECT_EQ(format_read_error("p.tubc", "No such file or directory"),
            "p.tubc: error[TUVO_ERR_IO]: No such file or directory\n");
  // The fourth value, 3, is the position printed after the path; a read error has none.
  bytecode::BytecodeError error{"bad magic", 0, ErrorCode::Format, 3, 0};
  EXPECT_EQ(format_decode_error("p.tubc", error), "p.tubc:3: error[TUVO_ERR_FORMAT]: bad magic\n");
}

}  // namespace
}  // namespace tuvo::cli::run_error_report_test
