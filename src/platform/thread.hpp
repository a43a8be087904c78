// Threads with a chosen stack size, started and joined explicitly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/expected.hpp"

namespace tuvo::platform {

struct ThreadHandle {
  uint64_t native = 0;  // the system's thread id
  bool joinable = false;
};

// Starts `body` on a new unnamed thread with `stack_bytes` of stack. On failure, the system's
// error text.
Expected<ThreadHandle, std::string> start_thread(std::function<void()> body, uint64_t stack_bytes);
// Waits for the thread to end.
void join_thread(ThreadHandle& thread);

}  // namespace tuvo::platform
