// Rule task records: building, appending, sealing and decoding.
#include "runtime/learned/rules_task.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "platform/sha256.hpp"
#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/learned_task.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/rules_learn.hpp"

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;
constexpr ErrorCode kCorruption = ErrorCode::Corruption;
// Used both to build the skeleton of a new record and to parse a stored one, so the two must stay
// the same value or a sealed record would not decode.
constexpr std::string_view kKind = "rule";

Unexpected<ErrorCode> corrupt() { return unexpected(kCorruption); }

// An absent member and one stored as null give the same result, and the caller gets a copy that
// stays valid when the source object changes.
JsonTree member_or_null(const JsonTree& object, std::string_view key) {
  const JsonTree* v = json_find(object, key);
  return v ? *v : JsonTree::null();
}

// Accepts a null pointer, so a json_find result can be passed straight in; a missing member or a
// non-string one simply does not match.
bool is_text(const JsonTree* v, std::string_view text) {
  return v != nullptr && v->type == JsonType::String && v->text == text;
}

// Exactly 64 characters, the length of a SHA-256 in hex. Upper-case digits are refused, because
// check_receipts later compares the digest as text.
bool is_lower_hex_digest(const JsonTree& v) {
  return v.type == JsonType::String && v.text.size() == 64 &&
         std::all_of(v.text.begin(), v.text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Adds to the example's features every fact they lack; 36 without a features object.
ErrorCode merge_known_facts(JsonTree& example, const JsonTree& facts) {
  JsonTree* features = json_find(example, "features");
  if (features == nullptr || features->type != JsonType::Object) return kSchema;
  // The example's own value wins over a fact of the same name: facts {a: 1, b: 2} merged into
  // features {a: 5} give {a: 5, b: 2}. Merging the same facts a second time therefore changes
  // nothing.
  for (const auto& [name, value] : facts.object) {
    if (json_find(*features, name) == nullptr) json_set(*features, name, value);
  }
  return kOk;
}

// The ids the entry at 1-based position k adds to the record: its whole train for the first
// entry, only the appended example after that; then its holdout.
ErrorCode add_entry_ids(const JsonTree& entry, uint64_t k, std::unordered_set<std::string>& seen) {
  // Both members are dereferenced without a check, so check_entry_lists must have accepted this
  // entry before the call.
  const JsonTree& train = *json_find(entry, "train");
  const JsonTree& holdout = *json_find(entry, "holdout");
  std::vector<const JsonTree*> examples;
  // With k = 1 the loop starts at 0 and takes every train example. A later entry with 5 train
  // examples starts at 4, since the first four were counted with earlier versions and would look
  // like duplicates. Its train cannot be empty, so the subtraction does not wrap.
  for (size_t i = k == 1 ? 0 : train.array.size() - 1; i < train.array.size(); ++i) {
    examples.push_back(&train.array[i]);
  }
  for (const JsonTree& e : holdout.array) examples.push_back(&e);
  for (const JsonTree* e : examples) {
    const JsonTree* id = json_find(*e, "id");
    // The set is shared by all versions of the record, so an id may not return later: a holdout
    // example of version 3 cannot reuse the id of a train example from version 1.
    if (id == nullptr || id->type != JsonType::String || !seen.insert(id->text).second) {
      return kCorruption;
    }
  }
  return kOk;
}

// Train and holdout lists, and for a later entry the previous train plus one example.
ErrorCode check_entry_lists(const JsonTree& entry, const JsonTree* previous) {
  const JsonTree* train = json_find(entry, "train");
  const JsonTree* holdout = json_find(entry, "holdout");
  if (train->type != JsonType::Array || holdout->type != JsonType::Array) return kCorruption;
  if (previous == nullptr) return kOk;
  const JsonTree* before = json_find(*previous, "train");
  // Growth is by exactly one: after a version with 3 train examples the next must have 4. An
  // unchanged length is as corrupt as a jump of two.
  if (before->type != JsonType::Array || train->array.size() != before->array.size() + 1) {
    return kCorruption;
  }
  // The older examples must be repeated unchanged and in the same order, which leaves the new one
  // last. add_entry_ids and check_receipts rely on that position.
  for (size_t i = 0; i < before->array.size(); ++i) {
    if (!json_tree_equal(before->array[i], train->array[i])) return kCorruption;
  }
  return kOk;
}

// Re-learns the version from its own inputs and demands the same result.
ErrorCode reverify_entry(const JsonTree& plain, vm::Vm& vm) {
  // Works on the plain form of the entry, turned back into a learning result and then into a VM
  // value, which is what the verifier takes.
  auto values = json_trees_to_values({learned_result_from_version(plain)}, vm);
  if (!values) return values.error();
  auto verified = rules_verify_artifact((*values)[0].value, vm);
  // A conversion error above is returned as it is, while a failed verification is first mapped
  // through reverification_code.
  return verified ? kOk : reverification_code(verified.error());
}

// The receipts: one per later version, ascending ids, each naming the example its version
// appended and the digest of that example with the version's holdout.
ErrorCode check_receipts(const JsonTree& receipts, const std::vector<JsonTree>& plains) {
  // Adding one to the receipts avoids subtracting from an unsigned size. One version needs no
  // receipts, three versions need two.
  if (receipts.type != JsonType::Array || receipts.array.size() + 1 != plains.size()) return kCorruption;
  static constexpr std::array<std::string_view, 3> kKeys = {"counterexample_id", "payload_digest",
                                                            "version"};
  // Indexed by the version number itself, hence one slot more than there are versions; slots 0 and
  // 1 stay unused.
  std::vector<bool> named(plains.size() + 1, false);
  const std::string* previous = nullptr;
  for (const JsonTree& receipt : receipts.array) {
    if (receipt.type != JsonType::Object || receipt.object.size() != kKeys.size()) return kCorruption;
    for (size_t i = 0; i < kKeys.size(); ++i) {
      // Keys are checked by position, not just presence, which is what allows the reads at indices
      // 0, 1 and 2 below.
      if (receipt.object[i].first != kKeys[i]) return kCorruption;
    }
    const JsonTree& id = receipt.object[0].second;
    const JsonTree& digest = receipt.object[1].second;
    const JsonTree& version = receipt.object[2].second;
    if (id.type != JsonType::String || !is_valid_learned_name(id.text)) return kCorruption;
    // The strict comparison refuses a repeated id as well as a wrong order.
    if (previous != nullptr && !(*previous < id.text)) return kCorruption;
    previous = &id.text;
    if (!is_lower_hex_digest(digest) || version.type != JsonType::String) return kCorruption;
    auto n = parse_canonical_decimal(version.text);
    // Version 1 has no appended example, so numbers start at 2. With one receipt fewer than
    // versions and no number named twice, every later version is covered exactly once: for three
    // versions, 2 and 3.
    if (!n || *n < 2 || *n > plains.size() || named[*n]) return kCorruption;
    named[*n] = true;
    const JsonTree& entry = plains[*n - 1];
    const JsonTree& train = *json_find(entry, "train");
    if (!is_text(json_find(train.array.back(), "id"), id.text)) return kCorruption;
    const JsonTree* facts = json_find(*json_find(entry, "task"), "known_facts");
    // The plain entry is the right input here, because the digest function merges the facts and
    // tags the scalars itself.
    auto recomputed = counterexample_payload_digest(train.array.back(), *json_find(entry, "holdout"), facts);
    if (!recomputed || *recomputed != digest.text) return kCorruption;
  }
  return kOk;
}

}  // namespace

Expected<JsonTree, ErrorCode> rules_version_from_artifact(std::string_view version,
                                                          const JsonTree& parent,
                                                          const JsonTree& result) {
  JsonTree entry = learned_version_entry(version, parent, result);
  // Artifacts carry plain scalars and stored versions tagged ones; rules_version_from_stored is
  // the way back.
  if (ErrorCode e = rules_convert_version_scalars(entry, ScalarDirection::ToTagged); e != kOk) {
    return unexpected(e);
  }
  return entry;
}

Expected<JsonTree, ErrorCode> rules_version_from_stored(const JsonTree& entry) {
  // Converts a copy, so the stored entry keeps its tagged form for the comparison with the next
  // version and for the returned record.
  JsonTree plain = entry;
  if (ErrorCode e = rules_convert_version_scalars(plain, ScalarDirection::ToPlain); e != kOk) {
    return unexpected(e);
  }
  return plain;
}

Expected<std::string, ErrorCode> rules_new_learned_task(std::string_view task_id,
                                                        const JsonTree& result, vm::Vm& vm) {
  // The result must have been learned for this very task: its own task id has to equal task_id,
  // otherwise the call ends with a schema error before anything is built.
  const JsonTree* task = json_find(result, "task");
  if (!is_valid_learned_name(task_id) || task == nullptr || task->type != JsonType::Object ||
      !is_text(json_find(*task, "id"), task_id)) {
    return unexpected(kSchema);
  }
  auto entry = rules_version_from_artifact("1", JsonTree::null(), result);
  if (!entry) return unexpected(entry.error());
  JsonTree record = learned_task_skeleton(kKind, task_id);
  json_find(record, "versions")->array.push_back(std::move(*entry));
  // A result that was not validated is still stored as version 1, but active_version keeps what
  // the skeleton gave it.
  if (is_text(json_find(result, "status"), "validated")) {
    json_set(record, "active_version", JsonTree::of_string("1"));
  }
  return rules_seal_learned_task(std::move(record), vm);
}

Expected<AppendedVersion, ErrorCode> rules_append_counterexample_version(
    JsonTree record, const JsonTree& result, std::string_view counterexample_id,
    std::string_view payload_digest, vm::Vm& vm) {
  JsonTree* versions = json_find(record, "versions");
  if (versions == nullptr || versions->type != JsonType::Array || versions->array.empty()) {
    return corrupt();
  }
  // Taken before the push, so a record with 3 versions gets "4".
  const std::string version = decimal_text(versions->array.size() + 1);
  // The parent is the last version, whether or not it is the active one. Its number must be read
  // before the push below, after which back() would be the new entry.
  auto entry = rules_version_from_artifact(version, member_or_null(versions->array.back(), "version"), result);
  if (!entry) return unexpected(entry.error());
  versions->array.push_back(std::move(*entry));
  // Without validation the version and its receipt are still added, and the previously active
  // version stays active.
  if (is_text(json_find(result, "status"), "validated")) {
    json_set(record, "active_version", JsonTree::of_string(version));
  }
  JsonTree* receipts = json_find(record, "receipts");
  if (receipts == nullptr || receipts->type != JsonType::Array) return corrupt();
  receipts->array.push_back(json_object({{"counterexample_id", JsonTree::of_string(std::string(counterexample_id))},
                                         {"payload_digest", JsonTree::of_string(std::string(payload_digest))},
                                         {"version", JsonTree::of_string(version)}}));
  // A receipt without a string id sorts as empty text instead of failing here; the decode inside
  // sealing then rejects it.
  auto id_of = [](const JsonTree& r) -> std::string_view {
    const JsonTree* id = json_find(r, "counterexample_id");
    return id && id->type == JsonType::String ? std::string_view(id->text) : std::string_view();
  };
  // Receipts are ordered by id, not by version: "b" for version 2 followed by "a" for version 3 is
  // stored as "a", "b". check_receipts refuses any other order.
  std::stable_sort(receipts->array.begin(), receipts->array.end(),
                   [&](const JsonTree& a, const JsonTree& b) { return id_of(a) < id_of(b); });
  auto text = rules_seal_learned_task(std::move(record), vm);
  if (!text) return unexpected(text.error());
  return AppendedVersion{version, std::move(*text)};
}

Expected<std::string, ErrorCode> counterexample_payload_digest(const JsonTree& example,
                                                               const JsonTree& new_holdout,
                                                               const JsonTree* known_facts) {
  if (example.type != JsonType::Object || new_holdout.type != JsonType::Array) {
    return unexpected(kSchema);
  }
  // Wrapped in a list of one so that the example and the holdout go through the same merge and
  // conversion. Both are copies, so the caller's trees stay untouched.
  JsonTree examples = JsonTree::of_array({example});
  JsonTree holdout = new_holdout;
  if (known_facts != nullptr && known_facts->type == JsonType::Object) {
    for (JsonTree* list : {&examples, &holdout}) {
      for (JsonTree& e : list->array) {
        if (ErrorCode err = merge_known_facts(e, *known_facts); err != kOk) return unexpected(err);
      }
    }
  }
  // Tagging comes after the merge, so that the scalars brought in by the facts are converted too.
  for (JsonTree* list : {&examples, &holdout}) {
    if (ErrorCode err = convert_example_scalars(*list, ScalarDirection::ToTagged); err != kOk) {
      return unexpected(err);
    }
  }
  // The digest covers this exact text, so changing a key name or the scalar form would invalidate
  // the receipts of existing records.
  auto text = json_tree_to_text(
      json_object({{"example", std::move(examples.array[0])}, {"new_holdout", std::move(holdout)}}));
  if (!text) return unexpected(text.error());
  return platform::sha256_hex(*text);
}

Expected<std::string, ErrorCode> rules_seal_learned_task(JsonTree record, vm::Vm& vm) {
  auto text = learned_task_text(record);
  if (!text) return unexpected(text.error());
  // Decoding the fresh text applies every check of a stored record, including learning each
  // version again, so the cost grows with the number of versions.
  auto decoded = rules_decode_learned_task(*text, vm);
  if (!decoded) return unexpected(decoded.error());
  // The text must read back to the same tree, which catches anything lost or altered in writing.
  if (!json_tree_equal(*decoded, record)) return corrupt();
  return std::move(*text);
}

Expected<JsonTree, ErrorCode> rules_decode_learned_task(std::string_view text, vm::Vm& vm) {
  auto parsed = learned_task_parse(text, kKind);
  if (!parsed) return unexpected(parsed.error());
  const JsonTree& record = *parsed;
  const JsonTree& versions = *json_find(record, "versions");
  if (versions.type != JsonType::Array || versions.array.empty() ||
      versions.array.size() > kLearnedTaskMaxVersions) {
    return corrupt();
  }
  const std::string& task_id = json_find(record, "task_id")->text;
  const JsonTree& first = versions.array[0];
  std::unordered_set<std::string> ids;
  std::vector<JsonTree> plains;
  plains.reserve(versions.array.size());
  // The order of the checks matters: check_version_entry comes before the helpers that dereference
  // members unchecked, the list check before the id collection, and the costly re-learning last.
  for (size_t i = 0; i < versions.array.size(); ++i) {
    const uint64_t k = i + 1;
    const JsonTree& entry = versions.array[i];
    if (ErrorCode e = check_version_entry(entry, k, first, task_id, true); e != kOk) return unexpected(e);
    // A failed scalar conversion is reported as corruption here, whatever its own code was, since
    // the input is a stored record.
    auto plain = rules_version_from_stored(entry);
    if (!plain || !is_version_report(*json_find(*plain, "report"))) return corrupt();
    // Compares the stored entries, so both sides are in tagged form.
    if (ErrorCode e = check_entry_lists(entry, i == 0 ? nullptr : &versions.array[i - 1]); e != kOk) {
      return unexpected(e);
    }
    if (ErrorCode e = add_entry_ids(entry, k, ids); e != kOk) return unexpected(e);
    if (ErrorCode e = reverify_entry(*plain, vm); e != kOk) return unexpected(e);
    plains.push_back(std::move(*plain));
  }
  // Has to wait for the loop, because a receipt may name any later version and needs its plain
  // entry.
  if (ErrorCode e = check_receipts(*json_find(record, "receipts"), plains); e != kOk) return unexpected(e);
  if (ErrorCode e = check_active_version(record); e != kOk) return unexpected(e);
  // Returns the record as stored, with tagged scalars; the plain entries served only for checking.
  return std::move(*parsed);
}

}  // namespace tuvo::runtime::learned
