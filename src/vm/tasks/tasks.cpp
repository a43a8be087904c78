// The worker pool and forked tasks: the workers' loop, running one job, shutting the queue
// down, forking a task onto a child machine, joining it (with or without a deadline) and
// leaving a task group.
//
// A task is a whole machine of its own that shares the chunk: its own heap, registers,
// generator and cancel flag. Values cross only as copies (the arguments at the fork, the
// result at the first join). A join without a deadline runs the job of the task it waits
// for on the joining thread when that job is still queued, so a run with few workers, or
// none, cannot wait for a task nobody runs; how deep those jobs nest on one thread is
// bounded (see `kInlineDepth`).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/fatal.hpp"
#include "platform/thread.hpp"
#include "platform/wake_word.hpp"
#include "vm/collector/collector.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// The SplitMix64 output step.
uint64_t mix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

PoisonLock::Guard lock_queue(WorkQueue& q) { return q.lock.lock("work queue lock poisoned"); }
PoisonLock::Guard lock_state(TaskState& s) { return s.lock.lock("task state lock poisoned"); }

// Takes the job of task `id` wherever it is queued, if it still is.
bool take_task_job(WorkQueue& queue, uint64_t id, Job& out) {
  auto guard = lock_queue(queue);
  auto it = std::find_if(queue.jobs.begin(), queue.jobs.end(),
                         [&](const Job& j) { return j.task->id == id; });
  if (it == queue.jobs.end()) return false;
  out = std::move(*it);
  queue.jobs.erase(it);
  return true;
}

// Jobs a joining thread runs on its own stack, one inside the other, each a few kilobytes
// deep. A joiner runs only the job of the task it waits for: a job of another task could
// run for as long as its own limits allow, out of reach of the joiner's cancel (which
// reaches only the tasks it forked), and such jobs would nest as deep as the queue is long.
// Its own task's job nests as deep as the program's chain of joins; from `kInlineDepth` on
// it runs on a thread of its own, so a thread's stack never holds more than `kInlineDepth`.
constexpr uint32_t kInlineDepth = 64;
// A helper thread starts at depth 0 and has room for `kInlineDepth` levels in any build.
constexpr uint64_t kHelperStackBytes = uint64_t{16} << 20;

thread_local uint32_t inline_depth = 0;

// Runs `job` on this thread, counted in its depth.
void run_job_inline(Job job) {
  ++inline_depth;
  run_job(std::move(job));
  --inline_depth;
}

// Runs `job` on a new thread and waits for it to end. The task it runs is one this machine
// forked, so a cancel of this machine reaches it and the wait stays short.
void run_job_on_helper(Job job) {
  auto holder = std::make_shared<Job>(std::move(job));
  auto t = platform::start_thread([holder] { run_job(std::move(*holder)); }, kHelperStackBytes);
  if (!t) fatal("cannot start a thread for a joined task: " + t.error());
  platform::join_thread(*t);
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Drops a collected task from the forker's records: its flag's link, its count and entries
// in the run's queue, and its place in `spawned_tasks`. `barrier`: the result was copied
// into the forker, whose collector is told through the task's cell.
void forget_task(Vm& vm, const TaskHandle& task, bool barrier) {
  if (vm.cancel_flag) vm.cancel_flag->unlink(task.cancel.get());
  if (vm.work_queue) {
    auto guard = lock_queue(*vm.work_queue);
    WorkQueue& q = *vm.work_queue;
    if (barrier) {
      for (QueueEntry& e : q.entries) {
        if (e.task->id == task.id && e.cell) collector_write_barrier_of(e.cell);
      }
    }
    if (q.task_count > 0) --q.task_count;
    std::erase_if(q.entries, [&](const QueueEntry& e) { return e.task->id == task.id; });
  }
  std::erase_if(vm.spawned_tasks, [&](const Rc<TaskHandle>& t) { return t->id == task.id; });
}

// The most unjoined tasks a whole run may hold: 64 times a machine's limit.
constexpr uint64_t kRunCeilingFactor = 64;

// Gives back a task reserved in `task_count` by a fork that then failed.
void return_reservation(WorkQueue& queue) {
  auto guard = lock_queue(queue);
  if (queue.task_count > 0) --queue.task_count;
}

// The longest single sleep of a join with a deadline, in milliseconds.
constexpr uint64_t kMaxWaitMs = 0xFFFFFFFFULL;
// The longest stretch a join sleeps before it looks at its machine's cancel flag again.
constexpr uint32_t kJoinSliceMs = 50;
constexpr uint64_t kMaxDeadline = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

uint64_t run_task_ceiling(uint64_t max_tasks) {
  return max_tasks > UINT64_MAX / kRunCeilingFactor ? UINT64_MAX : max_tasks * kRunCeilingFactor;
}

void CancelFlag::raise() noexcept {
  // A worklist, not recursion: a chain of tasks each forked by the one before may be as long
  // as the task limit allows, and the raise may run on a worker's small stack.
  set.store(true, std::memory_order_release);
  std::vector<Rc<CancelFlag>> pending;
  {
    auto guard = lock_.lock("cancel flag lock poisoned");
    pending = children_;
  }
  while (!pending.empty()) {
    Rc<CancelFlag> c = std::move(pending.back());
    pending.pop_back();
    if (c->is_set()) continue;
    c->set.store(true, std::memory_order_release);
    auto guard = c->lock_.lock("cancel flag lock poisoned");
    pending.insert(pending.end(), c->children_.begin(), c->children_.end());
  }
}

void CancelFlag::link(Rc<CancelFlag> child) {
  {
    auto guard = lock_.lock("cancel flag lock poisoned");
    children_.push_back(child);
    // Read after the link is made: a raise that stored before it sees the flag set here,
    // one that stores after it finds the link.
    if (!is_set()) return;
  }
  child->raise();
}

void CancelFlag::unlink(const CancelFlag* child) noexcept {
  auto guard = lock_.lock("cancel flag lock poisoned");
  std::erase_if(children_, [&](const Rc<CancelFlag>& c) { return c.get() == child; });
}

Job::Job() = default;
Job::Job(std::unique_ptr<Vm> c, Rc<TaskHandle> t) : child(std::move(c)), task(std::move(t)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

void push_task_record(std::deque<Job>& jobs, Job job) { jobs.push_back(std::move(job)); }

VmError clone_task_result(const VmError& error) { return error; }

void worker_loop(const Rc<WorkQueue>& queue, const Rc<WorkSignal>& signal) {
  for (;;) {
    auto guard = lock_queue(*queue);
    if (!queue->jobs.empty()) {
      Job job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      guard.unlock();
      run_job(std::move(job));
      continue;
    }
    if (queue->shutdown) return;
    uint32_t seen = signal->word.load(std::memory_order_acquire);
    guard.unlock();
    platform::wake_word_wait(signal->word, seen, std::nullopt);
  }
}

void run_job(Job job) {
  Vm& child = *job.child;
  ErrorCode code = run_vm(child);
  ErrorCode status = code;
  VmError error;
  Slot result;
  Rc<RegistrationHandle> roots;
  const uint64_t counted_at_end = child.counted_tasks;
  if (code != kOk) {
    error = clone_task_result(child.error);
  } else {
    // The result's objects stay with the child's collector owner once the child is gone; a
    // registration keeps them live until the first join has copied the result.
    RootedSlot rooted = scan_task_roots(child.collector_owner, clone_slot(child.result));
    if (rooted.ok()) {
      result = std::move(rooted.slot);
      roots = std::move(rooted.handle);
    } else {
      status = rooted.error();
      error.code = status;
      error.operation = "execute";
      error.message = "task result cannot leave its task";
    }
  }
  job.child.reset();
  TaskHandle& task = *job.task;
  {
    auto guard = lock_state(*task.state);
    task.state->status = status;
    task.state->error = std::move(error);
    task.state->result = std::move(result);
    task.state->result_roots = std::move(roots);
    task.state->counted_at_end = counted_at_end;
    task.state->done = true;
    platform::wake_word_bump(task.signal->word, true);
  }
  job.task.reset();
}

void shutdown_work_queue(WorkQueue& queue, WorkSignal& signal) {
  auto guard = lock_queue(queue);
  queue.shutdown = true;
  for (QueueEntry& e : queue.entries) e.task->cancel->raise();
  platform::wake_word_bump(signal.word, true);
}

Expected<Rc<TaskHandle>, ErrorCode> fork_task(Vm& vm, uint32_t function, uint32_t count,
                                              uint32_t first) {
  const auto& functions = vm.chunk->functions;
  if (function >= functions.size() || count != functions[function].arity) {
    return unexpected(ErrorCode::Type);
  }
  if (!vm.work_queue) fatal("scheduler exists when FORK runs");
  WorkQueue& queue = *vm.work_queue;
  {
    auto guard = lock_queue(queue);
    if (queue.shutdown) return unexpected(ErrorCode::Task);
    if (vm.counted_tasks >= vm.max_tasks) return unexpected(ErrorCode::Limit);
    // The machine's own count does not see what other tasks fork meanwhile; the run's count
    // of unjoined tasks is held under a far higher ceiling, so forks that multiply at every
    // level still end. Only such a run reaches it, and its outcome then depends on timing.
    if (queue.task_count >= run_task_ceiling(vm.max_tasks)) return unexpected(ErrorCode::Limit);
    ++queue.task_count;
  }
  auto fail = [&](ErrorCode e) -> Expected<Rc<TaskHandle>, ErrorCode> {
    return_reservation(queue);
    return unexpected(e);
  };
  uint64_t id;
  {
    auto guard = lock_queue(queue);
    id = queue.next_task_id++;
  }
  auto task = make_rc<TaskHandle>();
  task->state = make_rc<TaskState>();
  task->signal = make_rc<WorkSignal>();
  task->cancel = make_rc<CancelFlag>();
  task->id = id;
  task->group = vm.task_group;
  task->counted_at_fork = vm.counted_tasks + 1;

  std::unique_ptr<Vm> child = new_vm(vm.chunk);
  child->work_queue = vm.work_queue;
  child->work_signal = vm.work_signal;
  child->workers_enabled = false;
  child->pc = functions[function].entry;
  child->top_frame().function = function;
  if (vm.memory_limit < child->reserved_bytes) return fail(ErrorCode::Oom);
  if (ErrorCode e = set_memory_limit(*child, vm.memory_limit); e != kOk) return fail(e);
  child->instruction_limit = vm.instruction_limit;
  // Tasks forked by tasks obey the same limit as the run's top-level machine.
  child->max_tasks = vm.max_tasks;
  child->counted_tasks = task->counted_at_fork;
  child->program_args = vm.program_args;
  child->arg_count = vm.arg_count;
  child->output_capture = vm.output_capture;
  child->package_roots = vm.package_roots;
  ++vm.fork_count;
  child->lineage = mix(vm.lineage ^ vm.fork_count);
  child->seed = vm.seed;
  child->rng_increment = kPcgIncrement;
  uint64_t s = mix(child->lineage ^ vm.seed);
  child->rng_state = (s + child->rng_increment) * kPcgMultiplier + child->rng_increment;
  child->cancel_flag = vm.cancel_flag;

  {
    SnapshotContext ctx = new_snapshot_context();
    ctx.transfer = true;
    Frame& from = vm.top_frame();
    if (count > 0 && (uint64_t{first} + count > from.registers.size())) {
      return fail(ErrorCode::Register);
    }
    for (uint32_t i = 0; i < count; ++i) {
      Slot source = from.registers[first + i];
      SlotResult copy = transfer_value(*child, source, ctx);
      if (!copy.ok()) return fail(copy.error());
      child->top_frame().registers[i] = std::move(copy.slot);
    }
    for (uint32_t i = 0; i < count; ++i) {
      Frame& to = child->top_frame();
      if (ErrorCode e = copy_register_history(*child, to.histories[i], from.histories[first + i]);
          e != kOk) {
        return fail(e);
      }
    }
  }

  ManagedContext mc = managed_context(vm);
  if (ErrorCode e = register_managed(mc, ManagedKind::Task, weak_any(task)); e != kOk) {
    return fail(e);
  }
  Rc<CollectorCell> cell = mc.retained_cells ? mc.retained_cells->back() : Rc<CollectorCell>();

  {
    auto guard = lock_queue(queue);
    ErrorCode refused = vm.cancel_flag->is_set() ? ErrorCode::Cancelled
                        : queue.shutdown         ? ErrorCode::Task
                                                 : kOk;
    if (refused != kOk) {
      if (queue.task_count > 0) --queue.task_count;
      guard.unlock();
      return unexpected(refused);
    }
    child->cancel_flag = task->cancel;
    vm.cancel_flag->link(task->cancel);
    push_task_record(queue.jobs, Job(std::move(child), task));
    queue.entries.push_back(QueueEntry{task, std::move(cell)});
    platform::wake_word_bump(vm.work_signal->word, false);
  }
  start_workers_once(vm.work_queue, vm.work_signal);
  vm.counted_tasks = task->counted_at_fork;
  vm.spawned_tasks.push_back(task);
  return task;
}

SlotResult join_task(Vm& vm, const Rc<TaskHandle>& task, double timeout_seconds) {
  TaskState& state = *task->state;
  auto wait_once = [&](std::optional<uint32_t> ms) -> bool {
    auto guard = lock_state(state);
    if (state.done) return true;
    uint32_t seen = task->signal->word.load(std::memory_order_acquire);
    guard.unlock();
    platform::wake_word_wait(task->signal->word, seen, ms);
    return false;
  };
  auto is_done = [&] {
    auto guard = lock_state(state);
    return state.done;
  };
  // A joiner that is cancelled stops waiting (19); its wait is cut into slices so that it
  // sees the cancel within one even while the task it waits for cannot end yet.
  auto cancelled = [&] { return vm.cancel_flag && vm.cancel_flag->is_set(); };
  if (timeout_seconds < 0) {
    while (!is_done()) {
      if (cancelled()) return SlotResult(ErrorCode::Cancelled);
      if (!vm.work_queue) fatal("scheduler exists");
      Job job;
      if (take_task_job(*vm.work_queue, task->id, job)) {
        if (inline_depth < kInlineDepth) {
          run_job_inline(std::move(job));
        } else {
          run_job_on_helper(std::move(job));
        }
        continue;
      }
      wait_once(kJoinSliceMs);
    }
  } else {
    const uint64_t now = platform::monotonic_nanoseconds();
    const double span = timeout_seconds * 1e9;
    if (!(span < static_cast<double>(kMaxDeadline - now))) return SlotResult(ErrorCode::InvalidParameters);
    const uint64_t deadline = now + static_cast<uint64_t>(span);
    while (!is_done()) {
      if (cancelled()) return SlotResult(ErrorCode::Cancelled);
      uint64_t t = platform::monotonic_nanoseconds();
      if (t >= deadline) return SlotResult(ErrorCode::Timeout);
      uint64_t left_ms = (deadline - t + 999'999) / 1'000'000;
      wait_once(static_cast<uint32_t>(std::min({left_ms, kMaxWaitMs, uint64_t{kJoinSliceMs}})));
    }
  }
  if (ErrorCode e = registry_flush(); e != kOk) return SlotResult(e);

  Slot released;  // what the first join replaces, dropped after the unlock
  Rc<RegistrationHandle> released_roots;
  Slot out;
  {
    auto guard = lock_state(state);
    if (state.status != kOk) {
      vm.error = clone_task_result(state.error);
      return SlotResult(state.status);
    }
    if (!state.taken) {
      SnapshotContext ctx = new_snapshot_context();
      ctx.transfer = true;
      SlotResult copy = transfer_value(vm, state.result, ctx);
      if (!copy.ok()) return copy;
      released = std::move(state.result);
      state.result = std::move(copy.slot);
      state.taken = true;
      released_roots = std::move(state.result_roots);
      // The task is no longer counted; what it left unjoined still is.
      vm.counted_tasks = saturating_sub(vm.counted_tasks, 1) +
                         saturating_sub(state.counted_at_end, task->counted_at_fork);
      forget_task(vm, *task, true);
    }
    out = state.result;
  }
  if (ErrorCode e = registry_flush(); e != kOk) return SlotResult(e);
  return SlotResult(std::move(out));
}

ErrorCode taskgroup_exit(Vm& vm, uint64_t group) {
  if (vm.spawned_tasks.empty()) return kOk;
  std::vector<Rc<TaskHandle>> tasks = vm.spawned_tasks;
  // Every uncollected task of the group is cancelled, a finished one too: its flag reaches
  // the tasks it left unjoined. Whether a task finished before the exit depends on timing,
  // so what it left unjoined is not counted on here either: each task collected is simply
  // no longer counted.
  for (const Rc<TaskHandle>& t : tasks) {
    if (t->group != group) continue;
    auto guard = lock_state(*t->state);
    if (!t->state->taken) t->cancel->raise();
  }
  const uint64_t counted = vm.counted_tasks;
  uint64_t collected = 0;
  ErrorCode first = kOk;
  for (const Rc<TaskHandle>& t : tasks) {
    if (t->group != group) continue;
    {
      auto guard = lock_state(*t->state);
      if (t->state->taken) continue;
    }
    ++collected;
    SlotResult r = join_task(vm, t, -1);
    if (r.ok()) continue;
    // A failed task is never taken, so its join kept it counted in the run's queue; the
    // exit has collected it all the same and gives it back.
    forget_task(vm, *t, false);
    if (r.error() == ErrorCode::Cancelled) {
      vm.error = VmError{};
    } else if (first == kOk) {
      first = r.error();
    }
  }
  vm.counted_tasks = saturating_sub(counted, collected);
  return first;
}

}  // namespace tuvo::vm
