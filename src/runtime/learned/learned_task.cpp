// The learned task record's shared pieces: text, digest, numbering and the active version.
#include "runtime/learned/learned_task.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/sha256.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/store_learned.hpp"

namespace tuvo::runtime::learned {

namespace {

// Builds, writes, reads back and checks the stored record of a learned task. A learner's result
// becomes a version entry through `learned_version_entry`, and `learned_result_from_version` turns
// such an entry back into the result's shape. `learned_task_text` seals the record with a digest
// and a final newline, and `learned_task_parse` accepts only text of exactly that form. The
// version checks lean on one numbering: version k is the decimal text of k, stands at index k - 1
// and names k - 1 as its parent. The read path checks the call's arguments, fetches the stored
// string, decodes it with the caller's decoder and then compares the task id.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kCorruption = ErrorCode::Corruption;

// `has_exactly` compares these lists position by position, so a new key must go in at its place in
// byte order; anywhere else, every record would be refused.
constexpr std::array<std::string_view, 8> kRecordKeys = {
    "active_version", "digest", "format", "kind", "receipts", "schema_version", "task_id", "versions"};
constexpr std::array<std::string_view, 8> kVersionKeys = {
    "holdout", "model", "options", "parent_version", "report", "task", "train", "version"};
constexpr std::array<std::string_view, 9> kReportKeys = {
    "calculation_version", "holdout_trace", "limits_used", "metrics", "mistakes",
    "rejections",          "search_status", "status",      "training_ids"};

// An object whose keys are exactly `keys` (objects hold each key once, in byte order, as
// are the lists above).
template <size_t N>
bool has_exactly(const JsonTree& object, const std::array<std::string_view, N>& keys) {
  // The equal size rules out extra keys, so after success `json_find` on any listed key is not
  // null and callers dereference it without a test.
  if (object.type != JsonType::Object || object.object.size() != N) return false;
  for (size_t i = 0; i < N; ++i) {
    if (object.object[i].first != keys[i]) return false;
  }
  return true;
}

// Returns a copy, and makes an absent key and an explicit null look the same. The builders below
// rely on this to emit every key whatever the source lacks, which keeps the key sets exact.
JsonTree member_or_null(const JsonTree& object, std::string_view key) {
  const JsonTree* v = json_find(object, key);
  return v ? *v : JsonTree::null();
}

// Takes a null pointer as "no match", so the result of `json_find` can be passed straight in. A
// number never matches: the version "1" is text, not 1.
bool is_text(const JsonTree* v, std::string_view text) {
  return v != nullptr && v->type == JsonType::String && v->text == text;
}

// The digest of the record's canonical text without its `digest` key.
Expected<std::string, ErrorCode> digest_without_key(JsonTree& record) {
  // The member is taken out of the caller's record only while the text is made, which spares a
  // copy of the whole tree.
  auto it = std::find_if(record.object.begin(), record.object.end(),
                         [](const auto& m) { return m.first == "digest"; });
  std::optional<std::pair<std::string, JsonTree>> held;
  size_t at = 0;
  if (it != record.object.end()) {
    at = static_cast<size_t>(it - record.object.begin());
    held = std::move(*it);
    record.object.erase(it);
  }
  auto text = json_tree_to_text(record);
  // Put back at its old index, before the error test, so the record is whole and still in byte
  // order even when writing the text failed.
  if (held) record.object.insert(record.object.begin() + static_cast<ptrdiff_t>(at), std::move(*held));
  if (!text) return unexpected(text.error());
  return platform::sha256_hex(*text);
}

}  // namespace

// Accepts one spelling per number, so that comparing texts and comparing numbers agree: "0" and
// "12" pass, while "", "012", "12a" and a value past 64 bits give nothing.
std::optional<uint64_t> parse_canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text[0] < '0' || text[0] > '9') {
    return std::nullopt;
  }
  return n;
}

std::string decimal_text(uint64_t n) { return std::to_string(n); }

// The pointer leads into `versions` and lasts only as long as that array is left unchanged. The
// first match wins; an entry that is not an object is passed over.
const JsonTree* find_version_record(const JsonTree& versions, std::string_view text) {
  if (versions.type != JsonType::Array) return nullptr;
  for (const JsonTree& entry : versions.array) {
    if (is_text(json_find(entry, "version"), text)) return &entry;
  }
  return nullptr;
}

const JsonTree* find_receipt_by_counterexample_id(const JsonTree& receipts, std::string_view id) {
  if (receipts.type != JsonType::Array) return nullptr;
  for (const JsonTree& receipt : receipts.array) {
    if (is_text(json_find(receipt, "counterexample_id"), id)) return &receipt;
  }
  return nullptr;
}

// A new record has no versions, no receipts and a null active version, which
// `check_active_version` accepts. It carries no digest yet, so it lacks one of the keys
// `learned_task_parse` demands until `learned_task_text` adds it.
JsonTree learned_task_skeleton(std::string_view kind, std::string_view task_id) {
  return json_object({{"active_version", JsonTree::null()},
                      {"format", JsonTree::of_string(std::string(kLearnedTaskFormat))},
                      {"kind", JsonTree::of_string(std::string(kind))},
                      {"receipts", JsonTree::of_array()},
                      {"schema_version", JsonTree::of_unsigned(1)},
                      {"task_id", JsonTree::of_string(std::string(task_id))},
                      {"versions", JsonTree::of_array()}});
}

// Flattens the parts worth keeping from three places: the result itself, its training report and
// its validation report. A missing report is null here, and looking up a key in null gives null
// again, so every report key is still present.
JsonTree learned_report_from_result(const JsonTree& result) {
  const JsonTree training = member_or_null(result, "training_report");
  const JsonTree validation = member_or_null(result, "validation_report");
  return json_object({{"calculation_version", member_or_null(result, "calculation_version")},
                      {"holdout_trace", member_or_null(validation, "holdout_trace")},
                      {"limits_used", member_or_null(result, "limits_used")},
                      {"metrics", member_or_null(validation, "metrics")},
                      {"mistakes", member_or_null(result, "mistakes")},
                      {"rejections", member_or_null(training, "rejections")},
                      {"search_status", member_or_null(training, "search_status")},
                      {"status", member_or_null(result, "status")},
                      {"training_ids", member_or_null(training, "training_ids")}});
}

// `parent` is stored as given: null for version 1, otherwise the text of the version before, as
// `check_version_entry` later requires. The result's `model_or_rule` is kept under the shorter key
// `model`.
JsonTree learned_version_entry(std::string_view version, const JsonTree& parent,
                               const JsonTree& result) {
  return json_object({{"holdout", member_or_null(result, "holdout")},
                      {"model", member_or_null(result, "model_or_rule")},
                      {"options", member_or_null(result, "options")},
                      {"parent_version", parent},
                      {"report", learned_report_from_result(result)},
                      {"task", member_or_null(result, "task")},
                      {"train", member_or_null(result, "train")},
                      {"version", JsonTree::of_string(std::string(version))}});
}

// Undoes `learned_version_entry`: `model` becomes `model_or_rule` again, and the flat report is
// split into its training and validation parts. `limits_used` and `mistakes` were stored once and
// are written twice, at the top and in the training report.
JsonTree learned_result_from_version(const JsonTree& plain_entry) {
  const JsonTree report = member_or_null(plain_entry, "report");
  auto from_report = [&](std::string_view key) { return member_or_null(report, key); };
  // The ids are not stored in the entry but gathered again, training examples first: train ids a,
  // b and holdout id c give [a, b, c]. Examples must be objects with an `id` key, since any other
  // shape adds a null.
  JsonTree source_ids = JsonTree::of_array();
  for (std::string_view list : {"train", "holdout"}) {
    const JsonTree* examples = json_find(plain_entry, list);
    if (examples == nullptr || examples->type != JsonType::Array) continue;
    for (const JsonTree& example : examples->array) source_ids.array.push_back(member_or_null(example, "id"));
  }
  return json_object(
      {{"calculation_version", from_report("calculation_version")},
       {"holdout", member_or_null(plain_entry, "holdout")},
       {"limits_used", from_report("limits_used")},
       {"mistakes", from_report("mistakes")},
       {"model_or_rule", member_or_null(plain_entry, "model")},
       {"options", member_or_null(plain_entry, "options")},
       {"schema_version", JsonTree::of_unsigned(1)},
       {"source_ids", std::move(source_ids)},
       {"status", from_report("status")},
       {"task", member_or_null(plain_entry, "task")},
       {"train", member_or_null(plain_entry, "train")},
       {"training_report", json_object({{"limits_used", from_report("limits_used")},
                                        {"mistakes", from_report("mistakes")},
                                        {"rejections", from_report("rejections")},
                                        {"search_status", from_report("search_status")},
                                        {"training_ids", from_report("training_ids")}})},
       {"validation_report", json_object({{"holdout_trace", from_report("holdout_trace")},
                                          {"metrics", from_report("metrics")}})}});
}

Expected<std::string, ErrorCode> learned_task_text(JsonTree& record) {
  if (record.type != JsonType::Object) return unexpected(ErrorCode::Schema);
  // A digest left from an earlier write is dropped first; `json_set` then puts the new one at its
  // place in byte order. The caller's record is changed, and on failure it may be left without a
  // digest.
  std::erase_if(record.object, [](const auto& m) { return m.first == "digest"; });
  auto digest = digest_without_key(record);
  if (!digest) return unexpected(digest.error());
  json_set(record, "digest", JsonTree::of_string(std::move(*digest)));
  auto text = json_tree_to_text(record);
  if (!text) return unexpected(text.error());
  text->push_back('\n');
  // The final newline counts towards the limit, just as `learned_task_parse` measures the whole
  // text, so what is written here is not refused there for its size.
  if (text->size() > kLearnedTaskMaxBytes) return unexpected(ErrorCode::Limit);
  return std::move(*text);
}

Expected<JsonTree, ErrorCode> learned_task_parse(std::string_view text, std::string_view kind) {
  if (text.size() > kLearnedTaskMaxBytes) return unexpected(ErrorCode::Limit);
  auto parsed = read_json_tree(text);
  // Every refusal by the reader becomes Corruption, whatever its own code; only an overlong text
  // reports Limit.
  if (!parsed || !has_exactly(*parsed, kRecordKeys)) return unexpected(kCorruption);
  JsonTree& record = *parsed;
  const JsonTree* schema = json_find(record, "schema_version");
  const JsonTree* task_id = json_find(record, "task_id");
  if (schema->type != JsonType::Unsigned || schema->u != 1 ||
      !is_text(json_find(record, "format"), kLearnedTaskFormat) ||
      !is_text(json_find(record, "kind"), kind) || task_id->type != JsonType::String ||
      !is_valid_learned_name(task_id->text)) {
    return unexpected(kCorruption);
  }
  // The reader sorts keys and ignores spacing, so the tree alone can't show how the text was
  // written. Writing it again and comparing bytes does: a canonical form of 500 bytes needs a text
  // of 501 ending in a newline. The size test comes first and also keeps `back()` from an empty
  // text.
  auto canonical = json_tree_to_text(record);
  if (!canonical || canonical->size() + 1 != text.size() || text.back() != '\n' ||
      text.compare(0, canonical->size(), *canonical) != 0) {
    return unexpected(kCorruption);
  }
  // Comes after the canonical comparison, so the digest is taken over the same bytes the writer
  // hashed: the compact text without the `digest` member and without the newline.
  auto digest = digest_without_key(record);
  if (!digest || !is_text(json_find(record, "digest"), *digest)) return unexpected(kCorruption);
  return std::move(record);
}

// `k` counts from 1. `first` must hold `task`, and also `options` when `same_options` is set,
// because both are dereferenced without a test.
ErrorCode check_version_entry(const JsonTree& entry, uint64_t k, const JsonTree& first,
                              std::string_view task_id, bool same_options) {
  if (!has_exactly(entry, kVersionKeys)) return kCorruption;
  if (!is_text(json_find(entry, "version"), decimal_text(k))) return kCorruption;
  const JsonTree* parent = json_find(entry, "parent_version");
  // For k = 1 the parent must be null; for k = 3 it must be the text "2".
  if (k == 1 ? parent->type != JsonType::Null : !is_text(parent, decimal_text(k - 1))) {
    return kCorruption;
  }
  const JsonTree* task = json_find(entry, "task");
  // Every version must repeat the first one's task down to the number representation, so 1 and 1.0
  // count as different.
  if (!json_tree_equal(*task, *json_find(first, "task")) || !is_text(json_find(*task, "id"), task_id)) {
    return kCorruption;
  }
  if (same_options && !json_tree_equal(*json_find(entry, "options"), *json_find(first, "options"))) {
    return kCorruption;
  }
  return kOk;
}

bool is_version_report(const JsonTree& report) { return has_exactly(report, kReportKeys); }

ErrorCode check_active_version(const JsonTree& record) {
  const JsonTree* active = json_find(record, "active_version");
  const JsonTree* versions = json_find(record, "versions");
  if (active == nullptr || versions == nullptr || versions->type != JsonType::Array) return kCorruption;
  if (active->type == JsonType::Null) return kOk;
  if (active->type != JsonType::String) return kCorruption;
  auto n = parse_canonical_decimal(active->text);
  if (!n || *n < 1 || *n > versions->array.size()) return kCorruption;
  // Version "3" is looked up at index 2 without reading the entry's own `version`, so this depends
  // on the order that `check_version_entry` enforces. Only a version whose report status is
  // "validated" may be active.
  const JsonTree* report = json_find(versions->array[*n - 1], "report");
  return report && is_text(json_find(*report, "status"), "validated") ? kOk : kCorruption;
}

// `count` must be at least 3, since the first three slots are read once the length matches.
// `revision` is written only on success.
ErrorCode learned_write_arguments(const vm::Slot* args, uint64_t argc, uint64_t count,
                                  uint64_t& revision) {
  if (argc != count || !args[0].value.is_null() || !args[1].value.is_string() ||
      !args[2].value.is_number()) {
    return ErrorCode::Type;
  }
  auto expected = learned_expected_revision(args[2].value.as_number());
  if (!expected) return expected.error();
  revision = *expected;
  return kOk;
}

Expected<JsonTree, ErrorCode> learned_read_task(RuntimeHost& host, vm::Vm& vm,
                                                std::string_view task_id,
                                                std::optional<uint64_t> revision,
                                                LearnedTaskDecoder decode) {
  auto stored = learned_read_record(host, task_id, revision);
  if (!stored) return unexpected(stored.error());
  if (!stored->value.is_string()) return unexpected(kCorruption);
  auto record = decode(stored->value.string_view(), vm);
  if (!record) return unexpected(record.error());
  // The decoder proves the record is sound in itself, not that it belongs to this key; a record of
  // another task is refused here.
  if (!is_text(json_find(*record, "task_id"), task_id)) return unexpected(kCorruption);
  return record;
}

Expected<JsonTree, ErrorCode> learned_read_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                uint64_t argc, LearnedTaskDecoder decode) {
  if (argc != 3 || !args[0].value.is_null() || !args[1].value.is_string()) {
    return unexpected(ErrorCode::Type);
  }
  // The order of the tests decides which code a call with several mistakes gets: id length, then
  // the store's state, then the revision argument.
  const std::string task_id(args[1].value.string_view());
  if (task_id.empty() || task_id.size() > kLearnedNameMaxBytes) return unexpected(ErrorCode::Schema);
  if (ErrorCode e = learned_store_ready(host); e != kOk) return unexpected(e);
  std::optional<uint64_t> revision;
  const vm::Value& at = args[2].value;
  if (at.is_number()) {
    auto r = learned_expected_revision(at.as_number());
    if (!r) return unexpected(r.error());
    revision = *r;
  } else if (!at.is_null()) {
    return unexpected(ErrorCode::Type);
  }
  return learned_read_task(host, vm, task_id, revision, decode);
}

// Running out of memory, hitting a limit or being cancelled says nothing about the stored record,
// so those codes pass through. Anything else means the record did not hold up. Call it only with a
// failure, because Ok would also become Corruption.
ErrorCode reverification_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::Oom:
    case ErrorCode::Limit:
    case ErrorCode::Cancelled: return code;
    default: return kCorruption;
  }
}

}  // namespace tuvo::runtime::learned
