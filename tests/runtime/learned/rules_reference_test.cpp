// The rule search against a plain, slow rendering of its definition: every candidate of a size
// held and keyed, every atom evaluated with the shared three-valued evaluation, units counted
// as the definition charges them. Random small tasks must agree in result, units and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/rules_search.hpp"

namespace tuvo::runtime::learned::rules_reference_test {
namespace {

using Clauses = std::vector<std::vector<uint32_t>>;

// What one run leaves behind, in a form that compares directly: rejections and rule as JSON text,
// mistakes as example ids. When a limit stops the run, or no candidate was kept, best and mistakes
// are both empty while the counters keep what was spent.
struct Outcome {
  std::vector<std::string> rejections;
  std::string best;
  std::vector<std::string> mistakes;
  uint64_t evaluations = 0, visits = 0, units = 0;
  bool limit = false, exact = false;
};

std::string text(const JsonTree& t) { return *json_tree_to_text(t); }

// Tries candidates in the definition's order until one is exact, a limit is met or none is left.
// The atom table is dereferenced unchecked, so the caller must already know that rules_build_atoms
// succeeds for this task.
Outcome reference(const rules::Task& task, const std::vector<rules::Example>& train,
                  uint64_t max_c, uint64_t max_v, bool v1) {
  Outcome out;
  const std::vector<rules::Atom> atoms = *rules_build_atoms(task, train, v1);
  auto has = [&](const char* w) {
    return std::find(task.allowed.begin(), task.allowed.end(), w) != task.allowed.end();
  };
  const bool or_ = has("or");
  // A clause holds up to three atoms when "and" is allowed, otherwise exactly one.
  const size_t max_clause = has("and") ? 3 : 1;
  std::map<std::string, uint64_t> vectors;
  std::optional<Clauses> best;
  auto json = [&](const Clauses& c) { return rules_write_clauses(Candidate{c}, atoms); };
  auto reject = [&](const Clauses& c, const char* reason, const std::string& rep) {
    out.rejections.push_back(text(json_object({{"candidate", json(c)},
                                               {"reason", JsonTree::of_string(reason)},
                                               {"representative_id", JsonTree::of_string(rep)}})));
  };
  // True when the search stops.
  auto evaluate = [&](const Clauses& c) -> bool {
    // The check comes before the count, so a limit is reported only when one more candidate is
    // wanted. With max_c 3 and exactly three candidates, the run ends without limit.
    if (out.evaluations >= max_c) return out.limit = true;
    // Numbers start at 1 and count rejected candidates too; representative ids are built from
    // them.
    const uint64_t n = ++out.evaluations;
    // A clause is contradictory when some feature with two or more atoms in it has no test value
    // that makes them all true. This is settled before any example is visited, so it costs units
    // but no visits.
    if (!v1) {
      for (const auto& clause : c) {
        for (const rules::Feature& f : task.feature_schema) {
          std::vector<const rules::Atom*> on;
          for (uint32_t a : clause) {
            if (atoms[a].feature == f.name) on.push_back(&atoms[a]);
          }
          if (on.size() < 2) continue;
          std::vector<JsonTree> tests;
          if (f.kind == "boolean") tests = {JsonTree::of_bool(false), JsonTree::of_bool(true)};
          if (f.kind == "category") {
            for (const auto& cat : f.categories) tests.push_back(JsonTree::of_string(cat));
          }
          if (f.kind == "number") {
            const double inf = std::numeric_limits<double>::infinity();
            for (const rules::Atom* a : on) {
              const double k = a->constant.f;
              // Truth can change only at a constant, so the constant and its two neighbouring
              // doubles stand for whole intervals. For x gt 3 and x lt 4 the values below 3 and 3
              // itself fail and the one just above 3 passes, after 3 x 2 = 6 units.
              for (double t : {std::nextafter(k, -inf), k, std::nextafter(k, inf)}) {
                if (std::isfinite(t)) tests.push_back(JsonTree::of_float(t));
              }
            }
          }
          bool sat = false;
          for (const JsonTree& t : tests) {
            // All the feature's atoms are charged for each value tried, although the evaluation
            // below stops at the first one that is not true.
            out.units += on.size();
            const JsonTree record = json_object({{f.name, t}});
            bool all = true;
            for (const rules::Atom* a : on) all = all && rules_eval_atom(*a, record) == rules::Truth::True;
            if (all) {
              sat = true;
              break;
            }
          }
          if (!sat) {
            reject(c, "contradictory_clause", "candidate-" + std::to_string(n));
            return false;
          }
        }
      }
    }
    // One character per example: 1 for true, 0 for false, 2 for undecided.
    std::string vector;
    std::vector<std::string> missing, mistakes;
    for (const rules::Example& e : train) {
      // Looks at all atoms of the candidate without charge, including those in clauses that the
      // visiting loop will not reach. A null feature therefore marks the example undecided even
      // when an earlier clause is already true.
      bool undecided = false;
      for (const auto& clause : c) {
        for (uint32_t a : clause) {
          undecided = undecided || rules_eval_atom(atoms[a], e.features) == rules::Truth::Undecided;
        }
      }
      bool any = false;
      // Clauses stop at the first true one, but inside a clause all atoms are visited even after a
      // false one. The visit limit is checked per atom, so it can end the run in the middle of a
      // candidate.
      for (const auto& clause : c) {
        bool all = true;
        for (uint32_t a : clause) {
          if (out.visits >= max_v) return out.limit = true;
          ++out.units;
          ++out.visits;
          all = rules_eval_atom(atoms[a], e.features) == rules::Truth::True && all;
        }
        if (all) {
          any = true;
          break;
        }
      }
      if (undecided) {
        vector += '2';
        missing.push_back(e.id);
      } else {
        vector += any ? '1' : '0';
        if (any != e.target.boolean) mistakes.push_back(e.id);
      }
    }
    // Returns before the vector is stored, so an undecided candidate never represents later ones.
    // Version 1 reports just the first undecided example, version 2 one rejection for each.
    if (!missing.empty()) {
      for (const auto& id : missing) {
        reject(c, "missing_feature", id);
        if (v1) break;
      }
      return false;
    }
    if (auto it = vectors.find(vector); it != vectors.end()) {
      reject(c, "equivalent_truth_vector", "candidate-" + std::to_string(it->second));
      return false;
    }
    vectors[vector] = n;
    // Strictly fewer mistakes are needed to replace the best, so a tie keeps the earlier
    // candidate. No mistakes at all ends the search.
    if (!best || mistakes.size() < out.mistakes.size()) {
      best = c;
      out.mistakes = mistakes;
      if (mistakes.empty()) return out.exact = true;
    }
    return false;
  };

  const auto count = static_cast<uint32_t>(atoms.size());
  // Lists the strictly increasing index lists of length k in lexicographic order: three atoms and
  // k = 2 give 01, 02, 12. A k above the atom count gives none.
  auto combos = [&](size_t k) {
    std::vector<std::vector<uint32_t>> all;
    std::vector<uint32_t> cur;
    std::function<void(uint32_t)> rec = [&](uint32_t from) {
      if (cur.size() == k) {
        all.push_back(cur);
        return;
      }
      for (uint32_t i = from; i < count; ++i) {
        cur.push_back(i);
        rec(i + 1);
        cur.pop_back();
      }
    };
    rec(0);
    return all;
  };
  bool stop = false;
  if (!v1) {
    const size_t max_size = max_clause * (or_ ? 2 : 1);
    for (size_t size = 1; size <= max_size && !stop; ++size) {
      std::vector<std::vector<uint32_t>> seqs;
      std::vector<uint32_t> cur;
      // Builds non-decreasing sequences in which an index appears at most twice, since an atom may
      // stand once in each of two clauses. Three atoms give 6 sequences of size 2 and 7 of size 3,
      // the three triple repeats being left out.
      std::function<void(uint32_t)> rec = [&](uint32_t from) {
        if (cur.size() == size) {
          seqs.push_back(cur);
          return;
        }
        for (uint32_t i = from; i < count; ++i) {
          if (std::count(cur.begin(), cur.end(), i) >= 2) continue;
          cur.push_back(i);
          rec(i);
          cur.pop_back();
        }
      };
      rec(0);
      std::set<Clauses> set;
      for (const auto& seq : seqs) {
        // Bit k of the mask sends atom k to the second clause. All 2^size masks cost a unit,
        // including those dropped below, and the whole size is charged before its first candidate
        // is evaluated.
        for (uint32_t mask = 0; mask < (1u << size); ++mask) {
          ++out.units;
          std::vector<uint32_t> a, b;
          for (size_t k = 0; k < size; ++k) ((mask >> k) & 1 ? b : a).push_back(seq[k]);
          auto dup = [](const std::vector<uint32_t>& v) {
            return std::set<uint32_t>(v.begin(), v.end()).size() != v.size();
          };
          if (a.empty() || a.size() > max_clause || b.size() > max_clause) continue;
          if (!b.empty() && !or_) continue;
          if (dup(a) || dup(b)) continue;
          // The smaller clause goes first, so the two mirrored splits of a sequence become one
          // entry in the set. Two equal clauses are dropped.
          if (b.empty()) {
            set.insert({a});
          } else if (a != b) {
            set.insert(a < b ? Clauses{a, b} : Clauses{b, a});
          }
        }
      }
      std::vector<std::pair<std::string, Clauses>> keyed;
      // Version 2 evaluates a size in the order of the JSON text, not of atom indexes. As text, a
      // constant 10.0 comes before 2.0.
      for (const auto& c : set) keyed.emplace_back(text(json(c)), c);
      std::sort(keyed.begin(), keyed.end());
      for (const auto& [k, c] : keyed) {
        if ((stop = evaluate(c))) break;
      }
    }
  } else {
    // Version 1 works in index order and charges nothing for enumeration. For each total atom
    // count, single clauses come first, then pairs with the shorter clause leading: total 4 gives
    // 1+3, then 2+2.
    const size_t bound = or_ ? 6 : max_clause;
    for (size_t i = 1; i <= bound && !stop; ++i) {
      if (i <= max_clause) {
        for (const auto& c : combos(i)) {
          if ((stop = evaluate({c}))) break;
        }
      }
      if (stop || i < 2 || !or_) continue;
      for (size_t n = 1; n <= i / 2 && !stop; ++n) {
        const size_t k = i - n;
        if (!((max_clause == 3 && k <= 3) || (max_clause == 1 && n == 1 && k == 1))) continue;
        for (const auto& first : combos(n)) {
          for (const auto& second : combos(k)) {
            // This break leaves just the inner loop; the check after it carries the stop outwards.
            if (first < second && (stop = evaluate({first, second}))) break;
          }
          if (stop) break;
        }
      }
    }
  }
  if (best && !out.limit) out.best = text(json(*best));
  if (out.limit) out.mistakes.clear();
  return out;
}

TEST(RulesReference, RandomTasksAgree) {
  std::mt19937 rng(20261215);
  // The standard fixes the output sequence of mt19937 but not that of the distributions, so a
  // plain remainder keeps the rounds the same on all platforms.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* words[] = {"eq", "ne", "lt", "le", "gt", "ge", "not", "and", "or"};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    rules::Task task;
    task.id = "t";
    task.target_labels = {JsonTree::of_bool(false), JsonTree::of_bool(true)};
    const int features = 1 + pick(2);
    for (int f = 0; f < features; ++f) {
      const int kind = pick(3);
      rules::Feature feature{"f" + std::to_string(f), kind == 0 ? "number" : kind == 1 ? "boolean" : "category",
                             pick(2) == 0, {}};
      if (kind == 2) feature.categories = {"r", "g", "b"};
      task.feature_schema.push_back(feature);
    }
    for (const char* w : words) {
      if (pick(3) == 0) task.allowed.push_back(w);
    }
    // The two-letter words other than "or" are the comparisons. A task needs at least one, so eq
    // or lt is added when none was drawn.
    if (std::none_of(task.allowed.begin(), task.allowed.end(),
                     [](const std::string& w) { return w.size() == 2 && w != "or"; })) {
      task.allowed.push_back(pick(2) ? "eq" : "lt");
    }
    std::vector<rules::Example> train;
    const int examples = 2 + pick(3);
    for (int e = 0; e < examples; ++e) {
      JsonTree features = JsonTree::of_object();
      for (const rules::Feature& f : task.feature_schema) {
        JsonTree v;
        if (f.nullable && pick(4) == 0) {
          v = JsonTree::null();
        } else if (f.kind == "number") {
          // Just four values, 0 to 1.5, so examples often share one and different atoms often give
          // the same truth vector.
          v = JsonTree::of_float(pick(4) * 0.5);
        } else if (f.kind == "boolean") {
          v = JsonTree::of_bool(pick(2));
        } else {
          v = JsonTree::of_string(f.categories[pick(3)]);
        }
        json_set(features, f.name, v);
      }
      train.push_back(rules::Example{"e" + std::to_string(e), features, JsonTree::of_bool(pick(2))});
    }
    // Half the draws are small, so that some rounds can end at either limit and others run to the
    // end.
    const uint64_t max_c = 1 + pick(pick(2) ? 40 : 2000);
    const uint64_t max_v = 1 + pick(pick(2) ? 300 : 20000);
    const bool v1 = pick(3) == 0;
    auto atoms = rules_build_atoms(task, train, v1);
    // Skips tasks without atoms, such as lt over boolean features alone, and tables too large for
    // a reference that holds all candidates of a size at once.
    if (!atoms || atoms->size() > 14) continue;
    auto machine = vm::hostcall_testing::make_vm();
    const uint64_t before = machine->instructions;
    auto st = rules_search(task, train, max_c, max_v, *machine, v1);
    ASSERT_TRUE(st.has_value()) << round;
    Outcome want = reference(task, train, max_c, max_v, v1);
    std::vector<std::string> got_rejections;
    for (const JsonTree& r : st->rejections) got_rejections.push_back(text(r));
    EXPECT_EQ(got_rejections, want.rejections) << round;
    EXPECT_EQ(st->candidate_evaluations, want.evaluations) << round;
    EXPECT_EQ(st->predicate_visits, want.visits) << round;
    EXPECT_EQ(machine->instructions - before, want.units) << round;
    EXPECT_EQ(st->limit_hit, want.limit) << round;
    EXPECT_EQ(st->exact_found, want.exact) << round;
    // The reference reports no rule after a limit, so whatever the search still holds as its best
    // is left out then.
    const std::string best = st->best && !st->limit_hit ? text(rules_write_clauses(*st->best, st->atoms)) : "";
    EXPECT_EQ(best, want.best) << round;
    if (!st->limit_hit) {
      EXPECT_EQ(st->best_mistakes, want.mistakes) << round;
    }
    ++compared;
  }
  // Rounds may be skipped above, so this keeps the test from passing with hardly any comparison
  // made.
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace tuvo::runtime::learned::rules_reference_test
