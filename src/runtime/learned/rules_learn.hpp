// Rule learning as a call: decode and validate the inputs, search, check the rule on the
// holdout examples, decide the status and build the 13-key learning result; and the check
// that a stored learning result is exactly what re-learning from its own inputs gives.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

// The learning result as a tree (before it is turned into a value).
Expected<JsonTree, ErrorCode> rules_learn_tree(const vm::Slot* args, uint64_t argc, vm::Vm& vm,
                                               bool rules_v1);
// The learning result as a map value on the machine's heap.
Expected<vm::Slot, ErrorCode> rules_learn_value(const vm::Slot* args, uint64_t argc, vm::Vm& vm,
                                                bool rules_v1);
// The value's tree when re-learning from its own inputs gives it back exactly, else a code.
Expected<JsonTree, ErrorCode> rules_verify_artifact(const vm::Value& value, vm::Vm& vm);

}  // namespace tuvo::runtime::learned
