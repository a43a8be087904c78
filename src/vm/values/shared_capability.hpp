// Shared cells and the capabilities over them.
//
// A shared cell holds an information value that several tasks, and several machines of one
// process, may read and observe. Programs never hold a cell directly: they hold capabilities
// (the payload of `shared_capability` values), each naming one cell and carrying a set of
// rights. The cell's lock guards every field of the cell but the wait word; a capability's
// revoked flag is an atomic byte, set once by a revocation and read without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct SharedCapability;

// Rights of a capability (bit set, 0..7). Admin implies nothing else.
enum : uint32_t { kRightRead = 1, kRightObserve = 2, kRightAdmin = 4 };

// One committed observation, or one state of a cell's history.
struct SharedObservation {
  double at = 0;  // a whole number
  uint64_t sequence = 0;
  Slot value;
};

// The states after each observation and the cell's revision.
struct SharedHistory {
  std::vector<SharedObservation> states;
  uint64_t revision = 0;
};

struct SharedCell {
  PoisonLock lock;
  std::vector<Rc<SharedCapability>> capabilities;  // in issue order
  std::vector<SharedObservation> observations;     // in commit order
  std::optional<SharedHistory> history;            // present in every cell a program makes
  uint64_t access_epoch = 0;
  uint64_t next_capability_id = 2;  // the root capability has id 1
  uint64_t next_observation_sequence = 1;
  uint64_t cell_id = 0;
  Slot base_value;  // never replaced
  std::atomic<uint32_t> wait_word{0};
  // Held by an observer from its first attempt to its commit or failure, never together with
  // the lock: two replays of one cell that overlap cannot both commit, so observers take turns
  // instead of discarding each other's work. Readers never wait for it.
  std::timed_mutex observe_turn;
  // The observation and history entries, charged to the heap of the machine that committed
  // last (each commit replaces the history, and the charge with it).
  HeapCharge entries_charge;
};

struct SharedCapability {
  Rc<SharedCell> cell;
  uint64_t id = 0;
  uint32_t rights = 0;
  std::atomic<uint8_t> revoked{0};  // set to 1 with release order by a revoke, never cleared

  SharedCapability() = default;
  SharedCapability(Rc<SharedCell> c, uint64_t capability_id, uint32_t capability_rights)
      : cell(std::move(c)), id(capability_id), rights(capability_rights) {}
  // Moving a record that no other holder sees yet (while it is built).
  SharedCapability(SharedCapability&& o) noexcept
      : cell(std::move(o.cell)), id(o.id), rights(o.rights), revoked(o.revoked.load()) {}

  bool is_revoked() const noexcept { return revoked.load(std::memory_order_acquire) != 0; }
};

// The cell's current state: its last history state, else its base value (lock held).
inline const Slot& shared_cell_state(const SharedCell& cell) {
  if (cell.history && !cell.history->states.empty()) return cell.history->states.back().value;
  return cell.base_value;
}

}  // namespace tuvo::vm
