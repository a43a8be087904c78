// Stand-ins for host-call handlers and services whose owners are not in the tree yet.
//
// Two lists live here, so that whoever brings the real code finds every stand-in in one
// place and replaces it there:
//  - `host_stubs`: one handler per host call that the dispatcher serves but whose behaviour
//    belongs to another part of the machine (tensors, probabilistic values, information,
//    files, datasets ...). Each answers 22 (TUVO_ERR_UNSUPPORTED_OPERATION) after the
//    dispatcher's own argument checks. To land a handler: point its entry in the routing
//    table (host_dispatch.cpp) at the real function and delete its line from
//    TUVO_HOST_STUB_LIST.
//  - `host_seams`: the services the host calls themselves use (collection,
//    collector roots, derivations, tensor views). Each forwards to the
//    owner's function where one exists and otherwise does the smallest sound thing, as its
//    comment says.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/accounted_vec.hpp"
#include "vm/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Tensor;

namespace host_stubs {

// The handlers served by the dispatcher that are not in the tree yet, by host-call name.
#define TUVO_HOST_STUB_LIST(X)                                                              \
  /* files, environment, JSON and CSV */                                                    \
  X(read_text) X(write_text) X(path_resolve) X(directory_list) X(directory_create)          \
  X(path_exists) X(write_text_atomic) X(getenv) X(json_parse) X(json_stringify)             \
  X(csv_read) X(csv_write)                                                                  \
  /* strings, formatting, regular expressions */                                            \
  X(string_length) X(string_byte_at) X(string_slice) X(string_concat) X(number_to_string)   \
  X(string_hex) X(string_join) X(string_unescape) X(string_to_number) X(type_of) X(format)  \
  X(format_number) X(char_length) X(string_codepoint_slice) X(to_upper) X(to_lower)         \
  X(regex_compile) X(regex_match) X(regex_search) X(regex_replace)                          \
  /* arrays */                                                                              \
  X(array_new) X(array_push) X(array_length)                                                \
  /* foreign functions, sockets, HTTP */                                                    \
  X(ffi_declare) X(ffi_load) X(ffi_call) X(http_get) X(http_post) X(socket_connect)         \
  X(socket_send) X(socket_recv) X(socket_close)                                             \
  /* information, claims, shared cells */                                                   \
  X(information_new) X(claim_new) X(claim_value) X(claim_proposition) X(claim_status)       \
  X(planned_effect_new) X(planned_effect_execute) X(planned_effect_status)                  \
  X(shared_information) X(shared_grant) X(shared_revoke) X(shared_snapshot) X(shared_at)    \
  X(shared_observe) X(shared_revision) X(shared_identity) X(shared_wait)                    \
  X(information_inspect) X(grant) X(revoke)                                                 \
  /* probabilistic values */                                                                \
  X(lazy_bound) X(correlated) X(surprisal) X(density_operator) X(povm) X(channel)           \
  X(observable) X(tensor_product) X(partial_trace) X(measure_with) X(apply_to) X(expect)    \
  X(mix) X(trace_distance) X(is_separable) X(to_state) X(mcmc) X(vi) X(smc)                 \
  X(state_tensor) X(append) X(measure) X(transform) X(core_entropy)                         \
  X(core_conditional_entropy) X(core_mutual_information) X(core_broja)                      \
  X(core_identity_kernel) X(core_compose_kernels) X(core_network) X(core_infer)             \
  X(core_forget_weights) X(core_assign_weights)                                             \
  /* tensors and optimisers */                                                              \
  X(tensor_alloc) X(tensor_zeros) X(tensor_ones) X(tensor_eye) X(tensor_dtype)              \
  X(tensor_shape) X(tensor_ndim) X(tensor_add) X(tensor_sub) X(tensor_mul) X(tensor_div)    \
  X(tensor_matmul) X(tensor_sum) X(tensor_mean) X(tensor_max) X(tensor_min) X(tensor)       \
  X(tensor_complex) X(gpu_matmul) X(sgd) X(adam) X(tensor_cast) X(tensor_reshape)           \
  X(tensor_transpose) X(tensor_exp) X(tensor_log) X(tensor_sqrt) X(tensor_relu)             \
  X(tensor_softmax) X(tensor_logsumexp) X(tensor_argmax) X(tensor_compare)                  \
  X(tensor_select) X(tensor_gather) X(cholesky_solve) X(random_uniform) X(random_normal)    \
  X(tensor_device) X(tensor_to_device) X(tensor_to_cpu)                                     \
  /* dataset plans */                                                                       \
  X(dataset) X(dataset_filter)                                                              \
  X(dataset_map) X(dataset_select) X(dataset_limit) X(dataset_sort) X(dataset_group_by)     \
  X(dataset_aggregate) X(dataset_join) X(dataset_materialize) X(dataset_explain)

#define TUVO_DECLARE_HOST_STUB(name) \
  ErrorCode name(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
TUVO_HOST_STUB_LIST(TUVO_DECLARE_HOST_STUB)
#undef TUVO_DECLARE_HOST_STUB

// The eight calls that the step routes to dedicated handlers, given the destination register
// besides the arguments. `train`, `infer`, `update` and `resume` may report success as all
// bits set.
#define TUVO_DEDICATED_STUB_LIST(X) \
  X(grad) X(vjp) X(train) X(infer) X(update) X(resume) X(core_kernel) X(evaluation_walk_forward)

#define TUVO_DECLARE_DEDICATED_STUB(name) \
  ErrorCode name(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
TUVO_DEDICATED_STUB_LIST(TUVO_DECLARE_DEDICATED_STUB)
#undef TUVO_DECLARE_DEDICATED_STUB

}  // namespace host_stubs

namespace host_seams {

// A full collection before a construction is retried after 16: the step's own entry to the
// collector (which, until the collector is in the tree, collects nothing and reports success).
ErrorCode collect_garbage(Vm& vm);
// Registers a value's reachable objects with the machine's collector (callback results,
// live registrations).
ErrorCode collect_live_roots(Vm& vm, const Slot& slot, bool force);
// The approximation derivation that gpu_matmul's result carries.
ErrorCode attach_gpu_matmul_derivation(Vm& vm, uint32_t dest, const Slot& left,
                                       const Slot& right, uint32_t line);

// Tensor views for tensor indexing.
// A tensor over the same buffer with the given sizes, strides and element offset.
SlotResult tensor_view(Vm& vm, const Tensor& t, const std::vector<uint64_t>& sizes,
                       const std::vector<uint64_t>& strides, uint64_t offset);
// A new rank-0 complex tensor holding one element.
SlotResult complex_scalar_tensor(Vm& vm, double re, double im);

}  // namespace host_seams

}  // namespace tuvo::vm
