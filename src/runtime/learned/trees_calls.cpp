// The tree task host calls, each in its own order of checks.
#include "runtime/learned/trees_calls.hpp"

#include <string>
#include <utility>

#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/learned_task.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_lifecycle.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"
#include "runtime/store_learned.hpp"

namespace tuvo::runtime::learned {

namespace {

// Connects the host calls to the tree learner: it unpacks machine values, runs the checks in a
// fixed order and hands results back as trees. Saving verifies the artifact, then checks the store
// and the revision, decodes any existing record, appends a version and writes last. Prediction
// first settles which model the argument means, then decodes the features and the model, matches
// one against the other and evaluates. The first failing check gives the error code, so reordering
// steps changes what a caller sees.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;
constexpr ErrorCode kCorruption = ErrorCode::Corruption;
constexpr size_t kMaxRecordEntries = 64;

Unexpected<ErrorCode> fail(ErrorCode code) { return unexpected(code); }

// Accepts null, so a `json_find` miss can be passed straight in and counts as no match.
bool is_text(const JsonTree* v, std::string_view text) {
  return v != nullptr && v->type == JsonType::String && v->text == text;
}

// The stored record of the task, or none when the key holds nothing yet.
Expected<std::optional<JsonTree>, ErrorCode> existing_record(RuntimeHost& host, vm::Vm& vm,
                                                             std::string_view task_id) {
  auto stored = learned_read_record(host, task_id, std::nullopt);
  if (!stored) {
    // Only NotFound means a first save; any other read error must stop the call, or an unreadable
    // record would be treated as a new task.
    if (stored.error() == ErrorCode::NotFound) return std::optional<JsonTree>();
    return fail(stored.error());
  }
  if (!stored->value.is_string()) return fail(kCorruption);
  auto record = trees_decode_learned_task(stored->value.string_view(), vm);
  if (!record) return fail(record.error());
  return std::optional<JsonTree>(std::move(*record));
}

}  // namespace

// The write is the last step that can fail, so a refusal at any earlier check leaves the stored
// record as it was.
Expected<JsonTree, ErrorCode> trees_save_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc) {
  uint64_t revision = 0;
  if (ErrorCode e = learned_write_arguments(args, argc, 4, revision); e != kOk) return fail(e);
  auto verified = trees_verify_artifact(args[3].value, vm);
  if (!verified) return fail(verified.error());
  const std::string task_id(args[1].value.string_view());
  if (ErrorCode e = learned_store_ready(host); e != kOk) return fail(e);
  if (ErrorCode e = learned_check_revision(host, revision); e != kOk) return fail(e);
  auto existing = existing_record(host, vm, task_id);
  if (!existing) return fail(existing.error());
  auto appended = trees_new_learned_task(*existing, task_id, *verified, vm);
  if (!appended) return fail(appended.error());
  if (ErrorCode e = learned_write_record(host, task_id, appended->text); e != kOk) return fail(e);
  return JsonTree::of_string(std::move(appended->version));
}

Expected<JsonTree, ErrorCode> trees_load_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc) {
  // Uses the same decoder as saving and predicting, so a record is held to one set of checks on
  // all three paths.
  return learned_read_call(host, vm, args, argc, &trees_decode_learned_task);
}

ErrorCode trees_check_model_input(const CompactTreeModel& model, const trees::Task* task,
                                  const FeatureValues& record) {
  // Compares the JSON forms, so a difference in a feature's kind, categories or nullability counts
  // as well as its name. A bare model has no task and skips this.
  if (task != nullptr && !json_tree_equal(feature_schema_to_json(model.feature_schema),
                                          feature_schema_to_json(task->feature_schema))) {
    return kSchema;
  }
  // Walks the record, not the schema: a feature the record leaves out raises no error here, and an
  // empty record passes.
  for (const auto& [name, value] : record.object) {
    const rules::Feature* feature = find_feature(model.feature_schema, name);
    if (feature == nullptr) return kSchema;
    if (!feature_value_allowed(value, *feature)) return ErrorCode::Type;
  }
  return kOk;
}

Expected<TreeModelArg, ErrorCode> trees_model_from_arg(const vm::Value& value, vm::Vm& vm) {
  auto tree = vm_value_to_json_tree(value, vm.heap.get());
  if (!tree) return fail(tree.error());
  if (!is_text(json_find(*tree, "format"), kLearnedTaskFormat)) {
    // Anything without the record format is passed on unchecked as a bare model;
    // `trees_predict_call` decodes it later.
    return TreeModelArg{std::move(*tree), std::nullopt};
  }
  auto text = json_tree_to_text(*tree);
  if (!text) return fail(text.error());
  // The record arrived as a value, so its text is rebuilt, closing newline included, for the
  // decoder that reads stored text.
  text->push_back('\n');
  auto record = trees_decode_learned_task(*text, vm);
  if (!record) return fail(record.error());
  const JsonTree* active = json_find(*record, "active_version");
  if (active == nullptr || active->type != JsonType::String) {
    return fail(ErrorCode::UnsupportedOperation);
  }
  const JsonTree* version = find_version_record(*json_find(*record, "versions"), active->text);
  if (version == nullptr) return fail(kCorruption);
  // The scalar conversion works in place, so it gets a copy and the decoded record keeps its
  // stored form.
  JsonTree plain = *version;
  if (ErrorCode e = trees_convert_version_scalars(plain, ScalarDirection::ToPlain); e != kOk) {
    return fail(e);
  }
  const JsonTree* task_tree = json_find(plain, "task");
  if (task_tree == nullptr) return fail(kCorruption);
  auto task = trees_decode_task(*task_tree);
  if (!task) return fail(kCorruption);
  JsonTree model = std::move(*json_find(plain, "model"));
  // A schema the model already carries is kept, so `trees_check_model_input` can still find it
  // different from the task's.
  if (model.type == JsonType::Object && json_find(model, "feature_schema") == nullptr) {
    json_set(model, "feature_schema", feature_schema_to_json(task->feature_schema));
  }
  return TreeModelArg{std::move(model), std::move(*task)};
}

Expected<JsonTree, ErrorCode> trees_predict_call(vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                                                 bool explain) {
  if (argc != 2) return fail(ErrorCode::InvalidParameters);
  auto model = trees_model_from_arg(args[0].value, vm);
  if (!model) return fail(model.error());
  auto features_tree = vm_value_to_json_tree(args[1].value, vm.heap.get());
  if (!features_tree) return fail(features_tree.error());
  auto features = decode_feature_values(*features_tree);
  if (!features) return fail(kSchema);
  // 64 entries pass and 65 give Schema, before the model is decoded.
  if (features->object.size() > kMaxRecordEntries) return fail(kSchema);
  auto compact = trees_decode_compact(model->model);
  if (!compact) return fail(compact.error());
  // Points into `model`, which must outlive its use; null marks a bare model.
  const trees::Task* task = model->task ? &*model->task : nullptr;
  if (ErrorCode e = trees_check_model_input(*compact, task, *features); e != kOk) return fail(e);
  auto prediction = trees_predict_decoded(*compact, *features, vm, explain);
  if (!prediction) return fail(prediction.error());
  if (!explain) return std::move(prediction->prediction);
  return trees_explain_record(std::move(*prediction), model->model);
}

}  // namespace tuvo::runtime::learned
