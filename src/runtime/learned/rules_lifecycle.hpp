// The stored rule tasks as host calls: save a verified learning result as version "1", grow a
// task by a counterexample, read a task at a revision, and move its active version back.
// Every write is one put and one commit, made only when the store stands at the revision
// the program expects; each call gives its result as a tree for the common exit.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {
struct RuntimeHost;
}

namespace tuvo::runtime::learned {

Expected<JsonTree, ErrorCode> rules_save_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc);
Expected<JsonTree, ErrorCode> rules_add_counterexample_call(RuntimeHost& host, vm::Vm& vm,
                                                            const vm::Slot* args, uint64_t argc);
Expected<JsonTree, ErrorCode> rules_inspect_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                 uint64_t argc);
Expected<JsonTree, ErrorCode> rules_rollback_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                  uint64_t argc);

}  // namespace tuvo::runtime::learned
