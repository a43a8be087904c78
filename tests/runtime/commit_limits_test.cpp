// Runtime host calls against the run's limits: a call costs the same however many calls came
// before it, and a commit whose record reached the journal is never reported as failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "store_test_support.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::commit_limits_test {
namespace {

using namespace store_testing;

// `calls` store_current_revision calls, each in a loop of five instructions.
std::string revision_loop(const std::string& dir, uint64_t calls) {
  return "LOAD_CONST R0 0\n"
         "LOAD_CONST R1 " + std::to_string(calls) + "\n"
         "LOAD_CONST R2 1\n"
         "LOAD_CONST R5 " + dir + "\n"
         "HOST_CALL store_open R5 1 R6\n"
         "loop:\n"
         "COMPARE R0 < R1 R3\n"
         "JUMP_IF_FALSE R3 done\n"
         "HOST_CALL store_current_revision R4 0 R4\n"
         "BINARY R0 + R2 R0\n"
         "JUMP loop\n"
         "done:\n"
         "HALT\n";
}

// `commits` commits of one put each, the revision printed after each; a counting loop of
// `spin` steps before each commit spreads the commits apart.
std::string commit_loop(const std::string& dir, uint64_t commits, uint64_t spin) {
  return "LOAD_CONST R0 " + dir + "\n"
         "HOST_CALL store_open R0 1 R1\n"
         "LOAD_CONST R2 \"k\"\n"
         "LOAD_CONST R3 0\n"
         "LOAD_CONST R4 1\n"
         "LOAD_CONST R5 " + std::to_string(commits) + "\n"
         "LOAD_CONST R10 " + std::to_string(spin) + "\n"
         "outer:\n"
         "COMPARE R3 < R5 R6\n"
         "JUMP_IF_FALSE R6 done\n"
         "LOAD_CONST R9 0\n"
         "spin:\n"
         "COMPARE R9 < R10 R6\n"
         "JUMP_IF_FALSE R6 commit\n"
         "BINARY R9 + R4 R9\n"
         "JUMP spin\n"
         "commit:\n"
         "HOST_CALL store_put R2 2 R7\n"
         "HOST_CALL store_commit R8 0 R8\n"
         "PRINT R8\n"
         "BINARY R3 + R4 R3\n"
         "JUMP outer\n"
         "done:\n"
         "HALT\n";
}

struct Outcome {
  ErrorCode code = ErrorCode::Ok;
  uint64_t instructions = 0;
  uint64_t told = 0;           // the last revision the program printed (0: none)
  bool failed_at_commit = false;  // the run ended on the store_commit call
};

Outcome run(const std::string& text, uint64_t instruction_limit = vm::kDefaultInstructionLimit,
        uint64_t memory_limit = 0) {
  auto machine = vm::hostcall_testing::make_vm(text);
  machine->instruction_limit = instruction_limit;
  if (memory_limit != 0) {
    EXPECT_EQ(vm::set_memory_limit(*machine, memory_limit), ErrorCode::Ok);
  }
  vm::capture_output(*machine);
  install_runtime_host(*machine, "bytes");
  Outcome r;
  r.code = vm::run_vm(*machine);
  r.instructions = machine->instructions;
  const std::string out = vm::captured_output(*machine).value_or("");
  size_t end = out.size();
  while (end > 0 && out[end - 1] == '\n') --end;
  const size_t begin = out.rfind('\n', end == 0 ? 0 : end - 1);
  const std::string last = out.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
  if (!last.empty()) r.told = std::stoull(last);
  // A commit loop keeps the last revision it was handed in R8: a run that the commit's
  // delivery took past its limit stops at the PRINT after it, told but not printed.
  if (!machine->frames.empty() && machine->frames[0].registers.size() > 8) {
    const vm::Slot& r8 = machine->frames[0].registers[8];
    if (r8.value.is_number()) r.told = static_cast<uint64_t>(r8.value.as_number());
  }
  if (r.code != ErrorCode::Ok && machine->error.instruction < machine->code_size) {
    const bytecode::Instruction& ins = machine->code[machine->error.instruction];
    r.failed_at_commit = ins.opcode == bytecode::Opcode::HOST_CALL &&
                         ins.b == bytecode::host_call_number(bytecode::HostCall::store_commit);
  }
  return r;
}

// The revision the store reopens at.
uint64_t reopened_revision(const std::string& dir) {
  auto machine = vm::hostcall_testing::make_vm();
  auto host = new_runtime_host();
  host->heap = machine->heap;
  EXPECT_EQ(store_open(*host, dir), ErrorCode::Ok);
  return host->store ? host->store->current_revision : ~uint64_t{0};
}

struct Dir {
  std::string path = make_temp_dir();
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Empties the directory for the next run.
  void reset() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path, ec);
  }
};

TEST(RuntimeCallCost, SameInstructionsPerCallAtEverySize) {
  Dir dir;
  std::vector<uint64_t> counts;
  for (uint64_t calls : {0, 1000, 3000}) {
    dir.reset();
    Outcome r = run(revision_loop(dir.path, calls));
    ASSERT_EQ(r.code, ErrorCode::Ok) << calls;
    counts.push_back(r.instructions);
  }
  const uint64_t first = counts[1] - counts[0];
  EXPECT_EQ(first % 1000, 0u);
  EXPECT_EQ(counts[2] - counts[1], 2 * first);  // every call the same
  EXPECT_LT(counts[2], 100000u);
}

TEST(RuntimeCallCost, HundredThousandPutsFinishUnderDefaultLimits) {
  Dir dir;
  const std::string text =
      "LOAD_CONST R0 0\n"
      "LOAD_CONST R1 100\n"
      "LOAD_CONST R2 1\n"
      "LOAD_CONST R3 1000\n"
      "LOAD_CONST R5 " + dir.path + "\n"
      "HOST_CALL store_open R5 1 R6\n"
      "LOAD_CONST R12 0\n"
      "outer:\n"
      "COMPARE R0 < R1 R7\n"
      "JUMP_IF_FALSE R7 done\n"
      "LOAD_CONST R8 0\n"
      "inner:\n"
      "COMPARE R8 < R3 R7\n"
      "JUMP_IF_FALSE R7 commit\n"
      "HOST_CALL number_to_string R12 1 R10\n"
      "MOVE R11 R12\n"
      "HOST_CALL store_put R10 2 R9\n"
      "BINARY R12 + R2 R12\n"
      "BINARY R8 + R2 R8\n"
      "JUMP inner\n"
      "commit:\n"
      "HOST_CALL store_commit R0 0 R9\n"
      "PRINT R9\n"
      "BINARY R0 + R2 R0\n"
      "JUMP outer\n"
      "done:\n"
      "HALT\n";
  Outcome r = run(text);
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(reopened_revision(dir.path), 100u);
}

// The instruction counts at which each commit of the program is made, from a run without a
// tight limit: the budget running out anywhere around them is what the sweep below tries.
std::vector<uint64_t> commit_points(const std::string& text) {
  std::vector<uint64_t> points;
  auto machine = vm::hostcall_testing::make_vm(text);
  vm::capture_output(*machine);
  auto host = new_runtime_host();
  RuntimeHost* h = host.get();
  vm::set_host_callback(*machine, vm::make_host_callback(
      [h, &points](vm::Vm& vm, uint32_t index, std::span<const vm::Slot> args, vm::Slot& out) {
        if (index == bytecode::host_call_number(bytecode::HostCall::store_commit)) {
          points.push_back(vm.instructions);
        }
        return runtime_host_call(*h, vm, index, args.data(), args.size(), out);
      }));
  EXPECT_EQ(vm::run_vm(*machine), ErrorCode::Ok);
  return points;
}

// Every instruction limit from each commit's own count to a few dozen past it, where the
// commit's delivery runs out of budget, then coarsely (a step below the spin between two
// commits) up to a few thousand past the last.
std::vector<uint64_t> limits_around(const std::vector<uint64_t>& points) {
  std::vector<uint64_t> limits;
  for (uint64_t p : points) {
    for (uint64_t d = 0; d < 32; ++d) limits.push_back(p + d);
  }
  for (uint64_t d = 0; d < 6000; d += 131) limits.push_back(points.back() + d);
  return limits;
}

// Every instruction limit from just before a commit to well past it: whatever the run was told
// last is what the store holds.
TEST(CommitAtTheLimit, StoreHoldsWhatTheProgramWasTold) {
  Dir dir;
  const std::string text = commit_loop(dir.path, 3, 40);
  const std::vector<uint64_t> points = commit_points(text);
  ASSERT_EQ(points.size(), 3u);
  const std::vector<uint64_t> limits = limits_around(points);
  int failed_at_commit = 0;
  for (uint64_t limit : limits) {
    dir.reset();
    Outcome r = run(text, limit);
    ASSERT_EQ(reopened_revision(dir.path), r.told) << "limit " << limit;
    if (r.code == ErrorCode::Ok) {
      EXPECT_EQ(r.told, 3u);
      continue;
    }
    EXPECT_TRUE(r.code == ErrorCode::Limit) << static_cast<int>(r.code);
    if (r.failed_at_commit) ++failed_at_commit;
  }
  EXPECT_GT(failed_at_commit, 0);
}

// The same for the memory limit: the store holds what the program was told whatever the heap
// has left when a commit comes.
TEST(CommitAtTheLimit, StoreHoldsWhatTheProgramWasToldUnderMemoryLimits) {
  Dir dir;
  const std::string text = commit_loop(dir.path, 2, 0);
  // The heap a run uses up to its first commit, measured without a limit.
  uint64_t used_at_commit = 0;
  {
    auto machine = vm::hostcall_testing::make_vm(text);
    vm::capture_output(*machine);
    auto host = new_runtime_host();
    RuntimeHost* h = host.get();
    vm::set_host_callback(*machine, vm::make_host_callback(
        [h, &used_at_commit](vm::Vm& vm, uint32_t index, std::span<const vm::Slot> args,
                             vm::Slot& out) {
          if (index == bytecode::host_call_number(bytecode::HostCall::store_commit) &&
              used_at_commit == 0) {
            used_at_commit = vm::heap_used(*vm.heap);
          }
          return runtime_host_call(*h, vm, index, args.data(), args.size(), out);
        }));
    ASSERT_EQ(vm::run_vm(*machine), ErrorCode::Ok);
  }
  ASSERT_GT(used_at_commit, 0u);
  int failed_at_commit = 0;
  for (uint64_t d = 0; d < 4096; d += 32) {
    dir.reset();
    Outcome r = run(text, vm::kDefaultInstructionLimit, used_at_commit + d);
    ASSERT_EQ(reopened_revision(dir.path), r.told) << "room " << d;
    if (r.code != ErrorCode::Ok) {
      EXPECT_EQ(r.code, ErrorCode::Oom) << static_cast<int>(r.code);
      if (r.failed_at_commit) ++failed_at_commit;
    }
  }
  EXPECT_GT(failed_at_commit, 0);
}

// A program told that a commit failed is killed with SIGKILL before it can close anything;
// the store reopens at the last revision it was told had succeeded.
TEST(CommitAtTheLimit, KilledAfterAFailedCommitReopensAtTheLastToldRevision) {
  Dir dir;
  const std::string text = commit_loop(dir.path, 3, 40);
  const std::vector<uint64_t> points = commit_points(text);
  ASSERT_EQ(points.size(), 3u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The limits of the sweep above until a commit after the first is refused.
    for (uint64_t limit : limits_around(points)) {
      dir.reset();
      Outcome r = run(text, limit);
      if (r.failed_at_commit && r.told >= 1 &&
          (r.code == ErrorCode::Limit || r.code == ErrorCode::Oom)) {
        const std::string told = std::to_string(r.told) + "\n";
        if (::write(fds[1], told.data(), told.size()) != static_cast<ssize_t>(told.size())) {
          ::_exit(3);
        }
        for (;;) ::pause();  // killed here
      }
    }
    ::_exit(2);
  }
  ::close(fds[1]);
  char buf[32] = {};
  ssize_t n = 0;
  while (n < static_cast<ssize_t>(sizeof buf - 1)) {
    const ssize_t got = ::read(fds[0], buf + n, sizeof buf - 1 - static_cast<size_t>(n));
    if (got <= 0) break;
    n += got;
    if (buf[n - 1] == '\n') break;
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(n, 0) << "the child found no refused commit";
  const uint64_t told = std::stoull(std::string(buf, static_cast<size_t>(n)));
  EXPECT_GE(told, 1u);
  EXPECT_EQ(reopened_revision(dir.path), told);
}

}  // namespace
}  // namespace tuvo::runtime::commit_limits_test
