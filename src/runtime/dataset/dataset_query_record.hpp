// The stored record of a dataset query: the parameters a query id is bound to when it first
// commits, and the revisions of the sources read and of the snapshot the run stored. Written
// as canonical JSON (compact, members sorted by name) like the snapshot record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

inline constexpr std::string_view kQueryFormat = "dataset_query_v1";
inline constexpr uint64_t kQueryTextMaxBytes = 128;

struct DatasetQueryRecord {
  uint32_t schema_version = 1;
  std::string format{kQueryFormat};
  std::string query_id;
  std::vector<std::string> source_ids;
  std::string plan_name;
  std::string calculation_version;
  std::string plan_digest;
  std::string source_revision;    // canonical decimal
  std::string snapshot_revision;  // canonical decimal
};

// "dataset/query/{hex of the query id}" and "dataset/snapshot/{hex}/{revision}".
std::string dataset_query_key(std::string_view query_id);
std::string dataset_snapshot_key(std::string_view query_id, uint64_t revision);

// The canonical text; 36 when it cannot be written.
Expected<std::string, ErrorCode> encode_dataset_query_record(const DatasetQueryRecord& record);

// The record's text read strictly: 38 for text that does not parse, a member unknown,
// missing, repeated or of the wrong type, or anything but whitespace after the object.
Expected<DatasetQueryRecord, ErrorCode> read_dataset_query_record(std::string_view text);

// A stored record read from `key` and checked at revision `revision`: its form, its key,
// its canonical text, its revisions, and that its snapshot exists there and decodes with
// the record's calculation version. 38 for every fault, except 16, 17 and 36 from decoding
// the snapshot.
Expected<DatasetQueryRecord, ErrorCode> load_dataset_query(RuntimeHost& host,
                                                           std::string_view key,
                                                           const vm::Slot& value,
                                                           uint64_t revision);

}  // namespace tuvo::runtime
