// The machine's own host calls.
#include "vm/host/host_dispatch_vm_calls.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "vm/host/host_stubs.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

inline constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
inline constexpr uint64_t kTicksPerSecond = 10'000'000;

// A fresh array of the given slots, charged to the machine's heap.
ErrorCode array_result(Vm& vm, Slot* slots, uint64_t n, Slot& out) {
  auto values = new_value_vec(vm.heap, n, kArrayBaseBytes);
  if (!values) return values.error();
  for (uint64_t i = 0; i < n; ++i) (void)push_value(*values, std::move(slots[i]));
  auto array = new_array_object(std::move(*values));
  if (!array) return array.error();
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode vm_args(Vm& vm, const Slot*, uint64_t argc, Slot& out) {
  if (argc != 0) return ErrorCode::Type;
  auto values = new_value_vec(vm.heap, vm.program_args.size(), kArrayBaseBytes);
  if (!values) return values.error();
  // Each string is allocated anew in this machine's heap, so the array does not share the objects
  // in `program_args`. If one copy fails, the local vector releases the strings already made and
  // `out` is not written.
  for (const Rc<StringObject>& text : vm.program_args) {
    auto copy = new_string(*vm.heap, text->view());
    if (!copy) return copy.error();
    (void)push_value(*values, Slot(Value::string(std::move(*copy))));
  }
  auto array = new_array_object(std::move(*values));
  if (!array) return array.error();
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
  return ErrorCode::Ok;
}

// Whole seconds and the remainder are converted separately, so the large tick count is never
// itself turned into a double and loses no digits there. For a reading 15,000,000 ticks past the
// 1970 offset, `whole` is 1 and `rest` is 5,000,000; rest * 100 gives 500,000,000 nanoseconds, or
// 0.5, and the result is 1.5. On failure `*out` is left unwritten.
ErrorCode seconds_since_1970(uint64_t ticks, double* out) {
  if (ticks < kTicksFrom1601To1970) return ErrorCode::Type;
  const uint64_t t = ticks - kTicksFrom1601To1970;
  const uint64_t whole = t / kTicksPerSecond;
  const uint64_t rest = t % kTicksPerSecond;
  *out = static_cast<double>(whole) + static_cast<double>(rest * 100) / 1e9;
  return ErrorCode::Ok;
}

ErrorCode vm_now(Vm&, const Slot*, uint64_t argc, Slot& out) {
  if (argc != 0) return ErrorCode::Type;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The wall clock as 100-nanosecond ticks since 1601, the form the conversion takes.
  const int64_t ticks_since_1970 = ns / 100;
  // This bound keeps the sum below from going negative before it is cast to unsigned, where it
  // would become a huge tick count. A clock set between 1601 and 1970 passes here and is refused
  // by `seconds_since_1970`.
  if (ticks_since_1970 < -static_cast<int64_t>(kTicksFrom1601To1970)) return ErrorCode::Type;
  const uint64_t ticks =
      static_cast<uint64_t>(ticks_since_1970 + static_cast<int64_t>(kTicksFrom1601To1970));
  double seconds;
  if (ErrorCode e = seconds_since_1970(ticks, &seconds); e != ErrorCode::Ok) return e;
  out = Slot(Value::number(seconds));
  return ErrorCode::Ok;
}

ErrorCode vm_random(Vm& vm, const Slot*, uint64_t argc, Slot& out) {
  if (argc != 0) return ErrorCode::Type;
  out = Slot(Value::number(next_unit(vm)));
  return ErrorCode::Ok;
}

ErrorCode vm_random_seed(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].value.is_number()) return ErrorCode::Type;
  const double x = args[0].value.as_number();
  uint64_t seed;
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // together with zero and the negatives.
  if (!(x > 0)) {
    seed = 0;  // NaN, zero and negative numbers
  } else if (x >= 18446744073709551616.0) {
    // Casting a double of 2^64 or more to uint64_t is undefined, so such values, infinity
    // included, take the largest seed. Below that the cast drops the fraction: 3.9 seeds with 3,
    // and 0.5 with 0, the same seed as 0.
    seed = ~uint64_t{0};
  } else {
    seed = static_cast<uint64_t>(x);
  }
  // Set before seeding, so an increment left from the generator's earlier state does not carry
  // over into the new sequence.
  vm.rng_increment = kPcgIncrement;
  seed_rng(vm, seed);
  out = Slot();
  return ErrorCode::Ok;
}

// A false condition is reported through the code alone. The message is only type-checked here; the
// step copies it into the machine when it sees the Assertion code. `out` is not touched, so a
// passing assertion yields the null that the dispatcher put there.
ErrorCode vm_assert(Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (argc != 2) return ErrorCode::Type;
  if (!args[0].value.is_bool() || !args[1].value.is_string()) return ErrorCode::Type;
  return args[0].value.as_bool() ? ErrorCode::Ok : ErrorCode::Assertion;
}

ErrorCode vm_floor(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 || !args[0].value.is_number()) return ErrorCode::Type;
  out = Slot(Value::number(std::floor(args[0].value.as_number())));
  return ErrorCode::Ok;
}

// The result is a two-element array: a copy of the first argument, whatever its kind, and a map of
// five fields describing where it came from. Two fields come from the arguments and three from the
// machine's current seed, lineage and revision.
ErrorCode vm_sample_record(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3) return ErrorCode::Type;
  if (!args[1].value.is_string() || !args[2].value.is_string()) return ErrorCode::Type;
  auto record = new_map(vm.heap, 5);
  if (!record) return record.error();
  struct Field {
    const char* key;
    Slot value;
  } fields[] = {
      {"source_dependency", clone_slot(args[1])},
      {"rng_seed", Slot(Value::number(static_cast<double>(vm.seed)))},
      {"task_lineage", Slot(Value::number(static_cast<double>(vm.lineage)))},
      {"operation", clone_slot(args[2])},
      {"revision", Slot(Value::number(static_cast<double>(vm.revision)))},
  };
  // Each value is moved into the map, so a field's slot is spent after its turn. A failed insert
  // returns at once; the partly filled map is a local and `out` has not been written.
  for (Field& f : fields) {
    if (ErrorCode e = map_insert(*record, f.key, std::move(f.value), false); e != ErrorCode::Ok) {
      return e;
    }
  }
  Slot pair[2] = {clone_slot(args[0]), map_slot_from_object(make_rc<SharedMap>(std::move(*record)))};
  return array_result(vm, pair, 2, out);
}

ErrorCode vm_live_register(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  // Tested before the arguments, so a chunk of version 4 or lower, or a machine that is not live,
  // gets UnsupportedOperation even when the call's arguments are wrong too.
  if (vm.chunk->version <= 4 || !vm.live) return ErrorCode::UnsupportedOperation;
  if (argc != 2) return ErrorCode::Type;
  if (!args[0].value.is_string() || args[0].value.string_view().empty()) return ErrorCode::Type;
  if (!args[1].information) return ErrorCode::Type;
  std::string name(args[0].value.string_view());
  // A name can be registered once; a second registration is refused and the earlier entry stays as
  // it was.
  if (vm.live_registry.count(name) != 0) return ErrorCode::Conflict;
  // The value's roots are checked before the registry is changed, so a failure here leaves no
  // entry behind and the name remains free.
  if (ErrorCode e = host_seams::collect_live_roots(vm, args[1], false); e != ErrorCode::Ok) {
    return e;
  }
  LiveRegistration entry;
  // The entry holds a handle to the collector's owner next to the value, so the two are kept and
  // released together.
  entry.collector = RcAny(vm.collector_owner);
  entry.value = clone_slot(args[1]);
  vm.live_registry.emplace(std::move(name), std::move(entry));
  out = clone_slot(args[1]);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
