// The rule kind of the stored learned task record: version entries built from verified
// learning results and kept in exact scalar form, counterexample versions with their
// receipts and payload digests, sealing (which reads back what it wrote) and the full
// decoding check, which re-runs the learner on every stored version.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/learned_task.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

// The entry of a version learned as `result`, in stored scalar form; 36 for a result whose
// values have an unexpected shape.
Expected<JsonTree, ErrorCode> rules_version_from_artifact(std::string_view version,
                                                          const JsonTree& parent,
                                                          const JsonTree& result);
// A plain copy of a stored entry (tagged scalars read back); the conversion's codes.
Expected<JsonTree, ErrorCode> rules_version_from_stored(const JsonTree& entry);

// The sealed first record of a task from a verified learning result (36 for an id that is no
// learned name or differs from the result's task id).
Expected<std::string, ErrorCode> rules_new_learned_task(std::string_view task_id,
                                                        const JsonTree& result, vm::Vm& vm);

// Adds the version a counterexample produced (its parent the newest version; active only
// when validated) and its receipt, in counterexample-id order, and reseals.
Expected<AppendedVersion, ErrorCode> rules_append_counterexample_version(
    JsonTree record, const JsonTree& result, std::string_view counterexample_id,
    std::string_view payload_digest, vm::Vm& vm);

// SHA-256 hex of {"example": E, "new_holdout": H} in stored scalar form. With `known_facts`
// (plain values) each example first gets, in a copy, every fact its features lack, as
// learning would merge them. 36 for an example that is no object or has no features object,
// or a holdout that is no list.
Expected<std::string, ErrorCode> counterexample_payload_digest(const JsonTree& example,
                                                               const JsonTree& new_holdout,
                                                               const JsonTree* known_facts);

// Sets the digest, writes the text and proves it decodes to the same record.
Expected<std::string, ErrorCode> rules_seal_learned_task(JsonTree record, vm::Vm& vm);
// Reads a stored rule record and checks all of it (38 for any fault; 17 past the size limit;
// running out of memory or instructions and cancellation while re-learning pass through).
// Gives the record as parsed, in stored scalar form.
Expected<JsonTree, ErrorCode> rules_decode_learned_task(std::string_view text, vm::Vm& vm);

}  // namespace tuvo::runtime::learned
