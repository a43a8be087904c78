// The host-call switch: the routing table of all 222 indices, the argument checks made
// before a served call, and the hand-off to the host callback.
#include "vm/host_dispatch.hpp"

#include <utility>

#include "vm/builtins/hashing.hpp"
#include "vm/futures.hpp"
#include "vm/host_dispatch_vm_calls.hpp"
#include "vm/host_stubs.hpp"
#include "vm/indexing.hpp"
#include "vm/maps.hpp"
#include "vm/sets.hpp"
#include "vm/snapshot.hpp"
#include "vm/vm.hpp"

namespace tuvo::vm {

namespace {

using K = ArgKind;
using R = HostRoute;
using bytecode::kHostCallCount;

// Both bounds are the same number, and up to three kinds apply by position. A position left as Any
// passes here whatever it holds and is for the handler to judge: exactly(2, K::Array) wants two
// arguments with an array first, while the second may be anything.
constexpr ArgRule exactly(uint16_t n, K k0 = K::Any, K k1 = K::Any, K k2 = K::Any) {
  ArgRule r;
  r.min = r.max = n;
  r.kinds = {k0, k1, k2};
  return r;
}
// Both bounds are inclusive. check_host_args visits just the arguments that were passed, so the
// kind of an optional position is tested only when that argument is there: between(1, 2,
// K::Number, K::Number) takes one number or two, and refuses a number followed by a string.
constexpr ArgRule between(uint16_t lo, uint16_t hi, K k0 = K::Any, K k1 = K::Any) {
  ArgRule r;
  r.min = lo;
  r.max = hi;
  r.kinds = {k0, k1, K::Any};
  return r;
}
// Sets no upper bound, so max keeps ArgRule's default. Just the first argument gets a kind; the
// second and third are Any.
constexpr ArgRule at_least(uint16_t lo, K k0 = K::Any) {
  ArgRule r;
  r.min = lo;
  r.kinds = {k0, K::Any, K::Any};
  return r;
}
// Fills both kinds and rest, because check_host_args reads kinds for the first three positions and
// rest from the fourth on. Without rest, a call with five arguments would have its last two tested
// against the default kind instead of k.
constexpr ArgRule every(K k) {
  ArgRule r;
  r.kinds = {k, k, k};
  r.rest = k;
  return r;
}
// An odd count is refused before the handler runs, so the handler can read its arguments in pairs
// with none left over.
constexpr ArgRule even_count() {
  ArgRule r;
  r.even = true;
  return r;
}
// Two arguments pass without a kind being named for them; a third is accepted only when it is the
// string "xor". That lets hash_update_either pick a form from the count alone.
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

// Fills the array by index at compile time, so entries can be grouped by subject instead of by
// number. Each index from 0 to 221 is assigned once. A second assignment would silently replace
// the first, while an index past the end would stop the build, since constant evaluation rejects
// the access.
constexpr std::array<HostCallEntry, kHostCallCount> build_table() {
  std::array<HostCallEntry, kHostCallCount> t{};
  // in and hd store the same fields and differ only in the route. dispatch_host_call treats both
  // routes alike; the difference shows through host_call_route and host_call_entry.
  auto in = [&](uint32_t i, ArgRule rule, HostHandler h) { t[i] = {R::Inline, rule, h}; };
  auto hd = [&](uint32_t i, ArgRule rule, HostHandler h) { t[i] = {R::Handler, rule, h}; };
  // Callback and Dedicated entries carry a null handler, so dispatch_host_call has to branch on
  // the route before it touches the handler field.
  auto cb = [&](uint32_t i) { t[i] = {R::Callback, ArgRule{}, nullptr}; };
  auto ded = [&](uint32_t i) { t[i] = {R::Dedicated, ArgRule{}, nullptr}; };
  namespace s = host_stubs;

  // The machine's own calls.
  in(0, exactly(0), vm_args);
  in(3, exactly(0), vm_now);
  in(4, exactly(0), vm_random);
  in(5, exactly(2, K::Bool, K::String), vm_assert);
  in(29, exactly(3, K::Any, K::String, K::String), vm_sample_record);
  in(83, exactly(1, K::Number), vm_random_seed);
  in(84, exactly(1, K::Number), vm_floor);
  // Refused with 22 before its count is looked at, so the handler tests everything.
  in(221, handler_checks(), vm_live_register);

  // Maps, records and indexing.
  in(6, even_count(), map_new);
  // With a bare count each argument is Any, so an operand of the wrong kind is met by the handler
  // and not by check_host_args.
  in(7, exactly(2), map_has);
  in(8, exactly(2), map_get);
  in(9, exactly(3), map_set);
  in(10, exactly(1), map_keys);
  in(11, exactly(2), index_get);
  in(12, exactly(3), index_set);

  // Sets.
  in(76, exactly(0), set_new);
  in(77, exactly(2), set_add);
  in(78, exactly(2), set_contains);
  in(79, exactly(2), set_union);
  in(80, exactly(2), set_intersect);
  in(81, exactly(2), set_difference);

  // Arrays.
  in(22, exactly(1, K::Number), s::array_new);
  in(23, exactly(2, K::Array), s::array_push);
  in(26, exactly(1, K::Array), s::array_length);

  // Files and environment.
  hd(1, exactly(1), s::read_text);
  in(2, exactly(2, K::String, K::String), s::write_text);
  hd(28, exactly(2, K::String, K::String), s::path_resolve);
  hd(48, exactly(1), s::directory_list);
  hd(49, exactly(1), s::directory_create);
  hd(50, exactly(1), s::path_exists);
  hd(51, exactly(2), s::write_text_atomic);
  in(82, exactly(1, K::String), s::getenv);

  // JSON and CSV.
  hd(13, exactly(1, K::String), s::json_parse);
  hd(14, exactly(1), s::json_stringify);
  hd(15, exactly(1, K::String), s::csv_read);
  hd(16, exactly(2, K::String), s::csv_write);

  // Strings and formatting.
  in(17, exactly(1, K::String), s::string_length);
  in(18, exactly(2, K::String, K::Number), s::string_byte_at);
  in(19, exactly(3, K::String, K::Number, K::Number), s::string_slice);
  in(20, every(K::String), s::string_concat);
  in(21, exactly(1, K::Number), s::number_to_string);
  in(24, exactly(1, K::String), s::string_hex);
  in(25, exactly(2, K::Array, K::String), s::string_join);
  in(27, exactly(1, K::String), s::string_unescape);
  in(85, exactly(1, K::String), s::string_to_number);
  in(86, exactly(1), s::type_of);
  in(87, at_least(1, K::String), s::format);
  in(88, between(1, 2, K::Number, K::Number), s::format_number);
  in(89, exactly(1, K::String), s::char_length);
  in(90, exactly(3, K::String, K::Number, K::Number), s::string_codepoint_slice);
  in(91, exactly(1, K::String), s::to_upper);
  in(92, exactly(1, K::String), s::to_lower);

  // Regular expressions.
  in(93, exactly(1, K::String), s::regex_compile);
  in(94, exactly(2, K::Regex, K::String), s::regex_match);
  in(95, exactly(2, K::Regex, K::String), s::regex_search);
  in(96, exactly(3, K::Regex, K::String, K::String), s::regex_replace);

  // Hashing.
  hd(52, hash_rule(), hash_update_either);

  // Foreign functions, sockets and HTTP.
  hd(157, handler_checks(), s::ffi_declare);
  hd(158, handler_checks(), s::ffi_load);
  hd(159, handler_checks(), s::ffi_call);
  hd(160, handler_checks(), s::http_get);
  hd(161, handler_checks(), s::http_post);
  hd(162, handler_checks(), s::socket_connect);
  hd(163, handler_checks(), s::socket_send);
  hd(164, handler_checks(), s::socket_recv);
  hd(165, handler_checks(), s::socket_close);

  // Information, claims and shared cells.
  hd(30, exactly(1), s::information_new);
  hd(31, exactly(2, K::Any, K::String), s::claim_new);
  in(32, exactly(1, K::ClaimLink), s::claim_value);
  in(33, exactly(1, K::ClaimLink), s::claim_proposition);
  in(34, exactly(1, K::ClaimLink), s::claim_status);
  hd(35, exactly(2, K::String), s::planned_effect_new);
  // No kind is asked for here. K::EffectLink would refuse a slot without an effect with Type,
  // whereas info::planned_effect_execute answers Format for that case.
  hd(36, exactly(1), s::planned_effect_execute);
  in(37, exactly(1, K::EffectLink), s::planned_effect_status);
  hd(38, exactly(1), s::shared_information);
  in(39, exactly(2, K::Capability), s::shared_grant);
  hd(40, exactly(2, K::Capability, K::Capability), s::shared_revoke);
  hd(41, exactly(1, K::Capability), s::shared_snapshot);
  hd(42, exactly(2, K::Capability, K::Number), s::shared_at);
  hd(43, exactly(3), s::shared_observe);
  in(44, exactly(1, K::Capability), s::shared_revision);
  in(45, exactly(1, K::Capability), s::shared_identity);
  hd(46, exactly(3), s::shared_wait);
  hd(47, exactly(1), s::information_inspect);
  in(74, exactly(2), s::grant);
  hd(75, exactly(1, K::Capability), s::revoke);

  // Probabilistic values.
  in(53, exactly(1, K::Lazy), s::lazy_bound);
  in(54, exactly(3), s::correlated);
  in(55, exactly(1, K::Number), s::surprisal);
  hd(98, exactly(1), s::density_operator);
  hd(99, exactly(1), s::povm);
  hd(100, exactly(1), s::channel);
  hd(101, exactly(1), s::observable);
  hd(102, exactly(2), s::tensor_product);
  hd(103, exactly(2), s::partial_trace);
  hd(104, exactly(2), s::measure_with);
  hd(105, exactly(2), s::apply_to);
  hd(106, exactly(2), s::expect);
  hd(107, exactly(3), s::mix);
  hd(108, exactly(2), s::trace_distance);
  hd(109, exactly(2), s::is_separable);
  hd(110, exactly(1), s::to_state);
  hd(116, handler_checks(), s::mcmc);
  hd(117, handler_checks(), s::vi);
  hd(118, handler_checks(), s::smc);
  hd(122, exactly(1), s::state_tensor);
  hd(123, exactly(2), s::append);
  hd(124, exactly(2), s::measure);
  hd(125, exactly(2), s::transform);
  hd(189, handler_checks(), s::core_entropy);
  hd(190, handler_checks(), s::core_conditional_entropy);
  hd(191, handler_checks(), s::core_mutual_information);
  hd(192, handler_checks(), s::core_broja);
  hd(194, handler_checks(), s::core_identity_kernel);
  hd(195, handler_checks(), s::core_compose_kernels);
  hd(196, handler_checks(), s::core_network);
  hd(197, handler_checks(), s::core_infer);
  hd(198, handler_checks(), s::core_forget_weights);
  hd(199, handler_checks(), s::core_assign_weights);

  // Tensors and optimisers.
  in(56, between(1, 2), s::tensor_alloc);
  in(57, between(1, 2), s::tensor_zeros);
  in(58, between(1, 2), s::tensor_ones);
  in(59, between(1, 2), s::tensor_eye);
  in(60, exactly(1, K::Tensor), s::tensor_dtype);
  in(61, exactly(1, K::Tensor), s::tensor_shape);
  in(62, exactly(1, K::Tensor), s::tensor_ndim);
  in(63, exactly(2), s::tensor_add);
  in(64, exactly(2), s::tensor_sub);
  in(65, exactly(2), s::tensor_mul);
  in(66, exactly(2), s::tensor_div);
  in(67, between(2, 3), s::tensor_matmul);
  in(68, between(1, 2), s::tensor_sum);
  in(69, between(1, 2), s::tensor_mean);
  in(70, between(1, 2), s::tensor_max);
  in(71, between(1, 2), s::tensor_min);
  in(72, between(1, 2), s::tensor);
  in(73, exactly(2), s::tensor_complex);
  in(97, exactly(3), s::gpu_matmul);
  hd(113, handler_checks(), s::sgd);
  hd(114, handler_checks(), s::adam);
  in(166, exactly(2), s::tensor_cast);
  hd(167, exactly(2), s::tensor_reshape);
  hd(168, exactly(1), s::tensor_transpose);
  hd(169, exactly(1), s::tensor_exp);
  hd(170, exactly(1), s::tensor_log);
  hd(171, exactly(1), s::tensor_sqrt);
  hd(172, exactly(1), s::tensor_relu);
  hd(173, between(1, 2), s::tensor_softmax);
  hd(174, between(1, 2), s::tensor_logsumexp);
  hd(175, between(1, 2), s::tensor_argmax);
  hd(176, exactly(3), s::tensor_compare);
  hd(177, exactly(3), s::tensor_select);
  hd(178, exactly(3), s::tensor_gather);
  hd(179, exactly(2), s::cholesky_solve);
  hd(180, exactly(2), s::random_uniform);
  hd(181, exactly(2), s::random_normal);
  in(182, exactly(1, K::Tensor), s::tensor_device);
  in(183, exactly(3), s::tensor_to_device);
  in(184, exactly(1, K::Tensor), s::tensor_to_cpu);

  // Futures.
  hd(126, handler_checks(), host_run_async);
  hd(127, handler_checks(), host_future_all);
  hd(128, handler_checks(), host_future_race);
  hd(129, handler_checks(), host_sleep);

  // Dataset plans.
  hd(130, handler_checks(), s::dataset);
  hd(131, handler_checks(), s::dataset_filter);
  hd(132, handler_checks(), s::dataset_map);
  hd(133, handler_checks(), s::dataset_select);
  hd(134, handler_checks(), s::dataset_limit);
  hd(135, handler_checks(), s::dataset_sort);
  hd(136, handler_checks(), s::dataset_group_by);
  hd(137, handler_checks(), s::dataset_aggregate);
  hd(138, handler_checks(), s::dataset_join);
  hd(139, handler_checks(), s::dataset_materialize);
  hd(140, handler_checks(), s::dataset_explain);

  // Snapshots.
  hd(220, exactly(1), host_snapshot);

  // The runtime host: store, policy, ledger, adapters, execution effects, future messages,
  // dataset sources and queries, learned models, SQLite and documents.
  for (uint32_t i = 141; i <= 156; ++i) cb(i);
  for (uint32_t i = 185; i <= 188; ++i) cb(i);
  for (uint32_t i = 200; i <= 216; ++i) cb(i);
  // 217 is left out between the loop above and this call because it belongs to the Dedicated group
  // below.
  cb(218);
  cb(219);

  // Sent by the step to handlers of their own.
  for (uint32_t i : {111u, 112u, 115u, 119u, 120u, 121u, 193u, 217u}) ded(i);
  return t;
}

// constinit makes the build fail if the table ever needs run-time initialisation. The entries are
// therefore in place before any dynamic initialiser runs, and lookups need no start-up order.
constinit const std::array<HostCallEntry, kHostCallCount> kHostCalls = build_table();

// Looks at one slot without changing it. Most kinds ask about the value; the last two ask about
// what is attached to the slot.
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
    // A link kind ignores the value: a number with a claim link passes ClaimLink, and the same
    // number without one fails.
    case K::ClaimLink: return static_cast<bool>(s.claim);
    case K::EffectLink: return static_cast<bool>(s.planned_effect);
  }
  // Reached only by a kind that is none of the enumerators, which then matches nothing. The switch
  // has no default, so a compiler that warns about unhandled enumerators can point out a kind
  // added without a case.
  return false;
}

// Hands the callback back to the machine when the hand-off ends, however it ends.
struct CallbackReturn {
  Vm& vm;
  // Holds the callback outside the machine while it runs, so an assignment to vm.host_callback
  // made during the call cannot destroy the object whose invoke is still on the stack.
  HostCallbackBox taken;
  ~CallbackReturn() {
    // A callback installed during the call does not outlive it: it is moved out and destroyed
    // first, and only then does the earlier one go back into the machine's field.
    HostCallbackBox installed = std::move(vm.host_callback);
    installed.reset();
    vm.host_callback = std::move(taken);
  }
};

// A second way for a handler to report success; dispatch_host_call turns it into Ok.
inline constexpr uint32_t kAllBitsSet = 0xFFFFFFFFu;

}  // namespace

// The index must be below kHostCallCount, as the table is read without a bounds check.
// host_call_route is the lookup that takes any index.
const HostCallEntry& host_call_entry(uint32_t index) { return kHostCalls[index]; }

// An index past the table is answered with Callback, which agrees with dispatch_host_call handing
// such an index to the host callback.
HostRoute host_call_route(uint32_t index) {
  return index < kHostCallCount ? kHostCalls[index].route : HostRoute::Callback;
}

// Tests the count first and then the arguments from left to right, stopping at the first mismatch.
// Each refusal gives the same Type code, so the caller cannot tell a wrong count from a wrong
// kind. args must point to at least argc slots.
ErrorCode check_host_args(const ArgRule& rule, const Slot* args, uint64_t argc) {
  // kAnyArgCount marks an open upper bound and is ruled out before the comparison. With between(1,
  // 2), counts 0 and 3 are refused while 1 and 2 go on.
  if (argc < rule.min || (rule.max != kAnyArgCount && argc > rule.max)) return ErrorCode::Type;
  if (rule.even && argc % 2 != 0) return ErrorCode::Type;
  // The order of these tests matters: args[2] exists only when argc is 3, and its text is read
  // only once it is known to be a string.
  if (rule.xor_third && argc == 3 &&
      !(args[2].value.is_string() && args[2].value.string_view() == "xor")) {
    return ErrorCode::Type;
  }
  for (uint64_t i = 0; i < argc; ++i) {
    // kinds has three places, so the position is compared with 3 before it is used as an index;
    // the fourth argument and later ones share rest.
    const ArgKind kind = i < 3 ? rule.kinds[i] : rule.rest;
    if (!kind_matches(kind, args[i])) return ErrorCode::Type;
  }
  return ErrorCode::Ok;
}

// Decides whether host_callback_handoff registers a callback's result. Any link on the slot is
// enough, whatever the value; otherwise the variant decides. The default is false, so a new
// variant that can hold other managed values has to be added to the list, or its results would go
// unregistered.
bool needs_collector_registration(const Slot& slot) {
  if (slot.has_links()) return true;
  switch (slot.value.variant()) {
    case Variant::JointState:
    case Variant::Kernel:
    case Variant::Network:
    case Variant::Array:
    case Variant::Task:
    case Variant::StateDist:
    case Variant::Map:
    case Variant::Possibility:
    case Variant::Paths:
    case Variant::Adt:
    case Variant::Generator:
    case Variant::Future:
    case Variant::Set:
    case Variant::TrainingResult:
    case Variant::Posterior:
    case Variant::Dataset:
    case Variant::ValueObject:
    case Variant::Class:
      return true;
    default:
      return false;
  }
}

// Works in two stages: the callback runs under the guard, and its result is settled after the
// guard has put the callback back. Once the callback has run, each failure path drops out, so the
// caller finds a result there only with Ok.
ErrorCode host_callback_handoff(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                                Slot& out) {
  ErrorCode code;
  {
    // The inner braces end this guard's life before the collector work below, so the machine has
    // its callback again by then.
    CallbackReturn back{vm, std::move(vm.host_callback)};
    // Without an installed callback the call is refused with Format, and the guard puts the empty
    // box back.
    if (!back.taken) return ErrorCode::Format;
    code = back.taken->invoke(vm, index, std::span<const Slot>(args, argc), out);
  }
  if (code != ErrorCode::Ok) {
    drop_slot(out);
    return code;
  }
  if (needs_collector_registration(out)) {
    // A result that could not be registered is not handed out: it is dropped, and the collector's
    // code becomes the answer of the call.
    if (ErrorCode e = host_seams::collect_live_roots(vm, out, true); e != ErrorCode::Ok) {
      drop_slot(out);
      return e;
    }
  }
  return ErrorCode::Ok;
}

// Entry point for one host call. The index selects the path: unknown, Callback and Dedicated
// indices go to the host callback with their arguments unchecked, and the rest go through
// check_host_args and then the table's handler. Handlers can therefore rely on whatever their rule
// states.
ErrorCode dispatch_host_call(Vm& vm, uint32_t index, const Slot* args, uint64_t argc,
                             Slot& out) {
  // Emptied first, so a refused call leaves no earlier result behind. For the same reason out must
  // not be one of the slots in args, which are read afterwards.
  drop_slot(out);
  // Has to come before the table is read, as the index may lie past its end.
  if (index >= kHostCallCount) return host_callback_handoff(vm, index, args, argc, out);
  const HostCallEntry& entry = kHostCalls[index];
  if (entry.route == R::Callback || entry.route == R::Dedicated) {
    return host_callback_handoff(vm, index, args, argc, out);
  }
  if (ErrorCode e = check_host_args(entry.rule, args, argc); e != ErrorCode::Ok) return e;
  ErrorCode code = entry.handler(vm, args, argc, out);
  // Must precede the failure test below, which would otherwise drop the result of a handler that
  // reported success as all bits set.
  if (to_u32(code) == kAllBitsSet) code = ErrorCode::Ok;
  // A handler may have written to out before it failed; dropping it keeps a partial result from
  // the caller.
  if (code != ErrorCode::Ok) drop_slot(out);
  return code;
}

}  // namespace tuvo::vm
