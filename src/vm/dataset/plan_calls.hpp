// The dataset host calls that the machine serves itself: building plan nodes (`dataset` ..
// `dataset_join`), running them (`dataset_materialize`) and describing them
// (`dataset_explain`). Each checks its argument count, then the kinds in argument order
// (4 on any mismatch, the destination left as it was).
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

ErrorCode dataset_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_filter(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_map(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_select(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_limit(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_sort(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_group_by(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_aggregate(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_join(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_materialize(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode dataset_explain(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
