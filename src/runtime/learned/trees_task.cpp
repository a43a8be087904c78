// Decoding and validation of the tree learner's task, examples and options.
#include "runtime/learned/trees_task.hpp"

#include <cmath>

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kSchema = ErrorCode::Schema;

// Converts to whichever `Expected` type the calling decoder returns, so they can all fail through
// it.
Unexpected<ErrorCode> schema_error() { return unexpected(kSchema); }

}  // namespace

// Checks only the shape of the record. The id, the problem name and the label rules are left to
// `trees_validate`, so a decoded task is not yet a valid one.
Expected<trees::Task, ErrorCode> trees_decode_task(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"id"}, {"feature_schema"}, {"problem"}, {"labels"}};
  // Entries of `f` follow the order of `kFields`, so the indices below must change together with
  // that table.
  const JsonTree* f[4];
  if (ErrorCode e = record_fields(tree, kFields, f); e != ErrorCode::Ok) return unexpected(e);
  if (f[0]->type != JsonType::String || f[2]->type != JsonType::String ||
      f[3]->type != JsonType::Array) {
    return schema_error();
  }
  auto schema = decode_feature_schema(*f[1]);
  if (!schema) return unexpected(schema.error());
  return trees::Task{f[0]->text, std::move(*schema), f[2]->text, f[3]->array};
}

// Stops at the first example that does not decode and returns its code; an empty array gives an
// empty list. Counts, ids and features are checked later by `trees_validate`.
Expected<std::vector<rules::Example>, ErrorCode> decode_examples(const JsonTree& tree) {
  if (tree.type != JsonType::Array) return schema_error();
  std::vector<rules::Example> out;
  out.reserve(tree.array.size());
  for (const JsonTree& e : tree.array) {
    auto example = decode_example(e, false);
    if (!example) return unexpected(example.error());
    out.push_back(std::move(*example));
  }
  return out;
}

// Chosen for an rvalue tree. Each element is handed over as mutable, so the tree must not be read
// afterwards, even when a later example fails.
Expected<std::vector<rules::Example>, ErrorCode> decode_examples(JsonTree&& tree) {
  if (tree.type != JsonType::Array) return schema_error();
  std::vector<rules::Example> out;
  out.reserve(tree.array.size());
  for (JsonTree& e : tree.array) {
    auto example = take_example(e, false);
    if (!example) return unexpected(example.error());
    out.push_back(std::move(*example));
  }
  return out;
}

// An absent field stays unset in `Options` instead of getting its default here, because the
// default for `ensemble_size` depends on the family. `trees_validate` fills them in.
Expected<trees::Options, ErrorCode> trees_decode_options(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"family", true},
                                            {"seed", true},
                                            {"max_depth", true},
                                            {"min_leaf", true},
                                            {"ensemble_size", true}};
  const JsonTree* f[5];
  if (ErrorCode e = record_fields(tree, kFields, f); e != ErrorCode::Ok) return unexpected(e);
  trees::Options o;
  if (f[0] != nullptr) {
    if (f[0]->type != JsonType::String) return schema_error();
    o.family = f[0]->text;
  }
  // The order must match `kFields` from its second entry on: entry i takes `f[i + 1]`, since
  // `f[0]` is the family.
  std::optional<uint64_t>* numbers[] = {&o.seed, &o.max_depth, &o.min_leaf, &o.ensemble_size};
  for (size_t i = 0; i < 4; ++i) {
    if (f[i + 1] == nullptr) continue;
    auto n = decode_unsigned_field(*f[i + 1]);
    if (!n) return unexpected(n.error());
    *numbers[i] = *n;
  }
  return o;
}

// `problem` is matched exactly, and any other text is a Schema failure. `trees_validate` relies on
// this when it treats whatever is not classification as regression.
ErrorCode check_tree_labels(const std::string& problem, const std::vector<JsonTree>& labels) {
  if (problem == "regression") return labels.empty() ? ErrorCode::Ok : kSchema;
  if (problem != "classification") return kSchema;
  if (labels.size() < 2 || labels.size() > kMaxTreeLabels) return kSchema;
  for (size_t i = 0; i < labels.size(); ++i) {
    const JsonTree& l = labels[i];
    if (l.type != JsonType::Bool && !(l.type == JsonType::String && is_valid_learned_name(l.text))) {
      return kSchema;
    }
    // Compares each label with those before it. The limit of 128 checked above keeps this to at
    // most 128 × 127 ÷ 2 = 8128 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (json_tree_equal(labels[j], l)) return kSchema;
    }
  }
  return ErrorCode::Ok;
}

// The order of the checks decides which code is returned when several things are wrong: task
// first, then examples, then options.
Expected<ValidatedTreeOptions, ErrorCode> trees_validate(const trees::Task& task,
                                                         const std::vector<rules::Example>& train,
                                                         const std::vector<rules::Example>& holdout,
                                                         const trees::Options& options) {
  if (!is_valid_learned_name(task.id)) return schema_error();
  if (task.feature_schema.empty() || task.feature_schema.size() > kMaxSchemaFeatures) {
    return schema_error();
  }
  if (ErrorCode e = check_example_counts(train.size(), holdout.size()); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  if (ErrorCode e = check_feature_schema(task.feature_schema); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  if (ErrorCode e = check_tree_labels(task.problem, task.labels); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  const bool classification = task.problem == "classification";
  // One collection takes the ids of both lists, so a holdout id is judged with the training ids
  // already added.
  ExampleIds ids;
  ids.reserve(train.size() + holdout.size());
  const std::vector<const rules::Feature*> by_name = features_by_name(task.feature_schema);
  for (const std::vector<rules::Example>* list : {&train, &holdout}) {
    for (const rules::Example& example : *list) {
      if (ErrorCode e = ids.add(example.id); e != ErrorCode::Ok) return unexpected(e);
      if (ErrorCode e = check_example_features_by_name(example, task.feature_schema, by_name);
          e != ErrorCode::Ok) {
        return unexpected(e);
      }
      if (classification) {
        // The target has to equal one of the declared labels, in the holdout as well as in
        // training.
        bool known = false;
        for (const JsonTree& label : task.labels) known = known || json_tree_equal(label, example.target);
        if (!known) return schema_error();
      } else if (!example.target.is_number() || !std::isfinite(json_number_value(example.target))) {
        return schema_error();
      }
    }
  }
  ValidatedTreeOptions v;
  v.family = options.family.value_or("tree");
  if (v.family != "tree" && v.family != "forest" && v.family != "boosted") return schema_error();
  v.seed = options.seed.value_or(0);
  v.max_depth = options.max_depth.value_or(6);
  v.min_leaf = options.min_leaf.value_or(2);
  // Needs the family settled first: an unset size becomes 1 for a tree and 25 for a forest or
  // boosted model.
  v.ensemble_size = options.ensemble_size.value_or(v.family == "tree" ? 1 : 25);
  // The ranges include both ends: a depth of 16 passes, 17 fails, and an explicit 0 is refused
  // instead of standing for the default.
  if (v.max_depth < 1 || v.max_depth > 16) return schema_error();
  if (v.min_leaf < 1 || v.min_leaf > 100) return schema_error();
  if (v.ensemble_size < 1 || v.ensemble_size > 100) return schema_error();
  // A given size is not ignored for a single tree: 1 is accepted, 2 is a Schema failure.
  if (v.family == "tree" && v.ensemble_size != 1) return schema_error();
  // Comes last, so UnsupportedOperation is returned only for input that is otherwise valid, such
  // as a boosted request over three labels.
  if (v.family == "boosted" && classification && task.labels.size() != 2) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  return v;
}

}  // namespace tuvo::runtime::learned
