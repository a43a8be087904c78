// The stored learned task record that both learner kinds share: eight top-level keys, one
// canonical text followed by one line feed, a SHA-256 digest of itself, versions numbered
// from "1" in one parent chain, the same task in every version, a nine-key report per
// version and an active version that must have validated. The kinds add their own version
// contents, scalar forms and re-verification on top of these pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {
struct RuntimeHost;
}

namespace tuvo::runtime::learned {

// The whole record text, its final line feed included.
inline constexpr uint64_t kLearnedTaskMaxBytes = 67108864;
inline constexpr size_t kLearnedTaskMaxVersions = 10000;
inline constexpr std::string_view kLearnedTaskFormat = "learned_task_v1";

// One or more digits, no sign, no leading zero, within 64 bits.
std::optional<uint64_t> parse_canonical_decimal(std::string_view text);
std::string decimal_text(uint64_t n);

// The version entry whose `version` is the text, or null.
const JsonTree* find_version_record(const JsonTree& versions, std::string_view text);
// The receipt whose `counterexample_id` is the id, or null.
const JsonTree* find_receipt_by_counterexample_id(const JsonTree& receipts, std::string_view id);

// A record of the kind with no version yet: no active version, no receipts, no digest.
JsonTree learned_task_skeleton(std::string_view kind, std::string_view task_id);

// The nine-key version report copied from a learning result; a missing field is null.
JsonTree learned_report_from_result(const JsonTree& result);
// The eight-key version entry of a learning result, before any scalar conversion: its
// inputs, `model_or_rule` as `model`, the report, the version text and the parent.
JsonTree learned_version_entry(std::string_view version, const JsonTree& parent,
                               const JsonTree& result);
// The learning result a version (in plain scalar form) was made from: the 13 keys rebuilt
// from the entry and its report, `source_ids` from the example ids (null for none).
JsonTree learned_result_from_version(const JsonTree& plain_entry);

// Sets `digest` over the record without it and gives the record's text with its line feed:
// 36 for a record that is no object, the writer's code, 17 past the size limit.
Expected<std::string, ErrorCode> learned_task_text(JsonTree& record);

// The checks that need no learner, in order: the size (17), the JSON text, the eight keys,
// `schema_version`, `format`, `kind`, `task_id`, the canonical text and the digest (38).
Expected<JsonTree, ErrorCode> learned_task_parse(std::string_view text, std::string_view kind);
// The entry at 1-based position k: an object of the eight keys with its version text and
// parent, the first entry's task, whose id is `task_id`; 38 otherwise. With `same_options`
// its options also equal the first entry's.
[[nodiscard]] ErrorCode check_version_entry(const JsonTree& entry, uint64_t k,
                                            const JsonTree& first, std::string_view task_id,
                                            bool same_options);
// An object of exactly the nine report keys.
bool is_version_report(const JsonTree& report);
// `active_version` null, or the canonical decimal of a version whose status is "validated";
// 38 otherwise.
[[nodiscard]] ErrorCode check_active_version(const JsonTree& record);

// A version added to a record and the record's sealed text.
struct AppendedVersion {
  std::string version;
  std::string text;
};

// The leading arguments of the calls that write a task: `count` of them, the first null, a
// task id string and an expected revision number (4 for a wrong count or kind, 39 for a
// revision out of range).
[[nodiscard]] ErrorCode learned_write_arguments(const vm::Slot* args, uint64_t argc, uint64_t count,
                                                uint64_t& revision);

// Reads the task's record (now, or as of a revision) from the store and decodes it with the
// kind's decoder: the store's codes, 38 for a value that is no string or a record of another
// task id, the decoder's codes.
using LearnedTaskDecoder = Expected<JsonTree, ErrorCode> (*)(std::string_view, vm::Vm&);
Expected<JsonTree, ErrorCode> learned_read_task(RuntimeHost& host, vm::Vm& vm,
                                                std::string_view task_id,
                                                std::optional<uint64_t> revision,
                                                LearnedTaskDecoder decode);

// The reading calls' steps: three arguments (null, a task id string, a revision number or
// null; 4 otherwise), an id of 1 to 128 bytes (36), a usable store (1), a revision below
// 2^64 (39), then the task as `learned_read_task` gives it at that revision (now for null).
Expected<JsonTree, ErrorCode> learned_read_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                uint64_t argc, LearnedTaskDecoder decode);

// Which re-verification failures a decoder reports as they are: running out of memory, of
// instructions and cancellation say nothing about the record. Every other is corruption.
ErrorCode reverification_code(ErrorCode code);

}  // namespace tuvo::runtime::learned
