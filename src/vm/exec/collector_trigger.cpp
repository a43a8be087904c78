// The collection rule the step applies before each instruction: a count rule over the class
// instances made since the last completed collection and a memory rule over the heap's growth
// above its low mark. The check costs a few loads while neither can hold; the heap's lock is
// taken only above three quarters of the memory limit. It reads the machine's record, so it
// lives here beside it; the collections it starts are the collector's.
#include <algorithm>

#include "vm/collector/collector.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr std::string_view kHeapPoisoned = "heap lock poisoned";

uint64_t arena_length(CollectorOwner& owner) {
  auto guard = owner.arena_lock.lock("class arena lock poisoned");
  return owner.class_arena.size();
}

// A slice of the incremental pass the rule starts (or continues) between instructions; a
// completed pass records the new low mark itself. `abandoned`: the pass went idle in this
// call without completing, having restarted on a change the program made while it ran.
ErrorCode collect_pass(Vm& vm, bool force, bool* abandoned) {
  CyclesOutcome out = collect_cycles(vm, force);
  *abandoned = !out.error && !out.completed &&
               vm.collector_owner->collector_state.load(std::memory_order_acquire) == 0;
  return out.error ? out.code : ErrorCode::Ok;
}

}  // namespace

ErrorCode collect_before_step(Vm& vm, bytecode::Opcode op) {
  using bytecode::Opcode;
  if (!vm.collector_owner) return ErrorCode::Ok;
  CollectorOwner& owner = *vm.collector_owner;
  Heap& heap = *vm.heap;
  const uint64_t x = saturating_add(heap.used_mirror.load(std::memory_order_acquire), vm.reserved_bytes);
  const uint64_t limit = vm.memory_limit;
  const uint64_t three_quarters = limit - limit / 4;
  const uint64_t half = limit / 2;
  const uint64_t n = vm.instance_count;

  // Count rule: the arena is read only when the rule could hold.
  bool count = false;
  const bool above_half = x > half;
  if (n >= 64 || above_half) {
    const uint64_t a = arena_length(owner);
    if (a != 0) {
      const uint64_t others = a > n ? a - n : 0;
      count = n >= std::max<uint64_t>(others, 64) ||
              (above_half && (n > 0 || op == Opcode::OBJECT_NEW));
    }
  }

  // Memory rule. `passes_wait`: a pass it started was restarted by the program's changes, and
  // the heap has not grown by another eighth of the limit since.
  bool memory = false;
  bool passes_wait = false;
  bool restarted = false;
  if (x > three_quarters) {
    auto guard = heap.lock.lock(kHeapPoisoned);
    heap.low_mark = std::min(heap.low_mark, heap.used);
    memory = (heap.cells_created != 0 || heap.collect_retry) &&
             heap.used >= saturating_add(heap.low_mark, heap.limit / 8);
    if (heap.pass_low_mark != 0) {
      heap.pass_low_mark = std::min(heap.pass_low_mark, heap.used);
      passes_wait = heap.used < saturating_add(heap.pass_low_mark, heap.limit / 8);
      restarted = true;
    }
    heap.used_mirror.store(heap.used, std::memory_order_release);
  }

  if (!vm.construction_records.empty()) return ErrorCode::Ok;

  bool force = false;
  const uint8_t state = owner.collector_state.load(std::memory_order_acquire);
  if (state != 0) {
    force = state == 2;
  } else if (count) {
    force = true;
  } else if (memory && (!passes_wait || op == Opcode::ARRAY_NEW)) {
    // The wait holds back passes only. ARRAY_NEW's full collection still runs: no change of
    // the program's can restart it, so it reclaims what such a program drops.
    auto guard = heap.lock.lock(kHeapPoisoned);
    force = heap.used >= saturating_add(heap.used_after_collection, heap.limit / 2);
    heap.used_mirror.store(heap.used, std::memory_order_release);
  } else {
    return ErrorCode::Ok;
  }

  ErrorCode r;
  bool abandoned = false;
  // After a pass that the program's changes restarted, the memory rule collects in full
  // once the wait is over: the next pass would most likely restart too, and what such a
  // program drops (containers pinned by their cells) would stay until the limit.
  if ((above_half && op == Opcode::OBJECT_NEW) ||
      (memory && (op == Opcode::ARRAY_NEW || (restarted && !passes_wait)))) {
    r = collect_garbage(vm);
  } else {
    r = collect_pass(vm, force, &abandoned);
  }
  if (abandoned && !count) {
    // A program that changes its containers all the time restarts every pass the memory
    // rule starts; starting the next one at once would spend a pass's slice on every
    // instruction up to the limit. The next waits for another eighth of the limit.
    auto guard = heap.lock.lock(kHeapPoisoned);
    heap.pass_low_mark = heap.used;
    heap.used_mirror.store(heap.used, std::memory_order_release);
    return ErrorCode::Ok;
  }
  if (!force && r == ErrorCode::Oom) r = collect_garbage(vm);
  if (r == ErrorCode::Oom) {
    auto guard = heap.lock.lock(kHeapPoisoned);
    heap.cells_created = 0;
    heap.collect_retry = true;
    heap.low_mark = heap.used;
    heap.used_mirror.store(heap.used, std::memory_order_release);
    return ErrorCode::Ok;
  }
  return r;
}

}  // namespace tuvo::vm
