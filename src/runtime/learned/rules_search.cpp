// Rule forms, atom evaluation, the rule task, the atom table and the exhaustive rule search.
#include "runtime/learned/rules_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include "vm/values/heap.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::runtime::learned {

namespace {

// Finds the rule that makes the fewest mistakes on the training examples by trying combinations of
// simple tests in a fixed order. rules_build_atoms turns the schema and the training values into a
// table of atoms, and Search then works with indices into that table: prepare caches what
// evaluation needs, one of two enumerations proposes candidates, and evaluate rejects them or
// keeps the best. Limits, rejections and the best candidate all live in the RuleSearchState. The
// order of atoms and candidates decides ties and numbering, so changing it changes results that
// are later compared exactly.
constexpr ErrorCode kSchema = ErrorCode::Schema;
constexpr ErrorCode kOk = ErrorCode::Ok;

Unexpected<ErrorCode> schema_error() { return unexpected(kSchema); }

bool is_operator_word(std::string_view w) {
  return w == "eq" || w == "ne" || w == "lt" || w == "le" || w == "gt" || w == "ge";
}
bool is_allowed_word(std::string_view w) {
  return is_operator_word(w) || w == "not" || w == "and" || w == "or";
}

// The atom on a present, non-null value.
rules::Truth eval_on_value(const rules::Atom& atom, const JsonTree& value) {
  using rules::Truth;
  bool outcome;
  const std::string& op = atom.op;
  // Numbers are compared as doubles, so an integer 3 equals a float 3.0 here.
  if (value.is_number() && atom.constant.is_number()) {
    const double v = json_number_value(value);
    const double c = json_number_value(atom.constant);
    if (op == "eq") outcome = v == c;
    else if (op == "ne") outcome = v != c;
    else if (op == "lt") outcome = v < c;
    else if (op == "le") outcome = v <= c;
    else if (op == "gt") outcome = v > c;
    else if (op == "ge") outcome = v >= c;
    else return Truth::Undecided;
  } else if (op == "eq") {
    // Values of different kinds are simply unequal, so "eq" gives false and "ne" gives true before
    // negation.
    outcome = json_tree_equal(value, atom.constant);
  } else if (op == "ne") {
    outcome = !json_tree_equal(value, atom.constant);
  } else {
    // Ordering needs two numbers. Negation is not applied, so a negated atom is undecided here as
    // well.
    return Truth::Undecided;
  }
  // The inequality acts as an exclusive or: "lt 5" on the value 3 is true, and its negated form is
  // false.
  return outcome != atom.negated ? Truth::True : Truth::False;
}

// IEEE total order on doubles as a signed integer key.
int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<int64_t>(d);
  // The bits of negative doubles grow with their magnitude, so all but the sign bit are flipped to
  // make -2 sort below -1. Negative zero becomes -1 and sorts just before positive zero, which is
  // 0.
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

}  // namespace

// ---- rule forms ----

Expected<rules::Rule, ErrorCode> rules_decode_rule(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"clauses"}};
  const JsonTree* f[1];
  if (ErrorCode e = record_fields(tree, kFields, f); e != kOk) return unexpected(e);
  auto clauses = rules_decode_clauses(*f[0]);
  if (!clauses) return unexpected(clauses.error());
  return rules::Rule{std::move(*clauses)};
}

// An absent feature and an explicit null are treated alike. The negated flag does not matter then:
// the opposite of an unknown answer is unknown too.
rules::Truth rules_eval_atom(const rules::Atom& atom, const FeatureValues& record) {
  const JsonTree* v = json_find(record, atom.feature);
  if (v == nullptr || v->type == JsonType::Null) return rules::Truth::Undecided;
  return eval_on_value(atom, *v);
}

JsonTree rules_atom_json(const rules::Atom& atom) {
  return json_object({{"constant", atom.constant},
                      {"feature", JsonTree::of_string(atom.feature)},
                      {"negated", JsonTree::of_bool(atom.negated)},
                      {"operator", JsonTree::of_string(atom.op)}});
}

// The atom table must be the one the candidate was built on, since the candidate stores only
// indices.
JsonTree rules_write_clauses(const Candidate& candidate, const std::vector<rules::Atom>& atoms) {
  JsonTree clauses = JsonTree::of_array();
  for (const auto& clause : candidate.clauses) {
    JsonTree c = JsonTree::of_array();
    for (uint32_t i : clause) c.array.push_back(rules_atom_json(atoms[i]));
    clauses.array.push_back(std::move(c));
  }
  return json_object({{"clauses", std::move(clauses)}});
}

// ---- task, options, validation ----

Expected<rules::Task, ErrorCode> rules_decode_task(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {
      {"id"}, {"feature_schema"}, {"target_labels"}, {"allowed"}, {"known_facts", true}};
  const JsonTree* f[5] = {};
  // The positional form may leave out the optional known facts. A null is added in their place and
  // the decoding starts over; with five elements this branch is not taken again.
  if (tree.type == JsonType::Array && tree.array.size() == 4) {
    JsonTree padded = tree;
    padded.array.push_back(JsonTree::null());
    return rules_decode_task(padded);
  }
  if (ErrorCode e = record_fields(tree, kFields, f); e != kOk) return unexpected(e);
  if (f[0]->type != JsonType::String || f[2]->type != JsonType::Array) return schema_error();
  auto schema = decode_feature_schema(*f[1]);
  if (!schema) return unexpected(schema.error());
  auto allowed = decode_string_list(*f[3]);
  if (!allowed) return unexpected(allowed.error());
  rules::Task task{f[0]->text, std::move(*schema), f[2]->array, std::move(*allowed),
                   JsonTree::of_object()};
  // Only the type is checked here; rules_validate insists on the exact pair.
  for (const JsonTree& label : task.target_labels) {
    if (label.type != JsonType::Bool) return schema_error();
  }
  if (f[4] != nullptr) {
    auto facts = decode_feature_values(*f[4]);
    if (!facts) return unexpected(facts.error());
    task.known_facts = std::move(*facts);
  }
  return task;
}

Expected<rules::Options, ErrorCode> rules_decode_options(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"max_candidates", true},
                                            {"max_predicate_visits", true}};
  const JsonTree* f[2];
  if (ErrorCode e = record_fields(tree, kFields, f); e != kOk) return unexpected(e);
  // A field left out keeps the default of the options record.
  rules::Options o;
  uint64_t* out[] = {&o.max_candidates, &o.max_predicate_visits};
  // The largest values allowed for the two options, in the same order as the output pointers; zero
  // is refused below.
  const uint64_t top[] = {100000, 5000000};
  for (size_t i = 0; i < 2; ++i) {
    if (f[i] == nullptr) continue;
    auto n = decode_unsigned_field(*f[i]);
    if (!n) return unexpected(n.error());
    if (*n < 1 || *n > top[i]) return schema_error();
    *out[i] = *n;
  }
  return o;
}

// Changes the examples as well as checking them: known facts are written into each one. On failure
// the lists may be partly filled and should not be used.
ErrorCode rules_validate(const rules::Task& task, std::vector<rules::Example>& train,
                         std::vector<rules::Example>& holdout) {
  if (!is_valid_learned_name(task.id)) return kSchema;
  if (task.feature_schema.empty() || task.feature_schema.size() > kMaxSchemaFeatures) {
    return kSchema;
  }
  // The labels must be false and then true, in that order.
  if (task.target_labels.size() != 2 || task.target_labels[0].type != JsonType::Bool ||
      task.target_labels[0].boolean || task.target_labels[1].type != JsonType::Bool ||
      !task.target_labels[1].boolean) {
    return kSchema;
  }
  if (task.allowed.empty()) return kSchema;
  if (ErrorCode e = check_example_counts(train.size(), holdout.size()); e != kOk) return e;
  if (ErrorCode e = check_feature_schema(task.feature_schema); e != kOk) return e;
  for (size_t i = 0; i < task.allowed.size(); ++i) {
    if (!is_allowed_word(task.allowed[i])) return kSchema;
    // A word listed twice would put each of its atoms into the table twice.
    for (size_t j = 0; j < i; ++j) {
      if (task.allowed[j] == task.allowed[i]) return kSchema;
    }
  }
  // "not", "and" and "or" only combine tests; without an operator there would be nothing to
  // combine.
  if (std::none_of(task.allowed.begin(), task.allowed.end(), is_operator_word)) return kSchema;
  for (const auto& [name, value] : task.known_facts.object) {
    const rules::Feature* f = find_feature(task.feature_schema, name);
    if (f == nullptr || value.type == JsonType::Null || !feature_value_allowed(value, *f)) {
      return kSchema;
    }
  }
  // One id set serves both lists, so the check reaches across training and holdout.
  ExampleIds ids;
  for (std::vector<rules::Example>* list : {&train, &holdout}) {
    for (rules::Example& example : *list) {
      if (ErrorCode e = ids.add(example.id); e != kOk) return e;
      if (features_have_unknown_key(example.features, task.feature_schema)) return kSchema;
      for (const auto& [name, value] : task.known_facts.object) {
        const JsonTree* have = json_find(example.features, name);
        // An example may repeat a known fact but not contradict it.
        if (have != nullptr && !json_tree_equal(*have, value)) return kSchema;
        json_set(example.features, name, value);
      }
      // Runs after the merge, so features supplied by the known facts are checked as part of the
      // example.
      if (ErrorCode e = check_example_features(example, task.feature_schema); e != kOk) return e;
    }
  }
  return kOk;
}

// ---- atom table ----

Expected<std::vector<rules::Atom>, ErrorCode> rules_build_atoms(
    const rules::Task& task, const std::vector<rules::Example>& train, bool rules_v1) {
  // Allowing "not" adds a negated twin to each atom and so doubles the table.
  const bool negate = std::find(task.allowed.begin(), task.allowed.end(), "not") != task.allowed.end();
  std::vector<rules::Atom> atoms;
  for (const rules::Feature& feature : task.feature_schema) {
    std::vector<JsonTree> constants;
    const bool number = feature.kind == "number";
    if (feature.kind == "category") {
      for (const std::string& c : feature.categories) constants.push_back(JsonTree::of_string(c));
    } else if (feature.kind == "boolean") {
      constants.push_back(JsonTree::of_bool(false));
      constants.push_back(JsonTree::of_bool(true));
    } else {
      // Thresholds for numbers come from the training examples alone; the holdout has no influence
      // on the table.
      std::vector<double> values;
      for (const rules::Example& e : train) {
        const JsonTree* v = json_find(e.features, feature.name);
        if (v != nullptr && v->is_number()) values.push_back(json_number_value(*v));
      }
      std::sort(values.begin(), values.end(),
                [](double a, double b) { return total_order_key(a) < total_order_key(b); });
      std::vector<double> distinct;
      for (double v : values) {
        // Both zeros compare equal, so only the first is kept, and the total order above makes
        // that the negative one on every run.
        if (distinct.empty() || !(distinct.back() == v)) distinct.push_back(v);
      }
      for (size_t i = 0; i < distinct.size(); ++i) {
        constants.push_back(JsonTree::of_float(distinct[i]));
        if (i + 1 == distinct.size()) break;
        const double lo = distinct[i];
        const double hi = distinct[i + 1];
        // Between neighbouring values the midpoint is offered as well: training values 2 and 5
        // give the constants 2, 3.5 and 5.
        double m = lo + (hi - lo) * 0.5;
        // The difference of two huge values of opposite sign can overflow to infinity. Halving
        // each first keeps the midpoint finite: -1.5e308 and 1.5e308 give 0. Under rules-v1 such a
        // midpoint is infinite and the next line drops it.
        if (!rules_v1 && !std::isfinite(hi - lo)) m = hi * 0.5 + lo * 0.5;
        // When two doubles are adjacent the midpoint rounds to one of them, and it is not added a
        // second time.
        if (std::isfinite(m) && lo < m && m < hi) constants.push_back(JsonTree::of_float(m));
      }
    }
    for (const std::string& word : task.allowed) {
      const bool applies = word == "eq" || word == "ne" ||
                           (number && (word == "lt" || word == "le" || word == "gt" || word == "ge"));
      if (!applies) continue;
      // The nesting fixes the atom indices: by feature, then allowed word, then constant, with the
      // plain atom ahead of its negated twin. A boolean feature with "eq" and "not" gives four
      // atoms.
      for (const JsonTree& c : constants) {
        for (int n = 0; n < (negate ? 2 : 1); ++n) {
          // Checked before adding, so the table may be exactly full and only one atom more is an
          // error.
          if (atoms.size() == kMaxRuleAtoms) return unexpected(ErrorCode::Limit);
          atoms.push_back(rules::Atom{feature.name, word, c, n == 1});
        }
      }
    }
  }
  // Possible when only ordering words are allowed and no number feature exists, or when its
  // training values are all missing.
  if (atoms.empty()) return unexpected(ErrorCode::UnsupportedOperation);
  return atoms;
}

// ---- search ----

namespace {

// One run of the search. It keeps references to the task, the examples, the machine and the state,
// so those must outlive it, and the examples must not change because the value cache points into
// them.
class Search {
 public:
  Search(const rules::Task& task, const std::vector<rules::Example>& train, vm::Vm& vm,
         RuleSearchState& st)
      : task_(task), train_(train), vm_(vm), st_(st) {}

  ErrorCode run();

 private:
  bool allowed(std::string_view w) const {
    return std::find(task_.allowed.begin(), task_.allowed.end(), w) != task_.allowed.end();
  }
  bool cancelled() const { return vm_.cancel_flag && vm_.cancel_flag->is_set(); }
  ErrorCode prepare();
  ErrorCode enumerate_v2();
  ErrorCode enumerate_v1();
  ErrorCode evaluate(const Candidate& c);
  ErrorCode contradiction(const Candidate& c, uint64_t n, bool& rejected);
  ErrorCode push_rejection(const Candidate& c, const char* reason, std::string representative);
  std::string key(const Candidate& c) const;
  // Reads the cached value instead of looking the feature up by name, with the same outcome as
  // rules_eval_atom.
  rules::Truth eval(uint32_t atom, size_t example) const {
    const JsonTree* v = values_[example][atom_feature_[atom]];
    return v == nullptr ? rules::Truth::Undecided : eval_on_value(st_.atoms[atom], *v);
  }

  // The held candidates, the truth-vector table and the rejections are charged to the
  // machine's heap while the search runs, in steps of kChargeStep bytes.
  static constexpr uint64_t kChargeStep = 65536;
  // The heap is asked only when the running total passes what is already charged, and then for one
  // step more. A first 100 bytes charge 65636, and later small amounts are covered by that.
  ErrorCode account(uint64_t bytes) {
    used_ += bytes;
    if (used_ <= charge_.bytes) return kOk;
    return vm::heap_recharge(charge_, used_ + kChargeStep);
  }
  // Lowers only the running total; the charge itself shrinks at the next recharge.
  void unaccount(uint64_t bytes) { used_ -= bytes; }
  // An estimate, not a measurement. Adding and removing a candidate must use the same formula or
  // the total would drift.
  static uint64_t held_bytes(const std::string& key, const Candidate& c) {
    return key.size() + 128 + 32 * c.clauses.size();
  }

  const rules::Task& task_;
  const std::vector<rules::Example>& train_;
  vm::Vm& vm_;
  RuleSearchState& st_;
  // Tells an orderly end, by limit or by an exact rule, apart from an error: evaluate returns Ok
  // in both cases and the loops have to look at this flag.
  bool stopped_ = false;
  vm::HeapCharge charge_;
  uint64_t used_ = 0;
  size_t max_clause_ = 1;
  bool or_ = false;
  std::vector<size_t> atom_feature_;
  std::vector<std::string> atom_text_;
  std::vector<std::vector<const JsonTree*>> values_;  // per example, per schema feature
};

// Must run before either enumeration, as it fills the caches that key and evaluate index into.
ErrorCode Search::prepare() {
  auto charge = vm::heap_charge(vm_.heap, 0);
  if (!charge) return charge.error();
  charge_ = std::move(*charge);
  or_ = allowed("or");
  // Without "and" a clause is a single atom.
  max_clause_ = allowed("and") ? 3 : 1;
  const auto& schema = task_.feature_schema;
  values_.resize(train_.size());
  for (size_t e = 0; e < train_.size(); ++e) {
    values_[e].resize(schema.size());
    for (size_t f = 0; f < schema.size(); ++f) {
      const JsonTree* v = json_find(train_[e].features, schema[f].name);
      // Null and absent both become a null pointer, so later steps need one test for a missing
      // value.
      values_[e][f] = v != nullptr && v->type != JsonType::Null ? v : nullptr;
    }
  }
  for (const rules::Atom& a : st_.atoms) {
    // The scan has no end check; it relies on the atoms having been built from this same schema.
    size_t f = 0;
    while (schema[f].name != a.feature) ++f;
    atom_feature_.push_back(f);
    // Written once per atom, because key joins these texts again for each candidate.
    auto text = json_tree_to_text(rules_atom_json(a));
    if (!text) return text.error();
    atom_text_.push_back(std::move(*text));
  }
  return kOk;
}

// rules-v2 sorts candidates by this text, so their order follows the written atoms and not the
// atom indices.
std::string Search::key(const Candidate& c) const {
  std::string k = "{\"clauses\":[";
  for (size_t i = 0; i < c.clauses.size(); ++i) {
    if (i > 0) k += ',';
    k += '[';
    for (size_t j = 0; j < c.clauses[i].size(); ++j) {
      if (j > 0) k += ',';
      k += atom_text_[c.clauses[i][j]];
    }
    k += ']';
  }
  k += "]}";
  return k;
}

// Running out of room for rejections ends the whole search with an error; they are part of the
// result and are not silently dropped.
ErrorCode Search::push_rejection(const Candidate& c, const char* reason,
                                 std::string representative) {
  JsonTree r = json_object({{"candidate", rules_write_clauses(c, st_.atoms)},
                            {"reason", JsonTree::of_string(reason)},
                            {"representative_id", JsonTree::of_string(std::move(representative))}});
  auto text = json_tree_to_text(r);
  if (!text) return kSchema;
  const uint64_t len = text->size();
  // The length is compared first, so the subtraction cannot wrap below zero; adding the two sizes
  // instead could overflow.
  if (len > kMaxRejectionBytes || st_.rejection_bytes > kMaxRejectionBytes - len) {
    return ErrorCode::Limit;
  }
  // The tree in memory is taken to need about four times its text: 200 bytes of text are charged
  // as 864.
  if (ErrorCode e = account(4 * len + 64); e != kOk) return e;
  st_.rejection_bytes += len;
  st_.rejections.push_back(std::move(r));
  return kOk;
}

// Looks for a clause that no value could satisfy, by trying values on each feature that two or
// more of its atoms share. Rejection is reported through the flag, while the return code is kept
// for real errors.
ErrorCode Search::contradiction(const Candidate& c, uint64_t n, bool& rejected) {
  rejected = false;
  for (const auto& clause : c.clauses) {
    for (size_t f = 0; f < task_.feature_schema.size(); ++f) {
      std::vector<uint32_t> on;
      for (uint32_t a : clause) {
        if (atom_feature_[a] == f) on.push_back(a);
      }
      if (on.size() < 2) continue;
      const rules::Feature& feature = task_.feature_schema[f];
      std::vector<JsonTree> tests;
      if (feature.kind == "boolean") {
        // Booleans and categories have few possible values, so all of them are tried.
        tests = {JsonTree::of_bool(false), JsonTree::of_bool(true)};
      } else if (feature.kind == "category") {
        for (const std::string& cat : feature.categories) tests.push_back(JsonTree::of_string(cat));
      } else {
        const double inf = std::numeric_limits<double>::infinity();
        for (uint32_t a : on) {
          const double k = json_number_value(st_.atoms[a].constant);
          // Comparisons change their answer only at a constant, so each constant and the doubles
          // right beside it cover every case. "gt 3" with "lt 5" is met just above 3, while "lt 3"
          // with "gt 5" is met by none.
          for (double t : {std::nextafter(k, -inf), k, std::nextafter(k, inf)}) {
            if (std::isfinite(t)) tests.push_back(JsonTree::of_float(t));
          }
        }
      }
      bool satisfiable = false;
      for (const JsonTree& t : tests) {
        if (ErrorCode e = vm::charge_work(vm_, on.size()); e != kOk) return e;
        bool all = true;
        for (uint32_t a : on) all = all && eval_on_value(st_.atoms[a], t) == rules::Truth::True;
        if (all) {
          satisfiable = true;
          break;
        }
      }
      if (!satisfiable) {
        // One impossible clause rejects the candidate, even if its other clause could hold. The
        // candidate's own number serves as the representative.
        rejected = true;
        return push_rejection(c, "contradictory_clause", "candidate-" + std::to_string(n));
      }
    }
  }
  return kOk;
}

// Counts the candidate, then rejects it, keeps it as the best or passes it over. Ok covers all of
// these and also an orderly stop, so callers check stopped_ as well.
ErrorCode Search::evaluate(const Candidate& c) {
  // The limit falls only when a further candidate turns up: with a maximum of 10, a search that
  // has exactly 10 candidates finishes normally.
  if (st_.candidate_evaluations >= st_.max_candidates) {
    st_.limit_hit = true;
    stopped_ = true;
    return kOk;
  }
  const uint64_t n = ++st_.candidate_evaluations;
  if (!st_.rules_v1) {
    bool rejected = false;
    if (ErrorCode e = contradiction(c, n, rejected); e != kOk || rejected) return e;
  }
  std::vector<size_t> missing;
  std::vector<std::string> mistakes;
  // One bit per training example, rounded up to whole bytes: 10 examples take 2 bytes.
  std::string bits((train_.size() + 7) / 8, '\0');
  for (size_t e = 0; e < train_.size(); ++e) {
    bool undecided = false;
    for (const auto& clause : c.clauses) {
      // Looks at all atoms of the candidate, including those in clauses the loop below skips, so a
      // missing value is noticed even when an earlier clause is already true.
      for (uint32_t a : clause) undecided = undecided || values_[e][atom_feature_[a]] == nullptr;
    }
    bool any_true = false;
    for (const auto& clause : c.clauses) {
      bool all = true;
      for (uint32_t a : clause) {
        // The search's own visit limit ends it without an error, and the candidate in progress is
        // left unjudged.
        if (st_.predicate_visits >= st_.max_predicate_visits) {
          st_.limit_hit = true;
          stopped_ = true;
          return kOk;
        }
        if (cancelled()) return ErrorCode::Cancelled;
        // Running out of machine instructions is an error, unlike the visit limit above; each
        // visit uses one of both.
        if (vm_.instructions >= vm_.instruction_limit) return ErrorCode::Limit;
        ++vm_.instructions;
        ++st_.predicate_visits;
        if (eval(a, e) != rules::Truth::True) all = false;
      }
      if (all) {
        any_true = true;
        // The clauses left are skipped for this example and cost no visits, whereas within a
        // clause all atoms are visited even after a false one.
        break;
      }
    }
    if (undecided) {
      missing.push_back(e);
    } else {
      // Example 10 sets bit 2 of byte 1.
      if (any_true) bits[e / 8] = static_cast<char>(bits[e / 8] | (1 << (e % 8)));
      if (any_true != train_[e].target.boolean) mistakes.push_back(train_[e].id);
    }
  }
  // A candidate that needs a value some training example lacks is rejected as a whole. rules-v2
  // records each such example, rules-v1 only the first.
  if (!missing.empty()) {
    for (size_t e : missing) {
      if (ErrorCode err = push_rejection(c, "missing_feature", train_[e].id); err != kOk) return err;
      if (st_.rules_v1) break;
    }
    return kOk;
  }
  // The size is taken now because the next statement moves the bits into the table.
  const uint64_t vector_bytes = bits.size() + 64;
  auto [it, fresh] = st_.truth_vectors.emplace(std::move(bits), n);
  if (fresh) {
    if (ErrorCode e = account(vector_bytes); e != kOk) return e;
  } else {
    // The same answers on all training examples mean the same mistakes, so the earlier candidate
    // stands for this one and is named by its number.
    return push_rejection(c, "equivalent_truth_vector", "candidate-" + std::to_string(it->second));
  }
  // Only strictly fewer mistakes replace the best, so a tie keeps the earlier candidate.
  if (!st_.best || mistakes.size() < st_.best_mistakes.size()) {
    st_.best = c;
    st_.best_mistakes = std::move(mistakes);
    if (st_.best_mistakes.empty()) {
      st_.exact_found = true;
      stopped_ = true;
    }
  }
  return kOk;
}

// Goes up by total atom count and collects the candidates of one size before evaluating them in
// key order. Smaller rules are therefore judged first, and an exact one ends the search before
// larger ones are built.
ErrorCode Search::enumerate_v2() {
  const size_t max_size = max_clause_ * (or_ ? 2 : 1);
  const auto atom_count = static_cast<uint32_t>(st_.atoms.size());
  for (size_t size = 1; size <= max_size; ++size) {
    // Only the smallest keys still evaluable matter; one more tells whether the limit falls.
    const uint64_t cap = st_.max_candidates - st_.candidate_evaluations + 1;
    std::map<std::string, Candidate> held;
    std::vector<uint32_t> seq(size, 0);
    // Lexicographic non-decreasing sequences, no index more than twice.
    auto valid_from = [&](size_t pos) {
      // Smallest valid continuation of seq[0..pos) into seq[pos..size).
      for (size_t i = pos; i < size; ++i) {
        uint32_t v = i == 0 ? 0 : seq[i - 1];
        // An atom may occur once in each of two clauses, so twice is the most that makes sense:
        // after 0, 0 the next index starts at 1.
        if (i >= 2 && seq[i - 1] == v && seq[i - 2] == v) ++v;
        if (v >= atom_count) return false;
        seq[i] = v;
      }
      return true;
    };
    bool more = valid_from(0);
    Candidate cand;
    while (more) {
      // Each mask deals the sequence out to two clauses, a set bit meaning the second. For 0, 2, 5
      // the mask 2 gives 0, 5 and 2.
      for (uint32_t mask = 0; mask < (1u << size); ++mask) {
        // Charged for each split, including those discarded below, so the enumeration itself is
        // bounded by the machine's budget.
        if (ErrorCode e = vm::charge_work_unit(vm_); e != kOk) return e;
        std::vector<uint32_t> first, second;
        for (size_t k = 0; k < size; ++k) ((mask >> k) & 1 ? second : first).push_back(seq[k]);
        if (first.empty() || first.size() > max_clause_ || second.size() > max_clause_) continue;
        if (!second.empty() && !or_) continue;
        // Repeats are allowed in the sequence but not inside one clause. The indices ascend, so
        // equal ones are neighbours.
        if (std::adjacent_find(first.begin(), first.end()) != first.end() ||
            std::adjacent_find(second.begin(), second.end()) != second.end()) {
          continue;
        }
        cand.clauses.clear();
        if (second.empty()) {
          cand.clauses.push_back(std::move(first));
        } else {
          if (first == second) continue;
          // The two orders of a pair mean the same rule; sorting gives them one key, and the map
          // then refuses the second.
          if (second < first) std::swap(first, second);
          cand.clauses.push_back(std::move(first));
          cand.clauses.push_back(std::move(second));
        }
        std::string k = key(cand);
        // With the map full, a key not below the largest held would be thrown out again at once.
        if (held.size() >= cap && !(k < held.rbegin()->first)) continue;
        const uint64_t bytes = held_bytes(k, cand);
        if (!held.emplace(std::move(k), cand).second) continue;
        if (ErrorCode e = account(bytes); e != kOk) return e;
        if (held.size() > cap) {
          auto last = std::prev(held.end());
          unaccount(held_bytes(last->first, last->second));
          held.erase(last);
        }
      }
      // Next sequence: bump the rightmost position that can grow.
      more = false;
      // With three atoms and size two the sequences run 00, 01, 02, 11, 12, 22.
      for (size_t p = size; p-- > 0;) {
        if (seq[p] + 1 >= atom_count) continue;
        ++seq[p];
        if (valid_from(p + 1)) {
          more = true;
          break;
        }
      }
    }
    for (const auto& [k, c] : held) {
      if (ErrorCode e = evaluate(c); e != kOk || stopped_) return e;
    }
    // The candidates of this size are finished with, so their bytes are given back before the next
    // size. Truth vectors and rejections stay charged.
    for (const auto& [k, c] : held) unaccount(held_bytes(k, c));
    if (ErrorCode e = vm::heap_recharge(charge_, used_); e != kOk) return e;
  }
  return kOk;
}

// Every ascending list of n distinct indices below `count`, in lexicographic order.
template <typename Fn>
ErrorCode for_each_combination(uint32_t count, size_t n, bool& stopped, Fn&& fn) {
  if (n > count) return kOk;
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  while (true) {
    if (ErrorCode e = fn(idx); e != kOk || stopped) return e;
    // Finds the rightmost index that is not yet at its highest value; those after it are then
    // reset to follow on. With four atoms taken by twos, 0, 3 is followed by 1, 2.
    size_t p = n;
    while (p > 0 && idx[p - 1] == count - n + p - 1) --p;
    if (p == 0) return kOk;
    ++idx[p - 1];
    for (size_t i = p; i < n; ++i) idx[i] = idx[i - 1] + 1;
  }
}

// Evaluates each candidate as soon as it is formed, in the order of the atom indices and without
// sorting by key, so its numbering differs from that of rules-v2.
ErrorCode Search::enumerate_v1() {
  const bool and_ = max_clause_ == 3;
  const size_t bound = or_ ? 6 : max_clause_;
  const auto count = static_cast<uint32_t>(st_.atoms.size());
  for (size_t i = 1; i <= bound; ++i) {
    if (i <= max_clause_) {
      ErrorCode e = for_each_combination(count, i, stopped_, [&](const std::vector<uint32_t>& c) {
        return evaluate(Candidate{{c}});
      });
      if (e != kOk || stopped_) return e;
    }
    if (i < 2 || !or_) continue;
    // Splits i atoms over two clauses with the first no longer than the second. For five atoms, 1
    // and 4 is skipped as too long and 2 and 3 is tried.
    for (size_t n = 1; n <= i / 2; ++n) {
      const size_t k = i - n;
      if (!((and_ && k <= 3) || (!and_ && n == 1 && k == 1))) continue;
      ErrorCode e =
          for_each_combination(count, n, stopped_, [&](const std::vector<uint32_t>& first) {
            return for_each_combination(count, k, stopped_,
                                        [&](const std::vector<uint32_t>& second) {
                                          // For clauses of equal length this keeps one of the two
                                          // mirrored orders and drops a clause paired with itself.
                                          if (!(first < second)) return kOk;
                                          return evaluate(Candidate{{first, second}});
                                        });
          });
      if (e != kOk || stopped_) return e;
    }
  }
  return kOk;
}

ErrorCode Search::run() {
  if (ErrorCode e = prepare(); e != kOk) return e;
  return st_.rules_v1 ? enumerate_v1() : enumerate_v2();
}

}  // namespace

// Ok with limit_hit set means the search stopped early at one of its own two limits, so callers
// must look at that flag before trusting the best candidate.
Expected<RuleSearchState, ErrorCode> rules_search(const rules::Task& task,
                                                  const std::vector<rules::Example>& train,
                                                  uint64_t max_candidates,
                                                  uint64_t max_predicate_visits, vm::Vm& vm,
                                                  bool rules_v1) {
  RuleSearchState st;
  auto atoms = rules_build_atoms(task, train, rules_v1);
  if (!atoms) return unexpected(atoms.error());
  st.atoms = std::move(*atoms);
  st.max_candidates = max_candidates;
  st.max_predicate_visits = max_predicate_visits;
  st.rules_v1 = rules_v1;
  // The state must already hold the atoms, the limits and the version, since the search reads them
  // from it and writes its findings back into the same object.
  Search search(task, train, vm, st);
  if (ErrorCode e = search.run(); e != kOk) return unexpected(e);
  return st;
}

}  // namespace tuvo::runtime::learned
