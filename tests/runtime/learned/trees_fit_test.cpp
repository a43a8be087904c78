/*
 * Fits small tasks with known answers and checks the resulting artifact, the instruction units
 * charged and the error codes. Tasks, examples and options are written as JSON text; Fit decodes
 * and validates them and fits on its own machine, and the tests then pick entries out of the
 * artifact by dotted path. The machine keeps its instruction count from one run to the next, so
 * tests that check charges use a fresh Fit or a difference. Limits and cancel flags have to be set
 * on the machine before run is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/exec/vm_scheduler.hpp"

namespace tuvo::runtime::learned::trees_fit_test {
namespace {

using vm::hostcall_testing::make_vm;

// Text that does not parse marks the test as failed and gives a null tree in its place.
JsonTree tree(const std::string& text) {
  auto t = read_json_tree(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? std::move(*t) : JsonTree::null();
}

std::string text_of(const JsonTree& t) { return json_tree_to_text(t).value(); }

// Follows a path such as "model_or_rule.trees.0.nodes": a part starting with a digit is an array
// index, any other an object key. A missing key or index throws, which fails the test. The result
// refers into t, so the artifact must stay alive while it is used.
const JsonTree& at(const JsonTree& t, const std::string& path) {
  const JsonTree* cur = &t;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
      cur = &cur->array.at(std::stoul(key));
    } else {
      cur = json_find(*cur, key);
      if (cur == nullptr) throw std::runtime_error("missing " + key);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return *cur;
}

// One machine per Fit, reused by each run. A limit, a cancel flag or charges from an earlier run
// therefore still apply to the next one.
struct Fit {
  std::unique_ptr<vm::Vm> machine = make_vm();
  Expected<JsonTree, ErrorCode> run(const std::string& task, const std::string& train,
                                    const std::string& options, const std::string& holdout = "[]") {
    auto t = trees_decode_task(tree(task));
    auto tr = decode_examples(tree(train));
    auto ho = decode_examples(tree(holdout));
    auto o = trees_decode_options(tree(options));
    EXPECT_TRUE(t && tr && ho && o);
    auto v = trees_validate(*t, *tr, *ho, *o);
    // Validation errors come back the same way as fit errors. trees_validate is not given the
    // machine, so the units a test counts come from the fit.
    if (!v) return unexpected(v.error());
    return trees_fit_model(*t, *tr, *ho, *v, *machine);
  }
};

// labels is pasted in as a JSON array, "[]" for regression.
std::string number_task(const std::string& problem, const std::string& labels) {
  return R"(["t",[["x","number",false,[]]],")" + problem + R"(",)" + labels + "]";
}
// Targets are ready JSON, so string labels need their own quotes. When there are more targets than
// x values, x starts over: ten targets on the default list get 1, 2, 3, 4, 1, 2 and so on.
std::string xs(const std::vector<std::string>& targets, const std::vector<double>& x = {1, 2, 3, 4}) {
  std::string out = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string v = std::to_string(x[i % x.size()]);
    out += std::string(i ? "," : "") + R"(["e)" + std::to_string(i) + R"(",{"x":)" + v + "}," +
           targets[i] + "]";
  }
  return out + "]";
}

TEST(TreesPcg32, KnownSequences) {
  // The reference fit takes its bootstrap and feature draws from this generator, so its exact
  // words are fixed here, apart from any fit.
  TreesPcg32 zero(0);
  for (uint32_t want : {0x348a463fu, 0x4f205a1bu, 0x2946c488u, 0x805e36deu, 0x79f994a9u}) {
    EXPECT_EQ(zero.next(), want);
  }
  TreesPcg32 answer(42);
  for (uint32_t want : {0x1d5ddcb9u, 0x726c11a4u, 0xd44fb6c0u}) EXPECT_EQ(answer.next(), want);
}

TEST(TreesFit, SingleTreeSeparatesTwoLabels) {
  Fit f;
  const uint64_t before = f.machine->instructions;
  auto a = f.run(number_task("classification", R"(["a","b"])"),
                 R"([["e1",{"x":1},"a"],["e2",{"x":2},"a"],["e3",{"x":3},"b"],["e4",{"x":4},"b"]])",
                 "{}");
  ASSERT_TRUE(a.has_value()) << static_cast<int>(a.error());
  // 4 units for the root, 6 evaluations of 4 samples, and 2 units for each of the two leaves: 4 +
  // 24 + 4 = 32.
  EXPECT_EQ(f.machine->instructions - before, 32u);
  // The default min_leaf of 2 rules out thresholds 1.5 and 3.5, which would leave one sample
  // alone. At 2.5 the impurity falls from 0.5 to 0, and 3fe0000000000000 is the bit pattern of
  // 0.5.
  EXPECT_EQ(text_of(at(*a, "model_or_rule.trees.0.nodes")),
            R"([{"constant":2.5,"feature":"x","gain":"3fe0000000000000","kind":"split","left":1,)"
            R"("missing_left":true,"operator":"le","right":2},)"
            R"({"count":2,"kind":"leaf","label_counts":[2,0],"value":null},)"
            R"({"count":2,"kind":"leaf","label_counts":[0,2],"value":null}])");
  // Three thresholds, each with missing values sent left and then right.
  EXPECT_EQ(at(*a, "limits_used.split_evaluations").u, 6u);
  EXPECT_EQ(at(*a, "status").text, "insufficient_evidence");
  EXPECT_EQ(at(*a, "options.seed").text, "0");
  EXPECT_EQ(at(*a, "calculation_version").text, "trees-v1");
  // Fixes the number of top-level entries, so adding or removing one is noticed here.
  EXPECT_EQ(a->object.size(), 13u);
  EXPECT_EQ(text_of(at(*a, "model_or_rule.base_score")), "null");
}

TEST(TreesFit, ExactVectors) {
  Fit f;
  auto r = f.run(number_task("regression", "[]"), xs({"1", "1", "3", "3"}), "{}");
  ASSERT_TRUE(r.has_value());
  const JsonTree& n = at(*r, "model_or_rule.trees.0.nodes");
  EXPECT_EQ(at(n, "0.constant").f, 2.5);
  // The targets have mean 2 and variance 1, and both children are pure, so the gain is 1.0. The
  // leaves hold the means 1.0 and 3.0.
  EXPECT_EQ(at(n, "0.gain").text, "3ff0000000000000");
  EXPECT_EQ(at(n, "1.value").text, "3ff0000000000000");
  EXPECT_EQ(at(n, "2.value").text, "4008000000000000");

  auto b = f.run(number_task("classification", R"(["n","y"])"),
                 xs({"\"n\"", "\"n\"", "\"y\"", "\"y\""}),
                 R"({"family":"boosted","ensemble_size":1,"max_depth":1})");
  ASSERT_TRUE(b.has_value());
  // Two of four are positive, so the base is log(0.5 / 0.5) = 0.
  EXPECT_EQ(at(*b, "model_or_rule.base_score").text, "0000000000000000");
  EXPECT_EQ(at(*b, "model_or_rule.learning_rate").text, "3fb999999999999a");
  const JsonTree& bn = at(*b, "model_or_rule.trees.0.nodes");
  // At p = 0.5 the gradients are 0.5 for "n" and -0.5 for "y", and each hessian is 0.25. The
  // root's gradients cancel to a score of 0, and each child scores 1 / (0.5 + 1) = 2/3, so the
  // gain is 4/3. The leaves are -2/3 and 2/3.
  EXPECT_EQ(at(bn, "0.gain").text, "3ff5555555555555");
  EXPECT_EQ(at(bn, "1.value").text, "bfe5555555555555");
  EXPECT_EQ(at(bn, "2.value").text, "3fe5555555555555");

  std::vector<std::string> ten(10, "\"n\"");
  ten[2] = ten[5] = ten[7] = "\"y\"";
  auto c = f.run(number_task("classification", R"(["n","y"])"), xs(ten),
                 R"({"family":"boosted","ensemble_size":2})");
  ASSERT_TRUE(c.has_value());
  // Three positives out of ten: log(0.3 / 0.7), about -0.847.
  EXPECT_EQ(at(*c, "model_or_rule.base_score").text, "bfeb1d10670aae99");
}

// One regression fit with its expected size: nodes counts the first tree's nodes, splits the
// evaluations of the whole fit.
struct ShapeCase {
  const char* name;
  std::vector<std::string> targets;
  std::vector<double> x;
  const char* options;
  size_t nodes;
  uint64_t splits;
};

TEST(TreesFit, ShapeTable) {
  // Three samples cannot fill two leaves of 2, so nothing is evaluated. The pure node tries 3
  // thresholds in 2 passes, finds no positive gain and stays a leaf. Eight distinct values give 7
  // * 2 = 14 evaluations. In the last case 1.5 and 4.5 leave one sample alone, yet they count
  // among the 4 * 2 = 8.
  const std::vector<ShapeCase> cases = {
      {"three samples under min_leaf 2", {"1", "2", "9"}, {1, 2, 3}, "{}", 1, 0},
      {"a pure node", {"5", "5", "5", "5"}, {1, 2, 3, 4}, "{}", 1, 6},
      {"max_depth 1", {"1", "2", "3", "4", "5", "6", "7", "8"}, {1, 2, 3, 4, 5, 6, 7, 8},
       R"({"max_depth":1,"min_leaf":1})", 3, 14},
      // 1, 2, 2, 4: thresholds 1.5 and 3, each evaluated twice, passed-over ones counted.
      {"repeated values", {"1", "2", "2", "8"}, {1, 2, 2, 4}, R"({"max_depth":1,"min_leaf":1})",
       3, 4},
      {"min_leaf passes are counted", {"1", "1", "5", "5", "9"}, {1, 2, 3, 4, 5},
       R"({"max_depth":1,"min_leaf":2})", 3, 8},
  };
  for (const ShapeCase& c : cases) {
    Fit f;
    auto r = f.run(number_task("regression", "[]"), xs(c.targets, c.x), c.options);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(at(*r, "model_or_rule.trees.0.nodes").array.size(), c.nodes) << c.name;
    EXPECT_EQ(at(*r, "limits_used.split_evaluations").u, c.splits) << c.name;
  }
}

TEST(TreesFit, EqualGainsKeepTheEarliestCandidate) {
  Fit f;
  // Features a and b are copies; with a null in b the false pass differs but the gain ties.
  auto r = f.run(
      R"(["t",[["a","boolean",false,[]],["b","boolean",true,[]]],"classification",["p","q"]])",
      R"([["e1",{"a":true,"b":true},"p"],["e2",{"a":true,"b":true},"p"],)"
      R"(["e3",{"a":false,"b":false},"q"],["e4",{"a":false,"b":false},"q"]])",
      R"({"min_leaf":1,"max_depth":1})");
  ASSERT_TRUE(r.has_value());
  // Two features, two constants and two passes make eight candidates, and each separates the
  // labels with gain 0.5. The first in order is a, false, with missing values going left.
  const JsonTree& root = at(*r, "model_or_rule.trees.0.nodes.0");
  EXPECT_EQ(at(root, "feature").text, "a");
  EXPECT_EQ(text_of(at(root, "constant")), "false");
  EXPECT_TRUE(at(root, "missing_left").boolean);
}

TEST(TreesFit, ForestDrawsRootFeaturesAndSeedsMatter) {
  std::string schema = "[";
  for (int i = 0; i < 9; ++i) {
    schema += std::string(i ? "," : "") + R"(["f)" + std::to_string(i) + R"(","boolean",false,[]])";
  }
  schema += "]";
  std::string train = "[";
  for (int e = 0; e < 4; ++e) {
    std::string fv = "{";
    for (int i = 0; i < 9; ++i) {
      // Each feature alternates with the example number, just as the label does, so any one of
      // them separates the labels. Which feature a root splits on is then settled by the draws.
      fv += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":" + ((e + i) % 2 ? "true" : "false");
    }
    fv += "}";
    train += std::string(e ? "," : "") + R"(["e)" + std::to_string(e) + "\"," + fv + "," +
             (e % 2 ? "\"p\"" : "\"q\"") + "]";
  }
  train += "]";
  const std::string task = R"(["t",)" + schema + R"(,"classification",["p","q"]])";
  Fit f;
  // Depth 1: only the root of each tree is split: 3 features drawn, 2 constants, 2 passes.
  auto a = f.run(task, train, R"({"family":"forest","ensemble_size":5,"max_depth":1,"min_leaf":1})");
  ASSERT_TRUE(a.has_value());
  // A root evaluates 3 * 2 * 2 = 12 candidates whatever its bootstrap sample holds, so the total
  // must be a multiple of 12.
  EXPECT_EQ(at(*a, "limits_used.split_evaluations").u % 12, 0u);
  // The same machine is used again, so the artifact must not depend on what was charged before.
  auto again = f.run(task, train, R"({"family":"forest","ensemble_size":5,"max_depth":1,"min_leaf":1})");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text_of(*a), text_of(*again));
  auto other = f.run(task, train,
                     R"({"family":"forest","ensemble_size":5,"max_depth":1,"min_leaf":1,"seed":7})");
  ASSERT_TRUE(other.has_value());
  // Only the trees are compared, because the recorded seed alone would make the whole artifacts
  // differ.
  EXPECT_NE(text_of(at(*a, "model_or_rule.trees")), text_of(at(*other, "model_or_rule.trees")));
}

TEST(TreesFit, BudgetAndCancel) {
  const std::string task = number_task("classification", R"(["a","b"])");
  const std::string train = xs({"\"a\"", "\"a\"", "\"b\"", "\"b\""});
  // The complete fit costs 32 units, so each of these budgets falls short. With 27 the root and
  // five evaluations fit, 24 units; with 31 one leaf fits after the first 28, giving 30.
  for (uint64_t budget : {0u, 3u, 4u, 27u, 28u, 31u}) {
    Fit f;
    f.machine->instruction_limit = f.machine->instructions + budget;
    const uint64_t before = f.machine->instructions;
    auto r = f.run(task, train, "{}");
    ASSERT_FALSE(r.has_value()) << budget;
    EXPECT_EQ(r.error(), ErrorCode::Limit) << budget;
    // Charges are 4 for the root, then 4 per evaluation, then 2 per leaf.
    const uint64_t charged = budget < 28 ? budget / 4 * 4 : 28 + (budget - 28) / 2 * 2;
    EXPECT_EQ(f.machine->instructions - before, charged) << budget;
  }
  // The working lists are held on the machine's heap: a heap without room refuses the fit.
  Fit small;
  // The limit is set just above what the machine already uses, so the machine itself still fits
  // and it is the fit's own allocation that is refused.
  ASSERT_EQ(vm::set_memory_limit(*small.machine, vm::memory_in_use(*small.machine) + 64),
            ErrorCode::Ok);
  auto refused = small.run(task, train, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Oom);
  Fit c;
  c.machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  // The flag is raised before the fit starts, so the outcome does not depend on timing.
  c.machine->cancel_flag->set.store(true);
  auto r = c.run(task, train, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorCode::Cancelled);
}

// Holdout scoring: at every budget through the holdout's charges the fit fails at the point,
// with the code and count, that scoring the holdout records one by one after the trees gives.
TEST(TreesFit, HoldoutScoringFailsWhereRecordByRecordScoringDoes) {
  const std::string task =
      R"(["t",[["x","number",true,[]],["c","category",false,["p","q","r"]]],"classification",)"
      R"(["a","b","z"]])";
  auto examples = [](const char* prefix, int count, int shift) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
      // Every fifth x is null and the others run through 0 to 6. The shift gives the holdout a
      // different pattern from the training examples.
      const std::string x = (i + shift) % 5 == 0 ? "null" : std::to_string((i + shift) % 7);
      out += std::string(i ? "," : "") + "[\"" + prefix + std::to_string(i) + R"(",{"x":)" + x +
             R"(,"c":")" + std::string(1, "pqr"[i % 3]) + R"("},")" +
             std::string(1, "abz"[(i / 3 + shift) % 3]) + R"("])";
    }
    return out + "]";
  };
  const std::string train = examples("e", 24, 0), holdout = examples("h", 30, 2);
  const std::string options = R"({"family":"forest","ensemble_size":4,"max_depth":3,"min_leaf":1})";

  Fit trees_only;
  ASSERT_TRUE(trees_only.run(task, train, options).has_value());
  // An absolute count that includes whatever a new machine starts with. It serves below as a
  // starting count and a limit on other new machines, which start the same way.
  const uint64_t trees_units = trees_only.machine->instructions;
  Fit full;
  auto fitted = full.run(task, train, options, holdout);
  ASSERT_TRUE(fitted.has_value());
  const uint64_t all_units = full.machine->instructions;
  // More than one unit per holdout record on average, so the loop below also stops in the middle
  // of records and not only between them.
  ASSERT_GT(all_units, trees_units + 30);
  auto compact = trees_decode_compact(*json_find(*fitted, "model_or_rule"));
  ASSERT_TRUE(compact.has_value());
  auto records = decode_examples(tree(holdout));
  ASSERT_TRUE(records.has_value());

  // At the lower end the trees fit exactly and the first holdout charge fails; at the upper end
  // everything fits and both sides report Ok.
  for (uint64_t limit = trees_units; limit <= all_units; ++limit) {
    // The reference: the trees' charges, then each record scored on its own.
    auto machine = make_vm();
    // Starts the count as if the trees had just been grown here, so that limit means the same on
    // both machines.
    machine->instructions = trees_units;
    machine->instruction_limit = limit;
    ErrorCode code = ErrorCode::Ok;
    for (const rules::Example& e : *records) {
      auto p = trees_predict_decoded(*compact, e.features, *machine, false);
      if (!p) {
        code = p.error();
        break;
      }
    }
    Fit f;
    f.machine->instruction_limit = limit;
    auto r = f.run(task, train, options, holdout);
    EXPECT_EQ(r ? ErrorCode::Ok : r.error(), code) << limit;
    // The count must agree as well as the code, since the same error could be raised at a
    // different record or node.
    EXPECT_EQ(f.machine->instructions, machine->instructions) << limit;
  }
}

TEST(TreesFit, AllTreesTogetherAreLimitedTo100000Nodes) {
  // 600 distinct values and targets: every residual tree splits down to single samples,
  // 1,199 nodes, and the residuals shrink by 0.9 but stay distinct. 83 trees hold 99,517
  // nodes; the 84th passes 100,000.
  std::vector<std::string> targets;
  std::vector<double> x;
  for (int i = 0; i < 600; ++i) {
    targets.push_back(std::to_string(i));
    x.push_back(i);
  }
  const std::string task = number_task("regression", "[]");
  const std::string train = xs(targets, x);
  const std::string options = R"({"family":"boosted","max_depth":16,"min_leaf":1,"ensemble_size":)";
  Fit fits;
  // Running out of instructions also gives Limit. With that limit out of the way, the refusal
  // below can only come from the node count.
  fits.machine->instruction_limit = UINT64_MAX;
  auto fitted = fits.run(task, train, options + "83}");
  ASSERT_TRUE(fitted.has_value()) << static_cast<int>(fitted.error());
  uint64_t nodes = 0;
  for (const JsonTree& t : at(*fitted, "model_or_rule.trees").array) {
    nodes += json_find(t, "nodes")->array.size();
  }
  EXPECT_EQ(nodes, 99517u);
  Fit over;
  over.machine->instruction_limit = UINT64_MAX;
  // One hundred trees are asked for, but 84 * 1,199 = 100,716 nodes is already too many.
  auto refused = over.run(task, train, options + "100}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Limit);
}

TEST(TreesFit, CancelFromAnotherThreadStopsTheFit) {
  // 10,000 distinct values make every node take many evaluations of its samples: a forest of
  // 100 trees runs for a second or more (uncancelled), far longer than the canceller needs to
  // act, and with 100 samples per leaf its nodes stay clear of every node limit.
  std::vector<std::string> targets;
  std::vector<double> x;
  for (int i = 0; i < 10000; ++i) {
    targets.push_back(std::to_string(i % 7));
    x.push_back(i * 0.5);
  }
  Fit f;
  f.machine->instruction_limit = UINT64_MAX;
  f.machine->cancel_flag = vm::make_rc<vm::CancelFlag>();
  // The thread gets its own handle to the flag, so it does not touch the machine while the fit is
  // using it.
  vm::Rc<vm::CancelFlag> flag = f.machine->cancel_flag;
  // The fit charges its working memory to the heap before it grows a tree: once the heap
  // has grown, the fit is running, and the flag is raised while it runs (no sleep decides).
  const vm::Rc<vm::Heap> heap = f.machine->heap;
  // Read before the thread starts and before the fit allocates, so any higher reading means the
  // fit has begun.
  const uint64_t before = heap->used_mirror.load(std::memory_order_acquire);
  std::atomic<bool> fit_returned{false};
  std::atomic<bool> seen_running{false};
  std::thread canceller([&] {
    // The second way out of the loop: if the fit returns before any growth is seen, the thread
    // still ends and join cannot hang.
    while (!fit_returned.load(std::memory_order_acquire)) {
      if (heap->used_mirror.load(std::memory_order_acquire) > before) {
        seen_running.store(true);
        flag->set.store(true);
        return;
      }
    }
  });
  auto r = f.run(number_task("regression", "[]"), xs(targets, x),
                 R"({"family":"forest","ensemble_size":100,"max_depth":16,"min_leaf":100})");
  // Must come before join, which would otherwise wait for a thread that may still be polling.
  fit_returned.store(true, std::memory_order_release);
  canceller.join();
  // Shows that the flag was raised by the thread after it saw the heap grow, and not left unset.
  EXPECT_TRUE(seen_running.load());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrorCode::Cancelled);
}

TEST(TreesFit, BoostedRegressionIsDeterministic) {
  Fit f;
  const std::string task = number_task("regression", "[]");
  const std::string train = xs({"1", "4", "2", "8", "5", "7"}, {1, 2, 3, 4, 5, 6});
  // The seed is left at its default, which the artifact records as the string "0".
  auto a = f.run(task, train, R"({"family":"boosted","ensemble_size":3,"min_leaf":1})");
  auto b = f.run(task, train, R"({"family":"boosted","ensemble_size":3,"min_leaf":1,"seed":9})");
  ASSERT_TRUE(a && b);
  // Only the seed entries differ between seeds of a boosted fit.
  json_set(*json_find(*b, "model_or_rule"), "seed", JsonTree::of_string("0"));
  // The seed is stored in two places, and both are overwritten in b before the complete texts are
  // compared. Trees, gains, charges and all other entries must then match.
  json_set(*json_find(*b, "options"), "seed", JsonTree::of_string("0"));
  EXPECT_EQ(text_of(*a), text_of(*b));
}

}  // namespace
}  // namespace tuvo::runtime::learned::trees_fit_test
