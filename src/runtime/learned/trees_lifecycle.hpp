// The tree kind of the stored learned task record: versions built from verified fit results
// and kept in exact scalar form, the fit result rebuilt from a version, the check that a
// fit result is exactly what fitting its own inputs again gives, and building, sealing and
// decoding tree records (every stored version fitted again). Tree records take no receipts
// and their versions may differ in options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/learned_task.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

// The value's tree when it is a fit result that fitting its task, examples and options again
// reproduces (numbers by value; a model given without `feature_schema` is compared without
// it). 36 for inputs that do not decode, a seed that is not canonical decimal text, or a
// difference; the codes of the conversion, the validation and the fit pass through.
Expected<JsonTree, ErrorCode> trees_verify_artifact(const vm::Value& value, vm::Vm& vm);

// The version `label` with its parent made from a fit result, in stored scalar form; the
// report's `search_status` is null and its `rejections` empty. The conversion's codes.
Expected<JsonTree, ErrorCode> trees_version_from_artifact(std::string_view label,
                                                          const JsonTree& parent,
                                                          const JsonTree& result);
// The 13-key fit result a stored version was made from, rebuilt from a plain copy.
Expected<JsonTree, ErrorCode> trees_artifact_from_version(const JsonTree& version);

// Appends a verified fit result as the next version of `existing` (a decoded record) or of a
// new record and seals it: 36 for a task id that is no learned name or differs from the
// result's task id, 17 with 10,000 versions stored, 33 for a task other than the first
// version's. The active version moves only to a validated version.
Expected<AppendedVersion, ErrorCode> trees_new_learned_task(const std::optional<JsonTree>& existing,
                                                            std::string_view task_id,
                                                            const JsonTree& result, vm::Vm& vm);

// Sets the digest, writes the text (17 past the size limit, 36 when it cannot be written)
// and decodes it again before giving it out.
Expected<std::string, ErrorCode> trees_seal_learned_task(JsonTree record, vm::Vm& vm);
// Reads a stored tree record and checks all of it: 38 for any fault, 17 past the size
// limit; the reader's codes, and running out of memory or instructions and cancellation
// while fitting again, pass through. Gives the record as parsed, in stored scalar form.
Expected<JsonTree, ErrorCode> trees_decode_learned_task(std::string_view text, vm::Vm& vm);

}  // namespace tuvo::runtime::learned
