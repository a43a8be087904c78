// Rule prediction: a bare rule, or the active version of a stored rule task (with its feature
// schema and known facts), applied to one record of feature values. Three-valued: the rule
// holds, does not hold, or cannot be decided because values are missing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

// {"feature":…,"operator":…,"constant":…,"negated":…} in exactly this key order; two atoms of
// one clause with the same text are repeats.
std::string rules_atom_to_json(const rules::Atom& atom);

// Some entry's name is empty, over 128 bytes or holds a NUL, or its value is no scalar.
bool first_invalid_map_key(const FeatureValues& record);

// The five-key result: `value`, `unsupported`, `matched_clauses`, `features` (after the
// known facts were merged in) and `active_version`.
Expected<JsonTree, ErrorCode> rules_predict_tree(vm::Vm& vm, const vm::Slot* args, uint64_t argc);

}  // namespace tuvo::runtime::learned
