// Forked tasks: forking, joining, groups, shutdown, determinism and derivations, run through
// `run_vm` with and without worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "platform/wake_word.hpp"
#include "vm/collector/collector.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::tasks_test {
namespace {

using bytecode::Opcode;
using testing::assemble_text;

struct TaskRun {
  std::unique_ptr<Vm> vm;
  ErrorCode code;
  std::string output;
};

TaskRun run_program(const std::string& text, uint64_t workers, uint64_t max_tasks = 64) {
  TaskRun r;
  r.vm = new_vm(assemble_text(text));
  r.vm->workers = workers;
  r.vm->max_tasks = max_tasks;
  capture_output(*r.vm);
  r.code = run_vm(*r.vm);
  r.output = captured_output(*r.vm).value_or("");
  return r;
}

const char* kDouble = ".function double 1 3\nLOAD_CONST R1 2\nBINARY R0 * R1 R2\nRETURN R2\n";
const char* kLoop = ".function spin 0 1\nloop:\nJUMP loop\n";

TEST(Tasks, ForkJoinPrintsResultForEveryWorkerCount) {
  std::string text = std::string(".function main 0 4\nLOAD_CONST R0 21\nFORK double R0 1 R1\n"
                                 "JOIN R1 R2\nPRINT R2\nHALT\n") + kDouble;
  for (uint64_t w : {0, 1, 8}) {
    TaskRun r = run_program(text, w);
    EXPECT_EQ(r.code, ErrorCode::Ok) << w;
    EXPECT_EQ(r.output, "42\n") << w;
    EXPECT_TRUE(r.vm->spawned_tasks.empty());
  }
}

TEST(Tasks, ForkedGeneratorsAreDeterministic) {
  const char* text =
      ".function main 0 6\nFORK r R0 0 R1\nFORK r R0 0 R2\nJOIN R1 R3\nJOIN R2 R4\nPRINT R3\n"
      "PRINT R4\nHALT\n.function r 0 2\nHOST_CALL random R0 0 R1\nRETURN R1\n";
  for (uint64_t w : {0, 1, 3, 8}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      TaskRun r = run_program(text, w);
      ASSERT_EQ(r.code, ErrorCode::Ok);
      EXPECT_EQ(r.output, "0.548023087438\n0.411881463835\n") << w;
    }
  }
}

TEST(Tasks, ChildLineagesFollowTheParentsForkCount) {
  std::vector<uint64_t> lineages;
  auto chunk = assemble_text(".function main 0 1\nHALT\n.function f 0 1\nRETURN R0\n");
  auto parent = new_vm(chunk);
  parent->work_queue = make_rc<WorkQueue>();
  parent->work_signal = make_rc<WorkSignal>();
  for (int i = 0; i < 2; ++i) {
    auto t = fork_task(*parent, 1, 0, 0);
    ASSERT_TRUE(t);
    auto guard = parent->work_queue->lock.lock();
    lineages.push_back(parent->work_queue->jobs.back().child->lineage);
  }
  EXPECT_EQ(lineages[0], 0x910a2dec89025cc1ULL);
  EXPECT_EQ(lineages[1], 0x975835de1c9756ceULL);
  shutdown_work_queue(*parent->work_queue, *parent->work_signal);
  parent->work_queue->jobs.clear();
}

TEST(Tasks, ForkRefusals) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t max_tasks;
    ErrorCode code;
    std::string output;
  } cases[] = {
      {"third fork over two", std::string(".function main 0 6\nLOAD_CONST R0 1\n"
                                          "FORK double R0 1 R1\nFORK double R0 1 R2\n"
                                          "FORK double R0 1 R3\nHALT\n") + kDouble,
       2, ErrorCode::Limit, ""},
      {"fork again after a join",
       std::string(".function main 0 6\nLOAD_CONST R0 1\nFORK double R0 1 R1\n"
                   "FORK double R0 1 R2\nJOIN R1 R4\nFORK double R0 1 R3\nJOIN R3 R5\nPRINT R5\n"
                   "JOIN R2 R5\nPRINT R5\nHALT\n") + kDouble,
       2, ErrorCode::Ok, "2\n2\n"},
      // The child's own forks count in the run's queue: the parent's task plus one.
      {"nested forks share the limit",
       std::string(".function main 0 4\nFORK outer R0 0 R1\nJOIN R1 R2\nHALT\n"
                   ".function outer 0 4\nLOAD_CONST R0 1\nFORK double R0 1 R1\n"
                   "FORK double R0 1 R2\nRETURN R0\n") + kDouble,
       2, ErrorCode::Limit, ""},
  };
  for (const Case& c : cases) {
    TaskRun r = run_program(c.text, 1, c.max_tasks);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

TEST(Tasks, TaskLimitReportNamesTheTasks) {
  TaskRun r = run_program(std::string(".function main 0 6\nLOAD_CONST R0 1\nFORK double R0 1 R1\n"
                                  "FORK double R0 1 R2\nFORK double R0 1 R3\nHALT\n") + kDouble,
                      0, 2);
  ASSERT_EQ(r.code, ErrorCode::Limit);
  EXPECT_EQ(r.vm->error.resource_kind, static_cast<uint32_t>(ResourceKind::Tasks));
  EXPECT_EQ(r.vm->error.resource_limit, 2u);
  EXPECT_EQ(r.vm->error.resource_observed, 2u);
  EXPECT_EQ(r.vm->error.resource_unit, "tasks");
}

// Shuts a queue that has no workers down and runs what was left on it, so that no forked
// machine outlives the test.
void shut_and_drain(Vm& vm) {
  shutdown_work_queue(*vm.work_queue, *vm.work_signal);
  for (;;) {
    Job job;
    {
      auto guard = vm.work_queue->lock.lock();
      if (vm.work_queue->jobs.empty()) break;
      job = std::move(vm.work_queue->jobs.front());
      vm.work_queue->jobs.pop_front();
    }
    run_job(std::move(job));
  }
}

// A parent machine with a queue but no workers, for the scheduler's own refusals.
struct QueueFixture : ::testing::Test {
  void SetUp() override {
    vm = new_vm(assemble_text(".function main 0 4\nHALT\n.function one 1 2\nRETURN R0\n"));
    vm->work_queue = make_rc<WorkQueue>();
    vm->work_signal = make_rc<WorkSignal>();
  }
  void TearDown() override { shut_and_drain(*vm); }
  uint64_t task_count() { return queued_task_count(*vm->work_queue); }
  std::unique_ptr<Vm> vm;
};

TEST_F(QueueFixture, FailedForksLeaveTheTaskCountAsItWas) {
  vm->top_frame().registers[0] = Slot(Value::number(1));
  ASSERT_TRUE(fork_task(*vm, 1, 1, 0));
  ASSERT_EQ(task_count(), 1u);
  EXPECT_EQ(fork_task(*vm, 1, 2, 0).error(), ErrorCode::Type);
  EXPECT_EQ(task_count(), 1u);
  vm->cancel_flag->raise();
  EXPECT_EQ(fork_task(*vm, 1, 1, 0).error(), ErrorCode::Cancelled);
  EXPECT_EQ(task_count(), 1u);
  vm->cancel_flag = make_rc<CancelFlag>();
  shutdown_work_queue(*vm->work_queue, *vm->work_signal);
  EXPECT_EQ(fork_task(*vm, 1, 1, 0).error(), ErrorCode::Task);
  EXPECT_EQ(task_count(), 1u);
}

TEST_F(QueueFixture, ForkChecksArgumentsAndPaths) {
  Possibility parts;
  parts.alternatives.push_back(Slot(Value::number(1)));
  parts.alternatives.push_back(Slot(Value::number(2)));
  SlotResult p = possibility_slot(*vm, std::move(parts));
  ASSERT_TRUE(p.ok());
  vm->top_frame().registers[0] = p.slot;
  EXPECT_EQ(execute_instruction(*vm, testing::ins(Opcode::FORK, 1, 1, 0, 1)),
            ErrorCode::UnresolvedValue);
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(vm->top_frame().registers[1].value.is(Variant::Null));
  vm->top_frame().registers[0] = Slot(Value::number(1));
  vm->live_paths = 2;
  EXPECT_EQ(execute_instruction(*vm, testing::ins(Opcode::FORK, 1, 1, 0, 1)),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(task_count(), 0u);
}

TEST_F(QueueFixture, JoinTimeoutOnlyWaits) {
  vm->top_frame().registers[0] = Slot(Value::number(7));
  auto t = fork_task(*vm, 1, 1, 0);
  ASSERT_TRUE(t);
  Frame& f = vm->top_frame();
  f.registers[1] = Slot(Value::shared<Variant::Task>(*t));
  struct Case {
    double timeout;
    ErrorCode code;
  } cases[] = {{0, ErrorCode::Timeout},
               {-1, ErrorCode::Type},
               {std::nan(""), ErrorCode::Type},
               {INFINITY, ErrorCode::InvalidParameters}};
  for (const Case& c : cases) {
    vm->top_frame().registers[2] = Slot(Value::number(c.timeout));
    EXPECT_EQ(execute_instruction(*vm, testing::ins(Opcode::JOIN_TIMEOUT, 1, 2, 3)), c.code)
        << c.timeout;
  }
  // Nobody runs the task: half a second passes in full before the timeout.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(join_task(*vm, *t, 0.5).error(), ErrorCode::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // A join without a deadline runs it here.
  SlotResult r = join_task(*vm, *t, -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.slot.value.as_number(), 7);
  EXPECT_EQ(task_count(), 0u);
}

TEST(Tasks, JoinFailures) {
  struct Case {
    const char* name;
    std::string text;
    ErrorCode code;
    std::string output;
  } cases[] = {
      {"join a number", ".function main 0 4\nLOAD_CONST R0 1\nJOIN R0 R1\nHALT\n", ErrorCode::Type,
       ""},
      {"join all of [task, 5]",
       std::string(".function main 0 6\nLOAD_CONST R0 4\nFORK double R0 1 R1\nLOAD_CONST R2 5\n"
                   "ARRAY_NEW R3 R1 2\nJOIN_ALL R3 R4\nHALT\n") + kDouble,
       ErrorCode::Type, ""},
      {"join twice",
       std::string(".function main 0 6\nLOAD_CONST R0 4\nFORK double R0 1 R1\nJOIN R1 R2\n"
                   "JOIN R1 R3\nPRINT R2\nPRINT R3\nHALT\n") + kDouble,
       ErrorCode::Ok, "8\n8\n"},
      {"cancel after the end",
       std::string(".function main 0 6\nLOAD_CONST R0 4\nFORK double R0 1 R1\nJOIN R1 R2\n"
                   "CANCEL R1\nJOIN R1 R3\nPRINT R3\nHALT\n") + kDouble,
       ErrorCode::Ok, "8\n"},
      {"join all in order",
       std::string(".function main 0 8\nLOAD_CONST R0 4\nFORK double R0 1 R1\nLOAD_CONST R0 5\n"
                   "FORK double R0 1 R2\nARRAY_NEW R3 R1 2\nJOIN_ALL R3 R4\nPRINT R4\nHALT\n") +
           kDouble,
       ErrorCode::Ok, "[8, 10]\n"},
  };
  for (const Case& c : cases) {
    for (uint64_t w : {0, 2}) {
      TaskRun r = run_program(c.text, w);
      EXPECT_EQ(r.code, c.code) << c.name;
      EXPECT_EQ(r.output, c.output) << c.name;
    }
  }
}

TEST(Tasks, FailedTaskReportsItsOwnError) {
  TaskRun r = run_program(".function main 0 4\nLOAD_CONST R0 1\nFORK bad R0 1 R1\nNOP\nJOIN R1 R2\n"
                      "HALT\n.function bad 1 3\nNOP\nLOAD_CONST R1 true\nBINARY R0 + R1 R2\n"
                      "RETURN R2\n",
                      1);
  ASSERT_EQ(r.code, ErrorCode::Type);
  EXPECT_EQ(r.vm->error.function_name, "bad");
  EXPECT_EQ(r.vm->error.operation, "BINARY");
  EXPECT_EQ(r.vm->error.instruction, 7u);
  EXPECT_EQ(r.vm->error.message, "TUVO_ERR_TYPE");
}

TEST(Tasks, GroupsNestAndExitCancelsTheirTasks) {
  std::string enters;
  for (int i = 0; i < 64; ++i) enters += "TASKGROUP_ENTER\n";
  TaskRun deep = run_program(".function main 0 1\n" + enters + "HALT\n", 0);
  EXPECT_EQ(deep.code, ErrorCode::Ok);
  TaskRun too_deep = run_program(".function main 0 1\n" + enters + "TASKGROUP_ENTER\nHALT\n", 0);
  EXPECT_EQ(too_deep.code, ErrorCode::Limit);
  EXPECT_EQ(too_deep.vm->error.instruction, 64u);
  TaskRun unopened = run_program(".function main 0 1\nTASKGROUP_EXIT\nHALT\n", 0);
  EXPECT_EQ(unopened.code, ErrorCode::Task);
  for (uint64_t w : {0, 2}) {
    TaskRun r = run_program(std::string(".function main 0 4\nTASKGROUP_ENTER\nFORK spin R0 0 R1\n"
                                    "FORK spin R0 0 R2\nTASKGROUP_EXIT\nLOAD_CONST R0 5\nPRINT R0\n"
                                    "HALT\n") + kLoop,
                        w);
    EXPECT_EQ(r.code, ErrorCode::Ok) << w;
    EXPECT_EQ(r.output, "5\n");
    EXPECT_TRUE(r.vm->error.empty());
  }
}

TEST(Tasks, HaltWithQueuedTasksRunsThemCancelled) {
  for (uint64_t w : {0, 1, 4}) {
    auto vm = new_vm(assemble_text(std::string(".function main 0 4\nFORK spin R0 0 R1\n"
                                               "FORK spin R0 0 R2\nHALT\n") + kLoop));
    vm->workers = w;
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
    ASSERT_EQ(vm->spawned_tasks.size(), 2u);
    for (const Rc<TaskHandle>& t : vm->spawned_tasks) {
      auto guard = t->state->lock.lock();
      EXPECT_TRUE(t->state->done);
      EXPECT_EQ(t->state->status, ErrorCode::Cancelled);
    }
    EXPECT_FALSE(vm->work_queue);
  }
}

TEST(Tasks, JoinsAttachTheirDerivations) {
  struct Case {
    const char* join;
    uint32_t reg;
    const char* operation;
    const char* source;
  } cases[] = {
      {"JOIN R1 R5\n", 5, "task_join", "joined_task_result"},
      {"LOAD_CONST R4 10\nJOIN_TIMEOUT R1 R4 R5\n", 5, "task_join_timeout", "joined_task_result"},
      {"FORK double R0 1 R2\nARRAY_NEW R3 R1 2\nJOIN_ALL R3 R5\n", 5, "task_join_all",
       "joined_task_results"},
  };
  for (const Case& c : cases) {
    auto vm = new_vm(assemble_text(std::string(".function main 0 6\nLOAD_CONST R0 3\n"
                                               "FORK double R0 1 R1\n") +
                                   c.join + "HALT\n" + kDouble));
    vm->workers = 1;
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok) << c.join;
    const Slot& s = vm->top_frame().registers[c.reg];
    ASSERT_TRUE(s.derivation) << c.join;
    EXPECT_EQ(s.derivation->operation->view(), c.operation);
    EXPECT_EQ(s.derivation->summary->view(), c.source);
  }
}

// Tasks fork and join tasks of their own, three levels deep, on several workers.
TEST(Tasks, NestedForkJoinStress) {
  // Arithmetic on joined values would need the operation derivation; nested arrays show the
  // whole tree instead.
  const char* text =
      ".function main 0 6\nLOAD_CONST R0 3\nFORK tree R0 1 R1\nFORK tree R0 1 R2\n"
      "ARRAY_NEW R3 R1 2\nJOIN_ALL R3 R4\nPRINT R4\nHALT\n"
      ".function tree 1 8\nLOAD_CONST R1 0\nCOMPARE R0 == R1 R2\nJUMP_IF_FALSE R2 deeper\n"
      "LOAD_CONST R3 1\nRETURN R3\ndeeper:\nLOAD_CONST R1 1\nBINARY R0 - R1 R4\n"
      "FORK tree R4 1 R5\nFORK tree R4 1 R6\nARRAY_NEW R7 R5 2\nJOIN_ALL R7 R3\nRETURN R3\n";
  std::string t = "1";
  for (int i = 0; i < 3; ++i) t = "[" + t + ", " + t + "]";
  const std::string expected = "[" + t + ", " + t + "]\n";
  for (uint64_t w : {0, 2, 8}) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      TaskRun r = run_program(text, w);
      ASSERT_EQ(r.code, ErrorCode::Ok) << w << " " << r.vm->error.message;
      EXPECT_EQ(r.output, expected);
    }
  }
}

// ---- Cancellation reaching the tasks a task waits for ------------------------------------

// A joiner whose own flag is raised stops waiting with 19 at once, whether or not the task it
// waits for can end: here nobody runs that task until the join has returned.
TEST(Tasks, ACancelledJoinerStopsWaiting) {
  for (double timeout : {-1.0, 1e6}) {
    SCOPED_TRACE(timeout);
    auto vm = new_vm(assemble_text(std::string(".function main 0 4\nHALT\n") + kLoop));
    vm->work_queue = make_rc<WorkQueue>();
    vm->work_signal = make_rc<WorkSignal>();
    auto t = fork_task(*vm, 1, 0, 0);
    ASSERT_TRUE(t);
    Job job;
    {
      auto guard = vm->work_queue->lock.lock();
      job = std::move(vm->work_queue->jobs.front());
      vm->work_queue->jobs.pop_front();
    }
    std::atomic<bool> joined{false}, job_ran{false};
    Rc<CancelFlag> flag = vm->cancel_flag;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      flag->raise();
      // Bounded: a join that never looks at its own flag returns once the task has run.
      for (int i = 0; i < 500 && !joined.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      job_ran = true;
      run_job(std::move(job));
    });
    SlotResult r = join_task(*vm, *t, timeout);
    joined = true;
    EXPECT_FALSE(job_ran.load());
    canceller.join();
    EXPECT_EQ(r.error(), ErrorCode::Cancelled);
    // The forked task's flag was raised with its forker's.
    EXPECT_TRUE((*t)->cancel->is_set());
    shutdown_work_queue(*vm->work_queue, *vm->work_signal);
  }
}

// Leaving a group returns soon whatever its tasks wait for: each task forks spinning tasks of
// its own and waits for them (in JOIN, JOIN_ALL, JOIN_TIMEOUT, or inside a group of its own
// around a task that does), and the group's cancel reaches those through their forkers.
TEST(Tasks, LeavingAGroupCancelsWhatItsTasksWaitFor) {
  const std::string spin = kLoop;
  struct Case {
    const char* name;
    std::string tasks;
  } cases[] = {
      {"JOIN", ".function waiter 0 4\nFORK spin R0 0 R1\nJOIN R1 R2\nRETURN R2\n"},
      {"JOIN_ALL",
       ".function waiter 0 6\nFORK spin R0 0 R1\nFORK spin R0 0 R2\nARRAY_NEW R3 R1 2\n"
       "JOIN_ALL R3 R4\nRETURN R4\n"},
      {"JOIN_TIMEOUT",
       ".function waiter 0 4\nFORK spin R0 0 R1\nLOAD_CONST R3 100000\nJOIN_TIMEOUT R1 R3 R2\n"
       "RETURN R2\n"},
      {"nested groups",
       ".function waiter 0 4\nTASKGROUP_ENTER\nFORK inner R0 0 R1\nJOIN R1 R2\nTASKGROUP_EXIT\n"
       "RETURN R2\n.function inner 0 4\nFORK spin R0 0 R1\nJOIN R1 R2\nRETURN R2\n"},
  };
  // The tasks get going while the program sleeps 50 ms; then the group is left. Two groups
  // are open, the tasks in the inner one.
  const std::string main =
      ".function main 0 8\nTASKGROUP_ENTER\nTASKGROUP_ENTER\nFORK waiter R0 0 R1\n"
      "FORK waiter R0 0 R2\nLOAD_CONST R3 50\nHOST_CALL sleep R3 1 R4\nHOST_CALL run_async R4 1 R5\n"
      "TASKGROUP_EXIT\nTASKGROUP_EXIT\nLOAD_CONST R0 5\nPRINT R0\nHALT\n";
  for (const Case& c : cases) {
    for (uint64_t w : {0, 1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(w));
      auto vm = new_vm(assemble_text(main + c.tasks + spin));
      vm->workers = w;
      // A spinning task that is never cancelled ends at this limit, and fails the run.
      vm->instruction_limit = 400'000'000;
      capture_output(*vm);
      auto start = std::chrono::steady_clock::now();
      ErrorCode code = run_vm(*vm);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(code, ErrorCode::Ok) << vm->error.function_name << " " << vm->error.message;
      EXPECT_EQ(captured_output(*vm).value_or(""), "5\n");
      EXPECT_TRUE(vm->error.empty());
      EXPECT_LT(took, std::chrono::seconds(10));
    }
  }
}

// ---- The task limit, counted in each machine's own program order -------------------------

// 48 tasks that each fork and join two: with the default limit of 64 every run, on any number
// of workers, succeeds and prints what it prints with a limit of 1000.
TEST(Tasks, ForksNearTheLimitHaveOneOutcome) {
  std::string text = ".function main 0 60\n";
  for (int i = 0; i < 48; ++i) {
    text += "LOAD_CONST R0 " + std::to_string(i) + "\nFORK mid R0 1 R" + std::to_string(i + 1) +
            "\n";
  }
  text +=
      "ARRAY_NEW R50 R1 48\nJOIN_ALL R50 R51\nPRINT R51\nHALT\n"
      ".function mid 1 8\nFORK leaf R0 1 R1\nFORK leaf R0 1 R2\nARRAY_NEW R3 R1 2\n"
      "JOIN_ALL R3 R4\nRETURN R4\n.function leaf 1 4\nHOST_CALL random R1 0 R2\nRETURN R2\n";
  auto run = [&](uint64_t workers, uint64_t max_tasks) {
    auto vm = new_vm(assemble_text(text));
    vm->workers = workers;
    vm->max_tasks = max_tasks;
    seed_rng(*vm, 11);
    capture_output(*vm);
    TaskRun r;
    r.code = run_vm(*vm);
    r.output = captured_output(*vm).value_or("");
    r.vm = std::move(vm);
    return r;
  };
  TaskRun roomy = run(1, 1000);
  ASSERT_EQ(roomy.code, ErrorCode::Ok);
  for (uint64_t w : {0, 1, 2, 8}) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      TaskRun r = run(w, 64);
      ASSERT_EQ(r.code, ErrorCode::Ok) << w << " " << r.vm->error.function_name;
      EXPECT_EQ(r.output, roomy.output) << w;
    }
  }
  // One short of room: the 48th task's second FORK is refused, and only that one, every run.
  for (uint64_t w : {0, 1, 8}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      TaskRun r = run(w, 49);
      ASSERT_EQ(r.code, ErrorCode::Limit) << w;
      EXPECT_EQ(r.vm->error.function_name, "mid");
      EXPECT_EQ(r.vm->error.instruction, 101u);
      EXPECT_EQ(r.vm->error.resource_limit, 49u);
      EXPECT_EQ(r.vm->error.resource_observed, 49u);
    }
  }
}

// A machine's own count does not see what other tasks fork meanwhile, so the run's count of
// unjoined tasks is held under a ceiling of 64 times the limit. Whether a program reaches it
// depends on timing; here the queue is simply filled up to it.
TEST(Tasks, ForksThatMultiplyMeetTheRunsCeiling) {
  auto vm = new_vm(assemble_text(".function main 0 1\nHALT\n.function f 0 1\nRETURN R0\n"));
  vm->work_queue = make_rc<WorkQueue>();
  vm->work_signal = make_rc<WorkSignal>();
  vm->max_tasks = 30;
  vm->work_queue->task_count = 30 * 64 - 1;
  ASSERT_TRUE(fork_task(*vm, 1, 0, 0));
  EXPECT_EQ(vm->work_queue->task_count, 30u * 64);
  auto refused = fork_task(*vm, 1, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::Limit);
  EXPECT_EQ(vm->work_queue->task_count, 30u * 64);
  EXPECT_EQ(vm->counted_tasks, 1u);
  // The failure names the count that refused it: the run's, against the ceiling.
  record_instruction_error(*vm, ErrorCode::Limit, 0, bytecode::opcode_byte(Opcode::FORK), 1,
                           "execute", "");
  EXPECT_EQ(vm->error.resource_kind, static_cast<uint32_t>(ResourceKind::Tasks));
  EXPECT_EQ(vm->error.resource_limit, 30u * 64);
  EXPECT_EQ(vm->error.resource_observed, 30u * 64);
  shut_and_drain(*vm);
}

// Tasks that each fork two more, twelve levels deep, make 8190 tasks, while each machine's own
// count stays below a limit of 30. The run ends, with every task run, or with 17 at a FORK
// when the run's unjoined tasks meet the ceiling.
TEST(Tasks, ForksThatMultiplyEnd) {
  const char* text =
      ".function main 0 4\nLOAD_CONST R0 12\nFORK tree R0 1 R1\nJOIN R1 R2\nPRINT R2\nHALT\n"
      ".function tree 1 8\nLOAD_CONST R1 0\nCOMPARE R0 == R1 R2\nJUMP_IF_FALSE R2 deeper\n"
      "LOAD_CONST R1 1\nRETURN R1\ndeeper:\nLOAD_CONST R1 1\nBINARY R0 - R1 R4\n"
      "FORK tree R4 1 R5\nFORK tree R4 1 R6\nARRAY_NEW R7 R5 2\n"
      "JOIN_ALL R7 R3\nARRAY_GET R3 R1 R5\nLOAD_CONST R1 0\nARRAY_GET R3 R1 R6\n"
      "BINARY R5 + R6 R3\nLOAD_CONST R1 1\nBINARY R3 + R1 R3\nRETURN R3\n";
  for (uint64_t w : {0, 1, 8}) {
    TaskRun r = run_program(text, w, 30);
    if (r.code == ErrorCode::Limit) {
      EXPECT_EQ(r.vm->error.function_name, "tree") << w;
    } else {
      EXPECT_EQ(r.code, ErrorCode::Ok) << w;
      EXPECT_EQ(r.output, "8191\n") << w;
    }
  }
}

// ---- Jobs a joiner runs on its own thread ---------------------------------------------------

// A joiner runs the job of the task it waits for on its own stack. "wide": main forks 3000
// tasks that each fork a child and join it, and joins the last: a joiner that ran whichever
// job is at the front would find the next task there at every level and nest 3000 deep, far
// past any thread's stack. "deep": a chain of 200 tasks, each joining the one it forked,
// nests as deep as the program itself does. Both run on a thread of 8 MB, the size of a
// usual main thread.
TEST(Tasks, JobsRunByAJoinerNestWithinItsStack) {
  const std::string wide =
      ".function main 0 6\nLOAD_CONST R0 3000\nLOAD_CONST R2 1\nLOAD_CONST R3 0\nnext:\n"
      "FORK pair R0 1 R1\nBINARY R0 - R2 R0\nCOMPARE R0 == R3 R4\nJUMP_IF_FALSE R4 next\n"
      "JOIN R1 R5\nPRINT R5\nHALT\n"
      ".function pair 1 4\nFORK double R0 1 R1\nJOIN R1 R2\nRETURN R2\n" +
      std::string(kDouble);
  const std::string deep =
      ".function main 0 4\nLOAD_CONST R0 200\nFORK chain R0 1 R1\nJOIN R1 R2\nPRINT R2\nHALT\n"
      ".function chain 1 8\nLOAD_CONST R1 0\nCOMPARE R0 == R1 R2\nJUMP_IF_FALSE R2 deeper\n"
      "RETURN R1\ndeeper:\nLOAD_CONST R1 1\nBINARY R0 - R1 R4\nFORK chain R4 1 R5\n"
      "JOIN R5 R6\nBINARY R6 + R1 R6\nRETURN R6\n";
  struct Case {
    const char* name;
    const std::string& text;
    uint64_t max_tasks;
    const char* output;
  } cases[] = {{"wide", wide, 3001, "2\n"}, {"deep", deep, 256, "200\n"}};
  for (const Case& c : cases) {
    for (uint64_t w : {0, 1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(w));
      TaskRun r;
      auto body = [&] { r = run_program(c.text, w, c.max_tasks); };
      auto thread = platform::start_thread(body, uint64_t{8} << 20);
      ASSERT_TRUE(thread);
      platform::join_thread(*thread);
      EXPECT_EQ(r.code, ErrorCode::Ok) << r.vm->error.function_name << " " << r.vm->error.message;
      EXPECT_EQ(r.output, c.output);
    }
  }
}

// A group's exit gives back every task it collects, cancelled ones included, however far they
// got: the same forks fit again after it.
TEST(Tasks, LeavingAGroupGivesItsTasksBack) {
  std::string round = "TASKGROUP_ENTER\nFORK double R0 1 R1\nFORK spin R0 0 R2\nTASKGROUP_EXIT\n";
  std::string text = ".function main 0 4\nLOAD_CONST R0 1\n" + round + round + round +
                     "FORK double R0 1 R1\nJOIN R1 R2\nPRINT R2\nHALT\n" + kDouble + kLoop;
  for (uint64_t w : {0, 1, 8}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      TaskRun r = run_program(text, w, 2);
      EXPECT_EQ(r.code, ErrorCode::Ok) << w;
      EXPECT_EQ(r.output, "2\n");
    }
  }
}

// A raise reaches every flag linked below, however long the chain, on a small stack: a task
// chain is as long as the task limit allows, and a worker's stack is 2 MB.
TEST(Tasks, ARaiseReachesTheEndOfALongChain) {
  std::vector<Rc<CancelFlag>> chain;
  chain.push_back(make_rc<CancelFlag>());
  for (int i = 1; i < 100'000; ++i) {
    chain.push_back(make_rc<CancelFlag>());
    chain[i - 1]->link(chain[i]);
  }
  chain[50'000]->raise();
  EXPECT_FALSE(chain[49'999]->is_set());
  EXPECT_TRUE(chain.back()->is_set());
  auto thread = platform::start_thread([&] { chain.front()->raise(); }, uint64_t{256} << 10);
  ASSERT_TRUE(thread);
  platform::join_thread(*thread);
  EXPECT_TRUE(chain[49'999]->is_set());
  // A flag linked below one already raised is raised at once.
  auto late = make_rc<CancelFlag>();
  chain.back()->link(late);
  EXPECT_TRUE(late->is_set());
}

// A group's exit gives its tasks back to the run's count as well, the cancelled ones
// included: 200 rounds of a group around a spinning task stay under a ceiling of 128.
TEST(Tasks, LeavingAGroupGivesItsTasksBackToTheRun) {
  const std::string text =
      ".function main 0 8\nLOAD_CONST R0 200\nLOAD_CONST R2 1\nLOAD_CONST R3 0\nnext:\n"
      "TASKGROUP_ENTER\nFORK spin R7 0 R1\nTASKGROUP_EXIT\nBINARY R0 - R2 R0\n"
      "COMPARE R0 == R3 R4\nJUMP_IF_FALSE R4 next\nLOAD_CONST R5 21\nFORK double R5 1 R1\n"
      "JOIN R1 R6\nPRINT R6\nHALT\n" + std::string(kDouble) + kLoop;
  ASSERT_EQ(run_task_ceiling(2), 128u);
  for (uint64_t w : {0, 1, 8}) {
    TaskRun r = run_program(text, w, 2);
    EXPECT_EQ(r.code, ErrorCode::Ok) << w << " " << r.vm->error.message;
    EXPECT_EQ(r.output, "42\n") << w;
    EXPECT_TRUE(r.vm->spawned_tasks.empty()) << w;
  }
}

// A join runs no job but that of the task it waits for. A spinning task forked outside the
// group, and cancelled only after the exit, waits in the queue ahead of the group's task (the
// one worker spins in another): the exit runs the group's task alone, so both spinning tasks
// end cancelled, not at their instruction limit.
TEST(Tasks, LeavingAGroupRunsNoOtherTask) {
  const std::string text =
      ".function main 0 8\nFORK spin R0 0 R6\nLOAD_CONST R3 20\nHOST_CALL sleep R3 1 R4\n"
      "HOST_CALL run_async R4 1 R5\nFORK spin R0 0 R7\nTASKGROUP_ENTER\nFORK spin R0 0 R1\n"
      "TASKGROUP_EXIT\nCANCEL R6\nCANCEL R7\nLOAD_CONST R0 5\nPRINT R0\nHALT\n" +
      std::string(kLoop);
  for (uint64_t w : {0, 1}) {
    SCOPED_TRACE("workers " + std::to_string(w));
    TaskRun r = run_program(text, w);
    ASSERT_EQ(r.code, ErrorCode::Ok) << r.vm->error.message;
    EXPECT_EQ(r.output, "5\n");
    ASSERT_EQ(r.vm->spawned_tasks.size(), 2u);
    for (const Rc<TaskHandle>& t : r.vm->spawned_tasks) {
      auto guard = t->state->lock.lock();
      EXPECT_TRUE(t->state->done);
      EXPECT_EQ(t->state->status, ErrorCode::Cancelled) << t->state->error.message;
    }
  }
}

// A joined result is the task's own reference in the joiner: it dies with the task, in the
// same collection, whether the task is dropped or is part of a cycle through its result.
std::string nested_join_loop(int iterations) {
  return ".function main 0 8\nLOAD_CONST R0 0\nLOAD_CONST R1 " + std::to_string(iterations) +
         "\nLOAD_CONST R2 1\nloop:\nCOMPARE R0 < R1 R3\nJUMP_IF_FALSE R3 done\n"
         "FORK mid R0 0 R4\nJOIN R4 R5\nBINARY R0 + R2 R0\nJUMP loop\ndone:\nPRINT R0\nHALT\n"
         ".function mid 0 4\nFORK leaf R0 0 R1\nJOIN R1 R2\nRETURN R2\n"
         ".function leaf 0 2\nLOAD_CONST R0 7\nRETURN R0\n";
}

TEST(TaskResults, JoinedResultsOfJoinedValuesRunFlatUnderASmallLimit) {
  // Each joined value carries the node of the join inside the task, copied into the joiner.
  auto vm = new_vm(assemble_text(nested_join_loop(20000)));
  vm->workers = 0;
  ASSERT_EQ(set_memory_limit(*vm, uint64_t{8} << 20), ErrorCode::Ok);
  capture_output(*vm);
  ASSERT_EQ(run_vm(*vm), ErrorCode::Ok) << vm->error.message;
  EXPECT_EQ(captured_output(*vm).value_or(""), "20000\n");
  EXPECT_LT(vm->heap->peak, uint64_t{8} << 20);
}

TEST(TaskResults, OneCollectionFreesDroppedTasksAndTheirResults) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"joined values, dropped", nested_join_loop(50)},
      // The result array holds the task that holds it.
      {"a cycle through the result",
       ".function main 0 8\nFORK mk R0 0 R1\nJOIN R1 R2\nMOVE R3 R1\n"
       "HOST_CALL array_push R2 2 R4\nLOAD_CONST R1 0\nLOAD_CONST R2 0\nLOAD_CONST R3 0\n"
       "LOAD_CONST R4 0\nHALT\n.function mk 0 2\nLOAD_CONST R0 1\nARRAY_NEW R1 R0 1\n"
       "RETURN R1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vm = new_vm(assemble_text(c.text));
    vm->workers = 0;
    capture_output(*vm);
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok) << vm->error.message;
    for (Slot& s : vm->top_frame().registers) s = Slot();
    ASSERT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    EXPECT_EQ(vm->heap->live_cells, 0u);
  }
}

TEST(WakeWord, WaitReturnsOnChangeAndTimesOut) {
  std::atomic<uint32_t> word{0};
  platform::wake_word_wait(word, 1, std::nullopt);  // already different: returns at once
  uint64_t t0 = platform::monotonic_nanoseconds();
  platform::wake_word_wait(word, 0, 20);
  EXPECT_GE(platform::monotonic_nanoseconds() - t0, 1'000'000u);
}

}  // namespace
}  // namespace tuvo::vm::tasks_test
