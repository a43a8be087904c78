// The debugger: its argument shapes, the stop report and prompt, stepping, continuing,
// quitting, the end of the program, and the names of member frames.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bytecode/assembler.hpp"
#include "cli/cli_main.hpp"
#include "cli/cli_run.hpp"
#include "cli/debugger.hpp"
#include "cli/fixture_compiler.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::testing::debugger_test {
namespace {

namespace fs = std::filesystem;

// Runs the debug command in a child process with scripted commands on its standard input, then
// checks output, error text and exit status. The Debugger fixture gives each test a temporary
// directory where the program is written first and then named by a relative path. FixtureCompiler
// builds on it and swaps the compiler through the environment, so a test can choose the exact
// instructions to be stepped. Breakpoint parsing and frame naming are tested by direct calls,
// without a child.
constexpr const char* kPrompt = "debug [s]tep [c]ontinue [q]uit> ";

class Debugger : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("debugger")).string(); }
  void TearDown() override { fs::remove_all(dir_); }
  // The input is the child's whole standard input, one command per line; an empty string makes the
  // first prompt meet end of input.
  CliResult debug(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> words = {"debug"};
    words.insert(words.end(), args.begin(), args.end());
    return run_tuvo(words, dir_, input);
  }
  std::string dir_;
};

TEST_F(Debugger, ShapesOutsideTheTwoFormsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"p.tusm"},
      {"tuvo"},
      {"p.tuvo", "--break"},
      {"p.tuvo", "-b", "3"},
      {"p.tuvo", "--breakpoint", "3"},
      {"p.tuvo", "--break", "3", "x"},
  };
  // None of the named files exist, so status 2 rather than 1 shows that the argument shape is
  // judged before a file is opened.
  for (const auto& args : cases) {
    CliResult r = debug(args, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cli::usage_text());
  }
  // ".tuvo" passes the shape check; the missing file is the compiler's failure.
  CliResult missing = debug({".tuvo"}, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read source file"), std::string::npos) << missing.err;
}

// The value must fit 32 bits: 4294967295 is the largest accepted and one more yields no value. A
// leading plus is allowed, a minus is not.
TEST(DebuggerBreakpoint, LineValues) {
  EXPECT_EQ(cli::parse_breakpoint_line("+3"), 3u);
  EXPECT_EQ(cli::parse_breakpoint_line("0"), 0u);
  EXPECT_EQ(cli::parse_breakpoint_line("4294967295"), 4294967295u);
  EXPECT_FALSE(cli::parse_breakpoint_line("abc"));
  EXPECT_FALSE(cli::parse_breakpoint_line("4294967296"));
  EXPECT_FALSE(cli::parse_breakpoint_line("-1"));
}

TEST_F(Debugger, ReportPromptAndCommands) {
  spill(dir_ + "/p.tuvo", "print(1);\nprint(2);\n");
  const std::string first = std::string("BREAK line=1 instruction=1 function=<entry> frames=1\n") + kPrompt;
  CliResult quit = debug({"p.tuvo"}, "q\n");
  // Quitting counts as failure, and print(1) has not run yet, so nothing follows the prompt.
  EXPECT_EQ(quit.status, 1);
  EXPECT_EQ(quit.out, first);

  CliResult cont = debug({"p.tuvo"}, "c\n");
  EXPECT_EQ(cont.status, 0);
  EXPECT_EQ(cont.out, first + "1\n2\n");

  // End of input at the prompt acts like c: the program runs to its end with status 0.
  CliResult end = debug({"p.tuvo"}, "");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, first + "1\n2\n");

  // The byte 0xff can never occur in valid UTF-8; such a command fails the run instead of
  // prompting again.
  CliResult bad = debug({"p.tuvo"}, "\xff\n");
  EXPECT_EQ(bad.status, 1);

  // A breakpoint on a line no instruction carries: runs to the end without a report.
  CliResult none = debug({"p.tuvo", "--break", "9"}, "");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "1\n2\n");
  // A breakpoint that cannot be read is no breakpoint.
  EXPECT_EQ(debug({"p.tuvo", "--break", "abc"}, "q\n").out, first);
  // Line 2 stops after the first print.
  CliResult two = debug({"p.tuvo", "--break", "+2"}, "c\n");
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.out.substr(0, 2), "1\n");
  EXPECT_NE(two.out.find("BREAK line=2 "), std::string::npos);
  EXPECT_EQ(two.out.substr(two.out.size() - 2), "2\n");

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().find("tuvo-debug"), std::string::npos);
  }
}

TEST_F(Debugger, SteppingIntoAFunctionAndTheEndOfTheProgram) {
  // Entry code, HALT, then f: stepping never runs f's code after the HALT.
  spill(dir_ + "/halt.tuvo", "fn f() { print(2); }\nprint(1);\n");
  std::string steps;
  // One script serves the three programs below; steps left over when a program ends have no
  // effect.
  for (int i = 0; i < 40; ++i) steps += "s\n";
  CliResult halted = debug({"halt.tuvo"}, steps);
  EXPECT_EQ(halted.status, 0);
  EXPECT_NE(halted.out.find("1\n"), std::string::npos);
  // This text would also match a report ending in frames=2, so it rules out a stop inside f as
  // well as f's print.
  EXPECT_EQ(halted.out.find("2\n"), std::string::npos);
  EXPECT_EQ(halted.out.substr(halted.out.size() - std::string(kPrompt).size()), kPrompt);

  spill(dir_ + "/call.tuvo", "fn f() { print(2); }\nf();\n");
  CliResult called = debug({"call.tuvo"}, steps);
  EXPECT_EQ(called.status, 0);
  // The count includes the entry frame, so a stop inside f shows 2.
  EXPECT_NE(called.out.find("function=f frames=2\n"), std::string::npos) << called.out;
  EXPECT_NE(called.out.find("2\n"), std::string::npos);

  spill(dir_ + "/fail.tuvo", "print(1 / 0);\n");
  CliResult failed = debug({"fail.tuvo"}, steps);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("error["), std::string::npos);
  EXPECT_EQ(debug({"fail.tuvo"}, "c\n").status, 1);
}

// A fixture compiler that writes `assembly` whatever the source says, installed for the
// children of this test through TUVO_COMPILER_TUBC.
class FixtureCompiler : public Debugger {
 protected:
  // Children inherit the variable from this process, so it must be set before debug is called. The
  // source is left empty because its text has no influence on the instructions.
  void install(const std::string& assembly) {
    std::string compiler = write_fixture_compiler(dir_, 1, assembly);
    ASSERT_FALSE(compiler.empty());
    ::setenv("TUVO_COMPILER_TUBC", compiler.c_str(), 1);
    spill(dir_ + "/p.tuvo", "");
  }
  // The variable belongs to the whole test process; left set, it would point later tests at a
  // compiler in a deleted directory.
  void TearDown() override {
    ::unsetenv("TUVO_COMPILER_TUBC");
    Debugger::TearDown();
  }
};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(FixtureCompiler, AReturnFromTheEntryEndsTheProgram) {
  install(".version 5\nLOAD_CONST R0 1\nPRINT R0\nRETURN R0\n.function f 0 1\nLOAD_CONST R0 2\nPRINT R0\nRETURN R0\n");
  CliResult r = debug({"p.tuvo"}, "s\ns\ns\ns\ns\ns\ns\ns\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // One stop for each entry instruction: load, print, return. The third s runs the return and ends
  // the program, so f's code right behind it is never reached.
  EXPECT_EQ(count_of(r.out, "BREAK "), 3u);
  EXPECT_EQ(count_of(r.out, std::string(kPrompt) + "1\n"), 1u);
  EXPECT_EQ(r.out.find("2\n"), std::string::npos);
}

TEST_F(FixtureCompiler, TheLastInstructionIsReportedAndStepped) {
  install(".version 5\nLOAD_CONST R0 7\nPRINT R0\n");
  CliResult r = debug({"p.tuvo"}, "s\ns\ns\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("BREAK line=2 instruction=1 function=<entry> frames=1\n") + kPrompt +
                       "BREAK line=3 instruction=2 function=<entry> frames=1\n" + kPrompt + "7\n");
}

// A member frame is named by its descriptor's short name and the member.
TEST(DebuggerFrameNames, MemberFrames) {
  auto chunk = std::make_shared<bytecode::Chunk>();
  chunk->version = 6;
  chunk->functions = {{"area_body", 0, 1, 0}, {"x_default", 1, 1, 0}};
  chunk->instructions.resize(2);
  auto point = std::make_shared<bytecode::Descriptor>();
  point->kind = "class";
  point->qualified_name = "project/geo/Point";
  point->fields = {bytecode::Field{"x", "Number", "public", false, 1}};
  point->methods = {bytecode::Method{"area", "public", false, {}, "Number", 0, 0, false}};
  bytecode::DescriptorMap types = {{7, point}};
  std::unique_ptr<vm::Vm> machine = vm::new_vm(chunk);
  EXPECT_EQ(cli::debug_function_name(*machine, types), "<entry>");

  machine->frames.back().function = 0;
  // The 7 is the key of the Point descriptor in types, and the short name is the last segment of
  // project/geo/Point.
  machine->frames.back().method = vm::MethodIdentity{1, 7, 0};
  EXPECT_EQ(cli::debug_function_name(*machine, types), "Point.area");
  machine->frames.back().function = 1;
  machine->frames.back().method = vm::MethodIdentity{1, 7, 1};
  EXPECT_EQ(cli::debug_function_name(*machine, types), "Point.<default:x>");
  // An unknown descriptor keeps the function's own name.
  machine->frames.back().method = vm::MethodIdentity{1, 8, 1};
  EXPECT_EQ(cli::debug_function_name(*machine, types), "x_default");
}

}  // namespace
}  // namespace tuvo::testing::debugger_test
