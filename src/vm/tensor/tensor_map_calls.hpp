// The host calls of tensor maps, softmax and log-sum-exp, reductions, argmax, comparison,
// selection, gather and random tensors, with their tape recording: the maps, softmax,
// log-sum-exp and gather when the tensor argument carries a link, sum and mean of plain
// tensors while the machine records, and selection through mask products. Nothing is stored
// or recorded on failure.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

ErrorCode host_tensor_exp(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_log(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_sqrt(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_relu(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_softmax(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_logsumexp(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_sum(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_mean(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_max(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_min(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_argmax(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_compare(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_select(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_tensor_gather(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_random_uniform(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_random_normal(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
