/*
 * Builds the store keys of query records and snapshots, writes a record as canonical JSON, and
 * reads one back under strict checks. The encoder and the reader cover the same nine members, and
 * the loader relies on that: it parses the stored text, encodes the result again and accepts only
 * a byte-for-byte match. It then follows the record to its snapshot at the requested revision and
 * decodes that against the record's own fields. These functions keep no state between calls; the
 * store and the heap are reached through the host.
 */
#include "runtime/dataset/dataset_query_record.hpp"

#include "platform/hex.hpp"
#include "runtime/dataset/canonical_decimal.hpp"
#include "runtime/dataset/information_rows.hpp"
#include "runtime/dataset/snapshot_record.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::runtime {

namespace {

using vm::JsonValue;
using Type = vm::JsonValue::Type;

Unexpected<ErrorCode> fail(ErrorCode c) { return unexpected(c); }

// The limit counts bytes, not characters: 128 bytes pass, while 129 bytes and an empty text fail.
bool sized_text(std::string_view s) { return !s.empty() && s.size() <= kQueryTextMaxBytes; }

}  // namespace

// Hex keeps a slash inside an id from being taken for part of the key's structure. The id "q1"
// gives "dataset/query/7131".
std::string dataset_query_key(std::string_view query_id) {
  return "dataset/query/" + platform::bytes_to_hex(query_id);
}

// The revision is plain decimal without padding, so "q1" at revision 12 gives
// "dataset/snapshot/7131/12", and key order is not revision order: 10 sorts before 9.
std::string dataset_snapshot_key(std::string_view query_id, uint64_t revision) {
  return "dataset/snapshot/" + platform::bytes_to_hex(query_id) + "/" + std::to_string(revision);
}

Expected<std::string, ErrorCode> encode_dataset_query_record(const DatasetQueryRecord& r) {
  vm::JsonArray ids;
  ids.reserve(r.source_ids.size());
  for (const auto& id : r.source_ids) ids.push_back(JsonValue::of_string(id));
  // document_json_text sorts members by key bytes.
  vm::JsonObject members;
  // This is the only member written as a JSON number. The two revisions go in as strings, and the
  // reader insists on the same types.
  members.emplace_back("schema_version", JsonValue::of_unsigned(r.schema_version));
  members.emplace_back("format", JsonValue::of_string(r.format));
  members.emplace_back("query_id", JsonValue::of_string(r.query_id));
  members.emplace_back("source_ids", JsonValue::of_array(std::move(ids)));
  members.emplace_back("plan_name", JsonValue::of_string(r.plan_name));
  members.emplace_back("calculation_version", JsonValue::of_string(r.calculation_version));
  members.emplace_back("plan_digest", JsonValue::of_string(r.plan_digest));
  members.emplace_back("source_revision", JsonValue::of_string(r.source_revision));
  members.emplace_back("snapshot_revision", JsonValue::of_string(r.snapshot_revision));
  auto text = document_json_text(JsonValue::of_object(std::move(members)));
  // Whatever code the writer failed with, the caller sees Schema.
  if (!text) return fail(ErrorCode::Schema);
  return text;
}

// Checks form only: which members there are and their types. Whether the format is known, the ids
// fit and the revisions are decimal is left to load_dataset_query.
Expected<DatasetQueryRecord, ErrorCode> read_dataset_query_record(std::string_view text) {
  auto json = vm::read_json(text, vm::kJsonMaxOpenContainers);
  if (!json || json->type != Type::Object) return fail(ErrorCode::Corruption);
  DatasetQueryRecord r;
  // One bit for each member seen, bit k standing for kNames[k].
  uint32_t seen = 0;
  auto text_member = [&](const JsonValue& v, std::string& out) {
    if (v.type != Type::String) return false;
    out = v.text;
    return true;
  };
  for (const auto& [key, v] : json->object) {
    // A name's position here is its case number in the switch below. A new member needs a change
    // to this list, to every 9 in this function, to the switch and to the encoder.
    static constexpr std::string_view kNames[] = {
        "schema_version", "format",      "query_id",        "source_ids",       "plan_name",
        "calculation_version", "plan_digest", "source_revision", "snapshot_revision"};
    uint32_t index = 0;
    while (index < 9 && kNames[index] != key) ++index;
    // An index of 9 means the name matched nothing. A bit already set means a repeat: a second
    // "plan_name" finds bit 4 taken.
    if (index == 9 || (seen & (1u << index)) != 0) return fail(ErrorCode::Corruption);
    seen |= 1u << index;
    bool ok = true;
    switch (index) {
      case 0:
        ok = v.type == Type::Unsigned && v.u <= UINT32_MAX;
        // Runs even when the check above failed, and 4294967297 would then narrow to 1. The error
        // return after the switch keeps such a value from getting out.
        r.schema_version = static_cast<uint32_t>(v.u);
        break;
      case 1: ok = text_member(v, r.format); break;
      case 2: ok = text_member(v, r.query_id); break;
      case 3:
        ok = v.type == Type::Array;
        // The first element that is not a string ends the loop with ok false. An empty array is
        // accepted.
        for (size_t k = 0; ok && k < v.array.size(); ++k) {
          ok = v.array[k].type == Type::String;
          if (ok) r.source_ids.push_back(v.array[k].text);
        }
        break;
      case 4: ok = text_member(v, r.plan_name); break;
      case 5: ok = text_member(v, r.calculation_version); break;
      case 6: ok = text_member(v, r.plan_digest); break;
      case 7: ok = text_member(v, r.source_revision); break;
      default: ok = text_member(v, r.snapshot_revision); break;
    }
    if (!ok) return fail(ErrorCode::Corruption);
  }
  // All nine bits make 511. Repeats and unknown names have already returned, so this catches
  // missing members.
  if (seen != (1u << 9) - 1) return fail(ErrorCode::Corruption);
  return r;
}

Expected<DatasetQueryRecord, ErrorCode> load_dataset_query(RuntimeHost& host,
                                                           std::string_view key,
                                                           const vm::Slot& value,
                                                           uint64_t revision) {
  if (!value.value.is_string()) return fail(ErrorCode::Corruption);
  const std::string_view text = value.value.string_view();
  auto record = read_dataset_query_record(text);
  if (!record) return record;
  const DatasetQueryRecord& r = *record;
  // Comparing the key rebuilt from the record's own id with the key it was read from refuses a
  // record stored under another query's key. The calculation version must not be empty but has no
  // length limit here.
  if (r.schema_version != 1 || r.format != kQueryFormat || dataset_query_key(r.query_id) != key ||
      !sized_text(r.query_id) || !sized_text(r.plan_name) || r.calculation_version.empty()) {
    return fail(ErrorCode::Corruption);
  }
  for (const auto& id : r.source_ids) {
    if (!sized_text(id)) return fail(ErrorCode::Corruption);
  }
  // Parsing alone would accept other spellings of the same record, such as extra white space or
  // members in another order. Encoding it again and comparing bytes leaves one accepted text for
  // each record.
  auto again = encode_dataset_query_record(r);
  if (!again || *again != text) return fail(ErrorCode::Corruption);
  auto source_revision = parse_canonical_decimal(r.source_revision);
  auto snapshot_revision = parse_canonical_decimal(r.snapshot_revision);
  // The order must be source, snapshot, then the revision asked for. Source 4 and snapshot 5 pass
  // at revision 7 but fail at revision 4, where that snapshot would lie in the future.
  if (!source_revision || !snapshot_revision || *source_revision > *snapshot_revision ||
      *snapshot_revision > revision) {
    return fail(ErrorCode::Corruption);
  }
  auto stored = store_get_at(host, revision, dataset_snapshot_key(r.query_id, *snapshot_revision));
  // The record promises this snapshot, so its absence counts as damage and not as NotFound.
  if (!stored || !stored->value.is_string()) return fail(ErrorCode::Corruption);
  auto snapshot = decode_dataset_snapshot(host.heap, stored->value.string_view(), r.query_id,
                                          *source_revision, r.plan_digest);
  if (!snapshot) {
    const ErrorCode c = snapshot.error();
    const bool kept = c == ErrorCode::Oom || c == ErrorCode::Limit || c == ErrorCode::Schema;
    return fail(kept ? c : ErrorCode::Corruption);
  }
  // The decoder is not given the calculation version, so it is compared here.
  if (snapshot->calculation_version != r.calculation_version) return fail(ErrorCode::Corruption);
  return record;
}

}  // namespace tuvo::runtime
