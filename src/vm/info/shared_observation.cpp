// shared_snapshot, shared_at, shared_observe, shared_revision and shared_wait.
#include "vm/info/shared_observation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/wake_word.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/equality.hpp"
#include "vm/info/shared_cells.hpp"
#include "vm/info/shared_copy.hpp"
#include "vm/prob/services.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kCellPoisoned = "shared cell lock poisoned";
// The largest whole number a double holds exactly with all below it: 2^53 - 1.
constexpr double kLargestWhole = 9007199254740991.0;
// What the heap is charged per observation entry and per history state of a cell.
constexpr uint64_t kEntryBytes = 120;

using CellGuard = PoisonLock::Guard;

// A number argument: finite, not negative (negative zero counts as zero), whole and at most
// 2^53 - 1; anything else is refused.
std::optional<uint64_t> whole_number(const Slot& s) {
  if (!s.value.is_number()) return std::nullopt;
  const double d = s.value.as_number();
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > kLargestWhole) return std::nullopt;
  return static_cast<uint64_t>(d);
}

bool cancelled(const Vm& vm) { return vm.cancel_flag && vm.cancel_flag->is_set(); }

ErrorCode slot_code(const Slot& s) {
  if (!s.is_empty()) return kOk;
  return s.empty_code() == kOk ? ErrorCode::Oom : s.empty_code();
}

// The state as of `at`: the last history state whose at is not above it, else the base.
const Slot& state_at(const SharedCell& cell, double at) {
  const Slot* found = &cell.base_value;
  if (cell.history) {
    for (const SharedObservation& state : cell.history->states) {
      if (state.at > at) break;
      found = &state.value;
    }
  }
  return *found;
}

// Reads a state out of the cell (its lock held) into the calling machine.
ErrorCode read_state(Vm& vm, const SharedCapability& cap, const SharedCell& cell,
                     const Slot& state, Slot& out) {
  if (!capability_valid(cap, cell, kRightRead)) return ErrorCode::Capability;
  return copy_shared_fresh(vm, state, out);
}

SharedCapability* capability_arg(const Slot& s) {
  return s.value.is(Variant::SharedCapability) ? s.value.get<Variant::SharedCapability>()
                                               : nullptr;
}

// What one attempt noted of the cell before its replay.
struct Noted {
  uint64_t revision = 0;
  uint64_t observation_count = 0;
  uint64_t access_epoch = 0;
  uint64_t sequence = 0;
  std::vector<SharedObservation> observations;
  Slot base;
};

bool unchanged(const SharedCell& cell, const Noted& n) {
  return shared_cell_revision(cell) == n.revision &&
         cell.observations.size() == n.observation_count && cell.access_epoch == n.access_epoch;
}

// Replays every observation, the new one included, from the base value; the new history.
ErrorCode replay(Vm& vm, const Slot& base, std::vector<SharedObservation>& all,
                 std::vector<SharedObservation>& states) {
  std::stable_sort(all.begin(), all.end(),
                   [](const SharedObservation& a, const SharedObservation& b) {
                     return a.at != b.at ? a.at < b.at : a.sequence < b.sequence;
                   });
  states.clear();
  states.reserve(all.size());
  Slot state = base;
  for (const SharedObservation& o : all) {
    Slot target;
    if (ErrorCode e = copy_shared_fresh(vm, state, target); e != kOk) return e;
    Slot observed;
    {
      SnapshotContext ctx = new_snapshot_context();
      capture_value(observed, vm, o.value, ctx);
    }
    if (ErrorCode e = slot_code(observed); e != kOk) return e;
    SlotResult r = observe_shared_state(vm, target, observed);
    if (!r.ok()) return r.error() == kOk ? ErrorCode::Oom : r.error();
    states.push_back(SharedObservation{o.at, o.sequence, r.slot});
    state = std::move(r.slot);
  }
  for (const SharedObservation& s : states) {
    if (ErrorCode e = trace_reachable(vm, s.value); e != kOk) return e;
  }
  return kOk;
}

}  // namespace

SlotResult observe_shared_state(Vm& vm, const Slot& state, const Slot& observed) {
  return probabilistic_services(vm).observe(vm, state, observed, "", false, 0);
}

namespace info {

ErrorCode shared_snapshot(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  SharedCapability* cap = argc == 1 ? capability_arg(args[0]) : nullptr;
  if (!cap) return ErrorCode::Type;
  if (!cap->cell) return ErrorCode::Capability;
  Rc<SharedCell> cell = cap->cell;
  auto guard = cell->lock.lock(kCellPoisoned);
  return read_state(vm, *cap, *cell, shared_cell_state(*cell), out);
}

ErrorCode shared_at(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  SharedCapability* cap = argc == 2 ? capability_arg(args[0]) : nullptr;
  if (!cap) return ErrorCode::Type;
  auto at = whole_number(args[1]);
  if (!at) return ErrorCode::Type;
  if (!cap->cell) return ErrorCode::Capability;
  Rc<SharedCell> cell = cap->cell;
  auto guard = cell->lock.lock(kCellPoisoned);
  return read_state(vm, *cap, *cell, state_at(*cell, static_cast<double>(*at)), out);
}

ErrorCode shared_revision(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  SharedCapability* cap = argc == 1 ? capability_arg(args[0]) : nullptr;
  if (!cap) return ErrorCode::Type;
  uint64_t revision = 0;
  if (cap->cell) {
    auto guard = cap->cell->lock.lock(kCellPoisoned);
    revision = shared_cell_revision(*cap->cell);
  }
  out = Slot(Value::number(static_cast<double>(revision)));
  return kOk;
}

ErrorCode shared_observe(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  SharedCapability* cap = argc == 3 ? capability_arg(args[0]) : nullptr;
  if (!cap) return ErrorCode::Type;
  auto at_whole = whole_number(args[2]);
  if (!at_whole) return ErrorCode::Type;
  const double at = static_cast<double>(*at_whole);
  if (!cap->cell) return ErrorCode::Capability;
  Rc<SharedCell> cell = cap->cell;

  Slot captured;
  {
    SnapshotContext ctx = new_snapshot_context();
    capture_value(captured, vm, args[1], ctx);
  }
  if (ErrorCode e = slot_code(captured); e != kOk) return e;
  if (ErrorCode e = trace_reachable(vm, captured); e != kOk) return e;

  // With the turn held, an attempt is discarded only when the cell's rights change meanwhile
  // (a grant or a revoke), so contention between observers never uses up the attempts. The
  // turn is waited for in slices so that a cancel is seen within one.
  std::unique_lock<std::timed_mutex> turn(cell->observe_turn, std::defer_lock);
  while (!turn.try_lock_for(std::chrono::milliseconds(kSharedWaitSliceMs))) {
    if (cancelled(vm)) return ErrorCode::Cancelled;
  }
  for (uint32_t attempt = 0; attempt < kObserveAttempts; ++attempt) {
    Noted noted;
    {
      auto guard = cell->lock.lock(kCellPoisoned);
      if (!capability_valid(*cap, *cell, kRightObserve)) return ErrorCode::Capability;
      for (const SharedObservation& o : cell->observations) {
        if (o.at != at) continue;
        if (!value_eq(o.value, captured)) return ErrorCode::Conflict;
        out = Slot(Value::number(static_cast<double>(shared_cell_revision(*cell))));
        return kOk;
      }
      noted.revision = shared_cell_revision(*cell);
      noted.observation_count = cell->observations.size();
      noted.access_epoch = cell->access_epoch;
      noted.sequence = cell->next_observation_sequence;
      noted.observations = cell->observations;
      noted.base = cell->base_value;
    }
    if (cancelled(vm)) return ErrorCode::Cancelled;

    SharedObservation added{at, noted.sequence, captured};
    std::vector<SharedObservation> all = noted.observations;
    all.push_back(added);
    std::vector<SharedObservation> states;
    if (ErrorCode e = replay(vm, noted.base, all, states); e != kOk) return e;
    // The grown lists are paid for before anything changes; a refusal leaves the cell as it
    // was.
    auto charge = heap_charge(vm.heap, (all.size() + states.size()) * kEntryBytes);
    if (!charge) return charge.error();

    auto guard = cell->lock.lock(kCellPoisoned);
    if (!unchanged(*cell, noted)) continue;
    if (!capability_valid(*cap, *cell, kRightObserve)) return ErrorCode::Capability;
    try {
      cell->observations.reserve(cell->observations.size() + 1);
    } catch (const std::bad_alloc&) {
      return ErrorCode::Oom;
    }
    const uint64_t revision = take_shared_revision();
    vm.heap->mutations.fetch_add(1, std::memory_order_acq_rel);
    cell->observations.push_back(std::move(added));
    ++cell->next_observation_sequence;
    cell->history = SharedHistory{std::move(states), revision};
    std::swap(cell->entries_charge, *charge);
    platform::wake_word_bump(cell->wait_word, true);
    guard.unlock();
    out = Slot(Value::number(static_cast<double>(revision)));
    return kOk;
  }
  return ErrorCode::Conflict;
}

ErrorCode shared_wait(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  SharedCapability* cap = argc == 3 ? capability_arg(args[0]) : nullptr;
  if (!cap) return ErrorCode::Type;
  auto after = whole_number(args[1]);
  auto timeout_ms = whole_number(args[2]);
  if (!after || !timeout_ms) return ErrorCode::Type;
  if (!cap->cell) return ErrorCode::Capability;
  Rc<SharedCell> cell = cap->cell;

  constexpr uint64_t kNsPerMs = 1'000'000;
  std::optional<uint64_t> deadline;
  if (*timeout_ms != 0) deadline = platform::monotonic_nanoseconds() + *timeout_ms * kNsPerMs;

  std::optional<CellGuard> guard;
  guard.emplace(cell->lock.lock(kCellPoisoned));
  for (;;) {
    if (shared_cell_revision(*cell) > *after) {
      return read_state(vm, *cap, *cell, shared_cell_state(*cell), out);
    }
    if (!capability_valid(*cap, *cell, kRightRead)) return ErrorCode::Capability;
    if (cancelled(vm)) return ErrorCode::Cancelled;
    // The wait is cut into slices so that cancellation is seen within one slice even without
    // a deadline; a slice that ends early is a spurious return.
    uint64_t slice = kSharedWaitSliceMs;
    if (deadline) {
      const uint64_t now = platform::monotonic_nanoseconds();
      if (now >= *deadline) return ErrorCode::Timeout;
      const uint64_t remaining = (*deadline - now + kNsPerMs - 1) / kNsPerMs;
      slice = std::min<uint64_t>(slice, remaining);
    }
    const uint32_t word = cell->wait_word.load(std::memory_order_acquire);
    guard.reset();
    platform::wake_word_wait(cell->wait_word, word, static_cast<uint32_t>(slice));
    guard.emplace(cell->lock.lock(kCellPoisoned));
  }
}

}  // namespace info
}  // namespace tuvo::vm
