/*
 * Checks how the command line is sorted into commands, usage errors and the bytecode runner, and
 * how the standard library directory is chosen. The first group runs tuvo with a list of words and
 * compares status and output, with describe naming the failing list. The second calls
 * prepare_stdlib_dir within the test process, so its fixture must save, clear and restore the
 * environment variable around each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_main.hpp"
#include "cli/cli_run.hpp"

namespace tuvo::testing::cli_main_test {
namespace {

// Written out in full rather than taken from usage_text, so a change to the usage text has to be
// made here too.
const std::string kUsage =
    "usage:\n"
    "  tuvo compile program.tuvo -o program.tubc\n"
    "  tuvo new directory\n"
    "  tuvo package pack DIRECTORY -o ARCHIVE | package add owner/repo@X.Y.Z\n"
    "  tuvo lsp\n"
    "  tuvo debug program.tuvo\n"
    "  tuvo live <source.tuvo|program.tubc>\n"
    "  tuvo build|run|test|fmt|doc\n"
    "  tuvo asm program.tusm -o program.tubc\n"
    "  tuvo run program.tubc [--trace] [--stats] [--seed N] [--workers N] [--max-tasks N] [--instruction-limit N]\n"
    "  tuvo run-bytecode program.tubc [--trace] [--stats] [--seed N] [--workers N] [--max-tasks N] "
    "[--instruction-limit N]\n"
    "  tuvo dis program.tubc\n"
    "  tuvo verify program.tubc\n"
    "  tuvo inspect program.tuvo [--format json|dot]\n"
    "  tuvo execution-config init --metadata PATH --key PATH --capability-id ID --origin HTTPS_ORIGIN "
    "--credential-key-id ID [--ca-file PATH]\n";

using Args = std::vector<std::string>;

// The brackets make empty words and stray spaces visible: {"asm "} is shown as "tuvo [asm ]".
std::string describe(const Args& args) {
  std::string s = "tuvo";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST(CliMain, UsageText) {
  EXPECT_EQ(cli::usage_text(), kUsage);
  // No words at all is a usage error too: the text goes to standard error and the status is 2.
  CliResult r = run_tuvo({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST(CliMain, UsageErrors) {
  // "RUN" and "asm " show that case is not folded and spaces are not trimmed. The execution-config
  // rows fail in turn for a missing --credential-key-id, a second --key, an unknown option and a
  // last option without its value.
  const std::vector<Args> cases = {
      // Words not in the table, compared exactly.
      {"help"}, {"RUN"}, {"Version"}, {""}, {"--version"}, {"asm "},
      // Wrong shapes.
      {"new"}, {"new", "a", "b"}, {"lsp", "x"}, {"fmt", "x"}, {"fmt", "--check", "x"}, {"fmt", "--CHECK"},
      {"doc", "."}, {"live"}, {"live", "a", "b"}, {"test", "x"}, {"build", "x"}, {"bridge-worker", "x"},
      {"compile"}, {"compile", "a.tuvo", "-O", "b.tubc"}, {"compile", "a.tuvo", "-o", "b.tubc", "c"},
      {"compile", "a.tuvo", "-o"}, {"inspect"},
      {"asm"}, {"asm", "a.tusm", "b.tubc"}, {"asm", "a.tusm", "-O", "b.tubc"}, {"asm", "a", "-o", "b", "c"},
      {"dis"}, {"verify"}, {"dis", "a", "b"}, {"verify", "-x", "a"}, {"dis", "-", "a"}, {"dis", "--", "a"},
      // execution-config: init, then option pairs with every required option once.
      {"execution-config"}, {"execution-config", "init"}, {"execution-config", "setup", "--key", "k"},
      {"execution-config", "init", "--metadata", "m", "--key", "k", "--capability-id", "c", "--origin",
       "https://a.example"},
      {"execution-config", "init", "--metadata", "m", "--key", "k", "--key", "k2", "--capability-id", "c",
       "--origin", "o", "--credential-key-id", "i"},
      {"execution-config", "init", "--metadata", "m", "--key", "k", "--capability-id", "c", "--origin", "o",
       "--credential-key-id", "i", "--verbose", "v"},
      {"execution-config", "init", "--metadata", "m", "--key", "k", "--capability-id", "c", "--origin", "o",
       "--credential-key-id"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(describe(args));
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

// Unlike the other commands, package answers a wrong shape with status 1 and one line of its own
// instead of the full usage text.
TEST(CliMain, PackageShapesGiveThePackageUsageLine) {
  const std::vector<Args> cases = {
      {"package"}, {"package", "remove", "o/r@1.0.0"}, {"package", "add"}, {"package", "add", "a", "b"},
      {"package", "pack", "dir", "-O", "a.tar.gz"}, {"package", "pack", "dir", "-o"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(describe(args));
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "package: usage: tuvo package pack DIRECTORY -o ARCHIVE | tuvo package add owner/repo@X.Y.Z\n");
  }
}

// `run` with any first word that is not a source file, and `run-bytecode`, go to the
// bytecode runner with the words after the command word.
TEST(CliMain, RunFormsReachTheBytecodeRunner) {
  // "prog.TUVO" and "tuvo" are not source files, since the extension must match exactly, dot and
  // case included. None of the files exists, so the error that names the path shows which word
  // reached the runner.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"run", "prog.TUVO"}, "prog.TUVO"},
      {{"run", "tuvo"}, "tuvo"},
      {{"run", "missing.tubc", "--stats"}, "missing.tubc"},
      {{"run-bytecode", "missing.tubc"}, "missing.tubc"},
  };
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(describe(args));
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": error[TUVO_ERR_IO]: No such file or directory\n");
  }
}

TEST(CliMain, VersionIgnoresFurtherWords) {
  const std::string banner = cli::version_banner();
  // "--help" after version is not treated as an option.
  for (const Args& args : {Args{"version"}, Args{"version", "--help", "x"}}) {
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "");
  }
}

// The variable belongs to the whole process, so a value left behind by one test would change the
// next one and the commands run later.
class StdlibDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before the variable is removed, because the pointer from getenv may not
    // outlive that. saved_ stays empty if the variable was not set, which differs from holding an
    // empty text.
    if (const char* v = ::getenv("TUVO_STDLIB_DIR")) saved_ = v;
    ::unsetenv("TUVO_STDLIB_DIR");
    dir_ = make_temp_dir("stdlib");
  }
  void TearDown() override {
    // A variable that was unset before must be removed again, as setting it to "" would count as a
    // value.
    if (saved_) {
      ::setenv("TUVO_STDLIB_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TUVO_STDLIB_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  // Keeps unset apart from empty, which the last test relies on.
  static std::optional<std::string> current() {
    const char* v = ::getenv("TUVO_STDLIB_DIR");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::optional<std::string> saved_;
  std::string dir_;
};

TEST_F(StdlibDir, SetBesideTheExecutableWithoutNormalising) {
  std::filesystem::create_directories(dir_ + "/share/tuvo/stdlib");
  std::filesystem::create_directories(dir_ + "/bin");
  // The executable itself is never created: the directory is worked out from the path text.
  cli::prepare_stdlib_dir(dir_ + "/bin/tuvo");
  // The ".." stays in the value, so a comparison with the shortened path would fail.
  EXPECT_EQ(current(), dir_ + "/bin/../share/tuvo/stdlib");
}

TEST_F(StdlibDir, LeftUnsetWithoutTheDirectory) {
  std::filesystem::create_directories(dir_ + "/bin");
  cli::prepare_stdlib_dir(dir_ + "/bin/tuvo");
  EXPECT_EQ(current(), std::nullopt);
  // An empty executable path is accepted and leaves the variable unset.
  cli::prepare_stdlib_dir("");
  EXPECT_EQ(current(), std::nullopt);
}

TEST_F(StdlibDir, AnExistingValueEvenEmptyIsKept) {
  // The directory exists, so without the value set below it would be chosen. This leaves the
  // existing value as the reason for keeping it.
  std::filesystem::create_directories(dir_ + "/share/tuvo/stdlib");
  ::setenv("TUVO_STDLIB_DIR", "", 1);
  cli::prepare_stdlib_dir(dir_ + "/bin/tuvo");
  // An unset variable would not equal "" here, so this also shows that the variable was not
  // removed.
  EXPECT_EQ(current(), "");
}

}  // namespace
}  // namespace tuvo::testing::cli_main_test
