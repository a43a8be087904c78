/*
 * Runs the asm, dis and verify commands and compares their exit status, standard output and
 * standard error with exact texts. The fixture gives each test its own temporary directory, where
 * sources are written, assembled and read back. Tests that expect a relative name in a message
 * pass that directory to run_tuvo as the working directory. Expected listings are put together by
 * listing_line, and TubcBuilder supplies expected bytecode as well as files that must be refused.
 * Faults in the input give status 1, faults in the options status 2.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/tubc_builder.hpp"
#include "cli/cli_main.hpp"
#include "cli/cli_run.hpp"

namespace tuvo::testing::bytecode_commands_test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kFixtures = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/asm/";

// Binary mode keeps bytes such as "\r\n" and "\xff" as given. The temporary stream is closed at
// the end of the statement, so the file is complete before a command reads it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// One listing line: index, mnemonic padded to 20, operands, source line.
std::string listing_line(const std::string& index, const std::string& mnemonic, const std::string& operands,
                         int line) {
  // For HALT, 16 spaces of padding, the separator and the two spaces before the semicolon make 19
  // in a row, as the operands are empty. The size check matters because resize would cut a longer
  // mnemonic.
  std::string padded = mnemonic;
  if (padded.size() < 20) padded.resize(20, ' ');
  return index + " " + padded + " " + operands + "  ; line " + std::to_string(line) + "\n";
}

class BytecodeCommands : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("bytecode"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Assembles `text` from a.tusm into a.tubc and returns the bytecode path.
  std::string assembled(const std::string& text) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The path is
    // returned even when assembling failed, and the caller then fails on the missing file. A
    // successful asm must print nothing on either stream.
    write_file(path("a.tusm"), text);
    CliResult r = run_tuvo({"asm", path("a.tusm"), "-o", path("a.tubc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    return path("a.tubc");
  }

  std::string dir_;
};

// Both dis and verify print this listing for a lone HALT, and verify adds its "verified" line
// after it.
const std::string kHaltListing = "TUBC v2 entry=0 constants=0 functions=0 instructions=1\n" +
                                 listing_line("0000", "HALT", "", 1);

TEST_F(BytecodeCommands, AssembleThenVerifyHalt) {
  std::string tubc = assembled("HALT\n");
  // The exact size catches a change in the width of the header or of an instruction, which a
  // listing would not show.
  EXPECT_EQ(fs::file_size(tubc), 45u);
  fs::rename(tubc, path("h.tubc"));
  CliResult v = run_tuvo({"verify", "h.tubc"}, dir_);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, kHaltListing + "verified\n");
  EXPECT_EQ(v.err, "");
  CliResult d = run_tuvo({"dis", "h.tubc"}, dir_);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, kHaltListing);
  EXPECT_EQ(d.err, "");
}

TEST_F(BytecodeCommands, ListingOfAFixture) {
  CliResult a = run_tuvo({"asm", kFixtures + "listing.tusm", "-o", path("l.tubc")});
  ASSERT_EQ(a.status, 0) << a.err;
  CliResult d = run_tuvo({"dis", path("l.tubc")});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.out, "TUBC v2 entry=0 constants=3 functions=1 instructions=7\n" +
                       listing_line("0000", "LOAD_CONST", "R0 constant[0]", 5) +
                       listing_line("0001", "PRINT", "R0", 6) +
                       listing_line("0002", "LOAD_CONST", "R1 constant[1]", 7) +
                       listing_line("0003", "LOAD_CONST", "R2 constant[2]", 8) +
                       listing_line("0004", "BINARY", "a=1 b=2 c=3 imm=0", 9) +
                       listing_line("0005", "JUMP_IF_FALSE", "R3 -> 6", 20) +
                       listing_line("0006", "HALT", "", 20));
}

TEST_F(BytecodeCommands, AssembleErrorsNameTheFileLineInstructionAndOpcode) {
  struct Case {
    std::string text;
    std::string tail;  // after "{path}:"
  };
  // Counting from 0 to 10'000 inclusive declares 10'001 functions, enough for the count limit to
  // refuse the chunk.
  std::string functions;
  for (int i = 0; i <= 10'000; ++i) functions += ".function f" + std::to_string(i) + " 0 1\n";
  const std::vector<Case> cases = {
      {"NOP\n\nMOVE R1\n", "3:1-3:1: error[TUVO_ERR_FORMAT]: MOVE expects 2 operands (instruction 1, opcode NOP)"},
      {"JUMP away\n", "0:1-0:1: error[TUVO_ERR_JUMP]: unknown label away (instruction 0, opcode JUMP)"},
      {"LOAD_FUNCTION R0 g\nHALT\n",
       "0:1-0:1: error[TUVO_ERR_FORMAT]: unknown function g (instruction 0, opcode CALL)"},
      {".function f 0 2\n.line 12\nGENERATOR f R0 0 R1\nHALT\n",
       "12:1-12:1: error[TUVO_ERR_OPCODE]: unknown opcode 74 (instruction 0, opcode GENERATOR)"},
      {"STATE_NEW R0 K3 0 0\n", "0:1-0:1: error[TUVO_ERR_CONSTANT]:  (instruction 0, opcode NOP)"},
      {".version 9\n", "1:1-1:1: error[TUVO_ERR_INCOMPATIBLE_FORMAT]: unsupported version (instruction 1, opcode NOP)"},
      // A chunk the file reader would refuse is never written.
      {functions + "HALT\n", "0:1-0:1: error[TUVO_ERR_LIMIT]: chunk exceeds count limits (instruction 0, opcode NOP)"},
  };
  for (const Case& c : cases) {
    // Cut short because the last case holds thousands of lines.
    SCOPED_TRACE(c.text.substr(0, 60));
    write_file(path("e.tusm"), c.text);
    CliResult r = run_tuvo({"asm", path("e.tusm"), "-o", path("e.tubc")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, path("e.tusm") + ":" + c.tail + "\n");
    // The cases share one output name, so this also shows that none of the earlier ones left a
    // file behind.
    EXPECT_FALSE(fs::exists(path("e.tubc")));
  }
}

TEST_F(BytecodeCommands, AssembleInputAndOutputFailures) {
  CliResult missing = run_tuvo({"asm", "nope.tusm", "-o", "out.tubc"}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "nope.tusm: error[TUVO_ERR_IO]: No such file or directory\n");

  // The bad byte stands in a comment, so the whole file is checked for UTF-8 and not just the
  // parts that become code.
  write_file(path("bad.tusm"), "HALT # \xff\n");
  CliResult bad = run_tuvo({"asm", "bad.tusm", "-o", "out.tubc"}, dir_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "bad.tusm: error[TUVO_ERR_IO]: file is not valid UTF-8\n");
  EXPECT_FALSE(fs::exists(path("out.tubc")));

  // The program is valid, which leaves writing as the step that fails. The message therefore names
  // the output path and not the source.
  write_file(path("ok.tusm"), "HALT\n");
  CliResult nodir = run_tuvo({"asm", "ok.tusm", "-o", "no/such/dir/out.tubc"}, dir_);
  EXPECT_EQ(nodir.status, 1);
  EXPECT_EQ(nodir.err, "no/such/dir/out.tubc: error[TUVO_ERR_IO]: cannot write output file: No such file or directory\n");
}

TEST_F(BytecodeCommands, AssembleReplacesTheOutputAndLeavesNoTemporary) {
  write_file(path("out.tubc"), "old contents");
  write_file(path("ok.tusm"), "NOP\r\nHALT\r\n");
  CliResult r = run_tuvo({"asm", "ok.tusm", "-o", "out.tubc"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Operands that an instruction does not use are stored as 0xFFFFFFFF, not as zero.
  bytecode::test::TubcBuilder expected;
  expected.header(2, 0, 0, 2)
      .instruction(0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1)
      .instruction(31, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2);
  EXPECT_EQ(read_file(path("out.tubc")), bytes_of(expected.bytes()));
  size_t entries = 0;
  // The two entries are ok.tusm and out.tubc. A leftover temporary file would be a third.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(BytecodeCommands, DisAndVerifyOptions) {
  std::string tubc = assembled("HALT\n");
  struct Case {
    Args args;
    int status;
    std::string err;
  };
  const std::string usage = cli::usage_text();
  // Limits are tested on both sides. 17592186044415 MiB is the largest count whose bytes fit in 64
  // bits; one more makes 2^64. Breakpoint lines run from 1 to 4294967295. A seed may be 0, while a
  // worker count, memory limit or instruction limit may not. A plus sign is allowed, a minus sign
  // or trailing space is not, and a missing value reads like a bad one. Words after "--" are not
  // examined, so a bad seed passes there, but a file named after it does not count.
  const std::vector<Case> cases = {
      {{tubc, "--trace", "--seed", "9"}, 0, ""},
      {{"--debug", "--stats", tubc, "--seed", "+7", "--seed", "0"}, 0, ""},
      {{tubc, "--", "more", "-x", "--seed", "x"}, 0, ""},
      {{tubc, "--workers", "3", "--max-tasks", "+1", "--instruction-limit", "18446744073709551615"}, 0, ""},
      {{tubc, "--memory-limit-mib", "17592186044415", "--break", "+4294967295"}, 0, ""},
      {{tubc, "--seed", "x"}, 2, "invalid seed\n"},
      {{tubc, "--seed", "-1"}, 2, "invalid seed\n"},
      {{tubc, "--seed", "18446744073709551616"}, 2, "invalid seed\n"},
      {{tubc, "--seed", "+"}, 2, "invalid seed\n"},
      {{tubc, "--seed", ""}, 2, "invalid seed\n"},
      {{tubc, "--seed"}, 2, "invalid seed\n"},
      {{"--break", "0", tubc}, 2, "invalid breakpoint line\n"},
      {{tubc, "--break", "4294967296"}, 2, "invalid breakpoint line\n"},
      {{tubc, "--break"}, 2, "invalid breakpoint line\n"},
      {{tubc, "--workers", "0"}, 2, "invalid scheduler limit\n"},
      {{tubc, "--max-tasks"}, 2, "invalid scheduler limit\n"},
      {{tubc, "--memory-limit-mib", "17592186044416"}, 2, "invalid memory limit\n"},
      {{tubc, "--memory-limit-mib", "0"}, 2, "invalid memory limit\n"},
      {{tubc, "--instruction-limit", "0"}, 2, "invalid instruction limit\n"},
      {{tubc, "--seed", "1 "}, 2, "invalid seed\n"},
      // The first problem from the left decides.
      {{"--workers", "0", "--seed", "x", tubc}, 2, "invalid scheduler limit\n"},
      {{tubc, "--format", "json"}, 2, usage},
      {{tubc, "-"}, 2, usage},
      {{tubc, tubc}, 2, usage},
      {{"--", tubc}, 2, usage},
      {{"--seed", "1"}, 2, usage},
  };
  // Both commands take the same options, and the accepted ones leave the output unchanged.
  for (const char* command : {"dis", "verify"}) {
    for (const Case& c : cases) {
      Args args = c.args;
      args.insert(args.begin(), command);
      SCOPED_TRACE(::testing::PrintToString(args));
      CliResult r = run_tuvo(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      if (c.status == 0) {
        EXPECT_EQ(r.out, kHaltListing + (std::string(command) == "verify" ? "verified\n" : ""));
      } else {
        // Options are checked before anything is listed, even when the file itself is good.
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

TEST_F(BytecodeCommands, LoadErrors) {
  using bytecode::test::TubcBuilder;
  write_file(path("magic.tubc"), bytes_of(TubcBuilder().raw("TUBX").zeros(20).bytes()));
  write_file(path("empty.tubc"), bytes_of(TubcBuilder().header(2, 0, 0, 0).bytes()));
  // The last argument is the instruction's source line, and it returns as the 7 in the expected
  // message.
  write_file(path("opcode.tubc"), bytes_of(TubcBuilder().header(6, 0, 0, 1).instruction(200, 0, 0, 0, 0, 7).bytes()));
  {
    // The block closes the stream, so the four bytes are on disk before resize_file extends the
    // file. They are the right magic, which leaves the size as the fault.
    std::ofstream big(path("big.tubc"), std::ios::binary);
    big << "TUBC";
  }
  // One byte more than 64 MiB, which is 67'108'864.
  fs::resize_file(path("big.tubc"), 67'108'865);
  fs::create_directory(path("dir.tubc"));

  struct Case {
    std::string file;
    std::string err;
  };
  // Faults in the content name a line, 0 where no instruction is to blame. Failures to read the
  // file have no line at all, and an empty file name leaves the message starting with the colon.
  const std::vector<Case> cases = {
      {"magic.tubc", "magic.tubc:0: error[TUVO_ERR_INCOMPATIBLE_FORMAT]: invalid TUBC magic\n"},
      {"empty.tubc", "empty.tubc:0: error[TUVO_ERR_FORMAT]: chunk has no valid entry point\n"},
      {"opcode.tubc", "opcode.tubc:7: error[TUVO_ERR_OPCODE]: unknown opcode 200\n"},
      {"big.tubc", "big.tubc:0: error[TUVO_ERR_LIMIT]: chunk exceeds size limit\n"},
      {"missing.tubc", "missing.tubc: error[TUVO_ERR_IO]: No such file or directory\n"},
      {"dir.tubc", "dir.tubc: error[TUVO_ERR_IO]: Is a directory\n"},
      {"", ": error[TUVO_ERR_IO]: No such file or directory\n"},
  };
  for (const char* command : {"dis", "verify"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.file);
      CliResult r = run_tuvo({command, c.file}, dir_);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace tuvo::testing::bytecode_commands_test
