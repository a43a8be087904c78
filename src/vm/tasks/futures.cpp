// The futures engine (`drive_future`, `enqueue_future`, completion) and the host calls
// `run_async`, `future_all`, `future_race` and `sleep`.
#include "vm/tasks/futures.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "vm/values/collector_records.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Drives futures to completion on the calling thread. A future taken from `ready_futures` is
// either decided in place from a copy of its slots or given a new frame and run as bytecode.
// Completion writes slot 0 and moves the waiters to the queue, so a combination or a suspended
// body is tried again. `future_all`, `future_race` and `sleep` only build and queue a built-in
// future; the work happens later, when `run_future_to_result` drives the queue. The `done` and
// `queued` flags, changed under the record's lock, keep a future from being queued twice or run
// after it is done.
constexpr ErrorCode kOk = ErrorCode::Ok;
// The longest stretch a sleep blocks without looking at the cancel flag.
constexpr uint64_t kSleepSliceMs = 50;

// Blocks for `ms` milliseconds in slices, giving up with 19 once the machine is cancelled.
ErrorCode sleep_cancellable(Vm& vm, uint64_t ms) {
  // The flag is read before each slice, so a cancel is noticed after about one slice at the
  // latest: 120 ms is slept as 50, 50 and 20. A zero duration skips the loop and only makes the
  // final check.
  while (ms > 0) {
    if (vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
    const uint64_t slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    ms -= slice;
  }
  return vm.cancel_flag->is_set() ? ErrorCode::Cancelled : kOk;
}

// Slot 0 of a done component, or none.
bool done_result(const Slot& component, Slot& result) {
  if (!component.value.is(Variant::Future)) return false;
  FutureRecord& f = *component.value.get<Variant::Future>();
  auto g = f.lock.lock("future lock poisoned");
  if (!f.state.done) return false;
  result = f.state.slots.empty() ? Slot() : f.state.slots[0];
  return true;
}

// Decides a built-in future: Ok whether or not it completed; the code of a refused result.
ErrorCode run_builtin(Vm& vm, const Rc<FutureRecord>& future) {
  // The slots are copied and the lock released first, because a sleep may block for long and
  // `complete_future` takes this same lock again.
  std::vector<Slot> slots;
  {
    auto g = future->lock.lock("future lock poisoned");
    slots = future->state.slots;
  }
  if (slots.empty() || !slots[0].value.is_string()) return kOk;
  const std::string_view kind = slots[0].value.string_view();
  if (kind == "sleep") {
    // A missing, non-numeric or non-positive duration does not block; the future completes at once
    // with null.
    if (slots.size() > 1 && slots[1].value.is_number() && slots[1].value.as_number() > 0) {
      if (ErrorCode e = sleep_cancellable(vm, sleep_milliseconds(slots[1].value.as_number()));
          e != kOk) {
        return e;
      }
    }
    complete_future(vm, future, Slot());
  } else if (kind == "race") {
    // The winner is the first done component in operand order, not the one that finished first. A
    // race with no component done, or with no operands, stays undone and still returns Ok.
    for (size_t i = 1; i < slots.size(); ++i) {
      Slot result;
      if (done_result(slots[i], result)) {
        complete_future(vm, future, std::move(result));
        break;
      }
    }
  } else if (kind == "all") {
    std::vector<Slot> results;
    // The subtraction cannot wrap, since an empty slot list has already returned above.
    results.reserve(slots.size() - 1);
    for (size_t i = 1; i < slots.size(); ++i) {
      Slot result;
      // One unfinished component ends the attempt without an error. The future is off the queue by
      // now, and the completion of a component puts it back through the waiter lists.
      if (!done_result(slots[i], result)) return kOk;
      results.push_back(std::move(result));
    }
    SlotResult array = new_array_value(vm, std::move(results));
    if (!array.ok()) return array.error();
    complete_future(vm, future, std::move(array.slot));
  }
  return kOk;
}

// Resumes an asynchronous body in a nested run of the loop until it returns or awaits.
ErrorCode run_body(Vm& vm, const Rc<FutureRecord>& future) {
  std::vector<Slot> slots;
  uint64_t resume_pc;
  uint32_t function;
  {
    auto g = future->lock.lock("future lock poisoned");
    slots = future->state.slots;
    resume_pc = future->state.resume_pc;
    function = future->state.function;
  }
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  // At least one register is needed even for an empty slot list, because register 0 receives the
  // future.
  const auto n = static_cast<uint32_t>(slots.size() == 0 ? 1 : slots.size());
  std::shared_ptr<HeapCharge> charge;
  // The charge is taken before the frame is pushed, so a refusal leaves the frame stack as it was.
  // It is then handed to the frame, which holds it from there on.
  if (vm.chunk->version == 6) {
    auto c = heap_charge(vm.heap, kAccountedRegisterBytes * n);
    if (!c) return c.error();
    charge = std::make_shared<HeapCharge>(std::move(*c));
  }
  // The return pc and return register are plain zeros: a body's result goes to its future through
  // `complete_future`, not to a caller's register.
  Frame& frame = vm.frames.push_call(n, 0, 0, function);
  frame.register_charge = std::move(charge);
  frame.async_body = true;
  for (size_t i = 1; i < slots.size(); ++i) frame.registers[i] = std::move(slots[i]);
  // AWAIT and RETURN compare both register 0 and `body_owner` with the future, so both must be set
  // before the loop starts.
  frame.registers[0] = Slot(Value::shared<Variant::Future>(future));
  frame.body_owner = frame.registers[0].value;
  vm.pc = resume_pc;
  vm.nested = true;
  return interpret_loop(vm, false);
}

}  // namespace

uint64_t sleep_milliseconds(double duration) noexcept {
  // Written as a negated comparison so that NaN also gives 0. The limit below is 2^64 as a double,
  // so anything under it converts without overflow: 1500.9 gives 1500 and 0.4 gives 0.
  if (!(duration > 0)) return 0;
  if (duration >= 18446744073709551615.0) return ~uint64_t{0};
  return static_cast<uint64_t>(duration);
}

Expected<Rc<FutureRecord>, ErrorCode> new_future(Vm& vm, FutureState state) {
  Rc<FutureRecord> future = make_rc<FutureRecord>();
  future->state = std::move(state);
  ManagedContext ctx = managed_context(vm);
  if (ErrorCode e = register_managed(ctx, ManagedKind::Future, weak_any(future)); e != kOk) {
    return unexpected(e);
  }
  return future;
}

void enqueue_future(Vm& vm, Rc<FutureRecord> future) {
  {
    auto g = future->lock.lock("future lock poisoned");
    // The test and the setting of `queued` share one lock hold. A waiter listed twice for the same
    // future, as when an array names a component twice, is therefore queued once.
    if (future->state.done || future->state.queued) return;
    future->state.ready = true;
    future->state.queued = true;
  }
  vm.ready_futures.push_back(std::move(future));
}

void add_future_waiter(Vm& vm, const FutureRecord& awaited, Rc<FutureRecord> waiter) {
  vm.future_waiters[future_identity(awaited)].push_back(std::move(waiter));
}

void complete_future(Vm& vm, const Rc<FutureRecord>& future, Slot result) {
  {
    auto g = future->lock.lock("future lock poisoned");
    FutureState& s = future->state;
    s.done = true;
    s.ready = false;
    s.queued = false;
    if (s.slots.empty()) s.slots.emplace_back();
    // For a built-in future this replaces the kind's name, so `done` must be tested before slot 0
    // is read as a kind.
    s.slots[0] = std::move(result);
  }
  auto it = vm.future_waiters.find(future_identity(*future));
  if (it == vm.future_waiters.end()) return;
  // The list is taken out and its entry erased before the waiters are queued, so one completion
  // wakes each entry once.
  std::vector<Rc<FutureRecord>> waiters = std::move(it->second);
  vm.future_waiters.erase(it);
  for (Rc<FutureRecord>& w : waiters) enqueue_future(vm, std::move(w));
}

ErrorCode drive_future(Vm& vm) {
  while (!vm.ready_futures.empty()) {
    Rc<FutureRecord> future = std::move(vm.ready_futures.front());
    vm.ready_futures.pop_front();
    bool done;
    uint32_t function;
    {
      auto g = future->lock.lock("future lock poisoned");
      // Cleared before the run, since a future that suspends or stays undecided must be able to
      // enter the queue again; with the flag still set, `enqueue_future` would drop it.
      future->state.queued = false;
      done = future->state.done;
      function = future->state.function;
    }
    if (done) continue;
    ErrorCode code = function == kBuiltinFuture ? run_builtin(vm, future) : run_body(vm, future);
    if (code != kOk) return code;
    // A body that halted the program or stopped at a breakpoint ends the driving.
    if (!vm.running) return kOk;
  }
  return kOk;
}

ErrorCode run_future_to_result(Vm& vm, const Rc<FutureRecord>& future, Slot& out) {
  // Saved because `run_body` overwrites `pc` and `nested` for each body it resumes.
  const uint64_t pc = vm.pc;
  const bool nested = vm.nested;
  const uint64_t nested_base = vm.nested_base;
  const size_t frames = vm.frames.size();
  enqueue_future(vm, future);
  vm.nested_base = frames;
  ErrorCode code = drive_future(vm);
  // A failed body can leave its frames on the stack; they are cut back to the count at entry
  // before the caller's `pc` is restored.
  if (code != kOk) vm.frames.truncate(frames);
  vm.pc = pc;
  vm.nested = nested;
  vm.nested_base = nested_base;
  if (code != kOk) return code;
  auto g = future->lock.lock("future lock poisoned");
  // A future still not done once the queue is empty gives null, as RUN_ASYNC does.
  out = future->state.done && !future->state.slots.empty() ? future->state.slots[0] : Slot();
  return kOk;
}

// ---- Host calls ----------------------------------------------------------------------------------

namespace {

// A built-in future over slots [name, operands...], registered and returned as a value.
Expected<Rc<FutureRecord>, ErrorCode> builtin_future(Vm& vm, std::string_view name,
                                                     std::vector<Slot> operands) {
  auto text = new_string(*vm.heap, name);
  if (!text) return unexpected(text.error());
  FutureState state;
  state.slots.reserve(operands.size() + 1);
  state.slots.emplace_back(Value::string(std::move(*text)));
  for (Slot& s : operands) state.slots.push_back(std::move(s));
  state.function = kBuiltinFuture;
  return new_future(vm, std::move(state));
}

ErrorCode combine_futures(Vm& vm, std::string_view name, const Slot* args, uint64_t argc,
                          Slot& out) {
  if (argc != 1 || !args[0].value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> components;
  {
    SharedArray& a = *args[0].value.get<Variant::Array>();
    // The array's lock covers only the copying of its elements. An element that is no future
    // refuses the call before anything is registered or queued.
    auto g = a.lock.lock("array lock poisoned");
    components.reserve(a.object.size());
    for (const Slot& s : a.object.slots()) {
      if (!s.value.is(Variant::Future)) return ErrorCode::Type;
      components.emplace_back(s.value);
    }
  }
  auto combined = builtin_future(vm, name, components);
  if (!combined) return combined.error();
  for (const Slot& c : components) {
    Rc<FutureRecord> component = c.value.share<Variant::Future>();
    add_future_waiter(vm, *component, *combined);
    enqueue_future(vm, std::move(component));
  }
  // Queued after its components, so two fresh sleeps are both done when "all" is first decided. It
  // is also what gets an empty array, or one whose components are all done already, decided at
  // all.
  enqueue_future(vm, *combined);
  out = Slot(Value::shared<Variant::Future>(std::move(*combined)));
  return kOk;
}

}  // namespace

ErrorCode host_run_async(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].value.is(Variant::Future)) return ErrorCode::Type;
  return run_future_to_result(vm, args[0].value.share<Variant::Future>(), out);
}

ErrorCode host_future_all(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return combine_futures(vm, "all", args, argc, out);
}

ErrorCode host_future_race(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return combine_futures(vm, "race", args, argc, out);
}

ErrorCode host_sleep(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].value.is_number()) return ErrorCode::Type;
  const double d = args[0].value.as_number();
  if (!std::isfinite(d) || d < 0) return ErrorCode::InvalidParameters;
  std::vector<Slot> operands;
  operands.emplace_back(Value::number(d));
  auto future = builtin_future(vm, "sleep", std::move(operands));
  if (!future) return future.error();
  // Queuing does not block: the call returns the future at once, and the time passes when the
  // queue is driven.
  enqueue_future(vm, *future);
  out = Slot(Value::shared<Variant::Future>(std::move(*future)));
  return kOk;
}

}  // namespace tuvo::vm
