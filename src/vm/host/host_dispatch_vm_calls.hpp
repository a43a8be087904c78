// The host calls that belong to the machine itself: program arguments, the clock, the
// random generator, assertions, floor, sample records and live registration. Host-call shape
// as in host_dispatch.hpp.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// args: the program's argument strings as an array, copied into this machine's heap.
ErrorCode vm_args(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// now: seconds since 1970-01-01 00:00:00 UTC, at 100-nanosecond resolution.
ErrorCode vm_now(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// random: the next PCG32 output divided by 2^32, in [0, 1).
ErrorCode vm_random(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// assert: a bool and a string message; 28 when the bool is false.
ErrorCode vm_assert(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// sample_record: a value, a source dependency and an operation name; [value, record].
ErrorCode vm_sample_record(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// random_seed: reseeds the generator from a number (saturated to 0 .. 2^64 - 1).
ErrorCode vm_random_seed(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// floor.
ErrorCode vm_floor(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// live_register: a name and an information-bound value, entered in the live registry.
ErrorCode vm_live_register(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// The clock reading `now` converts: 100-nanosecond ticks since 1601-01-01 as a number of
// seconds since 1970; 4 for a reading before 1970.
ErrorCode seconds_since_1970(uint64_t ticks_since_1601, double* out);

}  // namespace tuvo::vm
