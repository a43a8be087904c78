// The lock of a shared record (arrays, maps, sets, heaps, collector records): a mutex with a
// poison mark. A holder that leaves its critical region by an exception marks the lock
// poisoned; a later wait for a poisoned lock is a broken invariant and stops the process,
// while a try-lock treats poison like a lock held elsewhere.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fatal.hpp"

namespace tuvo::vm {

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
      if (std::uncaught_exceptions() > uncaught_) lock_->poisoned_.store(true);
      lock_->m_.unlock();
      lock_ = nullptr;
    }
    bool owns() const noexcept { return lock_ != nullptr; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* l) noexcept : lock_(l), uncaught_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int uncaught_;
  };

  PoisonLock() = default;
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock; a poisoned lock stops the process.
  [[nodiscard]] Guard lock(std::string_view what = "lock poisoned") {
    m_.lock();
    if (poisoned_.load(std::memory_order_relaxed)) {
      m_.unlock();
      fatal(what);
    }
    return Guard(this);
  }
  // Takes the lock without waiting; nothing when it is held elsewhere or poisoned.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!m_.try_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) {
      m_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  // Takes the lock without waiting and without a guard, for a holder that cannot throw while
  // it holds it: false when it is held elsewhere or poisoned. `unlock_raw` releases it.
  bool try_lock_raw() noexcept {
    if (!m_.try_lock()) return false;
    if (poisoned_.load(std::memory_order_relaxed)) {
      m_.unlock();
      return false;
    }
    return true;
  }
  void unlock_raw() noexcept { m_.unlock(); }
  bool poisoned() const noexcept { return poisoned_.load(); }
  // Marks the lock as left by a failed holder (fault-injection tests use it).
  void poison() noexcept { poisoned_.store(true); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace tuvo::vm
