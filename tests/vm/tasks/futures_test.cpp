// The futures engine and its host calls: queueing, completion and waiters, the built-in
// kinds, sleep's checks and cancellation, and the frame limit of a resumed body.
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::futures_test {
namespace {

using namespace hostcall_testing;

// Makes a built-in future directly: slot 0 names the kind and the operands follow from slot 1. The
// tests use "race" without operands as a future that never finishes by itself, so they decide when
// it completes.
Rc<FutureRecord> builtin(Vm& vm, std::string_view kind, std::vector<Slot> operands = {}) {
  FutureState s;
  s.function = kBuiltinFuture;
  s.slots.push_back(str(vm, kind));
  for (Slot& o : operands) s.slots.push_back(std::move(o));
  auto f = new_future(vm, std::move(s));
  EXPECT_TRUE(f.has_value());
  return *f;
}

// The slot shares the record, so completing the future through either one is seen through both.
Slot value_of(const Rc<FutureRecord>& f) { return Slot(Value::shared<Variant::Future>(f)); }

// Runs a host call through the dispatcher and folds its two outcomes into one result: the error
// code on failure, otherwise the output slot.
SlotResult call(Vm& vm, HostCall name, std::vector<Slot> args) {
  Slot out;
  ErrorCode e = dispatch_host_call(vm, hc(name), args.data(), args.size(), out);
  if (e != ErrorCode::Ok) return e;
  return out;
}

bool is_done(const Rc<FutureRecord>& f) {
  // The flag is read while the record's lock is held, and the lock is released on return.
  auto g = f->lock.lock();
  return f->state.done;
}

TEST(Futures, AQueuedFutureIsNotQueuedTwice) {
  auto vm = make_vm();
  Rc<FutureRecord> f = builtin(*vm, "race");
  enqueue_future(*vm, f);
  enqueue_future(*vm, f);
  EXPECT_EQ(vm->ready_futures.size(), 1u);
  complete_future(*vm, f, num(1));
  // Emptied by hand, so that an entry found afterwards can only come from the next call.
  vm->ready_futures.clear();
  enqueue_future(*vm, f);  // done: left alone
  EXPECT_TRUE(vm->ready_futures.empty());
}

TEST(Futures, CompletionRequeuesTheWaitersInListOrder) {
  auto vm = make_vm();
  Rc<FutureRecord> awaited = builtin(*vm, "race");
  Rc<FutureRecord> first = builtin(*vm, "race");
  Rc<FutureRecord> second = builtin(*vm, "race");
  add_future_waiter(*vm, *awaited, first);
  add_future_waiter(*vm, *awaited, second);
  // The awaited future was never queued itself, so the two entries that appear are its waiters, in
  // the order they were added.
  complete_future(*vm, awaited, num(5));
  ASSERT_EQ(vm->ready_futures.size(), 2u);
  EXPECT_EQ(vm->ready_futures[0].get(), first.get());
  EXPECT_EQ(vm->ready_futures[1].get(), second.get());
  EXPECT_TRUE(vm->future_waiters.empty());
  EXPECT_TRUE(is_done(awaited));
}

TEST(Futures, AllYieldsResultsInComponentOrder) {
  auto vm = make_vm();
  Rc<FutureRecord> a = builtin(*vm, "race");  // completed by hand below
  Rc<FutureRecord> b = builtin(*vm, "race");
  // The second component finishes first, so a result built in order of completion would be [2, 1].
  complete_future(*vm, b, num(2));
  SlotResult all = call(*vm, HostCall::future_all, {array_of(*vm, {value_of(a), value_of(b)})});
  ASSERT_TRUE(all.ok());
  // The combined future gets its turn while `a` is still open, so it cannot finish yet and has to
  // wait.
  ASSERT_EQ(drive_future(*vm), ErrorCode::Ok);
  Rc<FutureRecord> combined = all.slot.value.share<Variant::Future>();
  EXPECT_FALSE(is_done(combined));
  complete_future(*vm, a, num(1));  // queues the combined future again
  Slot out;
  ASSERT_EQ(run_future_to_result(*vm, combined, out), ErrorCode::Ok);
  ASSERT_TRUE(out.value.is(Variant::Array));
  const auto& results = out.value.get<Variant::Array>()->object.slots();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value.as_number(), 1);
  EXPECT_EQ(results[1].value.as_number(), 2);
}

TEST(Futures, RaceTakesTheFirstDoneComponentAndWithoutComponentsNeverCompletes) {
  auto vm = make_vm();
  Rc<FutureRecord> slow = builtin(*vm, "race");
  Rc<FutureRecord> quick = builtin(*vm, "race");
  complete_future(*vm, quick, num(9));
  // The open component stands first in the array, so the 9 shows that being done counts, not
  // position.
  SlotResult race = call(*vm, HostCall::future_race, {array_of(*vm, {value_of(slow), value_of(quick)})});
  ASSERT_TRUE(race.ok());
  SlotResult r = call(*vm, HostCall::run_async, {race.slot});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.slot.value.as_number(), 9);

  SlotResult empty = call(*vm, HostCall::future_race, {array_of(*vm, {})});
  ASSERT_TRUE(empty.ok());
  SlotResult never = call(*vm, HostCall::run_async, {empty.slot});
  // Running a future that cannot complete returns Ok with null once nothing is left to do. A
  // finished sleep yields null as well, so the done flag is checked to tell the two apart.
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE(never.slot.value.is_null());
  EXPECT_FALSE(is_done(empty.slot.value.share<Variant::Future>()));
}

TEST(Futures, ArgumentChecks) {
  auto vm = make_vm();
  // Wrong counts and kinds give Type, while a number that is no usable duration gives
  // InvalidParameters. NaN compares false with every bound, so a plain range test such as "below
  // zero" would let it through.
  const struct {
    HostCall name;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      {HostCall::sleep, {}, ErrorCode::Type},
      {HostCall::sleep, {str(*vm, "x")}, ErrorCode::Type},
      {HostCall::sleep, {num(-1)}, ErrorCode::InvalidParameters},
      {HostCall::sleep, {num(std::numeric_limits<double>::infinity())}, ErrorCode::InvalidParameters},
      {HostCall::sleep, {num(std::numeric_limits<double>::quiet_NaN())}, ErrorCode::InvalidParameters},
      {HostCall::future_all, {num(1)}, ErrorCode::Type},
      {HostCall::future_all, {array_of(*vm, {num(1)})}, ErrorCode::Type},
      {HostCall::future_race, {}, ErrorCode::Type},
      {HostCall::run_async, {num(1)}, ErrorCode::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bytecode::host_call_name(hc(c.name)));
    EXPECT_EQ(call(*vm, c.name, c.args).error(), c.code);
  }
  // Negative zero equals zero in a comparison, so it counts as a valid duration although its sign
  // bit is set.
  EXPECT_TRUE(call(*vm, HostCall::sleep, {num(-0.0)}).ok());
}

TEST(Futures, SleepCompletesWithNullAndACancelledSleepGives19) {
  auto vm = make_vm();
  SlotResult zero = call(*vm, HostCall::sleep, {num(0)});
  ASSERT_TRUE(zero.ok());
  SlotResult r = call(*vm, HostCall::run_async, {zero.slot});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.slot.value.is_null());

  // This duration saturates, so in practice only cancellation can end the sleep.
  SlotResult forever = call(*vm, HostCall::sleep, {num(1e300)});
  ASSERT_TRUE(forever.ok());
  vm->cancel_flag->raise();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*vm, HostCall::run_async, {forever.slot}).error(), ErrorCode::Cancelled);
  // A generous bound: it separates a wait ended by the flag from one that runs on, without
  // depending on the machine's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Futures, SleepDurationsSaturate) {
  EXPECT_EQ(sleep_milliseconds(0), 0u);
  // Fractions of a millisecond are cut off, not rounded.
  EXPECT_EQ(sleep_milliseconds(2.9), 2u);
  // Converting a double beyond the range of uint64_t is undefined in C++, so the value has to be
  // clamped to the maximum instead of cast.
  EXPECT_EQ(sleep_milliseconds(1e300), ~uint64_t{0});
}

TEST(Futures, ResumingABodyWithSixtyFourFramesGives17) {
  using namespace testing;
  auto vm = machine(make_chunk({ins(Opcode::HALT)}, {}, {FunctionInfo{"body", 0, 2, 0}}));
  while (vm->frames.size() < kMaxFrames) vm->frames.push_recycled(1);
  FutureState s;
  // An index into the chunk's function table, where "body" is the only entry, in place of the
  // marker for built-in kinds.
  s.function = 0;
  s.slots.resize(2);
  auto f = new_future(*vm, std::move(s));
  ASSERT_TRUE(f.has_value());
  Slot out;
  const uint64_t pc = vm->pc;
  // The frame stack is already full, so the body's frame cannot be added and the run is refused.
  // The checks below show that the stack depth, the pc and the nested mark are as they were before
  // the call.
  EXPECT_EQ(run_future_to_result(*vm, *f, out), ErrorCode::Limit);
  EXPECT_EQ(vm->frames.size(), kMaxFrames);
  EXPECT_EQ(vm->pc, pc);
  EXPECT_FALSE(vm->nested);
}

}  // namespace
}  // namespace tuvo::vm::futures_test
