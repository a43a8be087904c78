// The compile pipeline: the checks and writes after the compiler run (assembly text handed in
// directly), the diagnostics printer, the private temporary files, and, end to end with
// fixture compilers, the compiler lookup and the compile and run-source commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "bytecode/chunk.hpp"
#include "cli/cli_run.hpp"
#include "cli/compile_pipeline.hpp"
#include "cli/error_report.hpp"
#include "cli/temp_files.hpp"

namespace tuvo::testing::compile_pipeline_test {
namespace {

namespace fs = std::filesystem;
using cli::CompileError;

// Runs `binary` with `args` in `cwd` under exactly the environment `env`.
CliResult run_with_env(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                       const std::map<std::string, std::string>& env) {
  // The output files live in a directory of their own, so tests that look into `cwd` or TMPDIR
  // find nothing of this helper's there, as long as TMPDIR is set only in `env`.
  std::string io = make_temp_dir("pipe-io");
  std::string out_path = io + "/out", err_path = io + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard input is at its end from the start, so a program that reads it cannot wait on the
    // terminal of the test run.
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // `words` and `pairs` own the characters that `argv` and `envp` point into. Each is filled
    // completely before its pointers are taken, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto& [k, v] : env) pairs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& p : pairs) envp.push_back(p.data());
    envp.push_back(nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  CliResult r;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  fs::remove_all(io);
  return r;
}

// The sanitizer runtime reads its own settings from the environment; keep them.
std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set stays out of the map; it is not passed on as an empty one.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// Assembly text of a string literal operand.
std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. Each byte gives two
  // digits, high half first: "A" is 0x41 and becomes "41".
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

class Pipeline : public ::testing::Test {
 protected:
  // The canonical path has its symbolic links resolved, so the paths the tests build from `dir_`
  // can be compared with printed ones character by character.
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("pipe")).string(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Assembles `text` as a fixture compiler named `name` in the test's directory.
  std::string fixture_compiler(const std::string& name, const std::string& text) {
    std::string source = dir_ + "/" + name + ".tusm";
    std::string out = dir_ + "/" + name + ".tubc";
    spill(source, text);
    CliResult r = run_tuvo({"asm", source, "-o", out});
    // The path is returned even when the assembly fails; the recorded failure then carries the
    // assembler's message, ahead of whatever the test itself reports.
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // A compiler that fails with assert(false, message).
  std::string failing_compiler(const std::string& message) {
    // The call reads two arguments starting at R0, the condition and the message, and names R2 for
    // its result. The message goes in as hex digits, so its quotes and spaces need no escaping in
    // the assembly text.
    return fixture_compiler("fail", "LOAD_CONST R0 false\nLOAD_STRING R1 " + hex(message) +
                                        "\nHOST_CALL assert R0 2 R2\nHALT\n");
  }

  std::string dir_;
};

std::string diagnostics(const CompileError& e) { return cli::format_compile_diagnostics(e); }

// ---- After the compiler run -------------------------------------------------------------------

TEST_F(Pipeline, UnweightedPossibilitySampledRightAfterItsBuildIsRefused) {
  const std::string head = "LOAD_CONST R0 1\nLOAD_CONST R1 2\nARRAY_NEW R2 R0 2\n.line 7\nPOSSIBILITY_BUILD R2 R3\n";
  const std::string out = dir_ + "/p.tubc";
  auto err = cli::finish_compile(head + "INFO_SAMPLE R3 R4\nHALT\n", "src.tuvo", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(diagnostics(*err),
            "src.tuvo:7:1-7:1: error[TUVO_ERR_UNSUPPORTED_OPERATION]: possibility has no weights; use "
            "distribution(...) before sample (instruction 4, opcode INFO_SAMPLE)\n");
  // The refusal comes before the output file is made, so a rejected program leaves nothing at the
  // output path.
  EXPECT_FALSE(fs::exists(out));

  // Any instruction between the two, or a sample of another register, passes.
  EXPECT_FALSE(cli::finish_compile(head + "NOP\nINFO_SAMPLE R3 R4\nHALT\n", "src.tuvo", out));
  // The build puts its result in R3, so sampling R2, the array it was built from, is not matched
  // by the check.
  EXPECT_FALSE(cli::finish_compile(head + "INFO_SAMPLE R2 R4\nHALT\n", "src.tuvo", out));
}

TEST_F(Pipeline, SamplingVersionRule) {
  struct Case {
    std::string text;
    uint32_t version;
  };
  // Sampling raises the version to at least 5, whether the text declares none or a lower one such
  // as 3. A program without sampling gets 2 here, and a declared 6 is kept, not lowered to 5.
  const std::vector<Case> cases = {
      {"LOAD_CONST R0 1\nINFO_SAMPLE R0 R1\nHALT\n", 5},
      {".version 3\nLOAD_CONST R0 1\nINFO_SAMPLE R0 R1\nHALT\n", 5},
      {"LOAD_CONST R0 1\nHALT\n", 2},
      {".version 6\n.function main 0 4\nLOAD_CONST R0 1\nINFO_SAMPLE R0 R1\nVALUE_NEW R2 - " +
           hex("{\"fields\":[],\"implements\":[],\"kind\":\"value\",\"methods\":[],"
               "\"qualified_name\":\"project/m/P\",\"schema_version\":1}") +
           " 0\nHALT\n",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = dir_ + "/v.tubc";
    auto err = cli::finish_compile(c.text, "v.tuvo", out);
    // A refused case is recorded and skipped, so the remaining cases still run and no old or
    // absent file is loaded for this one.
    if (err) {
      ADD_FAILURE() << diagnostics(*err);
      continue;
    }
    auto chunk = bytecode::load_chunk_file(out);
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(chunk->version, c.version);
  }
}

TEST_F(Pipeline, AssemblerRefusalNamesTheSource) {
  auto err = cli::finish_compile(".line 4\nBOGUS R0\n", "m.tuvo", dir_ + "/x.tubc");
  ASSERT_TRUE(err);
  EXPECT_EQ(diagnostics(*err), "m.tuvo:4:1-4:1: error[TUVO_ERR_OPCODE]: unknown instruction BOGUS (instruction 0, "
                               "opcode NOP)\n");
}

// A long program branches more often than a hand-written text may: the compiler's text is
// assembled with bounds that grow with it.
TEST_F(Pipeline, ManyBranchesAssemble) {
  std::string text;
  // Every round adds two instructions and four labels' worth of text; its else and end labels both
  // name the instruction after the round.
  for (int i = 0; i < 9000; ++i) {
    const std::string n = std::to_string(i);
    text += "JUMP_IF_FALSE R0 else" + n + "\nJUMP end" + n + "\nelse" + n + ":\nend" + n + ":\n";
  }
  text += "HALT\n";
  const std::string out = dir_ + "/branches.tubc";
  auto err = cli::finish_compile(text, "long.tuvo", out);
  ASSERT_FALSE(err) << diagnostics(*err);
  auto chunk = bytecode::load_chunk_file(out);
  ASSERT_TRUE(chunk) << chunk.error().message;
  // 9000 rounds of two instructions and the final HALT make 18001. The last round starts at 2 *
  // 8999 = 17998, and its conditional jump goes past the JUMP at 17999 to the HALT at 18000.
  EXPECT_EQ(chunk->instructions.size(), 18001u);
  EXPECT_EQ(chunk->instructions[17998].imm, 18000u);
}

TEST_F(Pipeline, UnwritableOutput) {
  // The parent directory is deliberately absent: finish_compile does not create it, and the
  // diagnostic names the output path, not the source, with no line or column.
  const std::string out = dir_ + "/missing/x.tubc";
  auto err = cli::finish_compile("HALT\n", "m.tuvo", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(diagnostics(*err), out + ": error[TUVO_ERR_IO]: cannot write output file: No such file or directory\n");
}

// ---- The printer --------------------------------------------------------------------------------

TEST(CompileDiagnostics, CompilerFailuresArePlacedByTheirMessage) {
  struct Case {
    std::string message;
    ErrorCode code;
    std::string expected;  // empty: the full runtime report
  };
  const std::vector<Case> cases = {
      {"parse error at line 3 column 7: expected \";\"", ErrorCode::Assertion,
       "main.tuvo:3:7-3:7: error[parse/TUVO_ERR_PARSE]: parse error at line 3 column 7: expected \";\"\n"},
      {"type error at line x column 2: unknown name", ErrorCode::Assertion,
       "main.tuvo:1:2-1:2: error[validation/TUVO_ERR_TYPE]: type error at line x column 2: unknown name\n"},
      {"type error at line 9: no column", ErrorCode::Assertion,
       "main.tuvo:1:1-1:1: error[validation/TUVO_ERR_TYPE]: type error at line 9: no column\n"},
      {"parse error at line 12 column 40", ErrorCode::Assertion,
       "main.tuvo:12:40-12:40: error[parse/TUVO_ERR_PARSE]: parse error at line 12 column 40\n"},
      {"something else", ErrorCode::Assertion,
       "main.tuvo:1:1-1:1: error[assertion/TUVO_ERR_ASSERTION]: something else\n"},
      {"TUVO_ERR_TYPE", ErrorCode::Type, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    vm::VmError e;
    e.message = c.message;
    e.code = c.code;
    e.function_name = "lex";
    // This line and function belong to the failing compiler program. No placed case expects them,
    // which shows that the place comes from the message alone.
    e.line = 5;
    e.operation = "HOST_CALL";
    e.opcode = 49;
    std::string expected = c.expected.empty() ? cli::format_runtime_error(e) : c.expected;
    EXPECT_EQ(diagnostics(CompileError{CompileError::Diagnostic{"main.tuvo", e}}), expected);
  }
}

TEST(CompileDiagnostics, OtherVariants) {
  EXPECT_EQ(diagnostics(CompileError{CompileError::Load{"c.tubc", "bad magic", ErrorCode::Format, 0}}),
            "c.tubc:0: error[TUVO_ERR_FORMAT]: bad magic\n");
  // The last field adds the two extra lines about durability and path; the write failure itself is
  // printed the same way without them.
  EXPECT_EQ(diagnostics(CompileError{CompileError::Write{"o.tubc", "cannot write output file: x", ErrorCode::Io, true}}),
            "o.tubc: error[TUVO_ERR_IO]: cannot write output file: x\n  durability: uncertain\n  path: o.tubc\n");
  EXPECT_EQ(diagnostics(CompileError{CompileError::BuildFailed{}}), "project build failed\n");
  vm::VmError e;
  e.message = "m";
  e.code = ErrorCode::Assertion;
  EXPECT_EQ(diagnostics(CompileError{CompileError::Runtime{e}}), cli::format_runtime_error(e));
}

TEST(StringValueAfterKey, FirstOccurrenceBetweenQuotes) {
  EXPECT_EQ(cli::string_value_after_key("name = \"a\"\nname = \"b\"", "name"), "a");
  EXPECT_EQ(cli::string_value_after_key("[x]\nversion = \"1.0\"", "version"), "1.0");
  // Backslashes are not treated as escapes: the value ends at the first quote after it opens, so
  // `a\"b` yields `a\`.
  EXPECT_EQ(cli::string_value_after_key("entry = \"a\\\"b\"", "entry"), "a\\");
  // The spaces around the equals sign are required, so this spelling counts as no match. An
  // unclosed quote, as in the next case, also gives no value.
  EXPECT_EQ(cli::string_value_after_key("name=\"a\"", "name"), std::nullopt);
  EXPECT_EQ(cli::string_value_after_key("name = \"open", "name"), std::nullopt);
  EXPECT_EQ(cli::string_value_after_key("", "name"), std::nullopt);
}

// ---- Temporary files ----------------------------------------------------------------------------

TEST(TempFiles, PrivateDirectoryAndExclusiveFiles) {
  // Asking for a path creates no file under that name. The test relies on this, as it writes `a`
  // first and later puts a link at `b`.
  std::string a = cli::temp_path("tuvo-program");
  std::string b = cli::temp_path("tuvo-program");
  EXPECT_NE(a, b);
  std::string dir = fs::path(a).parent_path().string();
  EXPECT_EQ(dir, fs::path(b).parent_path().string());
  // rfind with position 0 tests only for a prefix: the given stem, then the process id, then a
  // part left open here.
  EXPECT_EQ(fs::path(a).filename().string().rfind("tuvo-program-" + std::to_string(::getpid()) + "-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(cli::is_temp_path(a));
  // Only names directly inside the directory count as temporary paths, not those in a directory
  // below it.
  EXPECT_FALSE(cli::is_temp_path(dir + "/sub/x"));

  bytecode::Chunk chunk;
  chunk.instructions.push_back(bytecode::Instruction{});
  // The result holds an error when the write fails, so false means success here and true means a
  // refusal below.
  ASSERT_FALSE(cli::write_module_file(chunk, a));
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Created exclusively: an existing file (or a planted link) is never written through.
  EXPECT_TRUE(cli::write_module_file(chunk, a));
  ASSERT_EQ(::symlink("/etc/passwd", b.c_str()), 0);
  EXPECT_TRUE(cli::write_module_file(chunk, b));

  // The directory still holds the written module and the link at this point, so removal has to
  // work on a directory that is not empty.
  cli::remove_temp_directory();
  EXPECT_FALSE(fs::exists(dir));
}

// ---- End to end ---------------------------------------------------------------------------------

TEST_F(Pipeline, ACompilerThatWritesNothingFailsTheBuild) {
  // This compiler ends normally without writing its assembly file. A clean exit alone must not
  // count as a successful compile.
  std::string compiler = fixture_compiler("quiet", "HALT\n");
  auto env = base_env();
  env["TUVO_COMPILER_TUBC"] = compiler;
  CliResult r = run_with_env(TUVO_BINARY, {"compile", "main.tuvo", "-o", "out.tubc"}, dir_, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "project build failed\n");
  EXPECT_FALSE(fs::exists(dir_ + "/out.tubc"));
}

TEST_F(Pipeline, CompilerFailuresBecomeDiagnosticsAndTemporariesGo) {
  std::string compiler = failing_compiler("parse error at line 3 column 7: expected \";\"");
  // TMPDIR points at an empty directory used for nothing else, so anything found in it after a run
  // was left behind by that run.
  fs::create_directory(dir_ + "/tmp");
  auto env = base_env();
  env["TUVO_COMPILER_TUBC"] = compiler;
  env["TMPDIR"] = dir_ + "/tmp";
  // Both commands go through the compiler, so one failing compiler must give the same diagnostic
  // and the same cleanup in each. No main.tuvo exists, and none is needed, because this compiler
  // fails before reading anything.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"compile", "main.tuvo", "-o", "o.tubc"},
                                               std::vector<std::string>{"run", "main.tuvo", "--stats"}}) {
    CliResult r = run_with_env(TUVO_BINARY, args, dir_, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "main.tuvo:3:7-3:7: error[parse/TUVO_ERR_PARSE]: parse error at line 3 column 7: expected \";\"\n");
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
  }
}

TEST_F(Pipeline, TheCompilerGetsTheSourceAndAPrivateAssemblyPath) {
  // The program prints its own arguments as an array, which makes the paths chosen by the
  // executable visible on standard output.
  std::string compiler = fixture_compiler("args", "HOST_CALL args R0 0 R1\nPRINT R1\nHALT\n");
  fs::create_directory(dir_ + "/tmp");
  auto env = base_env();
  env["TUVO_COMPILER_TUBC"] = compiler;
  env["TMPDIR"] = dir_ + "/tmp";
  CliResult r = run_with_env(TUVO_BINARY, {"run", "main.tuvo"}, dir_, env);
  EXPECT_EQ(r.status, 1);
  // It writes no assembly either, so the run fails after printing; the arguments are still there
  // to be checked.
  EXPECT_EQ(r.err, "project build failed\n");
  // One private directory inside TMPDIR holds the assembly path.
  const std::regex shape("\\[main\\.tuvo, " + dir_ + "/tmp/[^/]+/tuvo-assembly-[0-9]+-[0-9]+-[0-9]+\\]\n");
  // regex_match has to cover the whole output, so a third argument or further printed text would
  // fail the test.
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

TEST_F(Pipeline, OtherCompilerFailuresGiveTheRuntimeReport) {
  // The division by zero is the third line of the text and instruction 2, counted from zero. Its
  // code is not an assertion, so the report points into the compiler's bytecode and not at
  // main.tuvo.
  std::string compiler = fixture_compiler("div", "LOAD_CONST R0 1\nLOAD_CONST R1 0\nBINARY R0 / R1 R2\nHALT\n");
  auto env = base_env();
  env["TUVO_COMPILER_TUBC"] = compiler;
  CliResult r = run_with_env(TUVO_BINARY, {"compile", "main.tuvo", "-o", "o.tubc"}, dir_, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "<bytecode>:3:1-3:1: error[type/TUVO_ERR_TYPE]: TUVO_ERR_TYPE (operation BINARY) (instruction 2, "
                   "opcode BINARY)\n");
}

TEST_F(Pipeline, CompilerThatCannotBeRead) {
  auto env = base_env();
  // A directory exists at that path but cannot be read as a file. That is reported as an error
  // naming the path; the lookup does not move on to another place.
  env["TUVO_COMPILER_TUBC"] = dir_;
  CliResult r = run_with_env(TUVO_BINARY, {"compile", "main.tuvo", "-o", "o.tubc"}, dir_, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir_ + ":0: error[TUVO_ERR_IO]: cannot read compiler bytecode\n");

  spill(dir_ + "/junk.tubc", "not bytecode");
  env["TUVO_COMPILER_TUBC"] = dir_ + "/junk.tubc";
  r = run_with_env(TUVO_BINARY, {"compile", "main.tuvo", "-o", "o.tubc"}, dir_, env);
  EXPECT_EQ(r.status, 1);
  // Only the path and the start of an error code are compared, so the test does not depend on
  // which check rejects the text.
  EXPECT_NE(r.err.find(dir_ + "/junk.tubc:0: error[TUVO_ERR_"), std::string::npos) << r.err;
}

// The executable alone in a directory: only the variable, its own directory and absolute
// PATH entries are searched; a compiler planted in the working directory never runs.
TEST_F(Pipeline, CompilerLookup) {
  const std::string bin = dir_ + "/bin", work = dir_ + "/work", abs = dir_ + "/abs";
  for (const auto& d : {bin, work, work + "/rel", abs}) fs::create_directories(d);
  // Copying the executable gives it a directory without a compiler beside it, so that place stays
  // empty until the last step adds one.
  fs::copy_file(TUVO_BINARY, bin + "/tuvo");
  fs::permissions(bin + "/tuvo", fs::perms::owner_all);
  // Its output shows whether it ran. It writes no assembly, so even a successful lookup ends in
  // "project build failed".
  const std::string planted =
      fixture_compiler("planted", "LOAD_STRING R0 " + hex("PLANTED") + "\nPRINT R0\nHALT\n");
  fs::copy_file(planted, work + "/tuvo-compiler.tubc");
  fs::copy_file(planted, work + "/rel/tuvo-compiler.tubc");

  auto env = base_env();
  // An empty entry, "." and "rel" would all lead to the planted files in the working directory if
  // relative entries were searched.
  env["PATH"] = ":.:rel";
  CliResult r = run_with_env(bin + "/tuvo", {"compile", "main.tuvo", "-o", "o.tubc"}, work, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(cli::kCompilerNotFound));
  r = run_with_env(bin + "/tuvo", {"run", "main.tuvo"}, work, env);
  EXPECT_EQ(r.err, std::string(cli::kCompilerNotFound));

  // An absolute PATH entry is used.
  fs::copy_file(planted, abs + "/tuvo-compiler.tubc");
  // The empty and relative entries stand first and must be passed over without ending the search.
  env["PATH"] = ":rel:" + abs;
  r = run_with_env(bin + "/tuvo", {"compile", "main.tuvo", "-o", "o.tubc"}, work, env);
  EXPECT_EQ(r.out, "PLANTED\n");
  EXPECT_EQ(r.err, "project build failed\n");

  // A relative variable names the file relative to the working directory; a missing one
  // falls through (here to nothing, as PATH is relative only).
  env["PATH"] = "rel";
  env["TUVO_COMPILER_TUBC"] = "rel/tuvo-compiler.tubc";
  r = run_with_env(bin + "/tuvo", {"compile", "main.tuvo", "-o", "o.tubc"}, work, env);
  EXPECT_EQ(r.out, "PLANTED\n");
  env["TUVO_COMPILER_TUBC"] = "missing.tubc";
  r = run_with_env(bin + "/tuvo", {"compile", "main.tuvo", "-o", "o.tubc"}, work, env);
  EXPECT_EQ(r.err, std::string(cli::kCompilerNotFound));

  // The executable's own directory.
  fs::copy_file(planted, bin + "/tuvo-compiler.tubc");
  // The variable still names a missing file and PATH is still relative, so only the copy beside
  // the executable can be the one that runs.
  r = run_with_env(bin + "/tuvo", {"compile", "main.tuvo", "-o", "o.tubc"}, work, env);
  EXPECT_EQ(r.out, "PLANTED\n");
}

}  // namespace
}  // namespace tuvo::testing::compile_pipeline_test
