// The host-call list: every host call HOST_CALL can name, in the order of its number.
//
// This one list is expanded into every table that needs host calls: the `HostCall` enum and
// the name table here, and in the machine the dispatch table, the step's argument classes
// and the stand-in handlers. The order is part of the bytecode format: a host call's number
// is its position, so new calls go at the end and no entry ever moves.
//
// Each entry is one of three forms:
//   SERVE(name, route, rule, classes, handler)  served by the machine through `handler`
//   STUB(name, route, rule, classes)            served by the machine, handler not written
//                                               yet: a generated stand-in answers 22
//   CALLBACK(name, classes)                     handed to the installed host callback
// with these columns (read by the machine; this library reads only the names):
//   route    Inline: served by the dispatcher itself; Handler: by the owning part of the
//            machine after the dispatcher's checks; Dedicated: sent by the step to a
//            handler that is also given the destination register
//   rule     the argument count and kinds the dispatcher checks before the handler runs
//            (exactly, between, at_least, every, even_count, hash_rule, handler_checks,
//            any_count; kinds as K::String ...)
//   classes  0 or bits joined with |: kShared (arguments are not checked for isolation),
//            kFirstShared (the first argument is not), kDeepCopy (arguments are deep
//            copied), kRestrictedOk (allowed while running on behalf of native code),
//            kAllBitsOk (a dedicated handler may report success as all bits set)
//   handler  the function: (Vm&, const Slot*, uint64_t argc, Slot& out) for Inline and
//            Handler, (Vm&, const Slot*, uint64_t argc, uint32_t dest, Slot& out) for
//            Dedicated; it must be visible in src/vm/host_dispatch.cpp
//
// To land a handler, turn the call's STUB line into a SERVE line naming the new function
// (keeping its route, rule and classes), and include the function's header in
// host_dispatch.cpp. To add a host call, append one line. The table test checks every
// table against this list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// clang-format off
#define TUVO_HOST_CALL_LIST(SERVE, STUB, CALLBACK) \
  SERVE(args, Inline, exactly(0), 0, vm_args)                                                  \
  SERVE(read_text, Handler, exactly(1), 0, builtins::read_text)                                \
  SERVE(write_text, Inline, exactly(2, K::String, K::String), kDeepCopy, builtins::write_text) \
  SERVE(now, Inline, exactly(0), 0, vm_now)                                                    \
  SERVE(random, Inline, exactly(0), 0, vm_random)                                              \
  SERVE(assert, Inline, exactly(2, K::Bool, K::String), kDeepCopy, vm_assert)                  \
  SERVE(map_new, Inline, even_count(), kShared | kRestrictedOk, map_new)                       \
  SERVE(map_has, Inline, exactly(2), kShared | kRestrictedOk, map_has)                         \
  SERVE(map_get, Inline, exactly(2), kShared | kRestrictedOk, map_get)                         \
  SERVE(map_set, Inline, exactly(3), kShared, map_set)                                         \
  SERVE(map_keys, Inline, exactly(1), kShared | kRestrictedOk, map_keys)                       \
  SERVE(index_get, Inline, exactly(2), kShared | kRestrictedOk, index_get)                     \
  SERVE(index_set, Inline, exactly(3), kShared, index_set)                                     \
  SERVE(json_parse, Handler, exactly(1, K::String), 0, builtins::json_parse)                   \
  SERVE(json_stringify, Handler, exactly(1), kDeepCopy, builtins::json_stringify)              \
  SERVE(csv_read, Handler, exactly(1, K::String), 0, builtins::csv_read)                       \
  SERVE(csv_write, Handler, exactly(2, K::String), kDeepCopy, builtins::csv_write)             \
  SERVE(string_length, Inline, exactly(1, K::String), 0, builtins::string_length)              \
  SERVE(string_byte_at, Inline, exactly(2, K::String, K::Number), 0, builtins::string_byte_at) \
  SERVE(string_slice, Inline, exactly(3, K::String, K::Number, K::Number), 0, builtins::string_slice) \
  SERVE(string_concat, Inline, every(K::String), 0, builtins::string_concat)                   \
  SERVE(number_to_string, Inline, exactly(1, K::Number), 0, builtins::number_to_string)        \
  SERVE(array_new, Inline, exactly(1, K::Number), 0, builtins::array_new)                      \
  SERVE(array_push, Inline, exactly(2, K::Array), kShared | kRestrictedOk, builtins::array_push) \
  SERVE(string_hex, Inline, exactly(1, K::String), 0, builtins::string_hex)                    \
  SERVE(string_join, Inline, exactly(2, K::Array, K::String), 0, builtins::string_join)        \
  SERVE(array_length, Inline, exactly(1, K::Array), kShared | kRestrictedOk, builtins::array_length) \
  SERVE(string_unescape, Inline, exactly(1, K::String), 0, builtins::string_unescape)          \
  SERVE(path_resolve, Handler, exactly(2, K::String, K::String), 0, builtins::path_resolve)    \
  SERVE(sample_record, Inline, exactly(3, K::Any, K::String, K::String), 0, vm_sample_record)  \
  SERVE(information_new, Handler, exactly(1), kShared, info::information_new)                  \
  SERVE(claim_new, Handler, exactly(2, K::Any, K::String), kShared, info::claim_new)           \
  SERVE(claim_value, Inline, exactly(1, K::ClaimLink), kShared, info::claim_value)             \
  SERVE(claim_proposition, Inline, exactly(1, K::ClaimLink), kShared, info::claim_proposition) \
  SERVE(claim_status, Inline, exactly(1, K::ClaimLink), kShared, info::claim_status)           \
  SERVE(planned_effect_new, Handler, exactly(2, K::String), kShared, info::planned_effect_new) \
  SERVE(planned_effect_execute, Handler, exactly(1), kShared, info::planned_effect_execute)    \
  SERVE(planned_effect_status, Inline, exactly(1, K::EffectLink), kShared, info::planned_effect_status) \
  SERVE(shared_information, Handler, exactly(1), kShared, info::shared_information)            \
  SERVE(shared_grant, Inline, exactly(2, K::Capability), 0, info::shared_grant)                \
  SERVE(shared_revoke, Handler, exactly(2, K::Capability, K::Capability), 0, info::shared_revoke) \
  SERVE(shared_snapshot, Handler, exactly(1, K::Capability), 0, info::shared_snapshot)         \
  SERVE(shared_at, Handler, exactly(2, K::Capability, K::Number), 0, info::shared_at)          \
  SERVE(shared_observe, Handler, exactly(3), kShared, info::shared_observe)                    \
  SERVE(shared_revision, Inline, exactly(1, K::Capability), 0, info::shared_revision)          \
  SERVE(shared_identity, Inline, exactly(1, K::Capability), 0, info::shared_identity)          \
  SERVE(shared_wait, Handler, exactly(3), 0, info::shared_wait)                                \
  SERVE(information_inspect, Handler, exactly(1), kShared, info::information_inspect)          \
  SERVE(directory_list, Handler, exactly(1), 0, builtins::directory_list)                      \
  SERVE(directory_create, Handler, exactly(1), 0, builtins::directory_create)                  \
  SERVE(path_exists, Handler, exactly(1), 0, builtins::path_exists)                            \
  SERVE(write_text_atomic, Handler, exactly(2), 0, builtins::write_text_atomic)                \
  SERVE(hash_update, Handler, hash_rule(), 0, hash_update_either)                              \
  SERVE(lazy_bound, Inline, exactly(1, K::Lazy), 0, lazy_bound)                                \
  SERVE(correlated, Inline, exactly(3), 0, host_correlated)                                    \
  SERVE(surprisal, Inline, exactly(1, K::Number), 0, surprisal)                                \
  SERVE(tensor_alloc, Inline, between(1, 2), 0, host_tensor_alloc)                             \
  SERVE(tensor_zeros, Inline, between(1, 2), 0, host_tensor_zeros)                             \
  SERVE(tensor_ones, Inline, between(1, 2), 0, host_tensor_ones)                               \
  SERVE(tensor_eye, Inline, between(1, 2), 0, host_tensor_eye)                                 \
  SERVE(tensor_dtype, Inline, exactly(1, K::Tensor), 0, host_tensor_dtype)                     \
  SERVE(tensor_shape, Inline, exactly(1, K::Tensor), 0, host_tensor_shape)                     \
  SERVE(tensor_ndim, Inline, exactly(1, K::Tensor), 0, host_tensor_ndim)                       \
  SERVE(tensor_add, Inline, exactly(2), 0, host_tensor_add)                                    \
  SERVE(tensor_sub, Inline, exactly(2), 0, host_tensor_sub)                                    \
  SERVE(tensor_mul, Inline, exactly(2), 0, host_tensor_mul)                                    \
  SERVE(tensor_div, Inline, exactly(2), 0, host_tensor_div)                                    \
  SERVE(tensor_matmul, Inline, between(2, 3), 0, host_tensor_matmul)                           \
  SERVE(tensor_sum, Inline, between(1, 2), 0, host_tensor_sum)                                 \
  SERVE(tensor_mean, Inline, between(1, 2), 0, host_tensor_mean)                               \
  SERVE(tensor_max, Inline, between(1, 2), 0, host_tensor_max)                                 \
  SERVE(tensor_min, Inline, between(1, 2), 0, host_tensor_min)                                 \
  SERVE(tensor, Inline, between(1, 2), 0, host_tensor)                                         \
  SERVE(tensor_complex, Inline, exactly(2), 0, host_tensor_complex)                            \
  SERVE(grant, Inline, exactly(2), 0, info::grant)                                             \
  SERVE(revoke, Handler, exactly(1, K::Capability), 0, info::revoke)                           \
  SERVE(set_new, Inline, exactly(0), 0, set_new)                                               \
  SERVE(set_add, Inline, exactly(2), 0, set_add)                                               \
  SERVE(set_contains, Inline, exactly(2), 0, set_contains)                                     \
  SERVE(set_union, Inline, exactly(2), 0, set_union)                                           \
  SERVE(set_intersect, Inline, exactly(2), 0, set_intersect)                                   \
  SERVE(set_difference, Inline, exactly(2), 0, set_difference)                                 \
  SERVE(getenv, Inline, exactly(1, K::String), 0, builtins::getenv)                            \
  SERVE(random_seed, Inline, exactly(1, K::Number), 0, vm_random_seed)                         \
  SERVE(floor, Inline, exactly(1, K::Number), kRestrictedOk, vm_floor)                         \
  SERVE(string_to_number, Inline, exactly(1, K::String), 0, builtins::string_to_number)        \
  SERVE(type_of, Inline, exactly(1), kRestrictedOk, builtins::type_of)                         \
  SERVE(format, Inline, at_least(1, K::String), 0, builtins::format)                           \
  SERVE(format_number, Inline, between(1, 2, K::Number, K::Number), 0, builtins::format_number) \
  SERVE(char_length, Inline, exactly(1, K::String), 0, builtins::char_length)                  \
  SERVE(string_codepoint_slice, Inline, exactly(3, K::String, K::Number, K::Number), 0, builtins::string_codepoint_slice) \
  SERVE(to_upper, Inline, exactly(1, K::String), 0, builtins::to_upper)                        \
  SERVE(to_lower, Inline, exactly(1, K::String), 0, builtins::to_lower)                        \
  SERVE(regex_compile, Inline, exactly(1, K::String), 0, builtins::regex_compile)              \
  SERVE(regex_match, Inline, exactly(2, K::Regex, K::String), 0, builtins::regex_match)        \
  SERVE(regex_search, Inline, exactly(2, K::Regex, K::String), 0, builtins::regex_search)      \
  SERVE(regex_replace, Inline, exactly(3, K::Regex, K::String, K::String), 0, builtins::regex_replace) \
  SERVE(gpu_matmul, Inline, exactly(3), 0, host_gpu_matmul)                                    \
  SERVE(density_operator, Handler, exactly(1), 0, host_density_operator)                       \
  SERVE(povm, Handler, exactly(1, K::Array), 0, host_povm)                                     \
  SERVE(channel, Handler, exactly(1, K::Array), 0, host_channel)                               \
  SERVE(observable, Handler, exactly(1, K::Tensor), 0, host_observable)                        \
  SERVE(tensor_product, Handler, exactly(2), 0, host_tensor_product)                           \
  SERVE(partial_trace, Handler, exactly(2, K::Any, K::Number), 0, host_partial_trace)          \
  SERVE(measure_with, Handler, exactly(2), 0, host_measure_with)                               \
  SERVE(apply_to, Handler, exactly(2), 0, host_apply_to)                                       \
  SERVE(expect, Handler, exactly(2), 0, host_expect)                                           \
  SERVE(mix, Handler, exactly(3, K::Any, K::Any, K::Number), 0, host_mix)                      \
  SERVE(trace_distance, Handler, exactly(2), 0, host_trace_distance)                           \
  SERVE(is_separable, Handler, exactly(2, K::Any, K::Number), 0, host_is_separable)            \
  SERVE(to_state, Handler, exactly(1), 0, host_to_state)                                       \
  SERVE(grad, Dedicated, exactly(2), 0, grad_call)                                             \
  SERVE(vjp, Dedicated, exactly(3), 0, vjp_call)                                               \
  SERVE(sgd, Handler, handler_checks(), 0, host_sgd)                                           \
  SERVE(adam, Handler, handler_checks(), 0, host_adam)                                         \
  SERVE(train, Dedicated, any_count(), kAllBitsOk, train_call)                                 \
  SERVE(mcmc, Handler, handler_checks(), 0, host_mcmc)                                         \
  SERVE(vi, Handler, handler_checks(), 0, host_vi)                                             \
  SERVE(smc, Handler, handler_checks(), 0, host_smc)                                           \
  SERVE(infer, Dedicated, any_count(), kAllBitsOk, infer_call)                                 \
  SERVE(update, Dedicated, any_count(), kAllBitsOk, update_call)                               \
  SERVE(resume, Dedicated, any_count(), kAllBitsOk, resume_call)                               \
  SERVE(state_tensor, Handler, exactly(1, K::Array), 0, host_state_tensor)                     \
  SERVE(append, Handler, exactly(2), 0, host_append)                                           \
  SERVE(measure, Handler, exactly(2), 0, host_measure)                                         \
  SERVE(transform, Handler, exactly(2), 0, host_transform)                                     \
  SERVE(run_async, Handler, handler_checks(), 0, host_run_async)                               \
  SERVE(future_all, Handler, handler_checks(), 0, host_future_all)                             \
  SERVE(future_race, Handler, handler_checks(), 0, host_future_race)                           \
  SERVE(sleep, Handler, handler_checks(), 0, host_sleep)                                       \
  SERVE(dataset, Handler, handler_checks(), kShared | kRestrictedOk, dataset_new)              \
  SERVE(dataset_filter, Handler, handler_checks(), kShared | kRestrictedOk, dataset_filter)    \
  SERVE(dataset_map, Handler, handler_checks(), kShared | kRestrictedOk, dataset_map)          \
  SERVE(dataset_select, Handler, handler_checks(), kShared | kRestrictedOk, dataset_select)    \
  SERVE(dataset_limit, Handler, handler_checks(), kShared | kRestrictedOk, dataset_limit)      \
  SERVE(dataset_sort, Handler, handler_checks(), kShared | kRestrictedOk, dataset_sort)        \
  SERVE(dataset_group_by, Handler, handler_checks(), kShared | kRestrictedOk, dataset_group_by) \
  SERVE(dataset_aggregate, Handler, handler_checks(), kShared | kRestrictedOk, dataset_aggregate) \
  SERVE(dataset_join, Handler, handler_checks(), kShared | kRestrictedOk, dataset_join)        \
  SERVE(dataset_materialize, Handler, handler_checks(), kShared | kRestrictedOk, dataset_materialize) \
  SERVE(dataset_explain, Handler, handler_checks(), kShared | kRestrictedOk, dataset_explain)  \
  CALLBACK(store_open, 0)                                                                      \
  CALLBACK(store_put, 0)                                                                       \
  CALLBACK(store_get, 0)                                                                       \
  CALLBACK(store_delete, 0)                                                                    \
  CALLBACK(store_commit, 0)                                                                    \
  CALLBACK(store_scan, 0)                                                                      \
  CALLBACK(store_current_revision, 0)                                                          \
  CALLBACK(policy_evaluate, 0)                                                                 \
  CALLBACK(policy_store_decision, 0)                                                           \
  CALLBACK(ledger_append, 0)                                                                   \
  CALLBACK(ledger_query, 0)                                                                    \
  CALLBACK(store_get_at, 0)                                                                    \
  CALLBACK(store_snapshot, 0)                                                                  \
  CALLBACK(store_commit_if, 0)                                                                 \
  CALLBACK(adapter_load, 0)                                                                    \
  CALLBACK(adapter_fetch, 0)                                                                   \
  SERVE(ffi_declare, Handler, handler_checks(), 0, builtins::ffi_declare)                      \
  SERVE(ffi_load, Handler, handler_checks(), 0, builtins::ffi_load)                            \
  SERVE(ffi_call, Handler, handler_checks(), 0, builtins::ffi_call)                            \
  SERVE(http_get, Handler, handler_checks(), 0, builtins::http_get)                            \
  SERVE(http_post, Handler, handler_checks(), 0, builtins::http_post)                          \
  SERVE(socket_connect, Handler, handler_checks(), 0, builtins::socket_connect)                \
  SERVE(socket_send, Handler, handler_checks(), 0, builtins::socket_send)                      \
  SERVE(socket_recv, Handler, handler_checks(), 0, builtins::socket_recv)                      \
  SERVE(socket_close, Handler, handler_checks(), 0, builtins::socket_close)                    \
  SERVE(tensor_cast, Inline, exactly(2), 0, host_tensor_cast)                                  \
  SERVE(tensor_reshape, Handler, exactly(2), 0, host_tensor_reshape)                           \
  SERVE(tensor_transpose, Handler, exactly(1), 0, host_tensor_transpose)                       \
  SERVE(tensor_exp, Handler, exactly(1), 0, host_tensor_exp)                                   \
  SERVE(tensor_log, Handler, exactly(1), 0, host_tensor_log)                                   \
  SERVE(tensor_sqrt, Handler, exactly(1), 0, host_tensor_sqrt)                                 \
  SERVE(tensor_relu, Handler, exactly(1), 0, host_tensor_relu)                                 \
  SERVE(tensor_softmax, Handler, between(1, 2), 0, host_tensor_softmax)                        \
  SERVE(tensor_logsumexp, Handler, between(1, 2), 0, host_tensor_logsumexp)                    \
  SERVE(tensor_argmax, Handler, between(1, 2), 0, host_tensor_argmax)                          \
  SERVE(tensor_compare, Handler, exactly(3), 0, host_tensor_compare)                           \
  SERVE(tensor_select, Handler, exactly(3), 0, host_tensor_select)                             \
  SERVE(tensor_gather, Handler, exactly(3), 0, host_tensor_gather)                             \
  SERVE(cholesky_solve, Handler, exactly(2), 0, host_cholesky_solve)                           \
  SERVE(random_uniform, Handler, exactly(2), 0, host_random_uniform)                           \
  SERVE(random_normal, Handler, exactly(2), 0, host_random_normal)                             \
  SERVE(tensor_device, Inline, exactly(1, K::Tensor), 0, host_tensor_device)                   \
  SERVE(tensor_to_device, Inline, exactly(3), 0, host_tensor_to_device)                        \
  SERVE(tensor_to_cpu, Inline, exactly(1, K::Tensor), 0, host_tensor_to_cpu)                   \
  CALLBACK(execution_capability, 0)                                                            \
  CALLBACK(execution_authorize, 0)                                                             \
  CALLBACK(execution_execute, 0)                                                               \
  CALLBACK(future_message, 0)                                                                  \
  SERVE(core_entropy, Handler, handler_checks(), kFirstShared, core_entropy)                   \
  SERVE(core_conditional_entropy, Handler, handler_checks(), kFirstShared, core_conditional_entropy) \
  SERVE(core_mutual_information, Handler, handler_checks(), kFirstShared, core_mutual_information) \
  SERVE(core_broja, Handler, handler_checks(), kFirstShared, core_broja)                       \
  SERVE(core_kernel, Dedicated, any_count(), 0, core_kernel)                                   \
  SERVE(core_identity_kernel, Handler, handler_checks(), 0, core_identity_kernel)              \
  SERVE(core_compose_kernels, Handler, handler_checks(), 0, core_compose_kernels)              \
  SERVE(core_network, Handler, handler_checks(), kFirstShared, core_network)                   \
  SERVE(core_infer, Handler, handler_checks(), 0, core_infer)                                  \
  SERVE(core_forget_weights, Handler, handler_checks(), kFirstShared, core_forget_weights)     \
  SERVE(core_assign_weights, Handler, handler_checks(), kFirstShared, core_assign_weights)     \
  CALLBACK(dataset_source, 0)                                                                  \
  CALLBACK(dataset_query, 0)                                                                   \
  CALLBACK(dataset_apply, 0)                                                                   \
  CALLBACK(dataset_snapshot, 0)                                                                \
  CALLBACK(dataset_evidence, 0)                                                                \
  CALLBACK(dataset_exclusions, 0)                                                              \
  CALLBACK(rules_learn, kRestrictedOk)                                                         \
  CALLBACK(rules_predict, kRestrictedOk)                                                       \
  CALLBACK(rules_save, 0)                                                                      \
  CALLBACK(rules_add_counterexample, 0)                                                        \
  CALLBACK(rules_inspect, 0)                                                                   \
  CALLBACK(rules_rollback, 0)                                                                  \
  CALLBACK(trees_fit, kRestrictedOk)                                                           \
  CALLBACK(trees_predict, kRestrictedOk)                                                       \
  CALLBACK(trees_explain, kRestrictedOk)                                                       \
  CALLBACK(trees_save, 0)                                                                      \
  CALLBACK(trees_load, 0)                                                                      \
  SERVE(evaluation_walk_forward, Dedicated, any_count(), 0, evaluation_walk_forward)          \
  CALLBACK(dataset_sqlite, 0)                                                                  \
  CALLBACK(document_extract, 0)                                                                \
  SERVE(snapshot, Handler, exactly(1), kShared | kRestrictedOk, host_snapshot)                 \
  SERVE(live_register, Inline, handler_checks(), kShared, vm_live_register)

// clang-format on

namespace tuvo::bytecode {

// Keeps the first column and lets the variadic part swallow the rest. That is what allows one
// macro to accept all three entry forms, which have five, four and two columns. Commas inside a
// rule such as exactly(2, K::Bool, K::String) are protected by its parentheses, so the rule counts
// as a single argument. Since the swallowed columns never reach the compiler, names like K::String
// or builtins::read_text need no declaration in this header. The macro is undefined right after
// use, so it does not leak into files that include this one.
#define TUVO_HOST_CALL_ENUMERATOR(name, ...) name,
// A host call by name; its value is the call's number (HOST_CALL's b operand).
enum class HostCall : uint32_t {
  // No enumerator has an explicit value, so numbering starts at 0 and follows the list: args is 0,
  // read_text 1, write_text 2, now 3. Passing the same macro for all three forms means an entry's
  // form has no effect on its number; turning a STUB line into SERVE or CALLBACK leaves the
  // numbers alone. Inserting or removing a line shifts everything after it. Two entries with the
  // same name fail to compile here, which keeps names unique for host_call_index. Being a scoped
  // enum, it can hold names such as floor, random and getenv without clashing with the C library
  // functions.
  TUVO_HOST_CALL_LIST(TUVO_HOST_CALL_ENUMERATOR, TUVO_HOST_CALL_ENUMERATOR,
                      TUVO_HOST_CALL_ENUMERATOR)
};
#undef TUVO_HOST_CALL_ENUMERATOR

// Ignores its arguments and leaves one +1 per entry, so a list of three entries would expand to 0
// +1 +1 +1, which is 3. The entries have no separator between them, which is why the plus sign
// belongs to the macro and the sum needs the leading 0. The result is a constant expression, as
// the size of the name table requires. Because the enum grows from the same list, the count is
// always one more than the number of the last entry, and appending a call updates both without any
// edit here.
#define TUVO_HOST_CALL_ONE(...) +1
// The number of host calls; every number from here up names none.
inline constexpr uint32_t kHostCallCount =
    0 TUVO_HOST_CALL_LIST(TUVO_HOST_CALL_ONE, TUVO_HOST_CALL_ONE, TUVO_HOST_CALL_ONE);
#undef TUVO_HOST_CALL_ONE

// The number of a host call.
constexpr uint32_t host_call_number(HostCall call) { return static_cast<uint32_t>(call); }

// The # operator turns the name into a string literal using its spelling in the list, so the text
// matches the enumerator letter for letter. Position i holds the name of the call numbered i
// because the enum is expanded from the same list in the same order. The array's size comes from
// that list too: too many names would not compile, and too few would leave empty entries at the
// end, so neither should be written by hand. The views point at string literals, which live for
// the whole program, so a name taken from the table can be kept without copying it.
#define TUVO_HOST_CALL_NAME(name, ...) #name,
// HOST_CALL's b operand indexes this table.
inline constexpr std::array<std::string_view, kHostCallCount> HOST_CALL_NAMES = {
    TUVO_HOST_CALL_LIST(TUVO_HOST_CALL_NAME, TUVO_HOST_CALL_NAME, TUVO_HOST_CALL_NAME)};
#undef TUVO_HOST_CALL_NAME

// The index of the entry equal to `name` byte for byte (first match from 0), or none.
// Usable at compile time, e.g. `constexpr uint32_t kGrad = *host_call_index("grad");`.
constexpr std::optional<uint32_t> host_call_index(std::string_view name) {
  // A plain scan from the front, so the cost grows with the position of the name and a failed
  // lookup visits the whole table. Code that looks up a fixed name can avoid this by storing the
  // result in a constexpr variable, which moves the scan to compile time. That works because the
  // table, the comparison and the returned optional are all usable in constant expressions.
  for (uint32_t i = 0; i < kHostCallCount; ++i) {
    // The comparison covers length as well as content, so "tensor" does not match tensor_add, and
    // letter case matters. "now" passes over args, read_text and write_text and returns 3. Looking
    // up "args" returns an optional that holds 0, so callers must test whether the optional has a
    // value and not whether the number is nonzero; otherwise the first call would look like a
    // failed lookup.
    if (HOST_CALL_NAMES[i] == name) return i;
  }
  // Reached when the whole table has been searched. An empty `name` ends here as well, since each
  // entry is an identifier with at least one character. Callers have to check for this result
  // before dereferencing at run time. In a constexpr initializer, dereferencing the empty optional
  // is not a constant expression, so a misspelled name is reported when compiling and does not
  // turn into a wrong number.
  return std::nullopt;
}

// The name at `index`; `index` must be below kHostCallCount (an empty text otherwise).
constexpr std::string_view host_call_name(uint32_t index) {
  // The test comes before the read because the array's operator[] does not promise a bounds check.
  // The index is unsigned, so one comparison covers the whole range: 0 gives "args",
  // kHostCallCount - 1 gives "live_register", and kHostCallCount itself already gives the empty
  // view. As no entry has an empty name, an empty result can only mean that the number names no
  // call. This lets a caller pass a number taken straight from an instruction and test the text
  // afterwards.
  return index < kHostCallCount ? HOST_CALL_NAMES[index] : std::string_view{};
}
// Overload for code that already holds the enum. A scoped enum does not convert to an integer by
// itself, so without this a HostCall argument would need an explicit cast. The two overloads
// cannot be confused, because a number does not convert to HostCall implicitly either and goes to
// the uint32_t version.
constexpr std::string_view host_call_name(HostCall call) {
  // Goes through the numeric overload and does not index the table directly, so the range test
  // lives in one place. It still matters for an enum argument: the underlying type is fixed as
  // uint32_t, so a static_cast can produce a HostCall with a value that has no enumerator. Such a
  // value gives the empty view here.
  return host_call_name(host_call_number(call));
}

}  // namespace tuvo::bytecode
