/*
 * Exercises decision tree models by calling the library functions directly, without the dispatcher
 * or a store: decoding of options, tasks, examples and models, walks, predictions and holdout
 * reports. Small builders put JSON texts together, tree() parses them, and outcomes are compared
 * as text, error codes and instruction charges. The walk over the stored nodes is the reference
 * that the compact walk, the single prediction and the batch prediction must match. The virtual
 * machine carries the shared state, namely the instruction count, its limit and the cancel flag,
 * so a test that changes these resets the count or takes a fresh machine.
 */
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/exact_scalars.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"
#include "runtime/learned/trees_report.hpp"
#include "runtime/learned/trees_task.hpp"

namespace tuvo::runtime::learned::trees_test {
namespace {

using vm::hostcall_testing::make_vm;

// A text that does not parse is reported with its content and replaced by null, so the test goes
// on to its own checks instead of reading an empty result.
JsonTree tree(const std::string& text) {
  auto t = read_json_tree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? std::move(*t) : JsonTree::null();
}

std::string text_of(const JsonTree& t) { return json_tree_to_text(t).value(); }

// The comma goes before the second and later parts, so an empty list gives an empty text and a
// valid JSON array once brackets are put around it.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// ---- Model fixtures --------------------------------------------------------------------------

const char* kSchema =
    R"([{"name":"x","kind":"number","nullable":true,"categories":[]},)"
    R"({"name":"c","kind":"category","nullable":false,"categories":["red","blue"]},)"
    R"({"name":"b","kind":"boolean","nullable":false,"categories":[]}])";

// The total is derived from the two label counts, so these leaves are consistent by construction;
// cases with a wrong total or a total of 0 write the leaf text by hand.
std::string counts_leaf(uint64_t a, uint64_t b) {
  return R"({"kind":"leaf","count":)" + std::to_string(a + b) + R"(,"label_counts":[)" +
         std::to_string(a) + "," + std::to_string(b) + R"(],"value":null})";
}
// A leaf for regression and boosting: no label counts, and the value as the 16 hex digits of its
// bits, so 1.0 becomes 3ff0000000000000.
std::string value_leaf(double v) {
  return R"({"kind":"leaf","count":1,"label_counts":[],"value":")" + vm::f64_bits_text(v) + "\"}";
}
// The constant is pasted in as raw JSON, so a number is passed as 2.5 but a category needs its own
// quotes, as in "\"red\"". The operator and feature are quoted here. Left and right are positions
// in the tree's node list.
std::string split(const std::string& feature, const std::string& op, const std::string& constant,
                  uint64_t left, uint64_t right, bool missing_left = true) {
  return R"({"kind":"split","feature":")" + feature + R"(","operator":")" + op +
         R"(","constant":)" + constant + R"(,"gain":"3ff0000000000000","left":)" +
         std::to_string(left) + R"(,"right":)" + std::to_string(right) +
         R"(,"missing_left":)" + (missing_left ? "true" : "false") + "}";
}
std::string nodes(const std::vector<std::string>& n) { return R"({"nodes":[)" + join(n) + "]}"; }

// Holds the pieces of a model text, so that a case can spoil one piece and keep the others valid.
// Family and problem get their quotes in text(); the other fields are raw JSON, which lets a case
// put in a value of the wrong kind, such as the seed 7 without quotes.
struct ModelText {
  std::string family = "tree";
  std::string problem = "classification";
  std::string labels = R"(["a","b"])";
  std::vector<std::string> trees;
  // Both null for a single tree and a forest; boosted() replaces the two with bit texts, and
  // decoding refuses a forest that has a base score.
  std::string base = "null";
  std::string rate = "null";
  std::string seed = "\"0\"";
  // Pasted in right after the trees, so it has to begin with its own comma.
  std::string extra;

  std::string text() const {
    return R"({"family":")" + family + R"(","problem":")" + problem + R"(","labels":)" + labels +
           R"(,"feature_schema":)" + kSchema + R"(,"seed":)" + seed + R"(,"base_score":)" + base +
           R"(,"learning_rate":)" + rate + R"(,"trees":[)" + join(trees) + "]" + extra + "}";
  }
};

ModelText classifier(std::vector<std::string> trees, std::string family = "tree") {
  ModelText m;
  m.family = std::move(family);
  m.trees = std::move(trees);
  return m;
}

// Regression carries an empty label list, which decoding requires, so the labels depend on the
// problem. The rate is the bit pattern of 0.1, the factor by which the leaf values are scaled.
ModelText boosted(std::vector<std::string> trees, std::string problem, double base) {
  ModelText m;
  m.family = "boosted";
  m.problem = std::move(problem);
  if (m.problem == "regression") m.labels = "[]";
  m.trees = std::move(trees);
  m.base = "\"" + vm::f64_bits_text(base) + "\"";
  m.rate = "\"3fb999999999999a\"";
  return m;
}

// A chain of `depth` splits on x, each going left to the next, ending in leaves.
std::string chain(int depth) {
  std::vector<std::string> n;
  for (int i = 0; i < depth; ++i) {
    n.push_back(split("x", "le", "10", static_cast<uint64_t>(2 * i + 1), static_cast<uint64_t>(2 * i + 2)));
    n.push_back(counts_leaf(1, 0));
  }
  // Node numbers: split i at 2i, its right leaf at 2i+2... rebuild so each split's left is the
  // next split and its right a leaf.
  n.clear();
  // The splits come first and the leaves after them, one more leaf than splits. With depth 2 that
  // makes five nodes: split 0 goes to 1 and 3, split 1 goes to 2 and 4, and 2 to 4 are leaves.
  const int total = 2 * depth + 1;
  for (int i = 0; i < depth; ++i) {
    const uint64_t self = static_cast<uint64_t>(i);
    // Left is the next split, and for the last split it is node number depth, the first leaf. The
    // right leaves follow from depth + 1 on, so each node has one parent and children come after
    // their parents.
    n.push_back(split("x", "le", "10", self + 1, static_cast<uint64_t>(depth + 1 + i)));
  }
  for (int i = depth; i < total; ++i) n.push_back(counts_leaf(1, 1));
  return nodes(n);
}

// ---- Options, task and examples -----------------------------------------------------------

struct TreesFixture : ::testing::Test {
  // GoogleTest builds the fixture anew for each test, so charges add up within one test but do not
  // carry over into the next.
  std::unique_ptr<vm::Vm> machine = make_vm();

  // The labels are JSON text, so a case can pass strings, booleans or a mixture. If decoding fails
  // the test is marked failed and an empty task stands in.
  trees::Task task(const std::string& problem = "classification",
                   const std::string& labels = R"(["a","b"])") {
    auto t = trees_decode_task(
        tree(R"({"id":"t","feature_schema":)" + std::string(kSchema) + R"(,"problem":")" + problem +
             R"(","labels":)" + labels + "}"));
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : trees::Task{};
  }
  static std::vector<rules::Example> examples(const std::string& text) {
    auto e = decode_examples(tree(text));
    EXPECT_TRUE(e.has_value()) << text;
    return e ? std::move(*e) : std::vector<rules::Example>{};
  }
  // The target is raw JSON: "\"a\"" is a label and "1" a number. The default features suit
  // kSchema, and x = 1 decides which way the trees below send such an example.
  static std::string example(const std::string& id, const std::string& target,
                             const std::string& features = R"({"x":1,"c":"red","b":true})") {
    return R"({"id":")" + id + R"(","features":)" + features + R"(,"target":)" + target + "}";
  }
  // The examples differ in their ids alone, which is enough where just the number of examples
  // matters.
  static std::vector<rules::Example> many(size_t n, const std::string& prefix,
                                          const std::string& target) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < n; ++i) parts.push_back(example(prefix + std::to_string(i), target));
    return examples("[" + join(parts) + "]");
  }
  // Decoding and validation are two steps that can each refuse, and the caller gets the code of
  // whichever did. The single training example has a target that fits the problem, so the options
  // are what decides.
  Expected<ValidatedTreeOptions, ErrorCode> validate(const std::string& options,
                                                     const trees::Task& t) {
    auto o = trees_decode_options(tree(options));
    if (!o) return unexpected(o.error());
    return trees_validate(t, many(1, "e", t.problem == "regression" ? "1" : "\"a\""), {}, *o);
  }
};

TEST_F(TreesFixture, OptionsTable) {
  struct Case {
    const char* options;
    ErrorCode code;
    // Rows that expect a refusal leave these fields out; the loop moves on before it would compare
    // them.
    const char* family = "";
    uint64_t seed = 0, depth = 0, min_leaf = 0, ensemble = 0;
  };
  // Absent, null and positional options give the same defaults: family tree, seed 0, depth 6, two
  // examples per leaf, one tree. Forest and boosted start from 25 trees instead. The limits are
  // tried on both sides, for instance depth 16 against 17, and the seed 4294967296 shows that more
  // than 32 bits are kept.
  const Case cases[] = {
      {"{}", ErrorCode::Ok, "tree", 0, 6, 2, 1},
      {R"({"family":null,"seed":null,"max_depth":null,"min_leaf":null,"ensemble_size":null})",
       ErrorCode::Ok, "tree", 0, 6, 2, 1},
      {"[null,null,null,null,null]", ErrorCode::Ok, "tree", 0, 6, 2, 1},
      {R"({"family":"forest"})", ErrorCode::Ok, "forest", 0, 6, 2, 25},
      {R"({"family":"boosted"})", ErrorCode::Ok, "boosted", 0, 6, 2, 25},
      {R"({"family":"tree","ensemble_size":1})", ErrorCode::Ok, "tree", 0, 6, 2, 1},
      {R"({"family":"tree","ensemble_size":2})", ErrorCode::Schema},
      {R"({"family":"forest","max_depth":16,"min_leaf":100,"ensemble_size":100})", ErrorCode::Ok,
       "forest", 0, 16, 100, 100},
      {R"({"max_depth":0})", ErrorCode::Schema},
      {R"({"max_depth":17})", ErrorCode::Schema},
      {R"({"min_leaf":0})", ErrorCode::Schema},
      {R"({"min_leaf":101})", ErrorCode::Schema},
      {R"({"family":"forest","ensemble_size":0})", ErrorCode::Schema},
      {R"({"family":"forest","ensemble_size":101})", ErrorCode::Schema},
      {R"({"seed":4294967296})", ErrorCode::Ok, "tree", 4294967296ULL, 6, 2, 1},
      {R"({"seed":7.5})", ErrorCode::Schema},
      {R"({"seed":-7})", ErrorCode::Schema},
      {R"({"seed":1e+17})", ErrorCode::Schema},
      {R"({"depth":3})", ErrorCode::Schema},
      {R"({"family":"Tree"})", ErrorCode::Schema},
      {R"({"family":1})", ErrorCode::Schema},
      {"[null,null,null,null]", ErrorCode::Schema},
  };
  const trees::Task t = task();
  for (const Case& c : cases) {
    auto v = validate(c.options, t);
    if (c.code != ErrorCode::Ok) {
      EXPECT_FALSE(v.has_value()) << c.options;
      // The outer check does not end the test, so error() is read only if there is one.
      if (!v) {
        EXPECT_EQ(v.error(), c.code) << c.options;
      }
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.options;
    EXPECT_EQ(v->family, c.family) << c.options;
    EXPECT_EQ(v->seed, c.seed) << c.options;
    EXPECT_EQ(v->max_depth, c.depth) << c.options;
    EXPECT_EQ(v->min_leaf, c.min_leaf) << c.options;
    EXPECT_EQ(v->ensemble_size, c.ensemble) << c.options;
  }
  const trees::Task three = task("classification", R"(["a","b","c"])");
  // The family and its ranges are fine here, but boosting handles two labels, hence a different
  // code.
  EXPECT_EQ(validate(R"({"family":"boosted"})", three).error(), ErrorCode::UnsupportedOperation);
  // Both faults are present, and the range error wins: the options are checked before the family
  // is held against the task.
  EXPECT_EQ(validate(R"({"family":"boosted","max_depth":0})", three).error(), ErrorCode::Schema);
  // Regression has no labels to count, so boosting is allowed.
  EXPECT_TRUE(validate(R"({"family":"boosted"})", task("regression", "[]")).has_value());
}

TEST_F(TreesFixture, TaskAndExamples) {
  const trees::Options none;
  struct Case {
    std::string problem, labels, train, holdout;
    ErrorCode code;
  };
  const std::string ok_train = "[" + example("a", "\"a\"") + "]";
  // Among the less obvious rows: an id may not occur in both training and holdout, a feature may
  // be neither missing nor extra, null is accepted for x, which is nullable, but not for c, and
  // booleans may serve as labels while a mixture of kinds may not.
  const Case cases[] = {
      {"classification", R"(["a","b"])", ok_train, "[]", ErrorCode::Ok},
      {"regression", R"(["a"])", "[" + example("a", "1") + "]", "[]", ErrorCode::Schema},
      {"regression", "[]", "[" + example("a", "\"1\"") + "]", "[]", ErrorCode::Schema},
      {"regression", "[]", "[" + example("a", "2.5") + "]", "[]", ErrorCode::Ok},
      {"classification", "[true,false]",
       "[" + example("a", "true") + "," + example("b", "false") + "]", "[]", ErrorCode::Ok},
      {"classification", R"(["a","a"])", ok_train, "[]", ErrorCode::Schema},
      {"classification", R"(["a"])", ok_train, "[]", ErrorCode::Schema},
      {"classification", R"(["a",1])", ok_train, "[]", ErrorCode::Schema},
      {"classification", R"(["a","b"])", "[" + example("a", "\"c\"") + "]", "[]", ErrorCode::Schema},
      {"ranking", "[]", ok_train, "[]", ErrorCode::Schema},
      {"classification", R"(["a","b"])", ok_train, "[" + example("a", "\"b\"") + "]", ErrorCode::Schema},
      {"classification", R"(["a","b"])",
       "[" + example("a", "\"a\"", R"({"x":1,"c":"red","b":true,"z":1})") + "]", "[]", ErrorCode::Schema},
      {"classification", R"(["a","b"])", "[" + example("a", "\"a\"", R"({"x":1,"c":"red"})") + "]",
       "[]", ErrorCode::Schema},
      {"classification", R"(["a","b"])",
       "[" + example("a", "\"a\"", R"({"x":null,"c":"red","b":true})") + "]", "[]", ErrorCode::Ok},
      {"classification", R"(["a","b"])",
       "[" + example("a", "\"a\"", R"({"x":1,"c":null,"b":true})") + "]", "[]", ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    // The task must decode in each row, since task() reports a failure itself; the expected
    // refusals therefore belong to validation, not to decoding.
    auto v = trees_validate(task(c.problem, c.labels), examples(c.train), examples(c.holdout), none);
    EXPECT_EQ(v ? ErrorCode::Ok : v.error(), c.code) << c.problem << c.labels << c.train << c.holdout;
  }
  // A repeated id is refused (36) before the options are looked at: boosting three labels
  // would be 45.
  trees::Options boosted;
  boosted.family = "boosted";
  // All three targets are listed labels, so the repeated id "a" is the one thing wrong with the
  // examples.
  const std::string repeated = "[" + example("a", "\"a\"") + "," + example("b", "\"b\"") + "," +
                               example("a", "\"c\"") + "]";
  EXPECT_EQ(trees_validate(task("classification", R"(["a","b","c"])"), examples(repeated), {},
                           boosted).error(),
            ErrorCode::Schema);
  // The same task and options with a single good example reach the later check, which proves the
  // order claimed above.
  EXPECT_EQ(trees_validate(task("classification", R"(["a","b","c"])"),
                           examples("[" + example("a", "\"a\"") + "]"), {}, boosted).error(),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(trees_validate(task(), examples("[" + example("", "\"a\"") + "]"), {}, none).error(),
            ErrorCode::Schema);
  const trees::Task t = task();
  // The holdout may have 10,000 examples and not one more, and it may be far larger than the
  // training set.
  EXPECT_TRUE(trees_validate(t, many(1, "t", "\"a\""), many(10000, "h", "\"b\""), none).has_value());
  EXPECT_EQ(trees_validate(t, many(1, "t", "\"a\""), many(10001, "h", "\"b\""), none).error(),
            ErrorCode::Schema);
  // An empty holdout is accepted in the rows above, but an empty training set is not.
  EXPECT_EQ(trees_validate(t, {}, {}, none).error(), ErrorCode::Schema);
  EXPECT_EQ(trees_decode_task(tree(R"({"id":"t","feature_schema":[],"problem":"regression"})")).error(),
            ErrorCode::Schema);
  // The positional form needs its four members too. Decoding lets an empty feature schema through,
  // while the object above it is refused for the missing labels.
  EXPECT_TRUE(trees_decode_task(tree(R"(["t",[],"regression",[]])")).has_value());
  EXPECT_EQ(decode_examples(tree("{}")).error(), ErrorCode::Schema);
}

// ---- Model decoding ----------------------------------------------------------------------------

TEST_F(TreesFixture, ModelDecodingTable) {
  // x up to 2.5 goes to node 1, which holds label a, and larger values go to node 2, which holds
  // label b. The cases start from this valid tree and change something around it.
  const std::string two_leaf = nodes({split("x", "le", "2.5", 1, 2), counts_leaf(1, 0), counts_leaf(0, 1)});
  struct Case {
    const char* name;
    ModelText model;
    ErrorCode code;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, ModelText m, ErrorCode code) { cases.push_back({name, std::move(m), code}); };
  add("plain tree", classifier({two_leaf}), ErrorCode::Ok);
  {
    ModelText m = classifier({two_leaf});
    m.extra = R"(,"ninth":1)";
    add("ninth key", m, ErrorCode::Schema);
  }
  // The seed must be decimal text with neither sign nor leading zeros, and must fit 64 unsigned
  // bits: 18446744073709551615 is 2^64 - 1 and passes, the next number fails.
  for (auto [seed, code] : {std::pair{"\"00\"", ErrorCode::Schema}, {"\"-1\"", ErrorCode::Schema},
                            {"7", ErrorCode::Schema}, {"\"007\"", ErrorCode::Schema},
                            {"\"18446744073709551616\"", ErrorCode::Schema},
                            {"\"18446744073709551615\"", ErrorCode::Ok}}) {
    ModelText m = classifier({two_leaf});
    m.seed = seed;
    // The seed text doubles as the case name. It is a string literal, so the pointer kept in the
    // case stays valid after the loop.
    add(seed, m, code);
  }
  {
    ModelText m = classifier({two_leaf}, "forest");
    m.base = "\"0000000000000000\"";
    add("forest base score", m, ErrorCode::Schema);
  }
  {
    ModelText m = boosted({nodes({value_leaf(1)})}, "classification", 0);
    // One bit more than the rate boosted() writes is already refused: the rate is compared
    // exactly, not within a tolerance.
    m.rate = "\"3fb999999999999b\"";
    add("boosted rate", m, ErrorCode::Schema);
  }
  {
    ModelText m = boosted({nodes({value_leaf(1)})}, "classification", 0);
    m.labels = R"(["a","b","c"])";
    add("boosted three labels", m, ErrorCode::UnsupportedOperation);
  }
  add("boosted eq on number",
      boosted({nodes({split("x", "eq", "true", 1, 2), value_leaf(1), value_leaf(2)})}, "classification", 0),
      ErrorCode::Schema);
  add("boosted ok", boosted({nodes({split("x", "le", "1", 1, 2), value_leaf(1), value_leaf(2)})},
                            "classification", 0),
      ErrorCode::Ok);
  add("tree with two trees", classifier({two_leaf, two_leaf}), ErrorCode::Schema);
  add("forest of 100", classifier(std::vector<std::string>(100, two_leaf), "forest"), ErrorCode::Ok);
  add("forest of 101", classifier(std::vector<std::string>(101, two_leaf), "forest"), ErrorCode::Schema);
  // The cases from here to "unreached" break the tree's shape: one child used for both sides, a
  // child that is an earlier node, a node with two parents, and a node without one.
  add("left equals right", classifier({nodes({split("x", "le", "1", 1, 1), counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  add("points back", classifier({nodes({split("x", "le", "1", 1, 2), split("x", "le", "1", 0, 2),
                                        counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  // Nodes 0 and 1 both lead to node 2, so there would be two ways to the same leaf although
  // children still come after parents.
  add("reached twice", classifier({nodes({split("x", "le", "1", 1, 2), split("x", "le", "1", 2, 3),
                                          counts_leaf(1, 0), counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  add("unreached", classifier({nodes({split("x", "le", "1", 1, 2), counts_leaf(1, 0), counts_leaf(1, 0),
                                      counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  // The label counts add up to 0 and so agree with the total; the empty leaf itself is what is
  // refused.
  add("count 0", classifier({nodes({R"({"kind":"leaf","count":0,"label_counts":[0,0],"value":null})"})}),
      ErrorCode::Schema);
  // The label counts give 2 + 3 = 5, not 4.
  add("counts do not add up",
      classifier({nodes({R"({"kind":"leaf","count":4,"label_counts":[2,3],"value":null})"})}),
      ErrorCode::Schema);
  add("unknown feature", classifier({nodes({split("y", "le", "1", 1, 2), counts_leaf(1, 0), counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  add("category not listed",
      classifier({nodes({split("c", "eq", "\"green\"", 1, 2), counts_leaf(1, 0), counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  add("le on category",
      classifier({nodes({split("c", "le", "\"red\"", 1, 2), counts_leaf(1, 0), counts_leaf(1, 0)})}),
      ErrorCode::Schema);
  add("regression leaf value",
      [&] {
        ModelText m = classifier({nodes({value_leaf(1)})});
        m.problem = "regression";
        m.labels = "[]";
        return m;
      }(),
      ErrorCode::Ok);
  add("bad leaf bits",
      [&] {
        // These bits are negative zero, which is a finite double but not an accepted spelling of a
        // leaf value.
        ModelText m = classifier({nodes({R"({"kind":"leaf","count":1,"label_counts":[],"value":"8000000000000000"})"})});
        m.problem = "regression";
        m.labels = "[]";
        return m;
      }(),
      ErrorCode::Schema);
  for (const Case& c : cases) {
    auto d = trees_decode_model(tree(c.model.text()));
    EXPECT_EQ(d ? ErrorCode::Ok : d.error(), c.code) << c.name;
  }
  ModelText no_seed = classifier({two_leaf});
  JsonTree m = tree(no_seed.text());
  // In key order the eight members are base_score, family, feature_schema, labels, learning_rate,
  // problem, seed and trees, so the position depends on that order and would shift with a new
  // member.
  m.object.erase(m.object.begin() + 6);  // "seed"
  ASSERT_EQ(m.object.size(), 7u);
  EXPECT_EQ(trees_decode_model(m).error(), ErrorCode::Schema);
}

TEST_F(TreesFixture, NodeTotalIsLimitedAtTheSecondTree) {
  // A comb of 29,999 splits and 30,000 leaves (59,999 nodes), then 60,000 leaves that would
  // fail the structure checks: the running total is checked first.
  const uint64_t splits = 29999;
  std::vector<std::string> n;
  for (uint64_t i = 0; i < splits; ++i) {
    // Left leads to the next split and, from the last one, to node 29,999, the first leaf. Right
    // takes the leaves after that, ending with 29,999 + 1 + 29,998 = 59,998, the last node.
    n.push_back(split("x", "le", "1", i + 1 < splits ? i + 1 : splits, splits + 1 + i));
  }
  for (uint64_t i = 0; i <= splits; ++i) n.push_back(counts_leaf(1, 0));
  const std::string comb = nodes(n);
  const std::string leaves = nodes(std::vector<std::string>(60000, counts_leaf(1, 0)));
  EXPECT_TRUE(trees_decode_model(tree(classifier({comb}, "forest").text())).has_value());
  // Together the two trees have 119,999 nodes. The second tree is malformed as well, so Limit
  // instead of Schema shows which check runs first.
  EXPECT_EQ(trees_decode_model(tree(classifier({comb, leaves}, "forest").text())).error(),
            ErrorCode::Limit);
  // Alone, the 60,000 leaves stay within the total and get as far as the structure check, where
  // the nodes that nothing leads to are refused.
  EXPECT_EQ(trees_decode_model(tree(classifier({leaves}, "forest").text())).error(), ErrorCode::Schema);
}

// ---- Walk ------------------------------------------------------------------------------------

TEST_F(TreesFixture, WalkRoutesAndChargesEveryNode) {
  // missing_left is false, so a missing value and a small one end in different leaves and cannot
  // be confused.
  const JsonTree t = tree(nodes({split("x", "le", "2.5", 1, 2, false), counts_leaf(1, 0), counts_leaf(0, 1)}));
  struct Case {
    const char* record;
    ErrorCode code;
    uint64_t leaf;  // 1 left, 2 right
  };
  // The comparison includes equality, so 2.5 goes left. An absent x and a null x take the missing
  // side, here the right. A text "2" or a boolean is not converted to a number but refused.
  const Case cases[] = {
      {R"({"x":2.5})", ErrorCode::Ok, 1},  {R"({"x":2})", ErrorCode::Ok, 1},
      {R"({"x":3})", ErrorCode::Ok, 2},    {R"({})", ErrorCode::Ok, 2},
      {R"({"x":null})", ErrorCode::Ok, 2}, {R"({"x":"2"})", ErrorCode::Type, 0},
      {R"({"x":true})", ErrorCode::Type, 0},
  };
  for (const Case& c : cases) {
    auto w = trees_walk_tree(t, tree(c.record), *machine);
    ASSERT_EQ(w ? ErrorCode::Ok : w.error(), c.code) << c.record;
    if (w) {
      // Compares addresses: the walk returns a pointer into the tree it was given, so that tree
      // has to outlive the result.
      EXPECT_EQ(w->leaf, &json_find(t, "nodes")->array[c.leaf]) << c.record;
    }
  }
  auto w = trees_walk_tree(t, tree(R"({"x":1,"c":"red"})"), *machine);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->path.size(), 1u);
  EXPECT_EQ(text_of(w->path[0]),
            R"({"constant":2.5,"feature":"x","gain":"3ff0000000000000","node":0,"operator":"le","value":1,"went_left":true})");
  // For a missing value the step records null, and the direction comes from missing_left instead
  // of from a comparison.
  auto missing = trees_walk_tree(t, tree("{}"), *machine);
  EXPECT_EQ(text_of(missing->path[0]),
            R"({"constant":2.5,"feature":"x","gain":"3ff0000000000000","node":0,"operator":"le","value":null,"went_left":false})");

  const JsonTree deep = tree(chain(6));
  // The table above has already charged this machine, so the count starts again from 0.
  machine->instructions = 0;
  ASSERT_TRUE(trees_walk_tree(deep, tree(R"({"x":1})"), *machine).has_value());
  // Six splits and the leaf they end in are charged one instruction each.
  EXPECT_EQ(machine->instructions, 7u);
  machine->instruction_limit = 3;
  machine->instructions = 0;
  EXPECT_EQ(trees_walk_tree(deep, tree(R"({"x":1})"), *machine).error(), ErrorCode::Limit);
  // Nodes are charged one by one, so the walk stops with the budget used up exactly and does not
  // run past it.
  EXPECT_EQ(machine->instructions, 3u);
  machine->instruction_limit = 100;
  // The flag stays raised on this machine, which is why the walks after this use a new one.
  machine->cancel_flag->raise();
  EXPECT_EQ(trees_walk_tree(deep, tree(R"({"x":1})"), *machine).error(), ErrorCode::Cancelled);

  const JsonTree eq = tree(nodes({split("c", "eq", "\"red\"", 1, 2), counts_leaf(1, 0), counts_leaf(0, 1)}));
  auto fresh = make_vm();
  // In this step object the seventh member, index 6, is went_left, as the texts above show.
  EXPECT_EQ(trees_walk_tree(eq, tree(R"({"c":"red"})"), *fresh)->path[0].object[6].second.boolean, true);
  EXPECT_EQ(trees_walk_tree(eq, tree(R"({"c":1})"), *fresh).error(), ErrorCode::Type);
  const JsonTree bad_op = tree(nodes({split("c", "ne", "\"red\"", 1, 2), counts_leaf(1, 0), counts_leaf(0, 1)}));
  // The walk does not rely on the model having been decoded first: an operator it does not know is
  // refused when a value reaches it.
  EXPECT_EQ(trees_walk_tree(bad_op, tree(R"({"c":"red"})"), *fresh).error(), ErrorCode::Schema);
  EXPECT_EQ(trees_walk_tree(bad_op, tree(R"({})"), *fresh).has_value(), true);  // missing: no test
  const JsonTree back = tree(nodes({split("x", "le", "1", 0, 1), counts_leaf(1, 0)}));
  // Node 0 names itself as its left child. Without a check that children lie ahead, x = 0 would be
  // sent round the same node without end.
  EXPECT_EQ(trees_walk_tree(back, tree(R"({"x":0})"), *fresh).error(), ErrorCode::Schema);
}

// ---- Prediction --------------------------------------------------------------------------------

TEST_F(TreesFixture, PredictionTable) {
  // A tree that is a single leaf gives its answer for any record, so most rows can use an empty
  // one.
  const auto leaf_tree = [](const std::string& leaf) { return nodes({leaf}); };
  const std::string x_tree = nodes({split("x", "le", "1", 1, 2), value_leaf(1), value_leaf(2)});
  ModelText regression_forest = classifier({leaf_tree(value_leaf(1)), leaf_tree(value_leaf(2))}, "forest");
  regression_forest.problem = "regression";
  regression_forest.labels = "[]";
  struct Case {
    const char* name;
    ModelText model;
    const char* record;
    const char* prediction;
  };
  // In a tie the first label wins, whether between the counts of one leaf, between the votes of a
  // forest or at a boosted score of exactly 0. The regression forest takes the mean, (1 + 2) / 2 =
  // 1.5. The boosted regressor adds scaled leaves to its base: 0.5 + 0.1 * (1 + 2) = 0.8.
  const Case cases[] = {
      {"tree [2,2]", classifier({leaf_tree(counts_leaf(2, 2))}), "{}",
       R"({"calibration":"uncalibrated","label":"a","probabilities":[{"label":"a","probability":0.5},{"label":"b","probability":0.5}]})"},
      {"forest a b b",
       classifier({leaf_tree(counts_leaf(3, 1)), leaf_tree(counts_leaf(1, 3)), leaf_tree(counts_leaf(0, 2))},
                  "forest"),
       "{}",
       R"({"calibration":"uncalibrated","label":"b","probabilities":[{"label":"a","probability":0.3333333333333333},{"label":"b","probability":0.6666666666666666}]})"},
      {"forest tie", classifier({leaf_tree(counts_leaf(3, 1)), leaf_tree(counts_leaf(1, 3))}, "forest"), "{}",
       R"({"calibration":"uncalibrated","label":"a","probabilities":[{"label":"a","probability":0.5},{"label":"b","probability":0.5}]})"},
      {"boosted score 0", boosted({leaf_tree(value_leaf(0))}, "classification", 0), "{}",
       R"({"calibration":"uncalibrated","label":"a","probabilities":[{"label":"a","probability":0.5},{"label":"b","probability":0.5}]})"},
      {"regression forest", regression_forest, "{}", R"({"calibration":"uncalibrated","value":1.5})"},
      {"boosted regressor", boosted({x_tree, leaf_tree(value_leaf(2))}, "regression", 0.5), R"({"x":0})",
       R"({"calibration":"uncalibrated","value":0.8})"},
  };
  for (const Case& c : cases) {
    auto p = trees_predict_model(tree(c.model.text()), tree(c.record), *machine);
    ASSERT_TRUE(p.has_value()) << c.name << " " << static_cast<int>(p.error());
    EXPECT_EQ(text_of(p->prediction), c.prediction) << c.name;
  }
  // Index 5 is the boosted regressor, so a row put in before it would move this check to another
  // model.
  auto boosted_value = trees_predict_model(tree(cases[5].model.text()), tree(R"({"x":0})"), *machine);
  EXPECT_EQ(vm::f64_bits_text(json_find(boosted_value->prediction, "value")->f), "3fe999999999999a");

  // A positive boosted score picks the second label.
  auto positive = trees_predict_model(tree(boosted({leaf_tree(value_leaf(1))}, "classification", 0).text()),
                                      tree("{}"), *machine);
  EXPECT_EQ(json_find(positive->prediction, "label")->text, "b");
}

TEST_F(TreesFixture, ContributionsAndCharges) {
  const std::string t = nodes({split("x", "le", "1", 1, 2), counts_leaf(2, 0), counts_leaf(0, 2)});
  // 25 trees of three nodes make 75 nodes. An empty record takes the missing side, left, and so
  // reaches the leaf with the counts 2 and 0.
  const JsonTree forest = tree(classifier(std::vector<std::string>(25, t), "forest").text());
  machine->instructions = 0;
  auto p = trees_predict_model(forest, tree("{}"), *machine);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->contributions.array.size(), 25u);
  // 75 nodes charged at once, then two nodes walked per tree.
  EXPECT_EQ(machine->instructions, 75u + 50u);
  const JsonTree& first = p->contributions.array[0];
  EXPECT_EQ(text_of(*json_find(first, "leaf")), text_of(tree(counts_leaf(2, 0))));
  // The path is a list of steps, so a search by name finds nothing in it.
  EXPECT_EQ(json_find(*json_find(first, "path"), "x"), nullptr);
  EXPECT_EQ(json_find(first, "path")->array.size(), 1u);

  // The prediction is moved into the explanation, so p, and with it the reference first, must not
  // be read after this.
  JsonTree explain = trees_explain_record(std::move(*p), forest);
  EXPECT_EQ(json_find(explain, "aggregation")->text, "forest");
  EXPECT_EQ(explain.object[0].first, "aggregation");

  // One instruction short of the 75 nodes. That charge is made as a whole or not at all, so the
  // count stays at 0, unlike in a walk, which uses up what is left.
  machine->instruction_limit = 74;
  machine->instructions = 0;
  EXPECT_EQ(trees_predict_model(forest, tree("{}"), *machine).error(), ErrorCode::Limit);
  EXPECT_EQ(machine->instructions, 0u);
  machine->instruction_limit = 1000;
  machine->cancel_flag->raise();
  EXPECT_EQ(trees_predict_model(forest, tree("{}"), *machine).error(), ErrorCode::Cancelled);
  // Cancellation is noticed before the node charge, although the budget of 1000 would have been
  // enough.
  EXPECT_EQ(machine->instructions, 0u);
}

// ---- Reports ---------------------------------------------------------------------------------

TEST_F(TreesFixture, HoldoutReports) {
  const std::string t = nodes({split("x", "le", "1", 1, 2), counts_leaf(2, 0), counts_leaf(0, 2)});
  const JsonTree model = tree(classifier({t}).text());
  const trees::Task task_ab = task();
  const auto train = examples("[" + example("z", "\"a\"") + "]");

  // The 9 is the number of split evaluations handed in by the caller; it comes back unchanged both
  // at the top level and in the training report.
  auto empty = trees_holdout_reports(model, task_ab, train, {}, 9, *machine);
  ASSERT_TRUE(empty.has_value());
  // Without holdout examples the accuracy is null, not 0, since there is nothing to divide by, and
  // the labels of the task are still listed with zero counts.
  EXPECT_EQ(text_of(*empty),
            R"({"limits_used":{"candidate_evaluations":0,"predicate_visits":0,"split_evaluations":9},)"
            R"("mistakes":[],"source_ids":["z"],"status":"insufficient_evidence",)"
            R"("training_report":{"limits_used":{"candidate_evaluations":0,"predicate_visits":0,"split_evaluations":9},)"
            R"("mistakes":[],"rejections":[],"search_status":null,"training_ids":["z"]},)"
            R"("validation_report":{"holdout_trace":[],"metrics":{"accuracy":null,"correct":0,"count":0,)"
            R"("per_label":[{"correct":0,"count":0,"label":"a"},{"correct":0,"count":0,"label":"b"}]}}})");

  // x = 1 goes left (label a); x = 5 goes right (label b).
  std::vector<std::string> one_label, both;
  // Both sets have 20 examples that the model gets right. They differ in the first one alone,
  // which has x = 5 and label b in the second set.
  for (int i = 0; i < 20; ++i) {
    one_label.push_back(example("h" + std::to_string(i), "\"a\""));
    both.push_back(example("h" + std::to_string(i), i == 0 ? "\"b\"" : "\"a\"",
                           i == 0 ? R"({"x":5,"c":"red","b":true})" : R"({"x":1,"c":"red","b":true})"));
  }
  auto r1 = trees_holdout_reports(model, task_ab, train, examples("[" + join(one_label) + "]"), 0, *machine);
  // Twenty correct answers are not enough when the holdout shows just one of the two labels.
  EXPECT_EQ(json_find(*r1, "status")->text, "insufficient_evidence");
  auto r2 = trees_holdout_reports(model, task_ab, train, examples("[" + join(both) + "]"), 0, *machine);
  EXPECT_EQ(json_find(*r2, "status")->text, "validated");
  const JsonTree& metrics = *json_find(*json_find(*r2, "validation_report"), "metrics");
  EXPECT_EQ(text_of(metrics),
            R"({"accuracy":1.0,"correct":20,"count":20,"per_label":[{"correct":19,"count":19,"label":"a"},{"correct":1,"count":1,"label":"b"}]})");
  one_label.pop_back();
  // Its features are the default ones, with x = 1, so the model answers a where b is expected.
  one_label.push_back(example("h19", "\"b\""));
  auto r3 = trees_holdout_reports(model, task_ab, train, examples("[" + join(one_label) + "]"), 0, *machine);
  // The trace keeps the order of the holdout, so the replaced example is at index 19.
  EXPECT_EQ(text_of(json_find(*json_find(*r3, "validation_report"), "holdout_trace")->array[19]),
            R"({"id":"h19","prediction":"a","target":"b"})");
  // 19 / 20. Comparing for equality is sound here, because the division rounds to the same double
  // as the literal.
  EXPECT_EQ(json_find(*json_find(*json_find(*r3, "validation_report"), "metrics"), "accuracy")->f, 0.95);
}

TEST_F(TreesFixture, RegressionReports) {
  ModelText m = classifier({nodes({value_leaf(2)})});
  m.problem = "regression";
  m.labels = "[]";
  const JsonTree model = tree(m.text());
  const trees::Task reg = task("regression", "[]");
  const auto train = examples("[" + example("z", "2") + "]");
  // The model answers 2 throughout, so the targets 1 and 3 are each off by 1 and both error
  // measures are 1. The ids b and a are out of alphabetical order on purpose for the check of the
  // source ids.
  auto r = trees_holdout_reports(model, reg, train,
                                 examples("[" + example("b", "1") + "," + example("a", "3") + "]"), 0,
                                 *machine);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text_of(*json_find(*json_find(*r, "validation_report"), "metrics")),
            R"({"count":2,"mae":1.0,"rmse":1.0})");
  // Training ids come first, then the holdout ids as given, without sorting.
  EXPECT_EQ(text_of(*json_find(*r, "source_ids")), R"(["z","b","a"])");
  auto none = trees_holdout_reports(model, reg, train, {}, 0, *machine);
  EXPECT_EQ(text_of(*json_find(*json_find(*none, "validation_report"), "metrics")),
            R"({"count":0,"mae":null,"rmse":null})");
  // Regression has no labels to cover, so the number of examples decides: 20 validate the model
  // and 19 do not.
  std::vector<std::string> twenty, nineteen;
  for (int i = 0; i < 20; ++i) twenty.push_back(example("h" + std::to_string(i), "2"));
  nineteen.assign(twenty.begin(), twenty.end() - 1);
  EXPECT_EQ(json_find(*trees_holdout_reports(model, reg, train, examples("[" + join(twenty) + "]"), 0, *machine),
                      "status")->text,
            "validated");
  EXPECT_EQ(json_find(*trees_holdout_reports(model, reg, train, examples("[" + join(nineteen) + "]"), 0, *machine),
                      "status")->text,
            "insufficient_evidence");
}

}  // namespace
}  // namespace tuvo::runtime::learned::trees_test

namespace tuvo::runtime::learned::trees_test {
namespace {

// The compact walk used for prediction agrees with the walk over the stored nodes: the same
// leaf, path, code and charge.
TEST_F(TreesFixture, CompactWalkMatchesTheStoredWalk) {
  // Node 0 sends a missing x right to node 4, and node 4 sends a missing b left to node 5, so the
  // empty record crosses both missing rules.
  const std::string t = nodes({split("x", "le", "2", 1, 4, false), split("c", "eq", "\"red\"", 2, 3),
                               counts_leaf(1, 0), counts_leaf(0, 1),
                               split("b", "eq", "true", 5, 6, true), counts_leaf(2, 0), counts_leaf(0, 2)});
  const JsonTree model = tree(classifier({t}).text());
  auto compact = trees_decode_compact(model);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->node_count, 7u);
  const JsonTree& stored = json_find(model, "trees")->array[0];
  // The records cover both sides of the three splits, missing and null values, and wrong kinds met
  // at the first split or only at a later one.
  for (const char* record : {"{}", R"({"x":1,"c":"red"})", R"({"x":1,"c":"blue"})", R"({"x":3,"b":false})",
                             R"({"x":3})", R"({"x":2.0,"c":null})", R"({"x":"1"})", R"({"x":3,"b":"t"})",
                             R"({"x":1,"c":true})", R"({"x":1e300})"}) {
    const JsonTree r = tree(record);
    // Two machines, so that the charges of the two walks can be compared even when they end in an
    // error.
    auto a = make_vm();
    auto b = make_vm();
    auto walked = trees_walk_tree(stored, r, *a);
    std::vector<JsonTree> path;
    auto fast = trees_walk_compact(compact->trees[0], r, *b, &path);
    ASSERT_EQ(walked.has_value(), fast.has_value()) << record;
    EXPECT_EQ(a->instructions, b->instructions) << record;
    if (!walked) {
      EXPECT_EQ(walked.error(), fast.error()) << record;
      continue;
    }
    // The compact walk returns the address of the stored leaf, not of a copy, so the parsed model
    // has to live as long as its compact form.
    EXPECT_EQ(walked->leaf, *fast) << record;
    EXPECT_EQ(text_of(JsonTree::of_array(walked->path)), text_of(JsonTree::of_array(path))) << record;
  }
  // The values found once per record are each feature's first member of that name, whether
  // the record is in key order or not.
  JsonTree unordered = JsonTree::of_object();
  // The members are set by hand to get x twice and out of key order; the first x, 1, is the one
  // that counts.
  unordered.object = {{"x", JsonTree::of_unsigned(1)}, {"c", JsonTree::of_string("red")},
                      {"x", JsonTree::of_unsigned(2)}, {"a", JsonTree::null()}};
  for (const JsonTree& r : {tree(R"({"a":0,"b":true,"c":"red","x":1,"y":2})"), tree(R"({"x":1})"),
                            tree("{}"), unordered, JsonTree::of_array()}) {
    // Gives one pointer per feature in schema order, null where the record has no such member. An
    // array in place of an object therefore gives nulls throughout.
    const std::vector<const JsonTree*> values = trees_resolve_record(*compact, r);
    ASSERT_EQ(values.size(), compact->feature_schema.size());
    for (size_t f = 0; f < values.size(); ++f) {
      EXPECT_EQ(values[f], json_find(r, compact->feature_schema[f].name)) << f;
    }
  }
}


// The batch predictor (flat nodes, records walked a block and a tree at a time) gives each
// record the bits, charges and codes of its own walk over the stored nodes: nulls, absent
// values, unseen categories, values of the wrong kind, vote ties, and every budget.
TEST_F(TreesFixture, BatchPredictionMatchesTheStoredWalks) {
  using Leaf = std::string (*)(int);
  const auto trees_of = [](Leaf leaf) {
    return std::vector<std::string>{
        nodes({split("x", "le", "2", 1, 4, false), split("c", "eq", "\"red\"", 2, 3), leaf(0), leaf(1),
               split("b", "eq", "true", 5, 6, true), leaf(2), leaf(3)}),
        nodes({split("c", "eq", "\"blue\"", 1, 2, false), leaf(1), leaf(0)}),
        nodes({split("x", "le", "0.5", 1, 2), split("b", "eq", "false", 3, 4, false), leaf(2), leaf(0), leaf(3)}),
        nodes({leaf(1)})};
  };
  // Even numbers favour label a by 3 to 1 and odd ones label b, so a forest's vote depends on the
  // route through the trees.
  const Leaf counts = [](int i) { return counts_leaf(i % 2 ? 1 : 3, i % 2 ? 3 : 1); };
  const Leaf values = [](int i) { return value_leaf(0.3 * i - 0.7); };
  ModelText forest = classifier(trees_of(counts), "forest");  // four trees: 2-2 ties occur
  ModelText regression_forest = classifier(trees_of(values), "forest");
  regression_forest.problem = "regression";
  regression_forest.labels = "[]";
  const ModelText models[] = {classifier({trees_of(counts)[0]}), forest, regression_forest,
                              boosted(trees_of(values), "classification", -0.25),
                              boosted(trees_of(values), "regression", 0.5)};

  const char* xs[] = {"", R"("x":1)", R"("x":2.0)", R"("x":3)", R"("x":null)", R"("x":0.25)",
                      R"("x":"1")", R"("x":true)"};
  const char* cs[] = {"", R"("c":"red")", R"("c":"blue")", R"("c":"green")", R"("c":null)", R"("c":1)"};
  const char* bs[] = {"", R"("b":true)", R"("b":false)", R"("b":null)", R"("b":"t")"};
  std::vector<JsonTree> records;
  // A fixed start value makes the generated records the same in each run, so a failing record
  // number can be looked up again.
  uint64_t state = 7;
  for (int i = 0; i < 300; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::vector<std::string> parts;
    // The parts are joined in the order b, c, x, which is key order; different bits of the state
    // choose each of them, and an empty choice leaves the feature out.
    for (const char* p : {bs[(state >> 20) % 5], cs[(state >> 30) % 6], xs[(state >> 40) % 8]}) {
      if (*p) parts.push_back(p);
    }
    // Most records are well formed, so that the values of the wrong kind stay few.
    if ((state >> 50) % 4 != 0) parts = {R"("b":true)", R"("c":"green")", R"("x":)" + std::to_string(i % 5)};
    records.push_back(tree("{" + join(parts) + "}"));
  }
  JsonTree infinite = tree(R"({"x":1})");
  // JSON has no way to write infinity, so the value is put into the parsed record afterwards.
  infinite.object[0].second = JsonTree::of_float(std::numeric_limits<double>::infinity());
  records.insert(records.begin() + 5, infinite);
  // Records out of key order with a repeated name (the first member counts), twice in a row
  // and then between records in key order, and a record that is not an object.
  JsonTree unordered = JsonTree::of_object();
  unordered.object = {{"x", JsonTree::of_unsigned(3)}, {"c", JsonTree::of_string("red")},
                      {"x", JsonTree::of_unsigned(1)}, {"b", JsonTree::of_bool(false)}};
  JsonTree swapped = unordered;
  // Exchanging the two values of x makes the first one 1 instead of 3. The split at 2 then sends
  // the two records different ways, so reading the last x would be noticed.
  std::swap(swapped.object[0].second, swapped.object[2].second);
  // Positions are given in rising order, so that a later insertion does not move an earlier one.
  for (size_t at : {9, 10, 40, 41}) records.insert(records.begin() + static_cast<long>(at), at % 2 ? unordered : swapped);
  records.insert(records.begin() + 60, JsonTree::of_array());
  // Neighbours with as many members under other names.
  for (const char* r : {R"({"b":true,"x":3})", R"({"c":"blue","x":1})", R"({"b":false,"c":"red"})"}) {
    // Two members each, but different names: a member position taken over from the record before
    // would point at the wrong feature here.
    records.insert(records.begin() + 100, tree(r));
  }

  for (const ModelText& text : models) {
    const JsonTree model = tree(text.text());
    auto compact = trees_decode_compact(model);
    ASSERT_TRUE(compact.has_value()) << text.family;
    const auto& stored = json_find(model, "trees")->array;
    std::vector<JsonTree> good;
    for (size_t i = 0; i < records.size(); ++i) {
      const JsonTree& r = records[i];
      // The reference: the node count, then each stored tree walked in order.
      auto ref = make_vm();
      // Prediction charges the node count before it walks, so the reference machine starts from
      // that amount.
      ref->instructions = compact->node_count;
      ErrorCode ref_code = ErrorCode::Ok;
      std::vector<const JsonTree*> leaves;
      for (const JsonTree& t : stored) {
        auto w = trees_walk_tree(t, r, *ref);
        if (!w) {
          ref_code = w.error();
          break;
        }
        leaves.push_back(w->leaf);
      }
      auto one = make_vm();
      auto single = trees_predict_decoded(*compact, r, *one);
      const std::string where = text.family + " " + text.problem + " record " + std::to_string(i);
      // Compared before the outcome is looked at, so a record that fails must also have cost the
      // same up to the failure.
      EXPECT_EQ(one->instructions, ref->instructions) << where;
      ASSERT_EQ(single.has_value(), ref_code == ErrorCode::Ok) << where;
      if (!single) {
        EXPECT_EQ(single.error(), ref_code) << where;
        continue;
      }
      good.push_back(r);
      for (size_t t = 0; t < leaves.size(); ++t) {
        EXPECT_EQ(text_of(*json_find(single->contributions.array[t], "leaf")), text_of(*leaves[t])) << where;
      }
      const JsonTree& p = single->prediction;
      if (text.family == "forest" && text.problem == "classification") {
        // Votes for each leaf's first largest count; a tie goes to the first label.
        int b_votes = 0;
        for (const JsonTree* l : leaves) {
          const auto& c = json_find(*l, "label_counts")->array;
          b_votes += c[1].u > c[0].u;
        }
        // With four trees b needs at least three votes; at 2 to 2 the test is 4 > 4, and a is
        // expected.
        EXPECT_EQ(json_find(p, "label")->text, 2 * b_votes > 4 ? "b" : "a") << where;
      } else if (text.family == "boosted") {
        // Classification adds scaled leaves to the base one at a time, while regression sums the
        // leaves first and scales once. The orders round differently, and the results are compared
        // exactly.
        double sum = text.problem == "classification" ? -0.25 : 0;
        for (const JsonTree* l : leaves) {
          const double v = decode_f64_bits_hex(*json_find(*l, "value")).value();
          if (text.problem == "classification") {
            // volatile forces the product to be rounded to a double of its own; a product fused
            // with the addition could differ in the last bit.
            volatile double step = 0.1 * v;
            sum = sum + step;
          } else {
            sum += v;
          }
        }
        if (text.problem == "classification") {
          // The two forms are equal in mathematics but not in rounding, so the choice by sign
          // belongs to the expected bits. It also keeps the exponent at or below 0, where exp
          // cannot overflow.
          const double q = sum >= 0 ? 1 / (std::exp(-sum) + 1) : std::exp(sum) / (std::exp(sum) + 1);
          EXPECT_EQ(json_find(json_find(p, "probabilities")->array[1], "probability")->f, q) << where;
        } else {
          volatile double scaled = 0.1 * sum;
          EXPECT_EQ(json_find(p, "value")->f, 0.5 + scaled) << where;
        }
      }
    }
    ASSERT_GT(good.size(), 256u) << text.family;  // more than one block

    // The batch over the well-formed records against them one by one, at every budget that
    // stops inside the first few records and at the full charge.
    auto sequential = [&](std::span<const JsonTree> list, vm::Vm& m, std::vector<std::string>& out) {
      for (const JsonTree& r : list) {
        auto p = trees_predict_decoded(*compact, r, m, false);
        if (!p) return p.error();
        out.push_back(text_of(p->prediction));
      }
      return ErrorCode::Ok;
    };
    std::vector<std::string> expected;
    auto full = make_vm();
    ASSERT_EQ(sequential(good, *full, expected), ErrorCode::Ok);
    // The exact charge must succeed, and one instruction less must fail on the last record.
    std::vector<uint64_t> limits = {full->instructions, full->instructions - 1};
    // A record costs the node count plus at most 3 + 2 + 3 + 1 = 9 walked nodes, less than the 12
    // allowed for, so these budgets end at every point within the first six records.
    for (uint64_t limit = 0; limit < 6 * (compact->node_count + 12); ++limit) limits.push_back(limit);
    for (uint64_t limit : limits) {
      auto a = make_vm();
      auto b = make_vm();
      a->instruction_limit = b->instruction_limit = limit;
      std::vector<std::string> one_by_one;
      const ErrorCode want = sequential(good, *a, one_by_one);
      TreeScores scores;
      EXPECT_EQ(trees_predict_batch(*compact, good, *b, scores), want) << text.family << " " << limit;
      EXPECT_EQ(b->instructions, a->instructions) << text.family << " " << limit;
      // Regression fills the values and classification the labels, so the number of finished
      // records is read from the one in use.
      const size_t rows = text.problem == "regression" ? scores.value.size() : scores.label.size();
      // After a shortage the scores hold the records completed before it and nothing of the one
      // cut off.
      ASSERT_EQ(rows, one_by_one.size()) << text.family << " " << limit;
      for (size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(text_of(trees_prediction_of(*compact, scores, i)), expected[i]) << text.family << " " << i;
      }
    }
    // Over all records the batch stops at the first that fails, with its code and charge.
    auto a = make_vm();
    auto b = make_vm();
    std::vector<std::string> ignored;
    TreeScores scores;
    // The two sides run on separate machines, so it does not matter which argument is evaluated
    // first.
    EXPECT_EQ(trees_predict_batch(*compact, records, *b, scores), sequential(records, *a, ignored));
    EXPECT_EQ(b->instructions, a->instructions);
    b->cancel_flag->raise();
    // The count is set back so that the 0 below proves that a cancelled batch charged nothing.
    b->instructions = 0;
    EXPECT_EQ(trees_predict_batch(*compact, good, *b, scores), ErrorCode::Cancelled);
    EXPECT_EQ(b->instructions, 0u);
  }
}
}  // namespace
}  // namespace tuvo::runtime::learned::trees_test
