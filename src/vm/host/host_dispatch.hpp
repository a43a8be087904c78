// Host-call dispatch: the switch through which HOST_CALL reaches every built-in service.
//
// A host call names its service by an index into HOST_CALL_NAMES. Each index has one fixed
// route, kept in a dense table expanded from the host-call list (bytecode/host_calls.hpp):
//  - served by the machine: either inline (the machine's own calls, maps, sets, indexing and
//    the other cases this switch carries out) or through the handler of the part of the
//    machine that owns the call. Before either runs, the switch tests the argument count and,
//    where the table names them, the argument kinds, in argument order (4 for either);
//  - callback: handed to the `HostCallback` installed in the machine (the runtime host in the
//    command-line tool), 13 when none is installed. Indices past the list take this route too;
//  - dedicated: the eight calls the step sends to handlers of their own (grad, vjp, train,
//    infer, update, resume, core_kernel, evaluation_walk_forward). Should one reach the
//    switch, it takes the callback route.
//
// Conventions every served call follows: `out` is made null before anything else; a result
// is written only on success and a failure leaves `out` null; arguments are read by copying;
// success reported as all bits set by a handler is turned into 0.
#pragma once

#include <array>
#include <cstdint>

#include "bytecode/host_calls.hpp"
#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

using bytecode::HostCall;
using bytecode::host_call_number;

// A served host call: (machine, argument slots, their count, result slot) -> 0 or a code.
using HostHandler = ErrorCode (*)(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// A dedicated host call, given the destination register besides the arguments.
using DedicatedHandler = ErrorCode (*)(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest,
                                       Slot& out);

enum class HostRoute : uint8_t {
  Inline = 0,     // served by this switch
  Handler = 1,    // served by the owner's handler, after this switch's checks
  Callback = 2,   // the installed HostCallback
  Dedicated = 3,  // sent by the step to a dedicated handler; the callback route here
};

// The argument kinds the switch itself tests.
enum class ArgKind : uint8_t {
  Any,
  Number,
  String,
  Bool,
  Array,
  Tensor,
  Capability,  // shared_capability
  Lazy,
  Regex,
  ClaimLink,   // any value carrying a claim record
  EffectLink,  // any value carrying a planned effect
};

inline constexpr uint16_t kAnyArgCount = 0xFFFF;

// What the switch tests before a served call runs. A rule with no count limits leaves the
// count to the handler.
struct ArgRule {
  uint16_t min = 0;
  uint16_t max = kAnyArgCount;
  bool even = false;       // an even count (key, value pairs)
  bool xor_third = false;  // 2, or 3 when the third is the string "xor"
  std::array<ArgKind, 3> kinds{ArgKind::Any, ArgKind::Any, ArgKind::Any};
  ArgKind rest = ArgKind::Any;  // the kind of every argument after the third
};

// The argument classes the step reads (the `classes` column of the host-call list).
namespace host_class {
inline constexpr uint8_t kShared = 1;         // no isolation check of the arguments
inline constexpr uint8_t kFirstShared = 2;    // the first argument is not checked
inline constexpr uint8_t kDeepCopy = 4;       // the arguments are deep copied
inline constexpr uint8_t kRestrictedOk = 8;   // allowed while running for native code
inline constexpr uint8_t kAllBitsOk = 16;     // dedicated: all bits set means success
}  // namespace host_class

struct HostCallEntry {
  HostRoute route = HostRoute::Callback;
  ArgRule rule;
  HostHandler handler = nullptr;              // Inline and Handler routes only
  DedicatedHandler dedicated = nullptr;       // Dedicated route only
  uint8_t classes = 0;                        // host_class bits
  bool stub = false;                          // the handler is a stand-in answering 22
};

// The entry of index (below kHostCallCount).
const HostCallEntry& host_call_entry(uint32_t index);
inline const HostCallEntry& host_call_entry(HostCall call) {
  return host_call_entry(host_call_number(call));
}
// The route of any index; every index past the list is Callback.
HostRoute host_call_route(uint32_t index);

// 4 unless the arguments satisfy the rule; the count first, then the kinds in order.
ErrorCode check_host_args(const ArgRule& rule, const Slot* args, uint64_t argc);

// Serves one host call, or hands it to the callback. Called by the step for every index it
// does not send to a dedicated handler.
ErrorCode dispatch_host_call(Vm& vm, uint32_t index, const Slot* args, uint64_t argc, Slot& out);

// The callback route: takes the HostCallback out of the machine for the call (so a call that
// re-enters the switch while it runs finds none and gets 13), calls it, releases whatever was
// installed meanwhile and puts it back. A successful result that refers to collector-traced
// objects or carries side-data links is registered with the machine's collector.
ErrorCode host_callback_handoff(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                                Slot& out);

// Whether a result slot refers to objects the collector traces or carries a side-data link
// (the collector's own `reaches_traced_object`).
bool needs_collector_registration(const Slot& slot);

}  // namespace tuvo::vm
