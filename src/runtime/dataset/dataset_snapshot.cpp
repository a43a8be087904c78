// Host call `dataset_snapshot`: a stored query's snapshot at a revision, read back as a value.
#include "runtime/dataset/dataset_snapshot.hpp"

#include <cmath>
#include <string>

#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/dataset_query_record.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime {

namespace {
// Up to this value a double holds every integer exactly. Beyond it, neighbouring revisions could
// round to the same number.
constexpr double kLargestRevisionArgument = 9007199254740991.0;  // 2^53 - 1
}

// Finds the query's record as of the revision, has it checked, then reads and parses the snapshot
// it names. The result slot is assigned only on success.
ErrorCode dataset_snapshot_call(RuntimeHost& host, vm::Vm&, const vm::Slot* args, uint64_t argc,
                                vm::Slot& result) {
  if (argc != 2 || !args[0].value.is_string()) return ErrorCode::Type;
  const std::string query_id(args[0].value.string_view());
  if (query_id.empty() || query_id.size() > kQueryTextMaxBytes) {
    return ErrorCode::InvalidParameters;
  }
  const Store* store = usable_store(host);
  if (store == nullptr) return ErrorCode::InvalidState;
  // Stays in force when the second argument is null.
  uint64_t revision = store->current_revision;
  const vm::Value& given = args[1].value;
  if (given.is_number()) {
    const double x = given.as_number();
    // The range test is negated so that NaN, for which both comparisons are false, is refused too.
    // 3.5 fails the floor test.
    if (!(x >= 0 && x <= kLargestRevisionArgument) || std::floor(x) != x) {
      return ErrorCode::InvalidParameters;
    }
    revision = static_cast<uint64_t>(x);
  } else if (!given.is_null()) {
    return ErrorCode::Type;
  }
  const std::string key = dataset_query_key(query_id);
  auto stored = store_get_at(host, revision, key);
  if (!stored) return stored.error();
  auto record = load_dataset_query(host, key, *stored, revision);
  if (!record) return record.error();
  auto snapshot_revision = parse_canonical_decimal(record->snapshot_revision);
  if (!snapshot_revision) return ErrorCode::Corruption;
  // load_dataset_query has already read this snapshot but hands back only the record, so the text
  // is fetched again.
  auto text = store_get_at(host, revision, dataset_snapshot_key(query_id, *snapshot_revision));
  if (!text) return text.error();
  if (!text->value.is_string()) return ErrorCode::Corruption;
  auto source_revision = parse_canonical_decimal(record->source_revision);
  if (!source_revision) return ErrorCode::Corruption;
  const std::string_view snapshot_text = text->value.string_view();
  // The decoded form serves only as a check. The value returned is parsed from the same text
  // below, which leaves the rows in their stored form.
  auto snapshot = decode_dataset_snapshot(host.heap, snapshot_text, query_id, *source_revision,
                                          record->plan_digest);
  if (!snapshot) return snapshot.error();
  auto value = parse_json_value(snapshot_text);
  if (!value) {
    // Oom and Limit keep their codes. Other parse failures become Corruption, because the text has
    // already decoded as a snapshot.
    const ErrorCode c = value.error();
    return c == ErrorCode::Oom || c == ErrorCode::Limit ? c : ErrorCode::Corruption;
  }
  result = std::move(*value);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
