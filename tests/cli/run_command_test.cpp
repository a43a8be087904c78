// `tuvo run` and `tuvo run-bytecode` end to end: program output, the runtime error report,
// the run options and their messages, program arguments, the statistics line and the load
// errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/opcodes.hpp"
#include "cli/cli_run.hpp"
#include "cli/error_report.hpp"
#include "platform/files.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::testing::run_command_test {
namespace {

// Runs assembled fixture programs through the command line and compares exit status, standard
// output and standard error, mostly as exact text. The fixture class gives each test its own
// directory, and program() puts the compiled file there for run_tuvo to execute. Three statuses
// are told apart: 0 for a finished run, 1 for a program that fails to load or run, and 2 for a
// command line that is refused. The durability test instead runs the machine inside the test
// process, and the system call test runs the binary under a tracer.
const std::string kUsage =
    "usage: tuvo run <file.tubc> [--seed N] [--workers N] [--max-tasks N] [--memory-limit-mib N] "
    "[--instruction-limit N] [--stats]\n";

// The leading :: is needed, because inside this namespace a plain testing would name tuvo::testing
// and not the GoogleTest namespace.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("run"); }
  // Compiled programs, written data and traces all go into dir_, so removing it clears up after a
  // test that stopped early too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Assembles tests/fixtures/run/{name}.tusm into the test's directory.
  std::string program(const std::string& name) {
    std::string source = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/run/" + name + ".tusm";
    std::string out = dir_ + "/" + name + ".tubc";
    CliResult r = run_tuvo({"asm", source, "-o", out});
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. After a failed assembly the test goes on with a path that
    // may not exist.
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  std::string dir_;
};

TEST_F(RunCommand, PrintsNumbersStringsAndArrays) {
  const std::string expected =
      "42\n-1.5\nhello world\n[42, -1.5, hello world, true, null]\n"
      "[[42, -1.5, hello world, true, null]]\n0.2\n";
  // Both command names must give identical results. The fixture is assembled again for the second
  // name, over the same output path.
  for (const char* command : {"run", "run-bytecode"}) {
    CliResult r = run_tuvo({command, program("print")});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(r.out, expected) << command;
    EXPECT_EQ(r.err, "") << command;
  }
}

TEST_F(RunCommand, DivisionByZeroIsATypeErrorInTheFunction) {
  CliResult r = run_tuvo({"run", program("divide")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The position starts with the name of the function that was running, ratio, and not with that
  // of the entry code. A type error has no detail lines, so this one line is the complete report.
  EXPECT_EQ(r.err,
            "ratio:12:1-12:1: error[type/TUVO_ERR_TYPE]: TUVO_ERR_TYPE (operation BINARY) "
            "(instruction 5, opcode BINARY)\n");
}

TEST_F(RunCommand, TypeErrorInTheEntryCodeNamesNoFunction) {
  CliResult r = run_tuvo({"run", program("type_error"), "--stats"});
  EXPECT_EQ(r.status, 1);
  // Output printed before the failure is kept, so a failed run can still have text on standard
  // output.
  EXPECT_EQ(r.out, "null\n");
  // A failed run prints no statistics line.
  EXPECT_EQ(r.err,
            "<bytecode>:7:1-7:1: error[type/TUVO_ERR_TYPE]: TUVO_ERR_TYPE (operation BINARY) "
            "(instruction 3, opcode BINARY)\n");
}

TEST_F(RunCommand, InstructionLimitExhaustion) {
  CliResult r = run_tuvo({"run", program("forever"), "--instruction-limit", "100"});
  EXPECT_EQ(r.status, 1);
  // The count is raised before it is compared, so a limit of 100 is reported as 101 observed: the
  // instruction that went over is included.
  EXPECT_EQ(r.err,
            "<bytecode>:0:1-0:1: error[resource-limit/TUVO_ERR_LIMIT]: instruction limit exceeded "
            "(operation execute) (instruction 0, opcode NOP)\n"
            "  resolution: resource-limit, remaining alternatives: 0\n"
            "  resource: instructions limit 100, observed 101 instructions\n");
}

TEST_F(RunCommand, MemoryLimitIsAppliedAndExhaustedDuringTheRun) {
  const std::string path = program("allocate");
  // The same program first runs without an explicit limit, which shows that the later failure
  // comes from the option and not from the program.
  CliResult fits = run_tuvo({"run", path});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.out, "255\n");
  CliResult r = run_tuvo({"run", path, "--memory-limit-mib", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error[resource-limit/TUVO_ERR_OOM]"), std::string::npos) << r.err;
  // The option is in MiB and the report in bytes: 1 × 1024 × 1024 = 1048576. The observed amount
  // depends on the allocator's state, so the text is matched only up to that number.
  EXPECT_NE(r.err.find("\n  resource: memory limit 1048576, observed "), std::string::npos) << r.err;
  // " bytes\n" is 7 characters long, so this checks the end of the report after the number that
  // was left open.
  EXPECT_EQ(r.err.substr(r.err.size() - 7), " bytes\n");
}

TEST_F(RunCommand, ProgramArgumentsFollowTheDoubleDash) {
  // Words after the double dash go to the program unread. There --stats is plain data, which is
  // why standard error stays empty, and the empty last word survives as an element that prints
  // nothing after its comma. The --seed before the dash is still an option and does not show up in
  // the array.
  CliResult r = run_tuvo({"run", program("args"), "--seed", "3", "--", "a", "-b", "--stats", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[a, -b, --stats, ]\n");
  EXPECT_EQ(r.err, "");
  CliResult none = run_tuvo({"run", program("args")});
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(RunCommand, AssertionTextCannotAddLinesToTheReport) {
  CliResult r = run_tuvo({"run", program("assert_text")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "<bytecode>:4:1-4:1: error[assertion/TUVO_ERR_ASSERTION]: bad\\u000aline\\u001b[0m "
            "(operation HOST_CALL) (instruction 2, opcode HOST_CALL)\n");
}

TEST_F(RunCommand, StatisticsLine) {
  CliResult r = run_tuvo({"run", program("two"), "--stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string opcodes;
  // The statistics name each opcode in numeric order, including those that never ran, so the
  // expected list is built from the opcode table. A new opcode then needs no change here. The
  // program runs one LOAD_CONST and one HALT, which also gives the 2 in the instruction count.
  for (uint32_t i = 0; i < bytecode::kOpcodeCount; ++i) {
    std::string name(bytecode::opcode_name(static_cast<uint8_t>(i)));
    uint32_t count = (name == "LOAD_CONST" || name == "HALT") ? 1 : 0;
    if (i != 0) opcodes += ",";
    opcodes += "\"" + name + "\":" + std::to_string(count);
  }
  std::smatch m;
  // Only the two allocation figures are left open. The elapsed time is matched as a literal 0, so
  // a measured time would fail the test.
  std::regex shape(
      "TUVOVM_STATS \\{\"instructions\":2,\"state_transitions\":0,\"allocations\":([0-9]+),"
      "\"allocated_bytes\":([0-9]+),\"elapsed_ns\":0,\"opcodes\":\\{(.*)\\}\\}\n");
  // regex_match must cover all of standard error, so extra text around the line fails. The match
  // keeps iterators into r.err, which therefore has to stay unchanged while m is used.
  ASSERT_TRUE(std::regex_match(r.err, m, shape)) << r.err;
  EXPECT_EQ(m[3].str(), opcodes);
  EXPECT_GT(std::stoull(m[2].str()), 0u);
}

TEST_F(RunCommand, OptionValuesAreChecked) {
  const std::string path = program("two");
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // An option without a value gives the same message as one with a bad value. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit seed can hold. 17592186044416 MiB is 2^44 × 2^20 =
  // 2^64 bytes, so the product overflows although the number itself can be read. A trailing space
  // and a lone plus sign are refused too.
  std::vector<Case> cases = {
      {{"--seed", "-1"}, "invalid seed\n"},
      {{"--seed"}, "invalid seed\n"},
      {{"--seed", "+"}, "invalid seed\n"},
      {{"--seed", ""}, "invalid seed\n"},
      {{"--seed", "1 "}, "invalid seed\n"},
      {{"--seed", "18446744073709551616"}, "invalid seed\n"},
      {{"--workers", "0"}, "invalid scheduler limit\n"},
      {{"--workers", "x"}, "invalid scheduler limit\n"},
      {{"--max-tasks"}, "invalid scheduler limit\n"},
      {{"--memory-limit-mib", "0"}, "invalid memory limit\n"},
      {{"--memory-limit-mib", "17592186044416"}, "invalid memory limit\n"},
      {{"--instruction-limit", "0"}, "invalid instruction limit\n"},
      {{"--instruction-limit", "-5"}, "invalid instruction limit\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", path};
    args.insert(args.end(), c.words.begin(), c.words.end());
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 2) << c.words[0];
    // The second word is read only if there is one, since some cases consist of the option alone.
    EXPECT_EQ(r.err, c.message) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(RunCommand, AcceptedOptionValues) {
  const std::string path = program("two");
  // These sit just inside the refused values: 2^64 - 1 for the seed, and 2^44 - 1 MiB, whose byte
  // count still fits in 64 bits. A plus sign is fine when digits follow, and repeating an option
  // is not an error. The instruction limit of 2 equals what the program executes.
  std::vector<std::vector<std::string>> accepted = {
      {"--seed", "0"},
      {"--seed", "+7"},
      {"--seed", "18446744073709551615"},
      {"--workers", "3", "--max-tasks", "2"},
      {"--memory-limit-mib", "17592186044415"},
      {"--instruction-limit", "2"},
      {"--seed", "1", "--seed", "2"},
      {"--stats", "--stats"},
  };
  for (const auto& words : accepted) {
    std::vector<std::string> args = {"run", path};
    args.insert(args.end(), words.begin(), words.end());
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 0) << words[0] << ": " << r.err;
  }
  // The run with exactly enough budget ends; one less fails at the HALT.
  CliResult tight = run_tuvo({"run", path, "--instruction-limit", "1"});
  EXPECT_EQ(tight.status, 1);
  // Instructions are numbered from 0, so 1 is the second. The limit report says NOP here although
  // the instruction at that place is HALT.
  EXPECT_NE(tight.err.find("(instruction 1, opcode NOP)"), std::string::npos) << tight.err;
}

TEST_F(RunCommand, UsageErrors) {
  const std::string path = program("two");
  // Exactly one file is taken, and it has to come before the double dash; after it the path would
  // count as a program argument. Option names must be complete, so --stat is not read as --stats,
  // and a lone dash is no file name.
  std::vector<std::vector<std::string>> usage = {
      {"run", path, path},
      {"run", path, "stray", "--", "x"},
      {"run", "--", path},
      {"run", path, "--trace"},
      {"run", path, "-"},
      {"run", path, "--stat"},
      {"run", "--stats"},
      {"run-bytecode"},
  };
  for (const auto& args : usage) {
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 2) << args.back();
    // The text is the same for both commands, so run-bytecode also prints a usage line that names
    // tuvo run.
    EXPECT_EQ(r.err, kUsage) << args.back();
  }
}

TEST_F(RunCommand, LoadErrors) {
  const std::string missing = dir_ + "/missing.tubc";
  CliResult r = run_tuvo({"run", missing});
  EXPECT_EQ(r.status, 1);
  // A file that cannot be opened has no position to report, so the path is followed directly by
  // the error, unlike the decoding error below.
  EXPECT_EQ(r.err, missing + ": error[TUVO_ERR_IO]: No such file or directory\n");

  const std::string garbage = dir_ + "/garbage.tubc";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(garbage, std::ios::binary) << "not bytecode at all";
  CliResult g = run_tuvo({"run", garbage});
  EXPECT_EQ(g.status, 1);
  // The code after the prefix is left open, so the decoder may choose which error it gives for
  // these bytes.
  EXPECT_TRUE(g.err.rfind(garbage + ":0: error[TUVO_ERR_", 0) == 0) << g.err;
  EXPECT_EQ(g.err.back(), '\n');
  EXPECT_EQ(std::count(g.err.begin(), g.err.end(), '\n'), 1);
}

// The file host calls: a program that writes, reads and lists files, and the report of a
// failed atomic write, before and after replacement.
TEST_F(RunCommand, WritesReadsAndListsFiles) {
  const std::string prog = program("files_round_trip");
  CliResult r = run_tuvo({"run", prog}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  // The listing contains the compiled program because program() writes it into the directory where
  // the run takes place. Any other file put there before the run would change this text.
  EXPECT_EQ(r.out,
            "hello\n"
            "[{\"name\": data.txt, \"kind\": file}, {\"name\": files_round_trip.tubc, \"kind\": file}]\n"
            "false\n");
}

TEST_F(RunCommand, FailedAtomicWriteReportsThePathWithoutDurability) {
  const std::string prog = program("atomic_write_missing_dir");
  CliResult r = run_tuvo({"run", prog}, dir_);
  EXPECT_EQ(r.status, 1);
  // The directory out does not exist, so the write stops before the target is touched. That is why
  // no durability line follows: nothing was replaced whose survival could be in doubt. The path is
  // shown as the program gave it, relative.
  EXPECT_EQ(r.err,
            "<bytecode>:4:1-4:1: error[io/TUVO_ERR_IO]: atomic write failed before replacement; "
            "path: out/data.txt; No such file or directory (operation HOST_CALL) (instruction 2, "
            "opcode HOST_CALL)\n"
            "  path: out/data.txt\n");
}

TEST_F(RunCommand, ReplacedButNotDurableReportsDurabilityAndPath) {
  const std::string target = dir_ + "/data.txt";
  std::string text = "LOAD_CONST R1 " + target + "\nLOAD_CONST R2 new\n" +
                     "HOST_CALL write_text_atomic R1 2 R0\nHALT\n";
  auto chunk = bytecode::assemble(text);
  ASSERT_TRUE(chunk) << chunk.error().message;
  // The machine runs in the test process because the flush failure is switched on by a function
  // call there.
  auto machine = vm::new_vm(std::make_shared<const bytecode::Chunk>(std::move(*chunk)));
  machine->workers_enabled = false;
  platform::set_directory_flush_failure_for_testing(EIO);
  ErrorCode rc = vm::run_vm(*machine);
  // The failure is switched off before the first check, so it cannot leak into later tests even if
  // this one fails.
  platform::set_directory_flush_failure_for_testing(0);
  EXPECT_EQ(rc, ErrorCode::Io);
  EXPECT_EQ(cli::format_runtime_error(machine->error),
            "<bytecode>:3:1-3:1: error[io/TUVO_ERR_IO]: file replaced; durability: uncertain; "
            "path: " + target + "; Input/output error (operation HOST_CALL) (instruction 2, "
            "opcode HOST_CALL)\n"
            "  durability: uncertain\n"
            "  path: " + target + "\n");
  // The call returned an error, yet the new text is in place: Io from an atomic write does not
  // mean that the old content is still there.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}


// The system calls of a successful atomic write, in order: the directory opened, the
// temporary created exclusively, flushed, renamed over the target, then the directory
// flushed. Needs strace (scripts/install-deps installs it; skipped without it, or where
// tracing is not allowed). The leak checker of the sanitizer tree cannot work under a
// tracer, so the traced child runs without it.
TEST_F(RunCommand, AtomicWriteFlushesFileThenRenamesThenFlushesDirectory) {
  if (std::system("command -v strace > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const std::string prog = program("files_round_trip");
  const std::string trace = dir_ + "/trace.txt";
  // The cd makes the program open "." and "./data.txt", the spellings the patterns below look for.
  // The ${ASAN_OPTIONS:+...} form adds the existing options and a colon only if there are some:
  // a=1 becomes a=1:detect_leaks=0, and an empty value leaves detect_leaks=0 alone.
  const std::string command = "cd '" + dir_ + "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                              "strace -f -e trace=openat,fsync,fdatasync," +
                              "rename,renameat,renameat2 -o '" + trace + "' '" + TUVO_BINARY +
                              "' run '" + prog + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "strace could not trace";
  std::ifstream in(trace);
  std::string line;
  std::vector<std::string> steps;
  std::smatch m;
  std::string dir_fd, tmp_fd;
  while (std::getline(in, line)) {
    // Only the opening before the write counts (directory_list opens "." later).
    if (tmp_fd.empty() && std::regex_search(line, m, std::regex(R"(openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY[^)]*\) = (\d+))"))) {
      dir_fd = m[1];
      steps.push_back("open directory");
    } else if (std::regex_search(line, m, std::regex(R"(openat\(AT_FDCWD, "\./data\.txt\.tuvo-\d+-\d+\.tmp", [^)]*O_CREAT\|O_EXCL[^)]*\) = (\d+))"))) {
      tmp_fd = m[1];
      steps.push_back("create exclusive");
    } else if (std::regex_search(line, m, std::regex(R"(fsync\((\d+)\))"))) {
      // Flushes are told apart by descriptor number. If the directory was opened as 5 and the
      // temporary as 6, fsync(6) is the file and fsync(5) the directory. Any other number is
      // recorded as plain "fsync" and makes the final comparison fail.
      steps.push_back(m[1] == tmp_fd ? "flush file" : m[1] == dir_fd ? "flush directory" : "fsync");
    } else if (std::regex_search(line, std::regex(R"(rename\("\./data\.txt\.tuvo-\d+-\d+\.tmp", "\./data\.txt"\) = 0)"))) {
      // Only rename is matched, although renameat and renameat2 are traced as well. A switch to
      // one of those would leave this step out and fail the test until a pattern is added.
      steps.push_back("rename");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open directory", "create exclusive", "flush file",
                                             "rename", "flush directory"}));
}
// A program fits one tree through the host call and prints the result map as JSON.
TEST_F(RunCommand, FitsATreeThroughTheHostCall) {
  CliResult r = run_tuvo({"run", program("trees_fit")}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The left and right values are indexes into the nodes array, where the split is node 0. The
  // split at 2.5 sends two rows to each side, and each leaf holds a single label: [2,0] and [0,2].
  EXPECT_NE(r.out.find(
                R"("trees":[{"nodes":[{"constant":2.5,"feature":"x","gain":"3fe0000000000000",)"
                R"("kind":"split","left":1,"missing_left":true,"operator":"le","right":2},)"
                R"({"count":2,"kind":"leaf","label_counts":[2,0],"value":null},)"
                R"({"count":2,"kind":"leaf","label_counts":[0,2],"value":null}]}])"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("split_evaluations":6)"), std::string::npos);
  EXPECT_NE(r.out.find(R"("status":"insufficient_evidence")"), std::string::npos);
  // No --seed was given, so the result carries 0, written as a string.
  EXPECT_NE(r.out.find(R"("seed":"0"})"), std::string::npos);
}

}  // namespace
}  // namespace tuvo::testing::run_command_test
