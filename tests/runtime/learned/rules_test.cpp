// The rule learner: atom evaluation, task validation, the atom table, the search's order,
// charges and rejections, and the learning result with its status and verification.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/rules_learn.hpp"
#include "runtime/learned/rules_search.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::learned::rules_test {
namespace {

using vm::Slot;
using vm::hostcall_testing::make_vm;

// A text that does not parse records a failure and gives a null tree, so the calling test goes on
// instead of reading an empty result.
JsonTree tree(std::string_view text) {
  auto t = read_json_tree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? std::move(*t) : JsonTree::null();
}

std::string text_of(const JsonTree& t) {
  auto s = json_tree_to_text(t);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

// Follows object members only; array elements are reached through .array by the caller. The result
// refers into t, which must outlive it. A missing member records a failure and gives a static
// null, which stays valid after the return.
const JsonTree& at(const JsonTree& t, std::string_view path) {
  const JsonTree* cur = &t;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    cur = json_find(*cur, path.substr(start, end - start));
    if (cur == nullptr) {
      ADD_FAILURE() << "no " << path;
      static const JsonTree null;
      return null;
    }
    start = end + 1;
  }
  return *cur;
}

// A new machine is made for each test, but its instruction count runs on across the learn calls
// within one test. Tests that check charges therefore take the difference around a call.
struct RulesLearn : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = make_vm();

  Slot value(std::string_view json) {
    auto v = json_text_to_value(json, *machine);
    EXPECT_TRUE(v.has_value()) << json;
    return v ? std::move(*v) : Slot();
  }
  // Builds the four arguments on the machine's heap in the order the learner expects: task,
  // training examples, holdout, options. It hands back the error, for tests of refusals; learned
  // is the form for calls that must succeed.
  Expected<JsonTree, ErrorCode> learn(std::string_view task, std::string_view train,
                                      std::string_view holdout = "[]",
                                      std::string_view options = "{}", bool v1 = false) {
    Slot args[] = {value(task), value(train), value(holdout), value(options)};
    return rules_learn_tree(args, 4, *machine, v1);
  }
  // On an error the test is marked failed and an empty object returned, so later lookups through
  // at report missing members instead of crashing.
  JsonTree learned(std::string_view task, std::string_view train, std::string_view holdout = "[]",
                   std::string_view options = "{}", bool v1 = false) {
    auto r = learn(task, train, holdout, options, v1);
    EXPECT_TRUE(r.has_value()) << (r ? 0 : static_cast<int>(r.error()));
    return r ? std::move(*r) : JsonTree::of_object();
  }
};

// Positional form: id, features as name, kind, nullable and categories, then target labels and
// allowed operators. With the examples below, x gt 2 is the first exact rule.
inline constexpr std::string_view kXTask = R"(["t",[["x","number",false,[]]],[false,true],["gt"]])";
inline constexpr std::string_view kXTrain =
    R"([["e1",{"x":1},false],["e2",{"x":2},false],["e3",{"x":3},true]])";

// Builds a holdout with a known score under the rule x gt 2. For example 9, 2, 9 gives 20 examples
// of which 18 are predicted correctly. The ids h0, h1 and so on keep clear of the training ids,
// which would otherwise be refused as repeats.
std::string holdout_of(int n_true_right, int n_true_wrong, int n_false_right) {
  // Under the rule x gt 2: x 3 predicts true, x 1 predicts false.
  std::string out = "[";
  int id = 0;
  auto add = [&](int x, bool target) {
    if (id > 0) out += ",";
    out += "[\"h" + std::to_string(id++) + "\",{\"x\":" + std::to_string(x) + "}," +
           (target ? "true" : "false") + "]";
  };
  for (int i = 0; i < n_true_right; ++i) add(3, true);
  for (int i = 0; i < n_true_wrong; ++i) add(1, true);
  for (int i = 0; i < n_false_right; ++i) add(1, false);
  return out + "]";
}

// ---- atom evaluation -----------------------------------------------------------------------

TEST(RulesAtom, EvaluatesThreeValued) {
  using rules::Truth;
  // The rows fix these rules: 1 equals 1.0, and eq across types is false, while lt across types is
  // undecided. An absent or null feature and an unknown operator are undecided too, and negation
  // leaves undecided as it is instead of turning it into true.
  struct Case {
    const char* atom;
    const char* record;
    Truth want;
  } cases[] = {
      {R"({"feature":"a","operator":"eq","constant":1.0,"negated":false})", R"({"a":1})", Truth::True},
      {R"({"feature":"a","operator":"eq","constant":1,"negated":false})", R"({"a":"1"})", Truth::False},
      {R"({"feature":"a","operator":"lt","constant":1,"negated":false})", R"({"a":"1"})", Truth::Undecided},
      {R"({"feature":"a","operator":"lt","constant":1,"negated":true})", R"({"a":5})", Truth::True},
      {R"({"feature":"a","operator":"lt","constant":1,"negated":true})", R"({"a":0})", Truth::False},
      {R"({"feature":"a","operator":"ne","constant":"r","negated":false})", R"({"a":"g"})", Truth::True},
      {R"({"feature":"a","operator":"eq","constant":1,"negated":true})", R"({})", Truth::Undecided},
      {R"({"feature":"a","operator":"eq","constant":1,"negated":false})", R"({"a":null})", Truth::Undecided},
      {R"({"feature":"a","operator":"ge","constant":1,"negated":true})", R"({"a":null})", Truth::Undecided},
      {R"({"feature":"a","operator":"xx","constant":1,"negated":false})", R"({"a":1})", Truth::Undecided},
  };
  for (const Case& c : cases) {
    // The three brackets are the positional rule, its clause list and one clause, so the atom
    // under test is clauses[0][0].
    auto rule = rules_decode_rule(tree(std::string("[[[") + c.atom + "]]]"));
    ASSERT_TRUE(rule.has_value()) << c.atom;
    EXPECT_EQ(rules_eval_atom(rule->clauses[0][0], tree(c.record)), c.want) << c.atom << c.record;
  }
  // An empty clause list is a well-formed rule. An unknown key is refused, and so is a positional
  // atom without its fourth field, the negation.
  EXPECT_TRUE(rules_decode_rule(tree(R"({"clauses":[]})")).has_value());
  EXPECT_FALSE(rules_decode_rule(tree(R"({"clauses":[],"x":1})")).has_value());
  EXPECT_FALSE(rules_decode_rule(tree(R"([[[["a","eq",1]]]])")).has_value());
}

// ---- validation ----------------------------------------------------------------------------

TEST_F(RulesLearn, ValidationRefusals) {
  // In order: labels reversed, too few and too many; no comparison among the operators, a repeated
  // one, an unknown one and none; an empty id; known facts that clash with the examples, name an
  // undeclared feature or are null; one element too many and one too few. The known facts are the
  // optional fifth element.
  const char* tasks[] = {
      R"(["t",[["x","number",false,[]]],[true,false],["gt"]])",
      R"(["t",[["x","number",false,[]]],[false],["gt"]])",
      R"(["t",[["x","number",false,[]]],[false,true,true],["gt"]])",
      R"(["t",[["x","number",false,[]]],[false,true],["and","or"]])",
      R"(["t",[["x","number",false,[]]],[false,true],["eq","gt","eq"]])",
      R"(["t",[["x","number",false,[]]],[false,true],["gt","xor"]])",
      R"(["t",[["x","number",false,[]]],[false,true],[]])",
      R"(["",[["x","number",false,[]]],[false,true],["gt"]])",
      R"(["t",[["x","number",false,[]]],[false,true],["gt"],{"x":2}])",
      R"(["t",[["x","number",false,[]]],[false,true],["gt"],{"y":2}])",
      R"(["t",[["x","number",true,[]]],[false,true],["gt"],{"x":null}])",
      R"(["t",[["x","number",false,[]]],[false,true],["gt"],{},1])",
      R"(["t",[["x","number",false,[]]],[false,true]])",
  };
  // The training list is the valid one throughout, so the refusal comes from the task or from its
  // facts meeting those examples.
  for (const char* task : tasks) {
    auto r = learn(task, kXTrain);
    ASSERT_FALSE(r.has_value()) << task;
    EXPECT_EQ(r.error(), ErrorCode::Schema) << task;
  }
  // Example refusals: a repeated id across lists, an unknown key, an absent feature.
  auto dup = learn(kXTask, kXTrain, R"([["e1",{"x":1},true]])");
  auto unknown = learn(kXTask, R"([["e1",{"x":1,"y":2},false]])");
  auto absent = learn(kXTask, R"([["e1",{},false]])");
  // A refused example gives the same error code as a refused task.
  for (auto* r : {&dup, &unknown, &absent}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error(), ErrorCode::Schema);
  }
}

// A known fact fills in a feature that an example leaves out, as c in e1, and may be repeated with
// the same value, as in e2. A different value is refused, not overwritten. The result holds the
// merged examples.
TEST_F(RulesLearn, KnownFactsMergeIntoExamples) {
  const std::string task =
      R"(["t",[["x","number",false,[]],["c","category",false,["a","b"]]],[false,true],["eq","gt"],{"c":"a"}])";
  JsonTree r = learned(task, R"([["e1",{"x":1},false],["e2",{"x":3,"c":"a"},true]])");
  EXPECT_EQ(text_of(at(r, "train")),
            R"([{"features":{"c":"a","x":1},"id":"e1","target":false},)"
            R"({"features":{"c":"a","x":3},"id":"e2","target":true}])");
  EXPECT_EQ(text_of(at(r, "task.known_facts")), R"({"c":"a"})");
  auto clash = learn(task, R"([["e1",{"x":1,"c":"b"},false]])");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), ErrorCode::Schema);
}

// ---- atom table ----------------------------------------------------------------------------

std::string constants_of(const std::vector<rules::Atom>& atoms) {
  // Writes the atoms in table order, with an n after the constant of a negated one, so the
  // expected strings below check order, constants and negation together.
  std::string out;
  for (const rules::Atom& a : atoms) out += text_of(a.constant) + (a.negated ? "n " : " ");
  return out;
}

// The values 2, 1 and 2.0 reduce to the distinct numbers 1 and 2, with the midpoint 1.5 between
// them. Constants are kept as doubles in rising order, and since "not" is allowed, each atom is
// followed at once by its negation.
TEST(RulesAtoms, ConstantsAndMidpoints) {
  auto task = rules_decode_task(tree(R"(["t",[["x","number",false,[]]],[false,true],["gt","not"]])"));
  ASSERT_TRUE(task.has_value());
  auto train = rules_decode_examples(
      tree(R"([["a",{"x":2},false],["b",{"x":1},false],["c",{"x":2.0},true]])"));
  ASSERT_TRUE(train.has_value());
  auto atoms = rules_build_atoms(*task, *train, false);
  ASSERT_TRUE(atoms.has_value());
  EXPECT_EQ(constants_of(*atoms), "1.0 1.0n 1.5 1.5n 2.0 2.0n ");

  // The midpoint of these two is 0, but their difference, 3e308, is beyond the largest double,
  // about 1.8e308. Version 2 still gives three constants; version 1 gives just the two values, and
  // that must stay so for results made with it.
  auto wide = rules_decode_examples(tree(R"([["a",{"x":-1.5e308},false],["b",{"x":1.5e308},true]])"));
  ASSERT_TRUE(wide.has_value());
  task->allowed = {"ge"};
  auto v2 = rules_build_atoms(*task, *wide, false);
  auto v1 = rules_build_atoms(*task, *wide, true);
  ASSERT_TRUE(v2 && v1);
  EXPECT_EQ(v2->size(), 3u);
  EXPECT_EQ(text_of((*v2)[1].constant), "0.0");
  EXPECT_EQ(v1->size(), 2u);

  // Operator order follows `allowed` within a feature; categories keep their order.
  auto mixed = rules_decode_task(tree(
      R"(["t",[["c","category",false,["r","g"]],["b","boolean",false,[]]],[false,true],["ne","lt","eq"]])"));
  ASSERT_TRUE(mixed.has_value());
  // The training list passed here has neither c nor b, so these constants come from the declared
  // categories and from the two booleans, not from examples. lt gives no atoms for either kind,
  // which leaves 2 features x 2 operators x 2 constants = 8.
  auto m = rules_build_atoms(*mixed, *train, false);
  ASSERT_TRUE(m.has_value());
  std::string order;
  for (const rules::Atom& a : *m) order += a.feature + a.op + text_of(a.constant) + " ";
  EXPECT_EQ(order, "cne\"r\" cne\"g\" ceq\"r\" ceq\"g\" bnefalse bnetrue beqfalse beqtrue ");
}

TEST(RulesAtoms, EmptyAndOversizedTables) {
  // An ordering operator on a boolean feature gives no atom. The task itself decodes, and the
  // empty table is refused only when the atoms are built.
  auto boolean = rules_decode_task(tree(R"(["t",[["b","boolean",false,[]]],[false,true],["lt"]])"));
  auto train = rules_decode_examples(tree(R"([["a",{"b":true},false]])"));
  ASSERT_TRUE(boolean && train);
  auto empty = rules_build_atoms(*boolean, *train, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), ErrorCode::UnsupportedOperation);

  auto task = rules_decode_task(tree(
      R"(["t",[["x","number",false,[]]],[false,true],["eq","ne","lt","le","gt","ge"]])"));
  ASSERT_TRUE(task.has_value());
  std::vector<rules::Example> many;
  // 10,000 distinct values have 9,999 midpoints between them, so there are 19,999 constants. Six
  // operators would make 119,994 atoms, which is over the limit.
  for (int i = 0; i < 10000; ++i) {
    many.push_back(rules::Example{"e" + std::to_string(i), tree("{\"x\":" + std::to_string(i) + "}"),
                                  JsonTree::of_bool(false)});
  }
  auto big = rules_build_atoms(*task, many, false);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), ErrorCode::Limit);
  task->allowed.resize(5);  // 5 x 19,999 atoms fit
  auto fits = rules_build_atoms(*task, many, false);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 99995u);
}

// ---- the search ----------------------------------------------------------------------------

TEST_F(RulesLearn, WorkedExample) {
  // The constants are 1, 1.5, 2, 2.5 and 3. x gt 1 is wrong on e2, x gt 1.5 has the same truth
  // vector and is rejected, and x gt 2 is exact and ends the search. The atoms for 2.5 and 3 are
  // never evaluated, but their masks are in the charge, because a size is split in full first.
  const uint64_t before = machine->instructions;
  JsonTree r = learned(kXTask, kXTrain);
  EXPECT_EQ(machine->instructions - before, 19u);  // 10 split masks, 9 atom evaluations
  // The rule is exact on the training examples, yet without a holdout there is nothing to validate
  // it with.
  EXPECT_EQ(at(r, "status").text, "insufficient_evidence");
  EXPECT_EQ(at(r, "training_report.search_status").text, "exact_found");
  EXPECT_EQ(text_of(at(r, "limits_used")),
            R"({"candidate_evaluations":3,"predicate_visits":9,"split_evaluations":0})");
  EXPECT_EQ(text_of(at(r, "model_or_rule")),
            R"({"clauses":[[{"constant":2.0,"feature":"x","negated":false,"operator":"gt"}]]})");
  EXPECT_EQ(text_of(at(r, "training_report.rejections")),
            R"([{"candidate":{"clauses":[[{"constant":1.5,"feature":"x","negated":false,"operator":"gt"}]]},)"
            R"("reason":"equivalent_truth_vector","representative_id":"candidate-1"}])");
  EXPECT_EQ(text_of(at(r, "options")), R"({"max_candidates":100000,"max_predicate_visits":5000000})");
  EXPECT_EQ(text_of(at(r, "validation_report")),
            R"({"holdout_trace":[],"metrics":{"accuracy":null,"correct":0,"count":0,"per_label":)"
            R"([{"correct":0,"count":0,"label":false},{"correct":0,"count":0,"label":true}]}})");
  EXPECT_EQ(text_of(at(r, "source_ids")), R"(["e1","e2","e3"])");
  EXPECT_EQ(at(r, "calculation_version").text, "rules-v2");
  // Counts the top-level members of the result, so a member added or dropped has to be reflected
  // here.
  EXPECT_EQ(r.object.size(), 13u);

  // With only 18 units left the search runs out of instructions.
  machine->instruction_limit = machine->instructions + 18;
  // The limit applies to the machine's running total, which is why it was set relative to the
  // units already used. The same call cost 19 above, so it falls one short.
  auto short_budget = learn(kXTask, kXTrain);
  ASSERT_FALSE(short_budget.has_value());
  EXPECT_EQ(short_budget.error(), ErrorCode::Limit);
}

// Both examples are true, one with b false and one with b true. Neither single atom covers both,
// so the search must go on to the pair, which does.
TEST_F(RulesLearn, TwoAtomEnumerationOrderAndCharges) {
  const std::string task = R"(["t",[["b","boolean",false,[]]],[false,true],["eq","or"]])";
  const std::string train = R"([["p",{"b":false},true],["q",{"b":true},true]])";
  // Both versions make the same 7 visits. Version 2 also pays for its splits: 2 sequences x 2
  // masks for size 1 and 3 sequences x 4 masks for size 2, so 4 + 12 + 7 = 23.
  for (bool v1 : {false, true}) {
    const uint64_t before = machine->instructions;
    JsonTree r = learned(task, train, "[]", "{}", v1);
    // Visits: 2 + 2 for the single atoms, then 1 + 2 for (a0 or a1).
    EXPECT_EQ(machine->instructions - before, v1 ? 7u : 23u) << v1;
    EXPECT_EQ(at(r, "limits_used.candidate_evaluations").u, 3u);
    EXPECT_EQ(at(r, "limits_used.predicate_visits").u, 7u);
    EXPECT_EQ(text_of(at(r, "model_or_rule")),
              R"({"clauses":[[{"constant":false,"feature":"b","negated":false,"operator":"eq"}],)"
              R"([{"constant":true,"feature":"b","negated":false,"operator":"eq"}]]})");
  }
  // Without connectives every candidate is one atom: two candidates, then exhausted.
  JsonTree single = learned(R"(["t",[["b","boolean",false,[]]],[false,true],["eq"]])", train);
  EXPECT_EQ(at(single, "limits_used.candidate_evaluations").u, 2u);
  EXPECT_EQ(at(single, "training_report.search_status").text, "exhausted");
  EXPECT_EQ(at(single, "status").text, "insufficient_evidence");
  // Every candidate rejected: exhausted without a rule.
  JsonTree none = learned(R"(["t",[["y","boolean",true,[]]],[false,true],["eq"]])",
                          R"([["p",{"y":null},true]])", R"([["h",{"y":true},true]])");
  // y is null in the one training example, so both atoms are undecided there and rejected. With no
  // rule nothing is predicted: the trace stays empty although a holdout was given, and the status
  // is candidate, not insufficient_evidence.
  EXPECT_EQ(at(none, "training_report.search_status").text, "exhausted");
  EXPECT_EQ(at(none, "status").text, "candidate");
  EXPECT_EQ(at(none, "model_or_rule").type, JsonType::Null);
  EXPECT_EQ(text_of(at(none, "validation_report.holdout_trace")), "[]");
}

TEST_F(RulesLearn, ContradictoryClauseOnlyInV2) {
  // x in {3, 5} gives constants 3, 4, 5; no rule is exact since e1 and e3 agree on x.
  const std::string task = R"(["t",[["x","number",false,[]]],[false,true],["gt","lt","and"]])";
  // As e1 and e3 share x but not the target, no candidate can end the search early and it reaches
  // the two-atom clauses.
  const std::string train = R"([["e1",{"x":3},true],["e2",{"x":5},false],["e3",{"x":3},false]])";
  const std::string contradiction =
      R"({"clauses":[[{"constant":5.0,"feature":"x","negated":false,"operator":"gt"},)"
      R"({"constant":3.0,"feature":"x","negated":false,"operator":"lt"}]]})";
  // Version 1 has no satisfiability check and evaluates the clause like any other. It is false on
  // all three examples, as x gt 5 alone was before it, so it is rejected as an equivalent vector.
  for (bool v1 : {false, true}) {
    JsonTree r = learned(task, train, "[]", "{}", v1);
    bool seen = false;
    for (const JsonTree& rej : at(r, "training_report.rejections").array) {
      if (text_of(at(rej, "candidate")) == contradiction) {
        seen = true;
        EXPECT_EQ(at(rej, "reason").text, v1 ? "equivalent_truth_vector" : "contradictory_clause");
      }
      if (v1) {
        EXPECT_NE(at(rej, "reason").text, "contradictory_clause");
      }
    }
    // Without this the loop would pass if the clause had never turned up among the rejections.
    EXPECT_TRUE(seen) << v1;
  }
}

TEST_F(RulesLearn, ContradictionChargesTwoUnitsPerTestValue) {
  // Three category atoms joined by "and": every pair and the triple are contradictory.
  const std::string task =
      R"(["t",[["c","category",false,["r","g","b"]]],[false,true],["eq","and"]])";
  // e1 and e3 share a category but differ in target, so no rule is exact and all sizes up to three
  // are enumerated. That gives 3 single atoms, 3 pairs and 1 triple.
  const std::string train = R"([["e1",{"c":"r"},true],["e2",{"c":"g"},false],["e3",{"c":"r"},false]])";
  const uint64_t before = machine->instructions;
  JsonTree r = learned(task, train);
  // Size 1: 3 sequences x 2 masks = 6 units, 3 x 3 visits. Size 2: 6 sequences x 4 masks =
  // 24 units; 3 pairs, each refused after 3 test values of 2 units (18). Size 3: 7 sequences x
  // 8 masks = 56 units; the triple is refused after 3 test values of 3 units (9).
  EXPECT_EQ(at(r, "limits_used.candidate_evaluations").u, 7u);
  EXPECT_EQ(at(r, "limits_used.predicate_visits").u, 9u);
  EXPECT_EQ(machine->instructions - before, 6u + 9u + 24u + 18u + 56u + 9u);
  // The 3 pairs and the triple: a category cannot equal two values at once. They count as
  // candidate evaluations but add no predicate visits, hence 7 of the one and 9 of the other
  // above.
  size_t contradictory = 0;
  for (const JsonTree& rej : at(r, "training_report.rejections").array) {
    contradictory += at(rej, "reason").text == "contradictory_clause";
  }
  EXPECT_EQ(contradictory, 4u);
}

TEST_F(RulesLearn, MissingFeatureRejections) {
  const std::string task =
      R"(["t",[["x","number",false,[]],["y","boolean",true,[]]],[false,true],["eq","or"]])";
  // x eq 1 is true on every example; y is null on e2 and e3.
  const std::string train =
      R"([["e1",{"x":1,"y":true},true],["e2",{"x":1,"y":null},true],["e3",{"x":1,"y":null},false]])";
  for (bool v1 : {false, true}) {
    // Four candidates cover the three single atoms and the first pair; the next one is over the
    // limit. Rejections gathered before the stop are still reported, which this loop relies on.
    JsonTree r = learned(task, train, "[]", "{\"max_candidates\":4}", v1);
    std::vector<std::string> reps;
    for (const JsonTree& rej : at(r, "training_report.rejections").array) {
      // The fourth candidate, a pair with y in it, is also rejected for a missing feature. Asking
      // for a single clause leaves it out of the list.
      if (at(rej, "reason").text == "missing_feature" &&
          text_of(at(rej, "candidate")).find("\"y\"") != std::string::npos &&
          at(rej, "candidate.clauses").array.size() == 1) {
        reps.push_back(at(rej, "representative_id").text);
      }
    }
    // Single-clause candidates y eq false and y eq true.
    if (v1) {
      // Version 1 names just the first example on which a candidate is undecided, version 2 all of
      // them in training order. There are two candidates here, hence the repeated ids.
      EXPECT_EQ(reps, (std::vector<std::string>{"e2", "e2"}));
    } else {
      EXPECT_EQ(reps, (std::vector<std::string>{"e2", "e3", "e2", "e3"}));
    }
  }
  // (x eq 1 or y eq false): the first clause is true on every example, yet y is null on e2
  // and e3; there only the first clause's atom is visited.
  const std::string pair =
      R"({"clauses":[[{"constant":1.0,"feature":"x","negated":false,"operator":"eq"}],)"
      R"([{"constant":false,"feature":"y","negated":false,"operator":"eq"}]]})";
  for (bool v1 : {false, true}) {
    // With the default limits all six candidates are evaluated: three single atoms and three
    // pairs.
    JsonTree full = learned(task, train, "[]", "{}", v1);
    std::vector<std::string> reps;
    for (const JsonTree& rej : at(full, "training_report.rejections").array) {
      // Version 2 writes one rejection per undecided example, so the same candidate can match here
      // more than once.
      if (text_of(at(rej, "candidate")) == pair) {
        EXPECT_EQ(at(rej, "reason").text, "missing_feature");
        reps.push_back(at(rej, "representative_id").text);
      }
    }
    const std::vector<std::string> want =
        v1 ? std::vector<std::string>{"e2"} : std::vector<std::string>{"e2", "e3"};
    EXPECT_EQ(reps, want);
    // Singles 3 x 3; the two pairs led by x eq 1 one visit per example; (y or y) two each.
    EXPECT_EQ(at(full, "limits_used.predicate_visits").u, 9u + 3u + 3u + 6u) << v1;
  }
}

TEST_F(RulesLearn, VisitsCountOnlyEvaluatedAtoms) {
  // One feature, eq with "or": candidates y eq false, y eq true, then (false or true).
  const std::string task = R"(["t",[["y","boolean",true,[]]],[false,true],["eq","or"]])";
  const std::string train = R"([["e1",{"y":true},true],["e2",{"y":null},true]])";
  // Being undecided on e2 does not end a candidate early; its atoms are still visited and charged
  // there. That makes 2 + 2 + 4 visits.
  JsonTree r = learned(task, train);
  // Singles: 2 visits each. Pair on e1: clause 1 false, clause 2 true = 2; on e2: both clauses
  // undecided, 2 visits.
  EXPECT_EQ(at(r, "limits_used.predicate_visits").u, 8u);
  // Both single atoms and the pair are rejected for the null on e2, one rejection each.
  EXPECT_EQ(at(r, "training_report.rejections").array.size(), 3u);
}

// ---- limits and status ---------------------------------------------------------------------

TEST_F(RulesLearn, StatusTable) {
  // The first row has 19 examples, one too few. The second has 20 with 18 right, 0.9, which is
  // enough. The third has 17 of 20 right, 0.85, and stays a candidate. The last has 25 examples,
  // all right, but none with the target false, so the evidence is insufficient however large the
  // count.
  struct Case {
    std::string holdout;
    const char* status;
  } cases[] = {
      {holdout_of(10, 0, 9), "insufficient_evidence"},
      {holdout_of(9, 2, 9), "validated"},
      {holdout_of(8, 3, 9), "candidate"},
      {holdout_of(25, 0, 0), "insufficient_evidence"},
  };
  for (const Case& c : cases) {
    JsonTree r = learned(kXTask, kXTrain, c.holdout);
    EXPECT_EQ(at(r, "status").text, c.status) << c.holdout;
  }
  JsonTree r = learned(kXTask, kXTrain, holdout_of(9, 2, 9));
  // The two wrong predictions are both on true targets, so the false label shows 9 of 9 and the
  // true label 9 of 11.
  EXPECT_EQ(text_of(at(r, "validation_report.metrics")),
            R"({"accuracy":0.9,"correct":18,"count":20,"per_label":)"
            R"([{"correct":9,"count":9,"label":false},{"correct":9,"count":11,"label":true}]})");

  // One training mistake (e4 contradicts e3), perfect holdout.
  const std::string noisy =
      R"([["e1",{"x":1},false],["e2",{"x":2},false],["e3",{"x":3},true],["e4",{"x":3},false]])";
  // x gt 2 is wrong on e4 alone and x gt 3 on e3 alone; the earlier one wins the tie, so the
  // mistake listed is e4. A perfect holdout of 20 does not lift a rule with a training mistake
  // above candidate.
  JsonTree m = learned(kXTask, noisy, holdout_of(10, 0, 10));
  EXPECT_EQ(at(m, "status").text, "candidate");
  EXPECT_EQ(at(m, "training_report.search_status").text, "exhausted");
  EXPECT_EQ(text_of(at(m, "mistakes")), R"(["e4"])");
}

TEST_F(RulesLearn, MaxCandidatesLimit) {
  // The first candidate (x gt 1) is not exact.
  JsonTree r = learned(kXTask, kXTrain, holdout_of(10, 0, 10), R"({"max_candidates":1})");
  // A limit is a normal result with its own status, not an error code.
  EXPECT_EQ(at(r, "status").text, "limit_exhausted");
  EXPECT_EQ(at(r, "training_report.search_status").text, "limit_exhausted");
  EXPECT_EQ(at(r, "limits_used.candidate_evaluations").u, 1u);
  // Although x gt 1 had been evaluated, no provisional rule is given out after a limit, nor its
  // mistakes. The 20 holdout examples are not scored either, so the counts below are zero.
  EXPECT_EQ(at(r, "model_or_rule").type, JsonType::Null);
  EXPECT_EQ(text_of(at(r, "mistakes")), "[]");
  EXPECT_EQ(text_of(at(r, "validation_report")),
            R"({"holdout_trace":[],"metrics":{"accuracy":null,"correct":0,"count":0,"per_label":)"
            R"([{"correct":0,"count":0,"label":false},{"correct":0,"count":0,"label":true}]}})");
  // Exactly as many candidates as allowed, none exact: exhausted.
  const std::string noisy = R"([["e1",{"x":1},false],["e2",{"x":1},true]])";
  // Both examples have x = 1, so the table has a single atom, x gt 1. It is false on both and
  // wrong on e2. Reaching the allowed number is not a limit when no further candidate exists.
  JsonTree e = learned(kXTask, noisy, "[]", R"({"max_candidates":1})");
  EXPECT_EQ(at(e, "training_report.search_status").text, "exhausted");
  EXPECT_EQ(at(e, "status").text, "insufficient_evidence");
  EXPECT_EQ(text_of(at(e, "mistakes")), R"(["e2"])");
  // The visit limit stops the search inside a candidate.
  JsonTree v = learned(kXTask, kXTrain, "[]", R"({"max_predicate_visits":4})");
  EXPECT_EQ(at(v, "status").text, "limit_exhausted");
  EXPECT_EQ(at(v, "limits_used.predicate_visits").u, 4u);
  // The interrupted candidate is counted from the moment it starts, but as it never got a full
  // truth vector it leaves no rejection.
  EXPECT_EQ(at(v, "limits_used.candidate_evaluations").u, 2u);
  EXPECT_TRUE(at(v, "training_report.rejections").array.empty());
}

TEST_F(RulesLearn, UndecidedHoldoutPrediction) {
  const std::string task = R"(["t",[["x","number",true,[]]],[false,true],["gt"]])";
  // x is nullable here, so h1 is a valid example on which x gt 2 is undecided. Its prediction is
  // null, and it counts towards the total and its label without being correct, which gives 1 of 2.
  JsonTree r = learned(task, kXTrain, R"([["h1",{"x":null},true],["h2",{"x":3},true]])");
  EXPECT_EQ(text_of(at(r, "validation_report.holdout_trace")),
            R"([{"id":"h1","prediction":null,"target":true},{"id":"h2","prediction":true,"target":true}])");
  EXPECT_EQ(text_of(at(r, "validation_report.metrics")),
            R"({"accuracy":0.5,"correct":1,"count":2,"per_label":)"
            R"([{"correct":0,"count":0,"label":false},{"correct":1,"count":2,"label":true}]})");
}

TEST_F(RulesLearn, Options) {
  // null stands for the default, and the positional form needs both entries. Values must be whole
  // numbers from 1 up to the bound, and the bounds, 100,000 and 5,000,000, are also the defaults.
  // "[null,7]" is accepted even though seven visits are too few for this search, since running out
  // is a status and not an error.
  struct Case {
    const char* options;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"max_candidates":null})", true},
      {"[null,7]", true},
      {R"({"max_candidates":0})", false},
      {R"({"max_candidates":100001})", false},
      {R"({"max_predicate_visits":5000001})", false},
      {R"({"max_candidates":2.5})", false},
      {R"({"max_candidates":-1})", false},
      {R"({"other":1})", false},
      {"[1]", false},
      {"[1,2,3]", false},
  };
  for (const Case& c : cases) {
    auto r = learn(kXTask, kXTrain, "[]", c.options);
    EXPECT_EQ(r.has_value(), c.ok) << c.options;
    if (!r) {
      EXPECT_EQ(r.error(), ErrorCode::Schema) << c.options;
    }
  }
  // The result repeats the options as they were applied, with the default filled in for null.
  JsonTree r = learned(kXTask, kXTrain, "[]", "[null,7]");
  EXPECT_EQ(text_of(at(r, "options")), R"({"max_candidates":100000,"max_predicate_visits":7})");
}

TEST_F(RulesLearn, ArgumentCountBeforeConversion) {
  // A function value has no JSON form, yet the count is checked first.
  Slot fn(vm::Value::function(0));
  // Five slots, so that the call with a count of 5 has that many arguments behind it.
  Slot args[] = {fn, fn, fn, fn, fn};
  for (uint64_t n : {3u, 5u}) {
    auto r = rules_learn_tree(args, n, *machine, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrorCode::InvalidParameters);
  }
  // With the right count the call gets as far as converting the function value and fails there,
  // with a different code. This shows that the two refusals above came from the count.
  auto r = rules_learn_tree(args, 4, *machine, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), ErrorCode::InvalidParameters);
}

TEST_F(RulesLearn, CancelFromAnotherThread) {
  machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  // Many distinct atoms with "and" and "or": a search far longer than the wait.
  std::string train = "[";
  // 300 distinct values give 599 constants, and two operators make 1,198 atoms. The targets repeat
  // every three values, so one or two short clauses cannot separate them and the search does not
  // end early.
  for (int i = 0; i < 300; ++i) {
    train += (i ? "," : "") + std::string("[\"e") + std::to_string(i) + "\",{\"x\":" +
             std::to_string(i) + "}," + (i % 3 == 0 ? "true" : "false") + "]";
  }
  train += "]";
  // All argument values must be built before the heap reading below, or their own allocations
  // would look like the search running.
  Slot args[] = {value(R"(["t",[["x","number",false,[]]],[false,true],["gt","lt","and","or"]])"), value(train),
                 value("[]"), value("{}")};
  // With the arguments built, the heap grows only once the search runs: the flag is raised
  // then, while it runs (no sleep decides).
  const vm::Rc<vm::Heap> heap = machine->heap;
  // The atomic mirror of the heap's use is what the other thread may read while this one
  // allocates.
  const uint64_t before = heap->used_mirror.load(std::memory_order_acquire);
  // Lets the setter leave its loop if the call returns without its having seen the heap change, so
  // that the join below cannot hang.
  std::atomic<bool> returned{false};
  std::atomic<bool> seen_running{false};
  // The flag is captured by value, so the thread holds its own reference to it; the other
  // variables are captured by reference and outlive the thread because of the join.
  std::thread setter([&, flag = machine->cancel_flag] {
    while (!returned.load(std::memory_order_acquire)) {
      if (heap->used_mirror.load(std::memory_order_acquire) != before) {
        seen_running.store(true);
        flag->raise();
        return;
      }
    }
  });
  auto r = rules_learn_tree(args, 4, *machine, false);
  returned.store(true, std::memory_order_release);
  setter.join();
  // Shows that the flag was raised after the heap reading had moved.
  EXPECT_TRUE(seen_running.load());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorCode::Cancelled);
}

// ---- verification --------------------------------------------------------------------------

TEST_F(RulesLearn, VerifyArtifact) {
  // Six holdout examples are too few, so the status is insufficient_evidence, the text that the
  // first edit below looks for.
  Slot args[] = {value(kXTask), value(kXTrain), value(holdout_of(3, 1, 2)), value("{}")};
  auto result = rules_learn_value(args, 4, *machine, false);
  ASSERT_TRUE(result.has_value());
  auto ok = rules_verify_artifact(result->value, *machine);
  ASSERT_TRUE(ok.has_value());
  // The edits start from the text of the verified tree, so each refusal below is due to its one
  // change.
  const std::string original = text_of(*ok);

  // Gives false when the changed artifact is accepted, so the caller's check fails; a refusal must
  // also carry the Schema code.
  auto refused = [&](const std::string& text) {
    Slot v = value(text);
    auto r = rules_verify_artifact(v.value, *machine);
    if (r.has_value()) return false;
    EXPECT_EQ(r.error(), ErrorCode::Schema) << text;
    return true;
  };
  // 21 is the length of insufficient_evidence. The text stays valid JSON, but the claimed status
  // no longer follows from the six holdout examples.
  std::string changed = original;
  changed.replace(changed.find("insufficient_evidence"), 21, "validated");
  EXPECT_TRUE(refused(changed));
  std::string extra = original;
  // Position 1 is just after the opening brace, so the extra member leaves the JSON well formed.
  extra.insert(1, "\"zz\":1,");
  EXPECT_TRUE(refused(extra));
  std::string version = original;
  // 18 characters cover the quoted key, the colon and the digit, and the replacement has the same
  // length.
  version.replace(version.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  EXPECT_TRUE(refused(version));
  std::string v3 = original;
  // An unknown calculation version is refused even with all else unchanged.
  v3.replace(v3.find("rules-v2"), 8, "rules-v3");
  EXPECT_TRUE(refused(v3));
}

TEST_F(RulesLearn, VerifyRefusesOtherVersionWhenResultsDiffer) {
  // The contradictory clause is met before the exact rule in rules-v2 only.
  const std::string task = R"(["t",[["x","number",false,[]]],[false,true],["gt","lt","and"]])";
  // Only x = 4 is true, so no single threshold fits. Among the pairs, x gt 3 with x lt 3 sorts
  // before the exact x gt 3 with x lt 4.5, so its rejection is already recorded when the search
  // stops.
  const std::string train = R"([["e1",{"x":3},false],["e2",{"x":4},true],["e3",{"x":5},false]])";
  Slot args[] = {value(task), value(train), value("[]"), value("{}")};
  auto result = rules_learn_value(args, 4, *machine, false);
  ASSERT_TRUE(result.has_value());
  auto ok = rules_verify_artifact(result->value, *machine);
  ASSERT_TRUE(ok.has_value());
  std::string text = text_of(*ok);
  // Makes sure the result really holds something that version 1 does not produce; otherwise
  // changing the label could leave a consistent artifact.
  ASSERT_NE(text.find("contradictory_clause"), std::string::npos);
  // Only the version label changes. The rejections still carry the version 2 reason, so they do
  // not match the version now claimed.
  text.replace(text.find("rules-v2"), 8, "rules-v1");
  Slot v = value(text);
  auto r = rules_verify_artifact(v.value, *machine);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorCode::Schema);
}

TEST_F(RulesLearn, HeldCandidatesAreChargedToTheHeap) {
  // 199 atoms with "or": size 2 holds about 20,000 two-clause candidates.
  std::string train = "[";
  // 100 values have 99 midpoints, so gt alone gives 199 atoms and 199 x 198 / 2 = 19,701 pairs.
  for (int i = 0; i < 100; ++i) {
    train += (i ? "," : "") + std::string("[\"e") + std::to_string(i) + "\",{\"x\":" +
             std::to_string(i) + "}," + (i % 3 == 0 ? "true" : "false") + "]";
  }
  train += "]";
  const std::string task = R"(["t",[["x","number",false,[]]],[false,true],["gt","or"]])";
  const std::string options = "{}";
  // The same search first runs under the normal limit, so the failure below can be put down to the
  // lowered one.
  ASSERT_TRUE(learn(task, train, "[]", options).has_value());
  Slot args[] = {value(task), value(train), value("[]"), value(options)};
  // The limit is set from the use after the arguments were built, so the arguments do not eat into
  // it. The 200,000 left over come to about ten for each pair, too little to hold them.
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, machine->heap->used + 200000), ErrorCode::Ok);
  auto r = rules_learn_tree(args, 4, *machine, false);
  ASSERT_EQ(vm::heap_set_limit(*machine->heap, vm::kDefaultHeapLimit), ErrorCode::Ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorCode::Oom);
}

}  // namespace
}  // namespace tuvo::runtime::learned::rules_test

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tuvo::runtime::learned::rules_test {
namespace {

// Size 2 over about 3,000 atoms enumerates millions of candidates; only those that can still
// be evaluated are held. Measured in a child so the peak is the search's own.
TEST(RulesSearchMemory, LargeSizeTwoStaysBounded) {
#if defined(TUVO_SANITIZED)
  // Sanitizers add much resident memory of their own, which would drown the figure being measured.
  GTEST_SKIP() << "resident memory is measured in the plain build";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto machine = make_vm();
    // Set high enough that the instructions do not run out first: size 2 alone costs about 18
    // million units for its splits. The visit limit has to be what ends the search.
    machine->instruction_limit = 1'000'000'000;
    auto task = rules_decode_task(tree(R"(["t",[["x","number",false,[]]],[false,true],["gt","not","or"]])"));
    std::vector<rules::Example> train;
    // 750 values and 749 midpoints make 1,499 constants, and "not" doubles that to the 2,998 atoms
    // checked below.
    for (int i = 0; i < 750; ++i) {
      // Targets alternate in runs that no one threshold or pair of thresholds separates.
      train.push_back(rules::Example{"e" + std::to_string(i), tree("{\"x\":" + std::to_string(i) + "}"),
                                     JsonTree::of_bool((i / 3) % 2 == 0)});
    }
    // The single atoms use 2,998 x 750 = 2,248,500 visits. The rest of the 5,000,000 is enough for
    // a few thousand pairs at 750 to 1,500 visits each, while about 4.5 million sequences are
    // split four ways. The candidate limit of 100,000 is not reached.
    auto st = rules_search(*task, train, 100000, 5000000, *machine, false);
    // The visits run out within size 2, after all its splits were charged.
    const bool shape = st.has_value() && st->atoms.size() == 2998 && st->limit_hit &&
                       st->candidate_evaluations > 2998 &&
                       machine->instructions > 4 * 2998ull * 2999 / 2;
    // A failed expectation in the child would not show in the parent, so the outcome travels in
    // the exit code. _exit leaves without running the exit handlers and buffer flushes that the
    // child inherited from the test process.
    _exit(shape ? 0 : 3);
  }
  int status = 0;
  // The wait has to come before getrusage, since RUSAGE_CHILDREN covers only children that have
  // ended and been waited for.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal, for instance for lack of memory, has no exit code and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives ru_maxrss in KiB, so the bound is 256 MiB.
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "KiB";
}

}  // namespace
}  // namespace tuvo::runtime::learned::rules_test
