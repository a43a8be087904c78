// Futures: computations that run later on the same machine and thread.
//
// Nothing runs in the background. A future is queued on the machine's `ready_futures` and
// driven by `drive_future`, a cooperative scheduler that empties the queue: built-in kinds
// ("sleep", "all", "race") are decided in place, asynchronous bodies run in a nested run of
// the instruction loop until they return (completing the future) or await an unfinished
// future (suspending, registered in `future_waiters` under the awaited future's identity).
// Completing a future requeues its waiters in the order they began to wait. A future that
// cannot complete yet is simply not requeued; its components queue it again.
//
// The record's lock guards every field; it is held only for short reads and writes, never
// across a nested run.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

using Future = FutureRecord;

// The function index of a built-in future.
inline constexpr uint32_t kBuiltinFuture = 0xFFFFFFFFu;

// A future's identity: the address of its lock, stable for its lifetime.
inline const void* future_identity(const FutureRecord& f) { return &f.lock; }

// A new future over the state, registered with the machine's collector (ManagedKind 5).
Expected<Rc<FutureRecord>, ErrorCode> new_future(Vm& vm, FutureState state);

// Queues the future unless it is done or already queued (then the reference is dropped).
void enqueue_future(Vm& vm, Rc<FutureRecord> future);

// Adds `waiter` to the futures waiting for `awaited`.
void add_future_waiter(Vm& vm, const FutureRecord& awaited, Rc<FutureRecord> waiter);

// Runs queued futures until the queue is empty: Ok, or the first failure (a body's error,
// 17 when a body would resume above 64 frames, 16 when the result of "all" is refused, 19
// when a sleep is cancelled). Sets `nested`; the callers save and restore `pc`, `nested`
// and `nested_base` around it.
ErrorCode drive_future(Vm& vm);

// Completes the future with `result` (slot 0) and queues its waiters in list order. The
// return of an asynchronous body ends here.
void complete_future(Vm& vm, const Rc<FutureRecord>& future, Slot result);

// Queues the future, drives the queue from the current frame count and restores `pc`,
// `nested` and `nested_base`; on success `out` receives a copy of the result, or null when
// the future is still not done once the queue is empty. The shared rule of `run_async` and
// RUN_ASYNC.
ErrorCode run_future_to_result(Vm& vm, const Rc<FutureRecord>& future, Slot& out);

// The host calls.
ErrorCode host_run_async(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_future_all(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_future_race(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_sleep(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Whole milliseconds of a finite, non-negative duration, the fraction dropped, saturating at
// the largest u64.
uint64_t sleep_milliseconds(double duration) noexcept;

}  // namespace tuvo::vm
