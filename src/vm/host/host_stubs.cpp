// Stand-in handlers and services of the host calls (see host_stubs.hpp).
#include "vm/host/host_stubs.hpp"

#include "vm/collector/collector.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace host_stubs {

#define TUVO_HOST_STUB_BODY_Inline(name) \
  ErrorCode name(Vm&, const Slot*, uint64_t, Slot&) { return ErrorCode::UnsupportedOperation; }
#define TUVO_HOST_STUB_BODY_Handler(name) TUVO_HOST_STUB_BODY_Inline(name)
#define TUVO_HOST_STUB_BODY_Dedicated(name)                   \
  ErrorCode name(Vm&, const Slot*, uint64_t, uint32_t, Slot&) { \
    return ErrorCode::UnsupportedOperation;                     \
  }
#define TUVO_HOST_STUB_DEFINE(name, route, ...) TUVO_HOST_STUB_BODY_##route(name)
TUVO_HOST_CALL_LIST(TUVO_HOST_STUB_NONE, TUVO_HOST_STUB_DEFINE, TUVO_HOST_STUB_NONE)
#undef TUVO_HOST_STUB_DEFINE

}  // namespace host_stubs

namespace host_seams {

// Both callers keep the value where the machine's roots reach it (a register, the live
// registry) and would drop the registration's handle at once: the check alone is made, so no
// emptied record is left behind for the next collection on every call.
ErrorCode collect_live_roots(Vm& vm, const Slot& slot, bool force) {
  return check_live_roots(vm, slot, force);
}

}  // namespace host_seams

}  // namespace tuvo::vm
