// The lock of a shared record (arrays, maps, sets, heaps, collector records): a mutex with a
// poison mark. The mutex is a word of three states (free, held, held with sleepers): taking a
// free lock and giving back one nobody waits for are one atomic instruction each, inline, and
// only a contended lock sleeps on the word. A holder that leaves its critical region by an exception marks the lock
// poisoned; a later wait for a poisoned lock is a broken invariant and stops the process,
// while a try-lock treats poison like a lock held elsewhere.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/wake_word.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tuvo::vm {

// The count std::uncaught_exceptions() gives, read from the thread's exception record, whose
// address is looked up once per thread (std::uncaught_exceptions() looks it up through the
// runtime library's thread-local storage on every call, and every guard asks twice). The
// record's layout is the one the Itanium C++ ABI fixes: the caught-exception list, then the
// uncaught count.
inline int uncaught_exception_count() noexcept {
#if defined(__GLIBCXX__)
  struct EhGlobals {
    void* caught;
    unsigned int uncaught;
  };
  thread_local const EhGlobals* globals =
      reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
  return static_cast<int>(globals->uncaught);
#else
  return std::uncaught_exceptions();
#endif
}

class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (!lock_) return;
      if (uncaught_exception_count() > uncaught_) lock_->poisoned_.store(true);
      lock_->release();
      lock_ = nullptr;
    }
    bool owns() const noexcept { return lock_ != nullptr; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* l) noexcept : lock_(l), uncaught_(uncaught_exception_count()) {}
    PoisonLock* lock_;
    int uncaught_;
  };

  PoisonLock() = default;
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock; a poisoned lock stops the process.
  [[nodiscard]] Guard lock(std::string_view what = "lock poisoned") {
    acquire();
    if (poisoned_.load(std::memory_order_relaxed)) {
      release();
      fatal(what);
    }
    return Guard(this);
  }
  // Waits for the lock; nothing when it is poisoned, for a holder that reports a poisoned
  // lock as a failure of its own instead of stopping the process.
  [[nodiscard]] std::optional<Guard> lock_unless_poisoned() {
    acquire();
    if (poisoned_.load(std::memory_order_relaxed)) {
      release();
      return std::nullopt;
    }
    return Guard(this);
  }
  // Takes the lock without waiting; nothing when it is held elsewhere or poisoned.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!try_acquire()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) {
      release();
      return std::nullopt;
    }
    return Guard(this);
  }
  // Takes the lock without waiting and without a guard, for a holder that cannot throw while
  // it holds it: false when it is held elsewhere or poisoned. `unlock_raw` releases it.
  bool try_lock_raw() noexcept {
    if (!try_acquire()) return false;
    if (poisoned_.load(std::memory_order_relaxed)) {
      release();
      return false;
    }
    return true;
  }
  void unlock_raw() noexcept { release(); }
  // Whether the lock is free and not poisoned, read without taking it: for a holder that no
  // other thread can reach, which then needs only what try_lock_raw would have found.
  bool observed_free() const noexcept {
    return word_.load(std::memory_order_relaxed) == kFree && !poisoned_.load(std::memory_order_relaxed);
  }
  bool poisoned() const noexcept { return poisoned_.load(); }
  // Marks the lock as left by a failed holder (fault-injection tests use it).
  void poison() noexcept { poisoned_.store(true); }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
  bool try_acquire() noexcept {
    uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void acquire() noexcept {
    if (try_acquire()) [[likely]] return;
    acquire_contended();
  }
  void release() noexcept {
    if (word_.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] {
      platform::wake_word_wake_one(word_);
    }
  }
  // Marks the lock contended and sleeps until it is free (a holder that finds the mark on
  // release wakes one sleeper, which takes the lock still marked, since others may sleep).
  [[gnu::noinline]] void acquire_contended() noexcept {
    uint32_t c = word_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
      platform::wake_word_wait(word_, kContended, std::nullopt);
      c = word_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> word_{kFree};
  std::atomic<bool> poisoned_{false};
};

}  // namespace tuvo::vm
