// Stand-ins for host-call handlers and services whose owners are not in the tree yet.
//
// Two lists live here, so that whoever brings the real code finds every stand-in in one
// place and replaces it there:
//  - `host_stubs`: one handler per host call that the dispatcher serves but whose behaviour
//    belongs to another part of the machine (tensors, probabilistic values, information,
//    files, datasets ...). Each answers 22 (TUVO_ERR_UNSUPPORTED_OPERATION) after the
//    dispatcher's own argument checks. They are generated from the STUB lines of the
//    host-call list (bytecode/host_calls.hpp); landing a handler is turning its STUB line
//    into a SERVE line there.
//  - `host_seams`: the services the host calls themselves use (collector roots). Each
//    forwards to the owner's function where one exists and otherwise does the smallest
//    sound thing, as its comment says.
#pragma once

#include <cstdint>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "platform/error_code.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

namespace host_stubs {

// One stand-in per STUB line of the host-call list, with the signature its route takes. The
// dedicated ones (route Dedicated) are also given the destination register.
#define TUVO_HOST_STUB_SIGNATURE_Inline(name) \
  ErrorCode name(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
#define TUVO_HOST_STUB_SIGNATURE_Handler(name) TUVO_HOST_STUB_SIGNATURE_Inline(name)
#define TUVO_HOST_STUB_SIGNATURE_Dedicated(name) \
  ErrorCode name(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
#define TUVO_HOST_STUB_NONE(...)
#define TUVO_HOST_STUB_DECLARE(name, route, ...) TUVO_HOST_STUB_SIGNATURE_##route(name)
TUVO_HOST_CALL_LIST(TUVO_HOST_STUB_NONE, TUVO_HOST_STUB_DECLARE, TUVO_HOST_STUB_NONE)
#undef TUVO_HOST_STUB_DECLARE

}  // namespace host_stubs

namespace host_seams {

// Registers a value's reachable objects with the machine's collector (callback results,
// live registrations).
ErrorCode collect_live_roots(Vm& vm, const Slot& slot, bool force);

}  // namespace host_seams

}  // namespace tuvo::vm
