// The dataset snapshot record: the stored result of one query run, with its rows, the
// derivation graph that explains every row, and the source rows that filters, limits and
// joins left out. The record checks itself: every node id, row decision and exclusion group
// is recomputed from the rest of the record, and stored text is accepted only in its exact
// canonical form. Layout: docs/formats/dataset.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/dataset/identity.hpp"
#include "vm/values/heap.hpp"
#include "vm/info/tagged.hpp"

namespace tuvo::platform {
struct JsonValue;
}

namespace tuvo::vm {
using platform::JsonValue;
}

namespace tuvo::runtime {

using vm::information_codec::Tagged;

inline constexpr std::string_view kSnapshotFormat = "dataset_snapshot_v1";
inline constexpr uint64_t kSnapshotRowLimit = 100'000;
inline constexpr uint64_t kSnapshotNodeLimit = 100'000;
inline constexpr uint64_t kSnapshotTextLimit = uint64_t{1} << 26;  // 64 MiB

struct RowEvidence {
  std::string output_id;
  std::string derivation_id;
  std::string operation;
  std::vector<std::string> input_ids;
  std::vector<std::pair<std::string, std::string>> cell_derivations;  // column, derivation id
  std::vector<RowDecision> decisions;
};

struct SnapshotEvidence {
  std::vector<NodeIdentity> nodes;  // every node after all of its inputs
  std::vector<RowEvidence> rows;
};

struct ExclusionIdentity {
  std::string source_id;
  std::string row_id;
  std::string operation;  // "filter", "limit" or "join"
  std::string reason;     // "filter_false", "limit_excluded" or "no_matching_key"
  std::string input_derivation;
  std::optional<std::string> predicate_derivation;
  std::optional<bool> predicate_value;
};

struct DatasetSnapshot {
  uint32_t schema_version = 1;
  std::string format{kSnapshotFormat};
  std::string query_id;
  std::string source_revision;  // canonical decimal
  std::string calculation_version;
  std::string plan_digest;
  std::vector<Tagged> rows;  // Tagged maps, in result order
  std::vector<std::string> row_ids;
  SnapshotEvidence evidence;
  std::vector<ExclusionIdentity> exclusions;
};

// Every check in order against what the caller knows the snapshot belongs to: 36 for the
// schema, format, query id length, calculation version or digest form; 17 for the row and
// node limits or a spent walk budget; 38 for anything that does not match; the row check's
// own codes. The index, the row id set and the walk stacks are charged to `heap` (16).
[[nodiscard]] ErrorCode validate_dataset_snapshot(const vm::Rc<vm::Heap>& heap,
                                                  const DatasetSnapshot& snapshot,
                                                  std::string_view query_id,
                                                  uint64_t source_revision,
                                                  std::string_view plan_digest);

// The canonical text: 36 when it cannot be written, 17 over 64 MiB.
Expected<std::string, ErrorCode> encode_dataset_snapshot(const DatasetSnapshot& snapshot);

// Stored text back to the record, accepted only when it validates and is exactly its own
// canonical text: 17 over 64 MiB, 38 for text that does not parse or read, 36 for the
// schema version or format, the validator's codes.
Expected<DatasetSnapshot, ErrorCode> decode_dataset_snapshot(const vm::Rc<vm::Heap>& heap,
                                                             std::string_view text,
                                                             std::string_view query_id,
                                                             uint64_t source_revision,
                                                             std::string_view plan_digest);

// ---- The JSON forms, shared with the evidence calls -------------------------------------------

vm::JsonValue snapshot_to_json(const DatasetSnapshot& snapshot);
vm::JsonValue node_identity_to_json(const NodeIdentity& node);
vm::JsonValue row_decision_to_json(const RowDecision& decision);
vm::JsonValue exclusion_to_json(const ExclusionIdentity& exclusion);
vm::JsonValue cell_derivations_to_json(
    const std::vector<std::pair<std::string, std::string>>& cells);

// How strictly a snapshot's records are read: stored text needs every member of every
// record as an object; a snapshot handed in as a value may also give a record as an array
// of its members in declaration order, and leave out the optional predicate members.
enum class SnapshotReading : uint8_t { Stored, Value };
// The records of a parsed snapshot; 38 for an unknown, repeated or missing member, a wrong
// type or a row that is not a Tagged value.
Expected<DatasetSnapshot, ErrorCode> snapshot_from_json(const vm::JsonValue& json,
                                                        SnapshotReading reading);

}  // namespace tuvo::runtime
