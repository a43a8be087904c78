// The payload of a `task` value: the shared record of a forked task. Its state (error,
// result, status and flags under a mutex) belongs to the scheduler, which defines
// `TaskState`.
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/value.hpp"

namespace tuvo::vm {

struct TaskState;
struct CancelFlag;

struct TaskHandle {
  Rc<TaskState> state;
  Rc<std::atomic<uint32_t>> signal;  // wake word, bumped when the task ends
  Rc<CancelFlag> cancel;
  uint64_t id = 0;
  uint64_t group = 0;
};

}  // namespace tuvo::vm
