// The rule learning call and its result record.
#include "runtime/learned/rules_learn.hpp"

#include <string_view>

#include "runtime/canonical_json.hpp"
#include "runtime/learned/rules_search.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

// Learns a rule from four argument values and packs the inputs, the rule and its scores into one
// result tree. rules_learn_tree decodes and validates, lets rules_search pick a rule from the
// training examples, then scores that rule on the holdout through predict, which the search has
// not seen. rules_learn_value turns the same tree into a machine value. rules_verify_artifact runs
// that path again on the inputs held inside a result and accepts the result only if the two trees
// are equal, so the output must depend on nothing but the inputs and the chosen calculation
// version.
constexpr ErrorCode kOk = ErrorCode::Ok;
// rules_verify_artifact requires an object of exactly this many entries with each of these names
// present, so a key added to the result must be added here too or fresh results stop verifying.
constexpr std::string_view kResultKeys[] = {
    "calculation_version", "holdout",  "limits_used",     "mistakes", "model_or_rule",
    "options",             "schema_version", "source_ids", "status",  "task",
    "train",               "training_report", "validation_report"};

JsonTree example_json(const rules::Example& e) {
  return json_object({{"features", e.features}, {"id", JsonTree::of_string(e.id)}, {"target", e.target}});
}

JsonTree string_list(const std::vector<std::string>& list) {
  JsonTree out = JsonTree::of_array();
  for (const std::string& s : list) out.array.push_back(JsonTree::of_string(s));
  return out;
}

// The known facts are written even when the task came without any, as the empty object the decoder
// starts from, so the written task can be decoded again during verification.
JsonTree task_json(const rules::Task& task) {
  JsonTree schema = JsonTree::of_array();
  for (const rules::Feature& f : task.feature_schema) {
    schema.array.push_back(json_object({{"categories", string_list(f.categories)},
                                        {"kind", JsonTree::of_string(f.kind)},
                                        {"name", JsonTree::of_string(f.name)},
                                        {"nullable", JsonTree::of_bool(f.nullable)}}));
  }
  return json_object({{"allowed", string_list(task.allowed)},
                      {"feature_schema", std::move(schema)},
                      {"id", JsonTree::of_string(task.id)},
                      {"known_facts", task.known_facts},
                      {"target_labels", JsonTree::of_array(task.target_labels)}});
}

// The rule's three-valued prediction, one unit per atom evaluated.
Expected<rules::Truth, ErrorCode> predict(const std::vector<rules::Clause>& clauses,
                                          const FeatureValues& features, vm::Vm& vm) {
  bool open = false;  // some clause with no false atom and an undecided one
  for (const rules::Clause& clause : clauses) {
    bool all = true;
    bool has_false = false;
    bool has_undecided = false;
    for (const rules::Atom& atom : clause) {
      // Charged before the atom is evaluated, so a spent budget ends the call with an error
      // instead of a partial prediction.
      if (ErrorCode e = vm::charge_work_unit(vm); e != kOk) return unexpected(e);
      const rules::Truth t = rules_eval_atom(atom, features);
      // The loop runs on after a false atom, so the units charged for a clause depend on its
      // length and not on where it fails.
      all = all && t == rules::Truth::True;
      has_false = has_false || t == rules::Truth::False;
      has_undecided = has_undecided || t == rules::Truth::Undecided;
    }
    // One true clause settles the rule, and the clauses after it are neither evaluated nor
    // charged.
    if (all) return rules::Truth::True;
    // A false atom rules its clause out whatever the missing values are. True with Undecided
    // leaves the rule open, while False with Undecided does not.
    open = open || (!has_false && has_undecided);
  }
  return open ? rules::Truth::Undecided : rules::Truth::False;
}

}  // namespace

// Takes task, train, holdout and options, in that order. A search that runs into its own limits
// still gives a result, marked by its status; decoding, validation and machine budget failures
// come back as error codes.
Expected<JsonTree, ErrorCode> rules_learn_tree(const vm::Slot* args, uint64_t argc, vm::Vm& vm,
                                               bool rules_v1) {
  if (argc != 4) return unexpected(ErrorCode::InvalidParameters);
  JsonTree trees[4];
  // All four values are converted before the first is decoded, so a conversion error in the
  // options is reported ahead of a malformed task.
  for (size_t i = 0; i < 4; ++i) {
    auto t = vm_value_to_json_tree(args[i].value, vm.heap.get());
    if (!t) return unexpected(t.error());
    trees[i] = std::move(*t);
  }
  auto task = rules_decode_task(trees[0]);
  if (!task) return unexpected(task.error());
  auto train = rules_decode_examples(trees[1]);
  if (!train) return unexpected(train.error());
  auto holdout = rules_decode_examples(trees[2]);
  if (!holdout) return unexpected(holdout.error());
  auto options = rules_decode_options(trees[3]);
  if (!options) return unexpected(options.error());
  // This also writes the task's known facts into both example lists, so it has to come before the
  // search and the holdout predictions that read those features.
  if (ErrorCode e = rules_validate(*task, *train, *holdout); e != kOk) return unexpected(e);

  auto st = rules_search(*task, *train, options->max_candidates, options->max_predicate_visits,
                         vm, rules_v1);
  if (!st) return unexpected(st.error());

  std::optional<std::vector<rules::Clause>> rule;
  JsonTree mistakes = JsonTree::of_array();
  JsonTree rule_json = JsonTree::null();
  // A best candidate found before a limit fell is dropped: the rule stays null and the mistakes
  // stay empty, since candidates not reached might have done better.
  if (!st->limit_hit && st->best) {
    rule_json = rules_write_clauses(*st->best, st->atoms);
    rule.emplace();
    for (const auto& clause : st->best->clauses) {
      rules::Clause& c = rule->emplace_back();
      // The candidate holds only indices into the atom table; predict needs the atoms themselves.
      for (uint32_t a : clause) c.push_back(st->atoms[a]);
    }
    mistakes = string_list(st->best_mistakes);
  }

  JsonTree trace = JsonTree::of_array();
  uint64_t count = 0, correct = 0;
  uint64_t label_count[2] = {0, 0}, label_correct[2] = {0, 0};
  if (rule) {
    for (const rules::Example& e : *holdout) {
      auto p = predict(*rule, e.features, vm);
      if (!p) return unexpected(p.error());
      const int label = e.target.boolean ? 1 : 0;
      ++count;
      ++label_count[label];
      // An undecided prediction counts towards the total but not as correct, so missing values
      // lower the accuracy.
      if (*p != rules::Truth::Undecided && (*p == rules::Truth::True) == e.target.boolean) {
        ++correct;
        ++label_correct[label];
      }
      trace.array.push_back(json_object(
          {{"id", JsonTree::of_string(e.id)},
           {"prediction", *p == rules::Truth::Undecided ? JsonTree::null()
                                                        : JsonTree::of_bool(*p == rules::Truth::True)},
           {"target", e.target}}));
    }
  }
  JsonTree accuracy = JsonTree::null();
  double acc = 0;
  // With no rule or an empty holdout the accuracy stays null, which also avoids dividing zero by
  // zero.
  if (rule && !holdout->empty()) {
    acc = static_cast<double>(correct) / static_cast<double>(holdout->size());
    accuracy = JsonTree::of_float(acc);
  }

  const char* status;
  // The first matching case wins. With a rule, validation takes at least 20 holdout examples, both
  // labels among them, no training mistakes and an accuracy of 0.9: 18 right of 20 is enough, 17
  // of 20 gives 0.85 and stays a candidate.
  if (st->limit_hit) {
    status = "limit_exhausted";
  } else if (!rule || label_count[0] == 0 || label_count[1] == 0 || holdout->size() < 20) {
    // This branch is also reached when the search ended without any rule; that case is reported as
    // a candidate, and only an existing rule is said to lack evidence.
    status = rule ? "insufficient_evidence" : "candidate";
  } else if (!st->best_mistakes.empty()) {
    status = "candidate";
  } else {
    status = acc >= 0.9 ? "validated" : "candidate";
  }

  JsonTree per_label = JsonTree::of_array();
  for (int l = 0; l < 2; ++l) {
    per_label.array.push_back(json_object({{"correct", JsonTree::of_unsigned(label_correct[l])},
                                           {"count", JsonTree::of_unsigned(label_count[l])},
                                           {"label", JsonTree::of_bool(l == 1)}}));
  }
  JsonTree limits = json_object({{"candidate_evaluations", JsonTree::of_unsigned(st->candidate_evaluations)},
                                 {"predicate_visits", JsonTree::of_unsigned(st->predicate_visits)},
                                 {"split_evaluations", JsonTree::of_unsigned(0)}});
  JsonTree train_list = JsonTree::of_array(), holdout_list = JsonTree::of_array();
  JsonTree training_ids = JsonTree::of_array(), source_ids = JsonTree::of_array();
  for (const rules::Example& e : *train) {
    train_list.array.push_back(example_json(e));
    training_ids.array.push_back(JsonTree::of_string(e.id));
  }
  // Copied while training_ids is still intact, as it is moved into the training report below. The
  // holdout ids follow the training ids.
  source_ids = training_ids;
  for (const rules::Example& e : *holdout) {
    holdout_list.array.push_back(example_json(e));
    source_ids.array.push_back(JsonTree::of_string(e.id));
  }
  // The limits and the mistakes each appear twice, at the top level and in the training report, so
  // they are copied here and not moved.
  return json_object(
      {{"calculation_version", JsonTree::of_string(rules_v1 ? "rules-v1" : "rules-v2")},
       {"holdout", std::move(holdout_list)},
       {"limits_used", limits},
       {"mistakes", mistakes},
       {"model_or_rule", std::move(rule_json)},
       {"options", json_object({{"max_candidates", JsonTree::of_unsigned(options->max_candidates)},
                                {"max_predicate_visits",
                                 JsonTree::of_unsigned(options->max_predicate_visits)}})},
       {"schema_version", JsonTree::of_unsigned(1)},
       {"source_ids", std::move(source_ids)},
       {"status", JsonTree::of_string(status)},
       {"task", task_json(*task)},
       {"train", std::move(train_list)},
       {"training_report",
        json_object({{"limits_used", limits},
                     {"mistakes", mistakes},
                     {"rejections", JsonTree::of_array(std::move(st->rejections))},
                     {"search_status", JsonTree::of_string(st->search_status())},
                     {"training_ids", std::move(training_ids)}})},
       {"validation_report",
        json_object({{"holdout_trace", std::move(trace)},
                     {"metrics", json_object({{"accuracy", std::move(accuracy)},
                                              {"correct", JsonTree::of_unsigned(correct)},
                                              {"count", JsonTree::of_unsigned(count)},
                                              {"per_label", std::move(per_label)}})}})}});
}

Expected<vm::Slot, ErrorCode> rules_learn_value(const vm::Slot* args, uint64_t argc, vm::Vm& vm,
                                                bool rules_v1) {
  auto tree = rules_learn_tree(args, argc, vm, rules_v1);
  if (!tree) return unexpected(tree.error());
  vm::Slot result;
  if (ErrorCode e = learned_result(std::move(*tree), vm, result); e != kOk) return unexpected(e);
  return result;
}

// Re-learning charges the machine for a whole new search, so verification can fail on the budget
// as well as on a mismatch.
Expected<JsonTree, ErrorCode> rules_verify_artifact(const vm::Value& value, vm::Vm& vm) {
  auto text = value_to_canonical_json(value, *vm.heap);
  if (!text) return unexpected(text.error());
  if (text->size() > kLearnedResultMaxBytes) return unexpected(ErrorCode::Limit);
  auto tree = read_json_tree(*text);
  if (!tree) return unexpected(tree.error());
  const JsonTree& t = *tree;
  if (t.type != JsonType::Object || t.object.size() != std::size(kResultKeys)) {
    return unexpected(ErrorCode::Schema);
  }
  for (std::string_view k : kResultKeys) {
    if (json_find(t, k) == nullptr) return unexpected(ErrorCode::Schema);
  }
  // Both lookups are used without a null check because the loop above has found every key.
  const JsonTree* version = json_find(t, "schema_version");
  const JsonTree* calc = json_find(t, "calculation_version");
  if (version->type != JsonType::Unsigned || version->u != 1 || calc->type != JsonType::String ||
      (calc->text != "rules-v1" && calc->text != "rules-v2")) {
    return unexpected(ErrorCode::Schema);
  }
  std::vector<JsonTree> inputs;
  // This is the argument order of rules_learn_tree, not the alphabetical order of the result keys.
  for (std::string_view k : {"task", "train", "holdout", "options"}) inputs.push_back(*json_find(t, k));
  auto values = json_trees_to_values(inputs, vm);
  if (!values) return unexpected(values.error());
  // The recorded calculation version picks the algorithm, so a result made under rules-v1 is
  // compared with a rules-v1 run.
  auto again = rules_learn_value(values->data(), values->size(), vm, calc->text == "rules-v1");
  if (!again) return unexpected(again.error());
  auto again_text = value_to_canonical_json(again->value, *vm.heap);
  if (!again_text) return unexpected(again_text.error());
  if (again_text->size() > kLearnedResultMaxBytes) return unexpected(ErrorCode::Limit);
  // The new result takes the same way through canonical text and back as the stored one, so both
  // sides of the comparison hold numbers in the form the reader gives them.
  auto again_tree = read_json_tree(*again_text);
  if (!again_tree) return unexpected(again_tree.error());
  // One changed field is enough to fail, for example a status edited from candidate to validated.
  if (!json_tree_equal(*again_tree, t)) return unexpected(ErrorCode::Schema);
  return std::move(*tree);
}

}  // namespace tuvo::runtime::learned
