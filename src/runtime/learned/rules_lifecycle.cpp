// The rule task host calls, each in its own order of checks.
#include "runtime/learned/rules_lifecycle.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/learned/learned_task.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/rules_learn.hpp"
#include "runtime/learned/rules_task.hpp"
#include "runtime/store_learned.hpp"

namespace tuvo::runtime::learned {

namespace {

// Carries a learned rule task through its stored life, with one record per task that holds its
// versions, its receipts and the active version. Saving and extending a task both pass the
// learning result through rules_verify_artifact before it is stored, and rolling back only changes
// which version is active. The writing calls check their arguments first, then the store, then the
// revision and the record, and write as the last step that can fail, so an earlier error leaves
// the store as it was. Inspection goes through the shared read call.
constexpr ErrorCode kOk = ErrorCode::Ok;

Unexpected<ErrorCode> fail(ErrorCode code) { return unexpected(code); }

bool is_id_length(std::string_view id) { return !id.empty() && id.size() <= kLearnedNameMaxBytes; }

// An absent id or one that is not text gives an empty string, so callers get no separate error.
std::string example_id(const JsonTree& example) {
  const JsonTree* id = json_find(example, "id");
  return id && id->type == JsonType::String ? id->text : std::string();
}

// Every example id of every version's train and holdout.
std::unordered_set<std::string> record_example_ids(const JsonTree& record) {
  // The lookups are dereferenced unchecked, so the record must have come through
  // rules_decode_learned_task first.
  std::unordered_set<std::string> ids;
  for (const JsonTree& entry : json_find(record, "versions")->array) {
    for (std::string_view list : {"train", "holdout"}) {
      for (const JsonTree& e : json_find(entry, list)->array) ids.insert(example_id(e));
    }
  }
  return ids;
}

}  // namespace

// Argument 1 is the task id and argument 3 the learning result. The result is verified and the
// record text built before the store is touched, so a bad result is reported even when the
// revision is stale.
Expected<JsonTree, ErrorCode> rules_save_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc) {
  uint64_t revision = 0;
  if (ErrorCode e = learned_write_arguments(args, argc, 4, revision); e != kOk) return fail(e);
  auto verified = rules_verify_artifact(args[3].value, vm);
  if (!verified) return fail(verified.error());
  const std::string task_id(args[1].value.string_view());
  auto text = rules_new_learned_task(task_id, *verified, vm);
  if (!text) return fail(text.error());
  if (ErrorCode e = learned_store_ready(host); e != kOk) return fail(e);
  if (ErrorCode e = learned_check_revision(host, revision); e != kOk) return fail(e);
  // Here the good outcome is an error: only NotFound lets the save go on. A record that reads back
  // is a conflict, and any other read error is passed to the caller unchanged.
  auto existing = learned_read_record(host, task_id, std::nullopt);
  if (existing) return fail(ErrorCode::Conflict);
  if (existing.error() != ErrorCode::NotFound) return fail(existing.error());
  if (ErrorCode e = learned_write_record(host, task_id, *text); e != kOk) return fail(e);
  return JsonTree::of_string("1");
}

// Extends the task with one wrongly handled example (argument 3) and a new holdout (argument 4),
// then learns again. Repeating a call that already succeeded, with the same id and payload,
// returns the version it made then and writes nothing.
Expected<JsonTree, ErrorCode> rules_add_counterexample_call(RuntimeHost& host, vm::Vm& vm,
                                                            const vm::Slot* args, uint64_t argc) {
  uint64_t revision = 0;
  if (ErrorCode e = learned_write_arguments(args, argc, 5, revision); e != kOk) return fail(e);
  const std::string task_id(args[1].value.string_view());
  if (!is_id_length(task_id)) return fail(ErrorCode::Schema);
  auto example = vm_value_to_json_tree(args[3].value, vm.heap.get());
  if (!example) return fail(example.error());
  auto holdout = vm_value_to_json_tree(args[4].value, vm.heap.get());
  if (!holdout) return fail(holdout.error());
  const JsonTree* id = json_find(*example, "id");
  // The example must have exactly three entries, one of them a text id of allowed length; the
  // other two are left to the digest and to learning.
  if (example->type != JsonType::Object || example->object.size() != 3 || id == nullptr ||
      id->type != JsonType::String || !is_id_length(id->text) || holdout->type != JsonType::Array) {
    return fail(ErrorCode::Schema);
  }
  const std::string counterexample_id = id->text;
  // The shape checks of the digest; the digest that counts is taken with the task's facts.
  if (auto shape = counterexample_payload_digest(*example, *holdout, nullptr); !shape) {
    return fail(shape.error());
  }
  if (ErrorCode e = learned_store_ready(host); e != kOk) return fail(e);
  auto record = learned_read_task(host, vm, task_id, std::nullopt, &rules_decode_learned_task);
  if (!record) return fail(record.error());
  // The new version builds on the newest one, not on the active one, so a rollback does not change
  // what a counterexample extends.
  auto newest = rules_version_from_stored(json_find(*record, "versions")->array.back());
  if (!newest) return fail(newest.error());
  auto digest = counterexample_payload_digest(*example, *holdout,
                                              json_find(*json_find(*newest, "task"), "known_facts"));
  if (!digest) return fail(digest.error());

  // Looked up before the revision check on purpose: the first successful call moved the store on,
  // so a retry still carrying the old revision would otherwise fail instead of getting its answer.
  if (const JsonTree* receipt = find_receipt_by_counterexample_id(*json_find(*record, "receipts"),
                                                                   counterexample_id)) {
    const JsonTree* known = json_find(*receipt, "payload_digest");
    // The same id with a different example, holdout or facts is not a retry and may not pass for
    // one.
    if (known->text != *digest) return fail(ErrorCode::Conflict);
    return *json_find(*receipt, "version");
  }
  if (ErrorCode e = learned_check_revision(host, revision); e != kOk) return fail(e);
  const std::unordered_set<std::string> ids = record_example_ids(*record);
  // An id used in any earlier version, for training or holdout, cannot come back as a
  // counterexample.
  if (ids.contains(counterexample_id)) return fail(ErrorCode::Conflict);
  std::unordered_set<std::string> fresh;
  for (const JsonTree& e : holdout->array) {
    const JsonTree* hid = json_find(e, "id");
    if (hid == nullptr || hid->type != JsonType::String) return fail(ErrorCode::Schema);
    // The holdout has to be new as well: an id from any earlier version, or one listed twice, is a
    // conflict. That keeps examples seen in training out of the scoring.
    if (ids.contains(hid->text) || !fresh.insert(hid->text).second) return fail(ErrorCode::Conflict);
  }

  // The training list grows by one, say from 10 examples to 11, while the caller's holdout
  // replaces the old one entirely.
  JsonTree train = *json_find(*newest, "train");
  train.array.push_back(*example);
  auto inputs = json_trees_to_values(
      {*json_find(*newest, "task"), train, *holdout, *json_find(*newest, "options")}, vm);
  if (!inputs) return fail(inputs.error());
  // New versions are learned under rules-v2, whatever calculation version the base was made with.
  auto learned = rules_learn_value(inputs->data(), inputs->size(), vm, false);
  if (!learned) return fail(learned.error());
  // Learns a second time and compares, the same gate rules_save_call uses, and yields the tree
  // form the append step takes.
  auto verified = rules_verify_artifact(learned->value, vm);
  if (!verified) return fail(verified.error());
  // The record is moved away here, so nothing may read it afterwards.
  auto appended = rules_append_counterexample_version(std::move(*record), *verified,
                                                      counterexample_id, *digest, vm);
  if (!appended) return fail(appended.error());
  if (ErrorCode e = learned_write_record(host, task_id, appended->text); e != kOk) return fail(e);
  return JsonTree::of_string(std::move(appended->version));
}

// Passing the rule decoder is what makes the shared read call accept rule tasks.
Expected<JsonTree, ErrorCode> rules_inspect_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                 uint64_t argc) {
  return learned_read_call(host, vm, args, argc, &rules_decode_learned_task);
}

// Makes an earlier validated version active again. No version is added or removed.
Expected<JsonTree, ErrorCode> rules_rollback_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                                  uint64_t argc) {
  // This comes ahead of the shared argument check, so a wrong argument count is reported as a type
  // error here.
  if (argc != 4 || !args[3].value.is_string()) return fail(ErrorCode::Type);
  uint64_t revision = 0;
  if (ErrorCode e = learned_write_arguments(args, argc, 4, revision); e != kOk) return fail(e);
  const std::string target(args[3].value.string_view());
  auto n = parse_canonical_decimal(target);
  if (!n) return fail(ErrorCode::Schema);
  const std::string task_id(args[1].value.string_view());
  if (ErrorCode e = learned_store_ready(host); e != kOk) return fail(e);
  if (ErrorCode e = learned_check_revision(host, revision); e != kOk) return fail(e);
  auto record = learned_read_task(host, vm, task_id, std::nullopt, &rules_decode_learned_task);
  if (!record) return fail(record.error());
  const JsonTree& versions = *json_find(*record, "versions");
  // Versions count from 1 and sit at index n - 1. The newest is excluded by the strict bound: with
  // three versions only 1 and 2 can be targets.
  if (*n < 1 || *n >= versions.array.size()) return fail(ErrorCode::NotFound);
  const JsonTree* status = json_find(*json_find(versions.array[*n - 1], "report"), "status");
  // An earlier version that was not validated is answered as if it did not exist.
  if (status == nullptr || status->type != JsonType::String || status->text != "validated") {
    return fail(ErrorCode::NotFound);
  }
  const JsonTree* active = json_find(*record, "active_version");
  // A task without an active version holds no text here and passes; choosing the version already
  // active is a conflict.
  if (active->type == JsonType::String && active->text == target) return fail(ErrorCode::Conflict);
  // The references taken into the record above must not be used past this change.
  json_set(*record, "active_version", JsonTree::of_string(target));
  auto text = rules_seal_learned_task(std::move(*record), vm);
  if (!text) return fail(text.error());
  if (ErrorCode e = learned_write_record(host, task_id, *text); e != kOk) return fail(e);
  return JsonTree::of_string(target);
}

}  // namespace tuvo::runtime::learned
