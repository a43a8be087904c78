// Dataset sources and batches: the stored source record (a named table of row texts), the
// stored batch record that each applied batch leaves, the batch-entry text whose digest
// identifies a batch's contents, and the information bindings that name the shared
// dependencies and joint states a batch's rows use. Record layouts: docs/formats/dataset.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/dataset/binding_registry.hpp"
#include "runtime/dataset/row_tagged.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::runtime {

struct RuntimeHost;

inline constexpr uint64_t kSourceIdMaxBytes = 128;
inline constexpr uint64_t kSourceRowLimit = 10'000;
inline constexpr uint64_t kBatchTextLimit = uint64_t{1} << 26;  // 64 MiB
inline constexpr std::string_view kSourceFormat = "dataset_source_v1";
inline constexpr std::string_view kBatchFormat = "dataset_batch_v1";
inline constexpr std::string_view kEmptyBindings = "[{},{}]";

// "dataset/source/{hex of the source id}" and "dataset/batch/{hex}/{hex of the batch id}".
std::string dataset_source_key(std::string_view source_id);
std::string dataset_batch_key(std::string_view source_id, std::string_view batch_id);

// Host call `dataset_source`: creates the empty record of a source in one commit, or checks
// the record that is there. The dispatcher has checked the argument count.
ErrorCode dataset_source_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                              vm::Slot& result);

// The row ids and row texts of a stored source, in row order.
struct SourceRecord {
  std::vector<std::string> row_ids;
  std::vector<std::string> rows;
};
// The source reading rules over a stored value (38 for every violation). `exact_members`
// also refuses a map with anything but the five members. The row texts are not decoded
// here: the caller decodes each with `decode_information_row`, the last of the rules.
Expected<SourceRecord, ErrorCode> read_source_record(const vm::Slot& value,
                                                     std::string_view source_id,
                                                     bool exact_members);

// One change of a batch: "add", "delete" or "correct"; no row for a delete.
struct BatchEntry {
  std::string op;
  std::string id;
  std::optional<std::string> row;
};
// [[op,id,row],...] with null for an absent row, compact with minimal escapes; 36 when it
// cannot be written.
Expected<std::string, ErrorCode> batch_entries_to_json(const std::vector<BatchEntry>& entries);
// The lowercase hex SHA-256 of a batch-entry text; 17 over 64 MiB.
Expected<std::string, ErrorCode> batch_payload_digest(std::string_view entries_json);

// What a stored batch record says when the same batch is applied again.
struct StoredBatch {
  uint64_t revision = 0;
  std::string bindings;  // "[{},{}]" when the record has none
};
// The batch reading rules: 38 for a record of the wrong shape or revision, 33 when the
// payload digest is absent or differs from `payload_digest`.
Expected<StoredBatch, ErrorCode> read_batch_record(const vm::Slot& value,
                                                   std::string_view source_id,
                                                   std::string_view payload_digest);

// The batch's bindings text: a dependency or joint state bound since the store was opened
// keeps its binding text; one met for the first time is named by this source, this batch
// and its local key. 36 when a text cannot be written.
Expected<std::string, ErrorCode> encode_relationship_records(const RowEncodingContext& ctx,
                                                             const BindingRegistry& registry,
                                                             std::string_view source_id,
                                                             std::string_view batch_id);
// Checks a bindings text against the batch's context and the registry, then records it:
// the parser's code, 38 for entries that do not match the context, 33 for a value already
// bound to another text. A failure changes nothing.
[[nodiscard]] ErrorCode check_bindings_match(const RowEncodingContext& ctx,
                                             BindingRegistry& registry,
                                             std::string_view bindings_text);

// String slots of the ids and texts whose keep flag is set, in order; 16 for memory.
Expected<std::pair<std::vector<vm::Slot>, std::vector<vm::Slot>>, ErrorCode>
collect_source_row_slots(vm::Heap& heap, const std::vector<std::string>& row_ids,
                         const std::vector<std::string>& rows, const std::vector<bool>& keep);

}  // namespace tuvo::runtime
