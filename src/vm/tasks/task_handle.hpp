// The payload of a `task` value: the shared record of a forked task. Its state (error,
// result, status and flags under a mutex) is the scheduler's `TaskState`; the task's own
// wake word is bumped when it ends, and its cancel flag is the child machine's.
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/values/value.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::vm {

struct TaskHandle {
  Rc<TaskState> state;
  Rc<WorkSignal> signal;  // wake word, bumped when the task ends
  Rc<CancelFlag> cancel;
  uint64_t id = 0;
  uint64_t group = 0;
  // The forker's `counted_tasks` once this task was counted; the task starts from it.
  uint64_t counted_at_fork = 0;
};

}  // namespace tuvo::vm
