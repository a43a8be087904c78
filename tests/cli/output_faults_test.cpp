// The commands under output faults: unwritable standard output, a reader that leaves early,
// awkward output paths, a signal during the write, and an endless input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/bridge.hpp"
#include "cli/bytecode_commands.hpp"
#include "cli/cli_run.hpp"
#include "cli/compile_pipeline.hpp"
#include "platform/files.hpp"

namespace tuvo::testing::output_faults_test {
namespace {

namespace fs = std::filesystem;

// A known good program; what SetUp assembles from it is the reference for the other output routes.
const std::string kHello = std::string(TUVO_SOURCE_DIR) + "/examples/hello.tusm";

// Yields an empty string when the file cannot be opened, so a match with non-empty contents also
// proves that the file exists. On a FIFO the open waits for a writer and the read runs until that
// writer closes.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// directory_iterator gives no particular order, so the names are sorted. Equal lists before and
// after a command then show that it left no extra file behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Assembles the hello program once per test to an ordinary file and keeps its bytes. Tests that
// write through links, FIFOs or long names compare against them, so they rely on the assembler
// giving the same bytes for the same input.
class OutputFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("faults");
    hello_tubc_ = dir_ + "/hello.tubc";
    ASSERT_EQ(run_tuvo({"asm", kHello, "-o", hello_tubc_}).status, 0);
    hello_bytes_ = read_file(hello_tubc_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::string hello_tubc_;
  std::string hello_bytes_;
};

TEST_F(OutputFaults, UnwritableStandardOutputIsAWriteError) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
  };
  const Case cases[] = {
      {{"dis", hello_tubc_}, "dis"},
      {{"verify", hello_tubc_}, "verify"},
      {{"run", hello_tubc_}, "run"},
      {{"version"}, "version"},
  };
  for (const Case& c : cases) {
    // /dev/full can be opened for writing, but writes to it fail with ENOSPC. That is where the
    // expected message text comes from.
    CliResult r = run_tuvo_to(c.args, "/dev/full");
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, c.command + ": write error: No space left on device\n") << c.command;
  }
}

// Runs `tuvo dis` on a long listing, reads one line and closes the pipe.
TEST_F(OutputFaults, AReaderLeavingEarlyEndsTheListingQuietly) {
  std::string text = ".function main 0 1\n";
  // The listing has to be larger than a pipe holds. At four bytes or more for each NOP it exceeds
  // 80,000 bytes, against a default of 65,536 on Linux, so dis still has output left when the
  // reader closes.
  for (int i = 0; i < 20'000; ++i) text += "NOP\n";
  text += "HALT\n";
  write_file(dir_ + "/big.tusm", text);
  ASSERT_EQ(run_tuvo({"asm", dir_ + "/big.tusm", "-o", dir_ + "/big.tubc"}).status, 0);
  const std::vector<std::string> before = entries(dir_);

  // Each side must close the ends it does not use. If the parent kept err[1], its read loop would
  // never see end of file; if the child kept out[0], the pipe would still have a reader and no
  // SIGPIPE would arise.
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // execv takes pointers to non-const characters, so the arguments live in mutable strings.
    std::string bin = TUVO_BINARY, word = "dis", file = dir_ + "/big.tubc";
    char* argv[] = {bin.data(), word.data(), file.data(), nullptr};
    ::execv(bin.c_str(), argv);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  char first[64] = {};
  // The read blocks until the first output arrives, so the pipe is closed only after the listing
  // has begun. The last byte of the zeroed buffer is left alone and terminates the string.
  ASSERT_GT(::read(out[0], first, sizeof first - 1), 0);
  ::close(out[0]);
  std::string err_text;
  char buf[256];
  // Reads until the child has closed its standard error. Draining before waitpid keeps the child
  // from blocking on a full pipe.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) err_text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Two endings are accepted: death from SIGPIPE, or a failed write handled by the program with
  // status 1. In both cases standard error must stay empty.
  EXPECT_TRUE((WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1));
  EXPECT_EQ(err_text, "");
  EXPECT_EQ(std::string(first).substr(0, 4), "TUBC");
  EXPECT_EQ(entries(dir_), before);
}

TEST_F(OutputFaults, OutputPaths) {
  // The input itself: refused before anything is written.
  const std::string source = dir_ + "/p.tusm";
  // Works on a copy, because the next command names its own input as the output and must not put
  // the example in the source tree at risk.
  fs::copy_file(kHello, source);
  const std::string source_text = read_file(source);
  CliResult same = run_tuvo({"asm", source, "-o", source});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, source + ": error[TUVO_ERR_IO]: cannot write output file: output file is the input file\n");
  EXPECT_EQ(read_file(source), source_text);

  // Through a link to the input: the same file.
  fs::create_symlink(source, dir_ + "/to-source");
  // The two paths differ as text, so the refusal must rest on which file they lead to.
  EXPECT_EQ(run_tuvo({"asm", source, "-o", dir_ + "/to-source"}).status, 1);
  EXPECT_EQ(read_file(source), source_text);

  // A symbolic link: its target is written, the link kept.
  write_file(dir_ + "/target.tubc", "old");
  // A relative link target is resolved from the link's own directory, here dir_.
  fs::create_symlink("target.tubc", dir_ + "/link.tubc");
  EXPECT_EQ(run_tuvo({"asm", kHello, "-o", dir_ + "/link.tubc"}).status, 0);
  // Renaming a new file onto the link's path would have replaced the link with a regular file, so
  // the target has to be resolved first.
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.tubc"));
  EXPECT_EQ(read_file(dir_ + "/target.tubc"), hello_bytes_);

  // A FIFO with a reader: the bytes arrive through it.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits for a reader, so the reader must run on a thread of its own
  // before asm starts. received may be read only after the join.
  std::thread reader([&] { received = read_file(fifo); });
  CliResult through = run_tuvo({"asm", kHello, "-o", fifo});
  reader.join();
  EXPECT_EQ(through.status, 0);
  EXPECT_EQ(received, hello_bytes_);
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The FIFO must be written through, not replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A name of 245 bytes: accepted by the file system, so written.
  const std::string long_name = dir_ + "/" + std::string(240, 'n') + ".tubc";
  EXPECT_EQ(run_tuvo({"asm", kHello, "-o", long_name}).status, 0);
  EXPECT_EQ(read_file(long_name), hello_bytes_);

  // A missing directory: an I/O error, nothing written.
  const std::vector<std::string> before = entries(dir_);
  CliResult missing = run_tuvo({"asm", kHello, "-o", dir_ + "/no/x.tubc"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            dir_ + "/no/x.tubc: error[TUVO_ERR_IO]: cannot write output file: No such file or directory\n");
  EXPECT_EQ(entries(dir_), before);
}

// SIGTERM while `asm` writes a large output: the temporary goes, the target stays whole.
TEST_F(OutputFaults, SignalDuringTheWriteLeavesNoTemporary) {
  const std::string input = dir_ + "/large.tusm";
  {
    std::ofstream f(input, std::ios::binary);
    f << ".function main 0 1\n";
    // Four strings of 16,000,000 digits make the write last long enough for a signal to land in
    // the middle of it.
    for (int k = 0; k < 4; ++k) f << "LOAD_STRING R0 " << std::string(16'000'000, '6') << "\n";
    f << "HALT\n";
  }
  // A directory of its own, so that the watch sees only what asm creates there and the listing can
  // be compared exactly.
  const std::string out_dir = dir_ + "/out";
  fs::create_directories(out_dir);
  const std::string target = out_dir + "/out.tubc";
  write_file(target, "earlier contents");

  int interrupted = 0;
  // asm may finish before the signal takes effect, so the attempt is repeated up to ten times
  // until one is really interrupted.
  for (int attempt = 0; attempt < 10 && interrupted == 0; ++attempt) {
    // The watch is in place before the fork, so the creation event cannot be missed. A new one for
    // each attempt starts with no events left over from the last.
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out_dir.c_str(), IN_CREATE), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string bin = TUVO_BINARY, word = "asm", o = "-o", in = input, out = target;
      char* argv[] = {bin.data(), word.data(), in.data(), o.data(), out.data(), nullptr};
      ::execv(bin.c_str(), argv);
      ::_exit(127);
    }
    pollfd p{watch, POLLIN, 0};
    // Returns 1 as soon as a file appears in the output directory, and the signal follows at once.
    // After 60 seconds without an event no signal is sent.
    if (::poll(&p, 1, 60'000) == 1) ::kill(pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::close(watch);
    // An interrupted asm must die from SIGTERM itself, not exit with a code of its own; otherwise
    // it must have completed with status 0.
    if (WIFSIGNALED(wstatus)) {
      EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
      interrupted = 1;
    } else {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    }
    EXPECT_EQ(entries(out_dir), std::vector<std::string>{"out.tubc"});
    std::string now = read_file(target);
    // The target holds either the old text or the new output. Anything of 32,000,000 bytes or less
    // that is not the old text counts as a partial write.
    EXPECT_TRUE(now == "earlier contents" || now.size() > 32'000'000) << now.size();
    // A completed attempt replaced the target, so the old text is put back for the next one.
    if (now != "earlier contents") write_file(target, "earlier contents");
  }
  // Without one real interruption the checks above would have shown only ordinary runs.
  EXPECT_EQ(interrupted, 1);
}

TEST_F(OutputFaults, EndlessInputEndsWithTheSizeLimitError) {
  const std::string out = dir_ + "/x.tubc";
  // /dev/zero never reaches end of file, so the command can end only by stopping at its own limit.
  CliResult r = run_tuvo({"asm", "/dev/zero", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/dev/zero:0: error[TUVO_ERR_LIMIT]: input exceeds size limit\n");
  EXPECT_FALSE(fs::exists(out));
}

// The rename succeeded but the directory's flush failed: the output is already the new
// file, and `asm -o` and `compile -o` say that its durability is uncertain, and where.
TEST_F(OutputFaults, AReplacedOutputThatIsNotDurableSaysSo) {
  const std::string assembly = read_file(kHello);
  struct Case {
    const char* what;
    std::function<int(const std::string&)> command;
  };
  const Case cases[] = {
      {"asm", [](const std::string& out) { return cli::cmd_asm({kHello, "-o", out}); }},
      {"compile",
       [&](const std::string& out) {
         // Hands over the assembly text directly, so the compile route ends in the same bytes as
         // asm and both cases can be compared with hello_bytes_. A non-empty result means failure.
         auto failed = cli::finish_compile(assembly, dir_ + "/hello.tuvo", out);
         if (failed) cli::print_compile_diagnostics(*failed);
         return failed ? 1 : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ + "/" + c.what + ".tubc";
    write_file(out, "earlier contents");
    CliResult r = run_in_child([&] {
      // Armed inside the callback, just before the command, so the setup writes above run without
      // the fault.
      platform::set_directory_flush_failure_for_testing(EIO);
      return c.command(out);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + ": error[TUVO_ERR_IO]: cannot write output file: Input/output error\n"
                     "  durability: uncertain\n  path: " + out + "\n");
    EXPECT_EQ(read_file(out), hello_bytes_);
  }
}

// Each command that writes a file made from its input refuses an output that is that input
// (by its own path, through a symbolic link or through a hard link) before it writes
// anything, with the message and status of `asm`.
TEST_F(OutputFaults, AnOutputThatIsAnInputIsRefused) {
  const std::string project = dir_ + "/p";
  const std::map<std::string, std::string> files = {
      {"tuvo.toml", "schema = 1\nname = \"hello-tuvo\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n"},
      {"src/main.tuvo", "import \"./util.tuvo\" as util;\nprint(util.one());\n"},
      {"src/util.tuvo", "fn one() { return 1; }\n"},
      {"tests/t.tuvo", "print(2);\n"},
  };
  const std::string refused = "error[TUVO_ERR_IO]: cannot write output file: output file is the input file\n";
  enum class Link { None, Symbolic, Hard };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;  // relative to the project; made a link to `input` unless None
    std::string input;
    Link link;
    std::string err;  // empty: OUTPUT ": " refused
  };
  const Case cases[] = {
      {"compile, the same path", {"compile", "src/main.tuvo", "-o", "src/main.tuvo"}, "src/main.tuvo", "", Link::None, ""},
      {"compile, another spelling", {"compile", "src/main.tuvo", "-o", "./src//main.tuvo"}, "./src//main.tuvo", "",
       Link::None, ""},
      {"compile, a symbolic link", {"compile", "src/main.tuvo", "-o", "out.tubc"}, "out.tubc", "src/main.tuvo",
       Link::Symbolic, ""},
      {"compile, a hard link", {"compile", "src/main.tuvo", "-o", "out.tubc"}, "out.tubc", "src/main.tuvo", Link::Hard,
       ""},
      {"build, a link to the entry", {"build"}, "build/hello-tuvo.tubc", "src/main.tuvo", Link::Symbolic, ""},
      {"build, a link to an imported file", {"build"}, "build/hello-tuvo.tubc", "src/util.tuvo", Link::Symbolic, ""},
      {"build, a hard link to the manifest", {"build"}, "build/hello-tuvo.tubc", "tuvo.toml", Link::Hard, ""},
      {"package pack, a symbolic link", {"package", "pack", ".", "-o", "../p.tar.gz"}, "../p.tar.gz", "src/main.tuvo",
       Link::Symbolic, "package: TUVO_ERR_IO: cannot write output file: output file is the input file\n"},
      {"package pack, a hard link", {"package", "pack", ".", "-o", "../p.tar.gz"}, "../p.tar.gz", "tests/t.tuvo",
       Link::Hard, "package: TUVO_ERR_IO: cannot write output file: output file is the input file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is rebuilt for each case, which also removes its links. The archive lies beside the
    // project, not in it, and needs its own removal.
    fs::remove_all(project);
    fs::remove(dir_ + "/p.tar.gz");
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(project + "/" + name).parent_path());
      write_file(project + "/" + name, text);
    }
    const std::string output = project + "/" + c.output;
    fs::create_directories(fs::path(output).parent_path());
    // The target is absolute because a relative one would be resolved from the link's directory,
    // for example build/, not from the project.
    if (c.link == Link::Symbolic) fs::create_symlink(fs::absolute(project + "/" + c.input), output);
    if (c.link == Link::Hard) fs::create_hard_link(project + "/" + c.input, output);
    // Running inside the project makes the relative arguments resolve there, and the error repeats
    // the output as it was typed, even as "./src//main.tuvo".
    CliResult r = run_tuvo(c.args, project);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err.empty() ? c.output + ": " + refused : c.err);
    for (const auto& [name, text] : files) EXPECT_EQ(read_file(project + "/" + name), text) << name;
    // The refusal must come before the command leaves any state of its own in the project.
    EXPECT_FALSE(fs::exists(project + "/.tuvo"));
  }

  // The bridge's compile step, whose output is a temporary file of its own: the same refusal.
  const std::string source = project + "/src/main.tuvo";
  std::string reply;
  // The output path is the source itself, and the compiler path does not exist. The reply must
  // still name the refusal, so that check comes before the compiler is needed. The source is the
  // one left by the last case of the loop.
  cli::bridge_run_program(reply, "run", source, std::string("/nonexistent/compiler.tubc"),
                          cli::WorkerTempPaths{dir_ + "/request", dir_ + "/response", source}, cli::VmControls{});
  EXPECT_NE(reply.find("\"compile\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("cannot write output file: output file is the input file"), std::string::npos) << reply;
  EXPECT_EQ(read_file(source), files.at("src/main.tuvo"));
}

}  // namespace
}  // namespace tuvo::testing::output_faults_test
