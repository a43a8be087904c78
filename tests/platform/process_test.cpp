// Child processes: the exchange over pipes, a child that stops reading, the descriptors and
// streams it gets, and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/process.hpp"

namespace tuvo::platform::process_test {
namespace {

// Runs `/bin/sh -c script` with `input`; the exchange and the exit.
struct ShellRun {
  ChildExchange exchange;
  ChildExit exit;
};

ShellRun run_shell(const std::string& script, const std::string& input, size_t keep = 2 << 20) {
  auto child = spawn_piped("/bin/sh", {"sh", "-c", script});
  EXPECT_TRUE(child);
  if (!child) return {};
  ShellRun run;
  run.exchange = exchange_with_child(*child, input, keep);
  if (!run.exchange.input_written) kill_child(*child);
  auto ended = wait_child(*child);
  EXPECT_TRUE(ended);
  if (ended) run.exit = *ended;
  return run;
}

TEST(ChildProcess, InputReachesTheChildAndOutputComesBack) {
  // More than a pipe holds in both directions, so neither side may wait for the other.
  std::string big(1 << 20, 'x');
  big += "end";
  ShellRun run = run_shell("cat", big);
  EXPECT_TRUE(run.exchange.input_written);
  EXPECT_EQ(run.exchange.output, big);
  EXPECT_FALSE(run.exchange.output_overflow);
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.code, 0);
}

TEST(ChildProcess, OutputBeyondTheKeptPrefixIsFlagged) {
  ShellRun run = run_shell("printf 0123456789", "", 4);
  EXPECT_TRUE(run.exchange.input_written);
  EXPECT_EQ(run.exchange.output, "0123");
  EXPECT_TRUE(run.exchange.output_overflow);
}

TEST(ChildProcess, ChildThatClosesItsInputFailsTheWriteWithoutSigpipe) {
  // The test process would die of SIGPIPE if the failed write raised it.
  ShellRun run = run_shell("exec 0<&-; exit 3", std::string(1 << 20, 'y'));
  EXPECT_FALSE(run.exchange.input_written);
}

TEST(ChildProcess, ExitStatusAndStreams) {
  // Standard error goes to the null device; a descriptor of this process does not leak.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string script = "echo hidden >&2; [ -e /proc/self/fd/" + std::to_string(leaked) +
                             " ] && echo leaked; readlink /proc/self/fd/2; exit 7";
  ShellRun run = run_shell(script, "");
  ::close(leaked);
  EXPECT_EQ(run.exchange.output, "/dev/null\n");
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.code, 7);
}

// A side input arrives whole on descriptor 3, beside the standard input, as a pipe (never a
// file); the descriptors of this process still do not leak; a text larger than a pipe may
// hold is refused before anything starts.
TEST(ChildProcess, SideInputArrivesOnDescriptorThree) {
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 10);  // not close-on-exec, and not descriptor 3
  ::close(opened);
  ASSERT_GE(leaked, 10);
  const std::string script = "cat /dev/fd/3; echo; cat; [ -p /dev/fd/3 ] && echo pipe; [ -e /proc/self/fd/" +
                             std::to_string(leaked) + " ] && echo leaked; exit 0";
  for (const std::string& side : {std::string("header = \"x\""), std::string(), std::string(300'000, 's')}) {
    SCOPED_TRACE(side.size());
    auto child = spawn_piped("/bin/sh", {"sh", "-c", script}, side);
    ASSERT_TRUE(child);
    ChildExchange exchange = exchange_with_child(*child, "body", 1 << 20);
    auto ended = wait_child(*child);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    const std::string expected = side + "\nbody" + "pipe\n";
    EXPECT_TRUE(exchange.output == expected) << exchange.output.substr(0, 200);
  }
  ::close(leaked);
  auto refused = spawn_piped("/bin/sh", {"sh", "-c", "exit 0"}, std::string((1 << 20) + 1, 'z'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number, EMSGSIZE);
}

TEST(ChildProcess, MissingProgramFailsToStart) {
  auto child = spawn_piped("/nonexistent/program", {"program"});
  EXPECT_FALSE(child);
  EXPECT_FALSE(is_executable_regular_file("/nonexistent/program"));
  EXPECT_FALSE(is_executable_regular_file("/tmp"));
  EXPECT_TRUE(is_executable_regular_file("/bin/sh"));
}

}  // namespace
}  // namespace tuvo::platform::process_test
