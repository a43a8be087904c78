/*
 * Runs a program or a function in a forked child and gathers what it prints and how it ends, with
 * file helpers that prepare its inputs. The run functions all end in run_with, which points the
 * child's standard streams at files in a fresh directory, waits, reads the files back and deletes
 * them. Files rather than pipes let the parent wait first and read later, since large output
 * cannot block the child. The assembling helpers write program text with spill and pass its path
 * to run_tuvo.
 */
#include "cli/cli_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace tuvo::testing {
namespace {

// Keeps directory names apart within one process; a forked child inherits the count, but its own
// process id keeps its names apart.
std::atomic<int> g_counter{0};

}  // namespace

bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

CliResult assemble_store_fixture(const std::string& name, const std::string& dir) {
  std::string program = slurp(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/" + name);
  // An empty fixture counts as missing. Status -1 cannot come from a finished child, whose status
  // is never negative.
  if (program.empty()) return CliResult{"", "no fixture " + name, -1};
  // Each search restarts at the front, so the loop ends only if `dir` itself holds no "@DIR@".
  // With dir "/tmp/x", "@DIR@/a" becomes "/tmp/x/store/a".
  for (size_t at; (at = program.find("@DIR@")) != std::string::npos;) program.replace(at, 5, dir + "/store");
  spill(dir + "/program.tusm", program);
  return run_tuvo({"asm", dir + "/program.tusm", "-o", dir + "/program.tubc"});
}

CliResult run_program_text(const std::string& text, const std::string& tag) {
  const std::string dir = make_temp_dir(tag);
  const std::string tusm = dir + "/program.tusm";
  const std::string tubc = dir + "/program.tubc";
  spill(tusm, text);
  CliResult assembled = run_tuvo({"asm", tusm, "-o", tubc});
  // A failed expectation does not return, so the directory is still removed below.
  EXPECT_EQ(assembled.status, 0) << assembled.err << "\n" << text;
  CliResult run = run_tuvo({"run", tubc});
  std::filesystem::remove_all(dir);
  return run;
}

std::string make_temp_dir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tuvo-cli-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

namespace {

// Runs TUVO_BINARY with `args`, or `body` when one is given, in a child process.
CliResult run_with(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                   const std::string& stdout_path, const std::function<int()>* body = nullptr) {
  std::string io = make_temp_dir("io");
  std::string in_path = io + "/in", err_path = io + "/err";
  std::string out_path = stdout_path.empty() ? io + "/out" : stdout_path;
  std::ofstream(in_path, std::ios::binary) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    // Opened before the chdir, so a relative `stdout_path` is resolved in the parent's directory
    // and not in `cwd`.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (body) {
      const int status = (*body)();
      // _exit skips the flushing of stdio buffers, so output still held there would be lost
      // without this.
      std::fflush(nullptr);
      ::_exit(status);
    }
    std::vector<char*> argv;
    std::string bin = TUVO_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  CliResult r;
  if (stdout_path.empty()) r.out = slurp(out_path);
  r.err = slurp(err_path);
  // A child killed by a signal gives 128 plus its number, as shells do: signal 11 gives 139.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::filesystem::remove_all(io);
  return r;
}

}  // namespace

CliResult run_tuvo(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
  return run_with(args, cwd, input, "");
}

CliResult run_tuvo_to(const std::vector<std::string>& args, const std::string& stdout_path) {
  return run_with(args, "", "", stdout_path);
}

CliResult run_in_child(const std::function<int()>& body, const std::string& cwd) {
  return run_with({}, cwd, "", "", &body);
}

}  // namespace tuvo::testing
