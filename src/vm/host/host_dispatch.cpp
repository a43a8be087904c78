// The host-call switch: the routing table of every host call, the argument checks made
// before a served call, and the hand-off to the host callback.
#include "vm/host/host_dispatch.hpp"

#include <utility>

#include "platform/fatal.hpp"
#include "vm/builtins/arrays.hpp"
#include "vm/builtins/csv.hpp"
#include "vm/builtins/ffi.hpp"
#include "vm/builtins/files.hpp"
#include "vm/builtins/hashing.hpp"
#include "vm/builtins/http_client.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/net_sockets.hpp"
#include "vm/builtins/paths.hpp"
#include "vm/builtins/regex.hpp"
#include "vm/builtins/strings.hpp"
#include "vm/collector/collector.hpp"
#include "vm/dataset/plan_calls.hpp"
#include "vm/eval/walk_forward.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/host/host_dispatch_vm_calls.hpp"
#include "vm/host/host_stubs.hpp"
#include "vm/builtins/indexing.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/info/information_inspect.hpp"
#include "vm/info/shared_cells.hpp"
#include "vm/info/shared_observation.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/prob/broja.hpp"
#include "vm/prob/inference.hpp"
#include "vm/prob/info_measures.hpp"
#include "vm/prob/joint_build.hpp"
#include "vm/prob/kernel_calls.hpp"
#include "vm/prob/network_calls.hpp"
#include "vm/prob/network_infer.hpp"
#include "vm/prob/quantum_calls.hpp"
#include "vm/prob/scalar_calls.hpp"
#include "vm/prob/weights.hpp"
#include "vm/builtins/sets.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/tensor/grad_calls.hpp"
#include "vm/tensor/optimizers.hpp"
#include "vm/tensor/tensor_arith_calls.hpp"
#include "vm/tensor/tensor_host_calls.hpp"
#include "vm/tensor/tensor_map_calls.hpp"
#include "vm/tensor/training.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

using K = ArgKind;
using R = HostRoute;
using bytecode::kHostCallCount;

// A lower and an upper limit of the same value. With exactly(2, K::String), two arguments pass
// when the first is a string and the second is anything; the third kind is never looked at,
// because the check loops only over the arguments given.
constexpr ArgRule exactly(uint16_t n, K k0 = K::Any, K k1 = K::Any, K k2 = K::Any) {
  ArgRule r;
  r.min = r.max = n;
  r.kinds = {k0, k1, k2};
  return r;
}
// An optional argument may still name a kind here: between(1, 2, K::String, K::Number) tests the
// number only when a second argument is present.
constexpr ArgRule between(uint16_t lo, uint16_t hi, K k0 = K::Any, K k1 = K::Any) {
  ArgRule r;
  r.min = lo;
  r.max = hi;
  r.kinds = {k0, k1, K::Any};
  return r;
}
// `max` keeps its default, kAnyArgCount, so the count has no upper limit; arguments after the
// first may be of any kind.
constexpr ArgRule at_least(uint16_t lo, K k0 = K::Any) {
  ArgRule r;
  r.min = lo;
  r.kinds = {k0, K::Any, K::Any};
  return r;
}
// Both `kinds` and `rest` are set, since the check reads `kinds` for the first three arguments and
// `rest` for the others. No count limit is set, so a call without arguments passes.
constexpr ArgRule every(K k) {
  ArgRule r;
  r.kinds = {k, k, k};
  r.rest = k;
  return r;
}
// Zero counts as even, so an empty argument list passes and the handler must cope with it.
constexpr ArgRule even_count() {
  ArgRule r;
  r.even = true;
  return r;
}
// The kinds of the first two arguments are left open here, so testing them falls to the handler.
// Only the third, when given, is tested, by its text.
constexpr ArgRule hash_rule() {
  ArgRule r;
  r.min = 2;
  r.max = 3;
  r.xor_third = true;
  return r;
}
// The count and the kinds are the handler's.
constexpr ArgRule handler_checks() { return ArgRule{}; }

// hash_update has two forms; the dispatcher has already told them apart by the rule.
ErrorCode hash_update_either(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc == 3) return builtins::hash_update_merge_states(vm, args, argc, out);
  return builtins::hash_update(vm, args, argc, out);
}

constexpr ArgRule any_count() { return ArgRule{}; }

// The handler's function type selects between the two overloads. Because kHostCalls is constinit,
// a row whose route does not fit its handler reaches `fatal` during constant evaluation, which
// stops the build and not a running program.
constexpr HostCallEntry entry(R route, ArgRule rule, uint8_t classes, HostHandler h,
                              bool stub) {
  // A served call's handler takes no destination register.
  if (route != R::Inline && route != R::Handler) fatal("host-call list: route of a handler");
  return {route, rule, h, nullptr, classes, stub};
}
constexpr HostCallEntry entry(R route, ArgRule rule, uint8_t classes, DedicatedHandler h,
                              bool stub) {
  if (route != R::Dedicated) fatal("host-call list: route of a dedicated handler");
  return {route, rule, nullptr, h, classes, stub};
}

// The dispatch table, one entry per line of the host-call list.
constexpr std::array<HostCallEntry, kHostCallCount> build_table() {
  using namespace host_class;
  namespace s = host_stubs;
  // A row's position in the host-call list is its index, so inserting or reordering a line
  // renumbers every call after it. Should the list be shorter than kHostCallCount, the entries
  // left over keep the default Callback route and their null handlers are never called.
  std::array<HostCallEntry, kHostCallCount> t{};
  uint32_t i = 0;
#define TUVO_HC_SERVE(name, route, rule, classes, handler) \
  t[i++] = entry(R::route, rule, classes, handler, false);
#define TUVO_HC_STUB(name, route, rule, classes) \
  t[i++] = entry(R::route, rule, classes, s::name, true);
#define TUVO_HC_CALLBACK(name, classes) t[i++] = {R::Callback, ArgRule{}, nullptr, nullptr, classes};
  TUVO_HOST_CALL_LIST(TUVO_HC_SERVE, TUVO_HC_STUB, TUVO_HC_CALLBACK)
#undef TUVO_HC_SERVE
#undef TUVO_HC_STUB
#undef TUVO_HC_CALLBACK
  return t;
}

// Constant initialization makes the table ready before any dynamic initializer runs, so its use
// does not depend on the order in which other globals are set up.
constinit const std::array<HostCallEntry, kHostCallCount> kHostCalls = build_table();

// ClaimLink and EffectLink look at the links attached to the slot and not at the value, so a slot
// holding any kind of value can satisfy them. The final return answers a number outside the
// enumeration.
bool kind_matches(ArgKind kind, const Slot& s) {
  switch (kind) {
    case K::Any: return true;
    case K::Number: return s.value.is_number();
    case K::String: return s.value.is_string();
    case K::Bool: return s.value.is_bool();
    case K::Array: return s.value.is(Variant::Array);
    case K::Tensor: return s.value.is(Variant::Tensor);
    case K::Capability: return s.value.is(Variant::SharedCapability);
    case K::Lazy: return s.value.is(Variant::Lazy);
    case K::Regex: return s.value.is(Variant::Regex);
    case K::ClaimLink: return static_cast<bool>(s.claim);
    case K::EffectLink: return static_cast<bool>(s.planned_effect);
  }
  return false;
}

// Hands the callback back to the machine when the hand-off ends, however it ends.
struct CallbackReturn {
  Vm& vm;
  HostCallbackBox taken;
  ~CallbackReturn() {
    // A callback installed during the call is moved out of the machine and released first; only
    // then does the original go back. As a destructor, this also covers the early return taken
    // when there was no callback.
    HostCallbackBox installed = std::move(vm.host_callback);
    installed.reset();
    vm.host_callback = std::move(taken);
  }
};

inline constexpr uint32_t kAllBitsSet = 0xFFFFFFFFu;

}  // namespace

// There is no range test here: the caller must keep the index below kHostCallCount.
// `host_call_route` is the lookup that accepts any index.
const HostCallEntry& host_call_entry(uint32_t index) { return kHostCalls[index]; }

HostRoute host_call_route(uint32_t index) {
  return index < kHostCallCount ? kHostCalls[index].route : HostRoute::Callback;
}

ErrorCode check_host_args(const ArgRule& rule, const Slot* args, uint64_t argc) {
  // kAnyArgCount is compared as a marker and not as a limit: under a rule without a maximum, 70000
  // arguments pass although 70000 exceeds 0xFFFF.
  if (argc < rule.min || (rule.max != kAnyArgCount && argc > rule.max)) return ErrorCode::Type;
  if (rule.even && argc % 2 != 0) return ErrorCode::Type;
  // The string test comes first because the text may be read only from a string. Two arguments
  // skip this test altogether.
  if (rule.xor_third && argc == 3 &&
      !(args[2].value.is_string() && args[2].value.string_view() == "xor")) {
    return ErrorCode::Type;
  }
  // With every(K::Number) and five arguments, positions 0 to 2 are tested against `kinds` and
  // positions 3 and 4 against `rest`. The first mismatch ends the check.
  for (uint64_t i = 0; i < argc; ++i) {
    const ArgKind kind = i < 3 ? rule.kinds[i] : rule.rest;
    if (!kind_matches(kind, args[i])) return ErrorCode::Type;
  }
  return ErrorCode::Ok;
}

bool needs_collector_registration(const Slot& slot) { return reaches_traced_object(slot); }

ErrorCode host_callback_handoff(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                                Slot& out) {
  ErrorCode code;
  {
    // The inner block ends before the result is registered, so the machine has its callback back
    // by the time the collector step runs.
    CallbackReturn back{vm, std::move(vm.host_callback)};
    if (!back.taken) return ErrorCode::Format;
    code = back.taken->invoke(vm, index, std::span<const Slot>(args, argc), out);
  }
  // The callback writes straight into `out` and may have stored something before failing; dropping
  // it keeps the rule that a failure leaves a null result.
  if (code != ErrorCode::Ok) {
    drop_slot(out);
    return code;
  }
  if (needs_collector_registration(out)) {
    // A registration failure turns a successful callback into a failed call, so the result must be
    // dropped here as well.
    if (ErrorCode e = host_seams::collect_live_roots(vm, out, true); e != ErrorCode::Ok) {
      drop_slot(out);
      return e;
    }
  }
  return ErrorCode::Ok;
}

ErrorCode dispatch_host_call(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                             Slot& out) {
  // `out` is cleared before the arguments are read, so it must not be one of the argument slots.
  // The step passes a local result slot for this reason.
  drop_slot(out);
  if (index >= kHostCallCount) return host_callback_handoff(vm, index, args, argc, out);
  const HostCallEntry& entry = kHostCalls[index];
  // Entries on these two routes have no HostHandler, so they must leave before the call through
  // `entry.handler` below. Their rule is not applied: the callback receives the arguments
  // unchecked.
  if (entry.route == R::Callback || entry.route == R::Dedicated) {
    return host_callback_handoff(vm, index, args, argc, out);
  }
  if (ErrorCode e = check_host_args(entry.rule, args, argc); e != ErrorCode::Ok) return e;
  ErrorCode code = entry.handler(vm, args, argc, out);
  // This conversion must come before the failure test; otherwise a handler reporting success as
  // all bits set would have its result dropped.
  if (to_u32(code) == kAllBitsSet) code = ErrorCode::Ok;
  if (code != ErrorCode::Ok) drop_slot(out);
  return code;
}

}  // namespace tuvo::vm
