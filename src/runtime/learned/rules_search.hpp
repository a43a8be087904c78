// The rule learner's forms and search: rules and their three-valued atom evaluation, the rule
// task and its validation, the atom table, candidate enumeration (both calculation versions)
// and the evaluation of each candidate against the training examples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

inline constexpr size_t kMaxRuleAtoms = 100000;
inline constexpr uint64_t kMaxRejectionBytes = 67108864;

namespace rules {

struct Rule {
  std::vector<Clause> clauses;
};

enum class Truth : uint8_t { False = 0, True = 1, Undecided = 2 };

struct Task {
  std::string id;
  std::vector<Feature> feature_schema;
  std::vector<JsonTree> target_labels;
  std::vector<std::string> allowed;
  FeatureValues known_facts = JsonTree::of_object();
};

struct Options {
  uint64_t max_candidates = 100000;
  uint64_t max_predicate_visits = 5000000;
};

}  // namespace rules

Expected<rules::Rule, ErrorCode> rules_decode_rule(const JsonTree& tree);
rules::Truth rules_eval_atom(const rules::Atom& atom, const FeatureValues& record);

// Object or positional form of 4 or 5 values.
Expected<rules::Task, ErrorCode> rules_decode_task(const JsonTree& tree);
// Object or positional form of exactly 2 values; null is absent; out of range is 36.
Expected<rules::Options, ErrorCode> rules_decode_options(const JsonTree& tree);

// All checks in order (36 on the first failure); merges the known facts into every example.
[[nodiscard]] ErrorCode rules_validate(const rules::Task& task, std::vector<rules::Example>& train,
                                       std::vector<rules::Example>& holdout);

// The atom table: 17 past 100,000 atoms, 22 when empty.
Expected<std::vector<rules::Atom>, ErrorCode> rules_build_atoms(
    const rules::Task& task, const std::vector<rules::Example>& train, bool rules_v1);

// Clauses of atom indices, each ascending.
struct Candidate {
  std::vector<std::vector<uint32_t>> clauses;
  bool operator==(const Candidate&) const = default;
};

// {"clauses": [[atom, ...], ...]} with atom objects of the four keys.
JsonTree rules_write_clauses(const Candidate& candidate, const std::vector<rules::Atom>& atoms);
JsonTree rules_atom_json(const rules::Atom& atom);

struct RuleSearchState {
  std::vector<rules::Atom> atoms;
  std::vector<JsonTree> rejections;
  std::optional<Candidate> best;
  std::vector<std::string> best_mistakes;
  std::unordered_map<std::string, uint64_t> truth_vectors;  // packed bits -> candidate number
  uint64_t max_candidates = 0;
  uint64_t max_predicate_visits = 0;
  uint64_t candidate_evaluations = 0;
  uint64_t predicate_visits = 0;
  uint64_t rejection_bytes = 0;
  bool rules_v1 = false;
  bool exact_found = false;
  bool limit_hit = false;

  const char* search_status() const {
    return limit_hit ? "limit_exhausted" : exact_found ? "exact_found" : "exhausted";
  }
};

Expected<RuleSearchState, ErrorCode> rules_search(const rules::Task& task,
                                                  const std::vector<rules::Example>& train,
                                                  uint64_t max_candidates,
                                                  uint64_t max_predicate_visits, vm::Vm& vm,
                                                  bool rules_v1);

}  // namespace tuvo::runtime::learned
