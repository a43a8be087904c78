// The shared records through which a machine is cancelled and through which its forked
// tasks are queued: the cancel flag, the wake word, the jobs and the work queue of one run,
// and the scheduler operations over them.
//
// A machine reads its cancel flag before every instruction (one atomic load); other threads
// set it. The work queue exists for one `run_vm` of a top-level machine and is shared by
// every task forked in it; its lock guards the jobs, the entries and the counters. Lock
// order: a task's state lock, then the queue's lock; no thread sleeps or runs a task while
// holding either.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "bytecode/chunk.hpp"
#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/thread.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm_error.hpp"

namespace tuvo::vm {

struct Vm;
struct TaskHandle;

// Set once by any thread, never cleared. The flags of the tasks a machine forked and has not
// joined are linked below the machine's own, so that raising it raises theirs as well (and
// theirs in turn): a cancelled task never leaves forks of its own running.
struct CancelFlag {
  std::atomic<bool> set{false};

  bool is_set() const noexcept { return set.load(std::memory_order_acquire); }
  // Sets the flag and every flag linked below it.
  void raise() noexcept;
  // Links a task's flag below this one; it is raised at once when this one already is.
  void link(Rc<CancelFlag> child);
  // Unlinks a task's flag (its task was joined); nothing when it is not linked.
  void unlink(const CancelFlag* child) noexcept;

 private:
  PoisonLock lock_;
  std::vector<Rc<CancelFlag>> children_;
};

// A wake word: bumped (wrapping) by whoever adds work or shuts the queue down.
struct WorkSignal {
  std::atomic<uint32_t> word{0};
};

// One queued task: the child machine, ready to run, and its handle.
struct Job {
  std::unique_ptr<Vm> child;
  Rc<TaskHandle> task;

  Job();
  Job(std::unique_ptr<Vm> c, Rc<TaskHandle> t);
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();
};

// An unjoined task of the queue, with the collector cell of its registration in the forking
// machine.
struct QueueEntry {
  Rc<TaskHandle> task;
  Rc<CollectorCell> cell;
};

struct WorkQueue {
  PoisonLock lock;
  std::deque<Job> jobs;              // first in, first out; grows without a limit
  std::vector<QueueEntry> entries;   // one per unjoined task
  uint64_t task_count = 0;           // tasks forked and not yet joined
  uint64_t next_task_id = 1;
  bool shutdown = false;
  // The run's workers start at its first fork, so a run that forks nothing starts no thread.
  uint64_t workers_wanted = 0;
  bool workers_started = false;
  std::vector<platform::ThreadHandle> threads;
};

// The outcome of a task and the joiners' view of it, under `lock`.
struct TaskState {
  PoisonLock lock;
  VmError error;                 // empty, or the child's failure
  Slot result;                   // null until done; after the first join the joiner's copy
  Rc<RegistrationHandle> result_roots;  // the result's collector registration, if any
  ErrorCode status = ErrorCode::Ok;
  bool done = false;
  bool taken = false;
  uint64_t counted_at_end = 0;  // the task machine's `counted_tasks` when it ended
};

// The queue's count of live tasks, read under its lock.
uint64_t queued_task_count(WorkQueue& queue);
// The most unjoined tasks a whole run may hold, for a machine limit of `max_tasks`.
uint64_t run_task_ceiling(uint64_t max_tasks);
// Appends a job at the back of the ring.
void push_task_record(std::deque<Job>& jobs, Job job);

// The body of one worker thread: runs queued jobs until the queue is shut down and empty.
void worker_loop(const Rc<WorkQueue>& queue, const Rc<WorkSignal>& signal);
// Runs one job on the calling thread and publishes its outcome in its task.
void run_job(Job job);
// Starts the queue's workers unless they have started or the queue is shut down.
void start_workers_once(const Rc<WorkQueue>& queue, const Rc<WorkSignal>& signal);
// Marks the queue shut down, cancels every unjoined task and wakes every worker.
void shutdown_work_queue(WorkQueue& queue, WorkSignal& signal);
// Forks `function` on copies of `count` registers of the top frame from `first` on.
Expected<Rc<TaskHandle>, ErrorCode> fork_task(Vm& vm, uint32_t function, uint32_t count,
                                              uint32_t first);
// Waits for the task (negative timeout: no deadline, running queued jobs meanwhile) and
// returns a copy of its result in this machine.
SlotResult join_task(Vm& vm, const Rc<TaskHandle>& task, double timeout_seconds);
// Cancels and joins the unjoined tasks of group `group`; the first failure other than 19.
ErrorCode taskgroup_exit(Vm& vm, uint64_t group);
// A deep copy of a failure record.
VmError clone_task_result(const VmError& error);

// The task opcodes (FORK, JOIN, JOIN_TIMEOUT, JOIN_ALL, CANCEL, TASKGROUP_ENTER/EXIT).
ErrorCode execute_task_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
