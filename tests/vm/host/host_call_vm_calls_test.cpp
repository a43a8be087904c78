// The machine's own host calls (args, now, random, random_seed, assert, floor,
// sample_record, live_register) and the hand-off to the host callback.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/host/host_dispatch_vm_calls.hpp"
#include "vm/info/information_record.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::host_call_vm_calls_test {
namespace {

using namespace hostcall_testing;

// Runs the machine's own host calls through dispatch_host_call and checks the result slot together
// with the machine state behind it: seed, generator state, live registry and heap use. A second
// group installs host callbacks and checks how errors, nested calls and replacement callbacks are
// treated. The call helper takes its arguments by value and keeps them alive until dispatch
// returns, while out is passed by reference so that a test can see what happens to its earlier
// contents.
ErrorCode call(Vm& vm, HostCall name, std::vector<Slot> args, Slot& out) {
  return dispatch_host_call(vm, hc(name), args.data(), args.size(), out);
}

// Expects an array whose elements are all strings; neither is checked here. The texts are copied,
// so they stay valid after the slot is reused.
std::vector<std::string> array_texts(const Slot& s) {
  std::vector<std::string> texts;
  auto* a = s.value.get<Variant::Array>();
  for (const Slot& e : a->object.slots()) texts.emplace_back(e.value.string_view());
  return texts;
}

TEST(HostCallVmCalls, ArgsCopiesProgramArgumentsIntoTheHeap) {
  auto vm = make_vm();
  Slot out;
  ASSERT_EQ(call(*vm, HostCall::args, {}, out), ErrorCode::Ok);
  ASSERT_TRUE(out.value.is(Variant::Array));
  // With no program arguments set, the answer is an empty array and not null.
  EXPECT_TRUE(array_texts(out).empty());

  set_program_args(*vm, {"one", "", "three"});
  // Read after set_program_args, so the growth checked below comes from the call and not from
  // storing the arguments.
  const uint64_t before = heap_used(*vm->heap);
  ASSERT_EQ(call(*vm, HostCall::args, {}, out), ErrorCode::Ok);
  EXPECT_EQ(array_texts(out), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_GT(heap_used(*vm->heap), before);
}

TEST(HostCallVmCalls, NowConvertsClockTicksAndTellsApartNearbyReadings) {
  double s = 0;
  // This tick count is the zero point of the conversion. The call reports failure through its
  // return code and writes the seconds through the pointer.
  EXPECT_EQ(seconds_since_1970(116444736000000000ull, &s), ErrorCode::Ok);
  EXPECT_EQ(s, 0);
  // Ten million ticks make one second, so 15,000,001 ticks are 1.5000001 s. The odd last tick
  // shows that the fraction survives the conversion to double.
  EXPECT_EQ(seconds_since_1970(116444736000000000ull + 15'000'001, &s), ErrorCode::Ok);
  EXPECT_DOUBLE_EQ(s, 1.5000001);
  // One tick before the zero point is refused instead of giving a negative time.
  EXPECT_EQ(seconds_since_1970(116444735999999999ull, &s), ErrorCode::Type);

  auto vm = make_vm();
  Slot a, b;
  ASSERT_EQ(call(*vm, HostCall::now, {}, a), ErrorCode::Ok);
  // Repeats until the clock has moved on, because two quick readings may fall on the same tick and
  // the strict comparison below would then fail.
  do {
    ASSERT_EQ(call(*vm, HostCall::now, {}, b), ErrorCode::Ok);
  } while (b.value.as_number() == a.value.as_number());
  EXPECT_GT(b.value.as_number(), a.value.as_number());
  EXPECT_GT(a.value.as_number(), 1.6e9);  // after 2020
}

// Advances the machine's generator n times, so a second call continues the sequence. It uses
// EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<double> draws(Vm& vm, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    Slot r;
    EXPECT_EQ(call(vm, HostCall::random, {}, r), ErrorCode::Ok);
    out.push_back(r.value.as_number());
  }
  return out;
}

TEST(HostCallVmCalls, RandomSeedFixesTheSequence) {
  auto vm = make_vm();
  Slot out;
  // Reseeds before drawing, which makes each result depend on the seed alone and not on earlier
  // draws.
  auto seeded = [&](double seed) {
    EXPECT_EQ(call(*vm, HostCall::random_seed, {num(seed)}, out), ErrorCode::Ok);
    EXPECT_TRUE(out.value.is_null());
    return draws(*vm, 4);
  };
  const auto first = seeded(42);
  for (double d : first) {
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  EXPECT_EQ(seeded(42), first);
  EXPECT_EQ(seeded(42.9), first);  // truncated toward zero
  EXPECT_NE(seeded(43), first);
  // Negative seeds and NaN both become 0.
  EXPECT_EQ(seeded(-1), seeded(0));
  EXPECT_EQ(seeded(NAN), seeded(0));
  // Seeds too large for 64 bits saturate. The second value is 2^64, one above the largest
  // uint64_t, and the stored seed checked next is that maximum.
  EXPECT_EQ(seeded(1e30), seeded(18446744073709551616.0));
  EXPECT_EQ(vm->seed, ~uint64_t{0});

  // One generator step from seed + increment, then the PCG32 output.
  ASSERT_EQ(call(*vm, HostCall::random_seed, {num(0)}, out), ErrorCode::Ok);
  // Must be read before the draw below, which moves the state on.
  uint64_t old = vm->rng_state;
  const auto expected_output = [](uint64_t s) {
    uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    uint32_t rot = static_cast<uint32_t>(s >> 59);
    // The mask turns a left shift of 32 into 0 when rot is 0, since shifting a 32-bit value by 32
    // is undefined; x | x then leaves x unchanged. Dividing by 2^32 puts the result in [0, 1).
    return static_cast<double>((x >> rot) | (x << ((32 - rot) & 31))) / 4294967296.0;
  };
  EXPECT_EQ(old, (0 + kPcgIncrement) * kPcgMultiplier + kPcgIncrement);
  // The output is computed from the state before the step, so the first draw after seeding uses
  // old itself.
  EXPECT_EQ(draws(*vm, 1)[0], expected_output(old));
}

TEST(HostCallVmCalls, AssertAndFloor) {
  auto vm = make_vm();
  Slot out;
  EXPECT_EQ(call(*vm, HostCall::assert, {boolean(true), str(*vm, "x")}, out), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(call(*vm, HostCall::assert, {boolean(false), str(*vm, "x")}, out), ErrorCode::Assertion);
  // There is no conversion to bool: the text "true" is a kind error, not a passing condition.
  EXPECT_EQ(call(*vm, HostCall::assert, {str(*vm, "true"), str(*vm, "x")}, out), ErrorCode::Type);
  // The message is checked even when the condition holds.
  EXPECT_EQ(call(*vm, HostCall::assert, {boolean(true), num(5)}, out), ErrorCode::Type);

  // Rounds toward negative infinity; truncation would give 0 here. Infinity and NaN pass through
  // without an error.
  ASSERT_EQ(call(*vm, HostCall::floor, {num(-0.5)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), -1);
  ASSERT_EQ(call(*vm, HostCall::floor, {num(INFINITY)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), INFINITY);
  ASSERT_EQ(call(*vm, HostCall::floor, {num(NAN)}, out), ErrorCode::Ok);
  EXPECT_TRUE(std::isnan(out.value.as_number()));
  EXPECT_EQ(call(*vm, HostCall::floor, {str(*vm, "1")}, out), ErrorCode::Type);
}

TEST(HostCallVmCalls, SampleRecordBuildsValueAndRecordInOrder) {
  auto vm = make_vm();
  // Distinct values for lineage and revision make a mix-up between the two record fields visible.
  vm->lineage = 3;
  vm->revision = 9;
  Slot out;
  ASSERT_EQ(call(*vm, HostCall::sample_record, {num(0.25), str(*vm, "dep"), str(*vm, "op")}, out),
            ErrorCode::Ok);
  auto* pair = out.value.get<Variant::Array>();
  ASSERT_EQ(pair->object.size(), 2u);
  EXPECT_EQ(pair->object.slots()[0].value.as_number(), 0.25);
  auto* record = pair->object.slots()[1].value.get<Variant::Map>();
  std::vector<std::string> keys;
  for (const MapEntry& e : record->object.entries) keys.emplace_back(e.key->view());
  // The map keeps insertion order, and this order is part of what is checked; the indexed reads
  // below rely on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"source_dependency", "rng_seed", "task_lineage",
                                            "operation", "revision"}));
  const auto& v = record->object.entries;
  EXPECT_EQ(v[0].value.value.string_view(), "dep");
  // This machine was never seeded, so the record carries the default seed.
  EXPECT_EQ(v[1].value.value.as_number(), static_cast<double>(kDefaultSeed));
  EXPECT_EQ(v[2].value.value.as_number(), 3);
  EXPECT_EQ(v[3].value.value.string_view(), "op");
  EXPECT_EQ(v[4].value.value.as_number(), 9);

  EXPECT_EQ(call(*vm, HostCall::sample_record, {num(1), num(2), str(*vm, "op")}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::sample_record, {num(1), str(*vm, "d"), num(2)}, out), ErrorCode::Type);
}

// A number bound to an information record registered with the machine's collector.
Slot information_bound(Vm& vm, double v) {
  Slot s = num(v);
  s.information = make_rc<InformationRecord>();
  ManagedContext ctx = managed_context(vm);
  // The collector gets a weak reference, so the slot remains the owner of the record.
  EXPECT_EQ(register_managed(ctx, ManagedKind::InformationRecord, weak_any(s.information)),
            ErrorCode::Ok);
  return s;
}

TEST(HostCallVmCalls, LiveRegisterNeedsALiveVersion5MachineAndAFreshName) {
  // A version-4 chunk, or a machine that is not live, refuses before anything else.
  auto old = make_vm(".version 4\nHALT\n");
  // Set so that only the chunk version can cause the refusal.
  old->live = true;
  Slot out;
  EXPECT_EQ(call(*old, HostCall::live_register, {}, out), ErrorCode::UnsupportedOperation);
  auto vm = make_vm(".version 5\nHALT\n");
  EXPECT_EQ(call(*vm, HostCall::live_register, {}, out), ErrorCode::UnsupportedOperation);

  vm->live = true;
  // Once version and liveness pass, the missing arguments are reported as Type; before that the
  // same empty call gave UnsupportedOperation.
  EXPECT_EQ(call(*vm, HostCall::live_register, {}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::live_register, {str(*vm, ""), information_bound(*vm, 1)}, out), ErrorCode::Type);
  // A bare number is refused because it carries no information record.
  EXPECT_EQ(call(*vm, HostCall::live_register, {str(*vm, "x"), num(1)}, out), ErrorCode::Type);
  ASSERT_EQ(call(*vm, HostCall::live_register, {str(*vm, "x"), information_bound(*vm, 4)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 4);
  // The result keeps the information record along with the number.
  EXPECT_TRUE(out.information);
  ASSERT_EQ(vm->live_registry.count("x"), 1u);
  EXPECT_EQ(vm->live_registry.at("x").value.value.as_number(), 4);
  // A taken name is refused even with a new value.
  EXPECT_EQ(call(*vm, HostCall::live_register, {str(*vm, "x"), information_bound(*vm, 5)}, out),
            ErrorCode::Conflict);
}

TEST(HostCallVmCalls, OutIsReleasedOnEntryEvenWhenTheCallIsRefused) {
  auto vm = make_vm();
  Slot big = array_of(*vm, {num(1), num(2), num(3)});
  Rc<SharedArray> watch = big.value.share<Variant::Array>();
  const uint64_t held = watch.strong_count();
  // The copy adds one reference and clearing big removes one, so the count returns to held with
  // out as the remaining owner beside watch.
  Slot out = big;
  big = Slot();
  EXPECT_EQ(watch.strong_count(), held);
  EXPECT_EQ(call(*vm, HostCall::floor, {}, out), ErrorCode::Type);
  EXPECT_TRUE(out.value.is_null());
  // The refused call dropped the array, leaving one reference fewer.
  EXPECT_EQ(watch.strong_count(), held - 1);
}

// ---- The callback hand-off -----------------------------------------------------------------

TEST(HostCallCallback, ErrorsPassThroughAndLeaveOutNull) {
  auto vm = make_vm();
  auto log = std::make_shared<CallbackLog>();
  set_host_callback(*vm, recording_callback(log, ErrorCode::NotFound));
  Slot out;
  EXPECT_EQ(call(*vm, HostCall::store_get, {num(1)}, out), ErrorCode::NotFound);
  EXPECT_TRUE(out.value.is_null());
  // Shows that the error came from the callback, which ran exactly once with this index.
  EXPECT_EQ(log->indices, std::vector<uint32_t>{hc(HostCall::store_get)});
}

TEST(HostCallCallback, ReentryWhileTheCallbackRunsFindsNoneAndItIsPutBack) {
  auto vm = make_vm();
  ErrorCode inner = ErrorCode::Ok;
  int calls = 0;
  set_host_callback(*vm, make_host_callback([&](Vm& m, uint32_t, std::span<const Slot>, Slot& out) {
    ++calls;
    Slot nested;
    // The running callback is taken out of the machine, so this nested call finds none and fails
    // with Format instead of recursing.
    inner = dispatch_host_call(m, hc(HostCall::store_open), nullptr, 0, nested);
    // A callback installed meanwhile is released when the outer call ends.
    set_host_callback(m, make_host_callback([](Vm&, uint32_t, std::span<const Slot>, Slot&) {
      return ErrorCode::Conflict;
    }));
    out = num(1);
    return ErrorCode::Ok;
  }));
  Slot out;
  EXPECT_EQ(call(*vm, HostCall::store_open, {}, out), ErrorCode::Ok);
  EXPECT_EQ(inner, ErrorCode::Format);
  EXPECT_EQ(calls, 1);
  // The original callback is back in place.
  EXPECT_EQ(call(*vm, HostCall::store_open, {}, out), ErrorCode::Ok);
  // The Ok above and the second count show that the first callback answered; the replacement would
  // have returned Conflict and left calls at 1.
  EXPECT_EQ(calls, 2);
}

TEST(HostCallCallback, ResultsThatReachTracedObjectsNeedRegistration) {
  auto vm = make_vm();
  EXPECT_FALSE(needs_collector_registration(num(1)));
  EXPECT_FALSE(needs_collector_registration(str(*vm, "s")));
  // Even an empty array needs registration: the kind decides, not the contents.
  EXPECT_TRUE(needs_collector_registration(array_of(*vm, {})));
  // The same kind of number that needed nothing above needs registration once a record is
  // attached.
  EXPECT_TRUE(needs_collector_registration(information_bound(*vm, 1)));
  Slot out;
  ASSERT_EQ(dispatch_host_call(*vm, hc(HostCall::map_new), nullptr, 0, out), ErrorCode::Ok);
  EXPECT_TRUE(needs_collector_registration(out));
}

}  // namespace
}  // namespace tuvo::vm::host_call_vm_calls_test
