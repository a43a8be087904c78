// Rule prediction on one feature record.
#include "runtime/learned/rules_predict.hpp"

#include <optional>
#include <vector>

#include "runtime/canonical_json.hpp"
#include "runtime/learned/learned_task.hpp"
#include "runtime/learned/rules_search.hpp"
#include "runtime/learned/rules_task.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

// Applies a rule to one record of feature values and reports true, false or undecided along with
// the clauses that matched. read_model accepts either a bare rule or a whole stored task; for a
// task, apply_task first checks the record against the schema and merges the known facts. The
// clause, atom and record checks then run alike for both forms, because a bare rule has been
// through no validation but decoding. Evaluation itself is left to rules_eval_atom, with one work
// unit charged per atom.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;
// This and the next bound match the largest rule the search can build: two clauses of three atoms.
constexpr size_t kMaxRuleClauses = 2;
constexpr size_t kMaxClauseAtoms = 3;
// Counted after the known facts were merged, so facts missing from the caller's record use up
// entries too.
constexpr size_t kMaxRecordEntries = 64;

Unexpected<ErrorCode> fail(ErrorCode code) { return unexpected(code); }

bool is_operator(std::string_view op) {
  return op == "eq" || op == "ne" || op == "lt" || op == "le" || op == "gt" || op == "ge";
}

bool is_ordering(std::string_view op) { return op == "lt" || op == "le" || op == "gt" || op == "ge"; }

bool is_scalar(const JsonTree& v) {
  // Null is accepted because it stands for a missing value; arrays and objects are not.
  return v.type == JsonType::Null || v.type == JsonType::Bool || v.type == JsonType::String ||
         v.is_number();
}

// Both numbers, both booleans or both texts.
bool same_kind(const JsonTree& a, const JsonTree& b) {
  // An integer and a float count as the same kind, while null matches nothing, not even another
  // null.
  return (a.is_number() && b.is_number()) || (a.type == b.type && a.type != JsonType::Null);
}

// Scalars equal as values: numbers by their double, since a stored fact reads back as a
// double and a record may hold the same number as an integer.
bool same_value(const JsonTree& a, const JsonTree& b) {
  // A fact read back as 5.0 thus agrees with a record holding the integer 5.
  if (a.is_number() && b.is_number()) return json_number_value(a) == json_number_value(b);
  return json_tree_equal(a, b);
}

std::string text_of(const JsonTree& v) {
  // A value that cannot be written gives an empty text rather than an error.
  auto text = json_tree_to_text(v);
  return text ? std::move(*text) : std::string();
}

// An atom's own checks: its feature name, operator and constant.
ErrorCode check_atom(const rules::Atom& atom) {
  const JsonTree& c = atom.constant;
  if (!is_valid_learned_name(atom.feature) || !is_operator(atom.op)) return kSchema;
  // A null constant is refused, and the ordering operators further need a number, so "lt" on a
  // text fails here.
  if (!(c.type == JsonType::Bool || c.type == JsonType::String || c.is_number())) return kSchema;
  if (is_ordering(atom.op) && !c.is_number()) return kSchema;
  return kOk;
}

// A bare rule leaves the task unset and the active version null; both are filled together from a
// stored task.
struct Model {
  rules::Rule rule;
  std::optional<rules::Task> task;
  JsonTree active_version = JsonTree::null();
};

// The rule to apply: a stored task's active version, or the tree itself as a bare rule.
Expected<Model, ErrorCode> read_model(const vm::Value& value, vm::Vm& vm) {
  auto canonical = value_to_canonical_json(value, *vm.heap);
  if (!canonical) return fail(canonical.error());
  auto tree = read_json_tree(*canonical);
  if (!tree) return fail(kSchema);
  const JsonTree* format = json_find(*tree, "format");
  Model model;
  // Without the learned task format mark, the whole tree is taken as a bare rule, so a task with a
  // wrong mark fails as a malformed rule.
  if (format == nullptr || format->type != JsonType::String || format->text != kLearnedTaskFormat) {
    auto rule = rules_decode_rule(*tree);
    if (!rule) return fail(kSchema);
    model.rule = std::move(*rule);
    return model;
  }
  // The stored task decoder is handed the text with a closing newline, which the canonical form
  // does not have.
  canonical->push_back('\n');
  auto record = rules_decode_learned_task(*canonical, vm);
  if (!record) return fail(record.error());
  const JsonTree* active = json_find(*record, "active_version");
  // A task may have no active version, for example when none was set; there is then no rule to
  // apply.
  if (active == nullptr || active->type != JsonType::String) return fail(ErrorCode::UnsupportedOperation);
  const JsonTree* entry = find_version_record(*json_find(*record, "versions"), active->text);
  // From here on a failure lies in the stored record and not in the caller's input, hence
  // Corruption instead of Schema.
  if (entry == nullptr) return fail(ErrorCode::Corruption);
  auto plain = rules_version_from_stored(*entry);
  if (!plain) return fail(plain.error());
  auto task = rules_decode_task(*json_find(*plain, "task"));
  auto rule = rules_decode_rule(*json_find(*plain, "model"));
  if (!task || !rule) return fail(ErrorCode::Corruption);
  model.task = std::move(*task);
  model.rule = std::move(*rule);
  model.active_version = *active;
  return model;
}

// The record checked against the task's schema in name order, then its known facts merged.
ErrorCode apply_task(const rules::Task& task, FeatureValues& record) {
  for (const auto& [name, value] : record.object) {
    const rules::Feature* feature = find_feature(task.feature_schema, name);
    // An unknown feature name is a schema error, while a known one with an unfit value is a type
    // error.
    if (feature == nullptr) return kSchema;
    if (!feature_value_allowed(value, *feature)) return ErrorCode::Type;
  }
  for (const auto& [name, fact] : task.known_facts.object) {
    const JsonTree* have = json_find(record, name);
    // A record may repeat a fact but not contradict it. An explicit null does not equal a fact, so
    // it fails, while an absent feature is filled in.
    if (have != nullptr && !same_value(*have, fact)) return kSchema;
    json_set(record, name, fact);
  }
  return kOk;
}

}  // namespace

// Built by hand because the key order differs from that of rules_atom_json. Names and constants
// still go through the JSON writer, so quotes inside them are escaped.
std::string rules_atom_to_json(const rules::Atom& atom) {
  return "{\"feature\":" + text_of(JsonTree::of_string(atom.feature)) +
         ",\"operator\":" + text_of(JsonTree::of_string(atom.op)) +
         ",\"constant\":" + text_of(atom.constant) + ",\"negated\":" + (atom.negated ? "true" : "false") +
         "}";
}

bool first_invalid_map_key(const FeatureValues& record) {
  for (const auto& [name, value] : record.object) {
    if (!is_valid_learned_name(name) || !is_scalar(value)) return true;
  }
  return false;
}

// Argument 0 is the model and argument 1 the record. Any error discards the whole result,
// including clauses already found to match.
Expected<JsonTree, ErrorCode> rules_predict_tree(vm::Vm& vm, const vm::Slot* args, uint64_t argc) {
  if (argc != 2) return fail(ErrorCode::InvalidParameters);
  auto model = read_model(args[0].value, vm);
  if (!model) return fail(model.error());
  auto record = vm_value_to_json_tree(args[1].value, vm.heap.get());
  if (!record) return fail(record.error());
  if (record->type != JsonType::Object) return fail(kSchema);
  if (model->task) {
    if (ErrorCode e = apply_task(*model->task, *record); e != kOk) return fail(e);
  }
  const std::vector<rules::Clause>& clauses = model->rule.clauses;
  if (clauses.empty() || clauses.size() > kMaxRuleClauses || record->object.size() > kMaxRecordEntries ||
      first_invalid_map_key(*record)) {
    return fail(kSchema);
  }

  bool holds = false;
  bool undecided = false;
  JsonTree matched = JsonTree::of_array();
  for (size_t c = 0; c < clauses.size(); ++c) {
    const rules::Clause& clause = clauses[c];
    // Checked as each clause is reached, so a malformed second clause is reported only after the
    // first has been evaluated and charged.
    if (clause.empty() || clause.size() > kMaxClauseAtoms) return fail(kSchema);
    std::vector<std::string> texts;
    bool any_false = false;
    bool any_undecided = false;
    for (const rules::Atom& atom : clause) {
      if (ErrorCode e = check_atom(atom); e != kOk) return fail(e);
      std::string text = rules_atom_to_json(atom);
      for (const std::string& earlier : texts) {
        // Atoms that differ only in their negated flag have different texts and are allowed
        // together.
        if (earlier == text) return fail(kSchema);
      }
      texts.push_back(std::move(text));
      const JsonTree* value = json_find(*record, atom.feature);
      // Missing and null values go on to be undecided, but a present value of another kind is an
      // error: the text "3" against the number 3 stops the call.
      if (value != nullptr && value->type != JsonType::Null && !same_kind(*value, atom.constant)) {
        return fail(ErrorCode::Type);
      }
      if (ErrorCode e = vm::charge_work_unit(vm); e != kOk) return fail(e);
      // There is no early exit, neither from a clause with a false atom nor after a clause that
      // holds, so all atoms get checked and matched_clauses lists each clause that is true.
      const rules::Truth t = rules_eval_atom(atom, *record);
      any_false = any_false || t == rules::Truth::False;
      any_undecided = any_undecided || t == rules::Truth::Undecided;
    }
    if (!any_false && !any_undecided) {
      holds = true;
      // The recorded index counts from zero.
      matched.array.push_back(JsonTree::of_unsigned(c));
    } else if (!any_false) {
      undecided = true;
    }
  }
  // True outranks undecided, and undecided outranks false. A clause with False and Undecided next
  // to one with True and Undecided gives null: the first is ruled out, the second could still
  // hold.
  JsonTree value = holds ? JsonTree::of_bool(true) : undecided ? JsonTree::null() : JsonTree::of_bool(false);
  const bool unsupported = value.type == JsonType::Null;
  return json_object({{"active_version", std::move(model->active_version)},
                      {"features", std::move(*record)},
                      {"matched_clauses", std::move(matched)},
                      {"unsupported", JsonTree::of_bool(unsupported)},
                      {"value", std::move(value)}});
}

}  // namespace tuvo::runtime::learned
