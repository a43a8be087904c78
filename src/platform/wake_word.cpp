// Wake words over the futex system call (Linux), with a mutex and condition variable table as
// the portable path.
#include "platform/wake_word.hpp"

#include <time.h>

#include <chrono>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace tuvo::platform {

#if defined(__linux__)

namespace {
long futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  // The futex works on the word's address; std::atomic<uint32_t> is a plain 32-bit word.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), op, value, timeout, nullptr,
                 0);
}
}  // namespace

void wake_word_wait(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::optional<uint32_t> timeout_ms) {
  if (word.load(std::memory_order_acquire) != expected) return;
  if (timeout_ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(*timeout_ms / 1000);
    ts.tv_nsec = static_cast<long>(*timeout_ms % 1000) * 1'000'000L;
    futex(word, FUTEX_WAIT_PRIVATE, expected, &ts);
  } else {
    futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
  }
}

void wake_word_wake_one(const std::atomic<uint32_t>& word) {
  futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void wake_word_wake_all(const std::atomic<uint32_t>& word) {
  futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

#else

namespace {
// Sleepers of all words share a small table of buckets chosen by address; a wake notifies the
// whole bucket and every sleeper re-checks its own word.
struct Bucket {
  std::mutex m;
  std::condition_variable cv;
};
Bucket& bucket_of(const void* address) {
  static Bucket buckets[64];
  return buckets[(reinterpret_cast<uintptr_t>(address) >> 2) % 64];
}
}  // namespace

void wake_word_wait(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::optional<uint32_t> timeout_ms) {
  Bucket& b = bucket_of(&word);
  std::unique_lock<std::mutex> lock(b.m);
  auto changed = [&] { return word.load(std::memory_order_acquire) != expected; };
  if (timeout_ms) b.cv.wait_for(lock, std::chrono::milliseconds(*timeout_ms), changed);
  else b.cv.wait(lock, changed);
}

void wake_word_wake_one(const std::atomic<uint32_t>& word) { wake_word_wake_all(word); }

void wake_word_wake_all(const std::atomic<uint32_t>& word) {
  Bucket& b = bucket_of(&word);
  { std::lock_guard<std::mutex> lock(b.m); }
  b.cv.notify_all();
}

#endif

uint64_t monotonic_nanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace tuvo::platform
