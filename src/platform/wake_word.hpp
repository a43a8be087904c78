// Wake words and the monotonic clock.
//
// A wake word is a 32-bit counter that announces a change: the announcing side changes its
// state under a lock, then bumps the word and wakes sleepers; a sleeper reads the word under
// the same lock, unlocks, and sleeps until the word differs from what it read. Sleeping on
// Linux is the futex system call on the word itself; elsewhere a process-wide table of
// mutexes and condition variables keyed by the word's address takes its place.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace tuvo::platform {

// Sleeps while `word` still holds `expected`, at most `timeout_ms` milliseconds when given.
// Returns early on a wake, a spurious wake-up or a changed word; the caller re-checks.
void wake_word_wait(const std::atomic<uint32_t>& word, uint32_t expected,
                    std::optional<uint32_t> timeout_ms);
// Wakes one sleeper, or every sleeper, of the word (after the caller has bumped it).
void wake_word_wake_one(const std::atomic<uint32_t>& word);
void wake_word_wake_all(const std::atomic<uint32_t>& word);

// Adds one (wrapping) and wakes one or all sleepers.
inline void wake_word_bump(std::atomic<uint32_t>& word, bool all) {
  word.fetch_add(1, std::memory_order_acq_rel);
  if (all) wake_word_wake_all(word);
  else wake_word_wake_one(word);
}

// Nanoseconds of a clock that never goes back, from an arbitrary origin.
uint64_t monotonic_nanoseconds();

}  // namespace tuvo::platform
