// Threads over POSIX threads (the standard thread type cannot set a stack size).
#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace tuvo::platform {

namespace {
// Carries a callable to a POSIX thread through the single void pointer that pthread_create allows:
// start_thread boxes it on the heap, and thread_entry takes ownership, runs it and frees it.
// Joining clears the handle's flag, so a second join through the same handle returns at once.
void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

Expected<ThreadHandle, std::string> start_thread(std::function<void()> body, uint64_t stack_bytes) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return unexpected(std::string(std::strerror(e)));
  if (int e = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_bytes)); e != 0) {
    pthread_attr_destroy(&attr);
    return unexpected(std::string(std::strerror(e)));
  }
  auto* boxed = new std::function<void()>(std::move(body));
  pthread_t id;
  int e = pthread_create(&id, &attr, thread_entry, boxed);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    // No thread started, so the box still belongs here. After a successful create, only the new
    // thread may free it.
    delete boxed;
    return unexpected(std::string(std::strerror(e)));
  }
  ThreadHandle h;
  h.native = static_cast<uint64_t>(id);
  h.joinable = true;
  return h;
}

void join_thread(ThreadHandle& thread) {
  if (!thread.joinable) return;
  pthread_join(static_cast<pthread_t>(thread.native), nullptr);
  thread.joinable = false;
}

}  // namespace tuvo::platform
