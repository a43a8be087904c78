// The shared records through which a machine is cancelled and through which its forked
// tasks are queued: the cancel flag, the wake word and the work queue of one run.
//
// A machine reads its cancel flag before every instruction (one atomic load); other threads
// set it. The work queue exists for one `run_vm` of a top-level machine and is shared by
// every task forked in it; its lock guards its counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/managed_lock.hpp"

namespace tuvo::vm {

// Set once by any thread, never cleared.
struct CancelFlag {
  std::atomic<bool> set{false};

  bool is_set() const noexcept { return set.load(std::memory_order_acquire); }
  void raise() noexcept { set.store(true, std::memory_order_release); }
};

// A wake word: bumped (wrapping) by whoever adds work or shuts the queue down.
struct WorkSignal {
  std::atomic<uint32_t> word{0};
};

struct WorkQueue {
  PoisonLock lock;
  uint64_t task_count = 0;  // tasks forked and not yet joined
  uint64_t next_task_id = 1;
  bool shutdown = false;
};

// The queue's count of live tasks, read under its lock.
uint64_t queued_task_count(WorkQueue& queue);

}  // namespace tuvo::vm
