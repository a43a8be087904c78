// Observing a shared cell, reading its state and waiting for it to change.
//
// A cell's state is its base value with every observation applied in ascending order of
// its at, so observations may arrive in any order. An observation is replayed from the base
// value without the cell's lock and committed optimistically: when the cell changed in the
// meantime (its revision, its number of observations or its access epoch), the replay is
// discarded and made again, at most 32 times. Observers of one cell take turns (see
// `SharedCell::observe_turn`), so only a change of rights discards a replay.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// How many replays one observation may make before it gives up with 33.
inline constexpr uint32_t kObserveAttempts = 32;
// The longest stretch a wait sleeps before it looks at the cancel flag again.
inline constexpr uint32_t kSharedWaitSliceMs = 50;

// The observation step of a replay: the cell-bound route of OBSERVE, value form, applied to
// a copy of the cell's state (which carries its own record, marked shared) with the
// observed value, through the machine's observation service.
SlotResult observe_shared_state(Vm& vm, const Slot& state, const Slot& observed);

namespace info {

ErrorCode shared_snapshot(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_at(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_observe(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_revision(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_wait(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace info
}  // namespace tuvo::vm
