// The lock guard's poison rule: a holder that leaves by an exception poisons the lock, one
// that leaves normally does not, even when the guard is taken and released inside a
// destructor running during unwinding (where an exception is already in flight).
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "vm/values/managed_lock.hpp"

namespace tuvo::vm::managed_lock_test {
namespace {

TEST(PoisonLock, TheCachedUncaughtCountFollowsTheRuntime) {
  EXPECT_EQ(uncaught_exception_count(), std::uncaught_exceptions());
  struct Probe {
    int* seen;
    int* expected;
    ~Probe() {
      *seen = uncaught_exception_count();
      *expected = std::uncaught_exceptions();
    }
  };
  int seen = -1, expected = -2;
  try {
    Probe p{&seen, &expected};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(expected, 1);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(uncaught_exception_count(), 0);
}

TEST(PoisonLock, OnlyALeavingExceptionPoisons) {
  PoisonLock normal;
  { auto g = normal.lock(); }
  EXPECT_FALSE(normal.poisoned());
  EXPECT_TRUE(normal.try_lock().has_value());

  PoisonLock thrown;
  try {
    auto g = thrown.lock();
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(thrown.poisoned());
  EXPECT_FALSE(thrown.try_lock().has_value());

  // Taken and given back whole inside a destructor that runs while unwinding: not poisoned.
  PoisonLock inner;
  struct UsesLock {
    PoisonLock* lock;
    ~UsesLock() { auto g = lock->lock(); }
  };
  try {
    UsesLock u{&inner};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(inner.poisoned());
}

}  // namespace
}  // namespace tuvo::vm::managed_lock_test
