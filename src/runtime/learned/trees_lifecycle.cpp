// Tree task records: the fit check, versions, building, sealing and decoding.
#include "runtime/learned/trees_lifecycle.hpp"

#include <utility>
#include <vector>

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_task.hpp"

namespace tuvo::runtime::learned {

namespace {

// Builds, seals and reads stored tree records in which each version must be reproduced by fitting
// its own inputs again. Appending copies the record, adds the version in tagged scalar form and
// seals it; sealing writes the text and decodes it, and decoding turns each version back into a
// fit result and refits it through `trees_verify_artifact`. One append therefore costs a fit of
// every version in the record, all on the given machine. The caller's record is left as it was,
// also on failure.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;
constexpr ErrorCode kCorruption = ErrorCode::Corruption;
constexpr std::string_view kKind = "tree";

Unexpected<ErrorCode> fail(ErrorCode code) { return unexpected(code); }

bool is_text(const JsonTree* v, std::string_view text) {
  return v != nullptr && v->type == JsonType::String && v->text == text;
}

// The member, or a null to decode (and be refused) in its place.
const JsonTree& member(const JsonTree& object, std::string_view key) {
  // Static, so the reference stays valid after the return; a found member is only borrowed from
  // `object`.
  static const JsonTree kNull;
  const JsonTree* v = json_find(object, key);
  return v ? *v : kNull;
}

// Fits the version again from its own inputs and demands the same result.
ErrorCode reverify_version(const JsonTree& version, vm::Vm& vm) {
  auto artifact = trees_artifact_from_version(version);
  if (!artifact) return kCorruption;
  // The check takes a machine value, so the rebuilt result goes through the machine's heap first.
  // A failure here is returned under its own code, not as corruption of the record.
  auto values = json_trees_to_values({*artifact}, vm);
  if (!values) return values.error();
  auto verified = trees_verify_artifact((*values)[0].value, vm);
  return verified ? kOk : reverification_code(verified.error());
}

}  // namespace

Expected<JsonTree, ErrorCode> trees_verify_artifact(const vm::Value& value, vm::Vm& vm) {
  auto given = vm_value_to_json_tree(value, vm.heap.get());
  if (!given) return fail(given.error());
  const JsonTree& t = *given;
  auto task = trees_decode_task(member(t, "task"));
  auto train = decode_examples(member(t, "train"));
  auto holdout = decode_examples(member(t, "holdout"));
  // All three are decoded before the test, so a fault in one of them gives Schema whatever its own
  // code was.
  if (!task || !train || !holdout) return fail(kSchema);
  // A copy, because the seed is about to be rewritten and `given` must stay as received for the
  // comparison and the return. The artifact holds the seed as text, while the options decoding is
  // handed a number: "42" becomes 42.
  JsonTree options_tree = member(t, "options");
  JsonTree* seed = json_find(options_tree, "seed");
  if (seed == nullptr || seed->type != JsonType::String) return fail(kSchema);
  auto seed_number = parse_canonical_decimal(seed->text);
  if (!seed_number) return fail(kSchema);
  *seed = JsonTree::of_unsigned(*seed_number);
  auto options = trees_decode_options(options_tree);
  if (!options) return fail(kSchema);
  auto valid = trees_validate(*task, *train, *holdout, *options);
  if (!valid) return fail(valid.error());
  auto fresh = trees_fit_model(*task, *train, *holdout, *valid, vm);
  if (!fresh) return fail(fresh.error());
  const JsonTree* given_model = json_find(t, "model_or_rule");
  if (given_model != nullptr && given_model->type == JsonType::Object &&
      json_find(*given_model, "feature_schema") == nullptr) {
    // The fresh model loses the member that the given one lacks, so the comparison below covers
    // everything else in full.
    std::erase_if(json_find(*fresh, "model_or_rule")->object,
                  [](const auto& m) { return m.first == "feature_schema"; });
  }
  if (!json_tree_same_value(*fresh, t)) return fail(kSchema);
  // Moved only now: `t` refers to the same tree and is read up to the comparison.
  return std::move(*given);
}

Expected<JsonTree, ErrorCode> trees_version_from_artifact(std::string_view label,
                                                          const JsonTree& parent,
                                                          const JsonTree& result) {
  JsonTree version = learned_version_entry(label, parent, result);
  JsonTree& report = *json_find(version, "report");
  json_set(report, "search_status", JsonTree::null());
  json_set(report, "rejections", JsonTree::of_array());
  // Runs last, over the finished entry, so the two report members set above pass through the
  // conversion too.
  if (ErrorCode e = trees_convert_version_scalars(version, ScalarDirection::ToTagged); e != kOk) {
    return fail(e);
  }
  return version;
}

Expected<JsonTree, ErrorCode> trees_artifact_from_version(const JsonTree& version) {
  // The conversion rewrites its argument in place, and the stored version must keep its tagged
  // form.
  JsonTree plain = version;
  if (ErrorCode e = trees_convert_version_scalars(plain, ScalarDirection::ToPlain); e != kOk) {
    return fail(e);
  }
  return learned_result_from_version(plain);
}

Expected<AppendedVersion, ErrorCode> trees_new_learned_task(const std::optional<JsonTree>& existing,
                                                            std::string_view task_id,
                                                            const JsonTree& result, vm::Vm& vm) {
  const JsonTree* task = json_find(result, "task");
  if (!is_valid_learned_name(task_id) || task == nullptr || !is_text(json_find(*task, "id"), task_id)) {
    return fail(kSchema);
  }
  JsonTree record = existing ? *existing : learned_task_skeleton(kKind, task_id);
  JsonTree* versions = json_find(record, "versions");
  if (versions == nullptr || versions->type != JsonType::Array) return fail(kCorruption);
  const size_t n = versions->array.size();
  if (n >= kLearnedTaskMaxVersions) return fail(ErrorCode::Limit);
  // Comparing with the first version is enough: each append passes this test, so the stored
  // versions already share its task. A first version without a task compares as null and gives
  // Conflict.
  if (n >= 1 && !json_tree_equal(member(versions->array[0], "task"), *task)) {
    return fail(ErrorCode::Conflict);
  }
  // Labels count from 1, as the decoding expects: with two versions stored the new one is "3" and
  // its parent is the label of the second.
  const std::string label = decimal_text(n + 1);
  // Held as a copy, not a reference, since the push_back below may move the versions.
  const JsonTree parent = n == 0 ? JsonTree::null() : member(versions->array.back(), "version");
  auto version = trees_version_from_artifact(label, parent, result);
  if (!version) return fail(version.error());
  versions->array.push_back(std::move(*version));
  // With another status the active version stays what it was, though the new version is still
  // stored.
  if (is_text(json_find(result, "status"), "validated")) {
    json_set(record, "active_version", JsonTree::of_string(label));
  }
  auto text = trees_seal_learned_task(std::move(record), vm);
  if (!text) return fail(text.error());
  return AppendedVersion{label, std::move(*text)};
}

Expected<std::string, ErrorCode> trees_seal_learned_task(JsonTree record, vm::Vm& vm) {
  auto text = learned_task_text(record);
  if (!text) return fail(text.error());
  // The text is given out only after the full decoding accepts it, refits included; the decoded
  // tree itself is dropped.
  auto decoded = trees_decode_learned_task(*text, vm);
  if (!decoded) return fail(decoded.error());
  return std::move(*text);
}

Expected<JsonTree, ErrorCode> trees_decode_learned_task(std::string_view text, vm::Vm& vm) {
  auto parsed = learned_task_parse(text, kKind);
  if (!parsed) return fail(parsed.error());
  const JsonTree& record = *parsed;
  // This and the lookups of `versions` and `task_id` are used without a null test, so they depend
  // on `learned_task_parse` refusing a record that lacks them.
  const JsonTree& receipts = *json_find(record, "receipts");
  if (receipts.type != JsonType::Array || !receipts.array.empty()) return fail(kCorruption);
  const JsonTree& versions = *json_find(record, "versions");
  if (versions.type != JsonType::Array || versions.array.empty() ||
      versions.array.size() > kLearnedTaskMaxVersions) {
    return fail(kCorruption);
  }
  const std::string& task_id = json_find(record, "task_id")->text;
  for (size_t i = 0; i < versions.array.size(); ++i) {
    const JsonTree& version = versions.array[i];
    // The entry's form is checked before its report is looked up and before the costly refit.
    // Position i must hold version i + 1, and each entry is checked against the first one.
    if (ErrorCode e = check_version_entry(version, i + 1, versions.array[0], task_id, false); e != kOk) {
      return fail(e);
    }
    if (!is_version_report(*json_find(version, "report"))) return fail(kCorruption);
    if (ErrorCode e = reverify_version(version, vm); e != kOk) return fail(e);
  }
  if (ErrorCode e = check_active_version(record); e != kOk) return fail(e);
  return std::move(*parsed);
}

}  // namespace tuvo::runtime::learned
