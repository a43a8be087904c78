// Tree prediction and explanation through the dispatcher, with bare models and with stored
// task records: model resolution, the feature record's checks, and what a call charges.
#include <gtest/gtest.h>

#include "runtime/learned/trees_calls.hpp"
#include "runtime/learned/trees_model.hpp"
#include "trees_task_support.hpp"

namespace tuvo::runtime::learned::testing::trees_calls_test {
namespace {

constexpr std::string_view kRecord = R"({"x":16,"b":true})";

// Calls made through the fixture leave their result in the shared out slot, so whatever must
// outlive the next call is copied first. SetUp does this with the loaded record, and the tests
// then compare it with the bare model cut from the same fit.
struct TreeCalls : TreeTasks {
  Slot result;
  Slot record;  // the stored task as trees_load gives it
  void SetUp() override {
    open();
    result = fit();
    ASSERT_EQ(tsave("m", 0, result), ErrorCode::Ok);
    ASSERT_EQ(tload("m"), ErrorCode::Ok);
    record = out;
  }
  Slot model() { return member(result, "model_or_rule"); }
};

// The stored record and the bare model must give the same canonical text, which shows that going
// through save and load changes neither the label nor the probabilities.
TEST_F(TreeCalls, RecordAndBareModelPredictAlike) {
  ASSERT_EQ(predict(record, kRecord), ErrorCode::Ok);
  // Kept as text because the next predict overwrites out.
  const std::string from_record = canonical(out);
  ASSERT_EQ(predict(model(), kRecord), ErrorCode::Ok);
  EXPECT_EQ(canonical(out), from_record);
  const JsonTree prediction = parse(from_record);
  EXPECT_EQ(at(prediction, "label").text, "hi");
  EXPECT_EQ(at(prediction, "calibration").text, "uncalibrated");
  EXPECT_EQ(keys(out), (std::vector<std::string>{"calibration", "label", "probabilities"}));

  ASSERT_EQ(explain(record, kRecord), ErrorCode::Ok);
  const JsonTree explained = tree_of(out);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"aggregation", "contributions", "prediction"}));
  EXPECT_EQ(at(explained, "aggregation").text, "forest");
  // An explanation embeds the whole prediction, so it must match what predict returned for the
  // same record.
  EXPECT_EQ(text_of(at(explained, "prediction")), text_of(prediction));
  const JsonTree& contributions = at(explained, "contributions");
  // One contribution for each of the 25 trees in the fitted forest, in the same order as the
  // model's trees array.
  ASSERT_EQ(contributions.array.size(), 25u);
  // Tree order: each contribution's path starts at its own tree's root and ends in the leaf
  // its last step leads to.
  const JsonTree bare = tree_of(model());
  for (size_t t = 0; t < 25; ++t) {
    const JsonTree& nodes = at(bare, "trees." + std::to_string(t) + ".nodes");
    const JsonTree& c = contributions.array[t];
    const JsonTree& path = at(c, "path");
    // An empty path means the root is itself a leaf, so node 0 stands as the leaf index.
    uint64_t leaf = 0;
    if (!path.array.empty()) {
      EXPECT_EQ(at(path, "0.node").u, 0u);
      const JsonTree& last = path.array.back();
      // The path names split nodes only, so the leaf is found by following the last step's child
      // link. A last step of node 3 with went_left true gives the left index held by nodes[3].
      leaf = at(nodes.array[at(last, "node").u], at(last, "went_left").boolean ? "left" : "right").u;
    }
    EXPECT_TRUE(json_tree_same_value(at(c, "leaf"), nodes.array[leaf])) << t;
  }
}

// Expected cost is the node count of the whole model plus the nodes visited while walking. Both
// are worked out from the JSON, independently of the machine's counter.
TEST_F(TreeCalls, BareModelChargesItsNodesAndTheWalk) {
  ASSERT_EQ(explain(model(), kRecord), ErrorCode::Ok);
  const JsonTree explained = tree_of(out);
  uint64_t walked = 0;
  // The path leaves the leaf out, so one is added per tree: a path of three splits counts as four
  // visited nodes.
  for (const JsonTree& c : at(explained, "contributions").array) walked += at(c, "path").array.size() + 1;
  uint64_t nodes = 0;
  const JsonTree bare = tree_of(model());
  for (const JsonTree& t : at(bare, "trees").array) nodes += at(t, "nodes").array.size();
  // The call's own work, before the dispatcher's common exit hands the result over.
  const Slot args[] = {model(), json(kRecord)};
  // Predicting and explaining must cost the same, since building the explanation adds no charge
  // here. The call is made directly, not through the dispatcher, to leave the exit cost out of the
  // difference.
  for (bool with_explain : {false, true}) {
    const uint64_t before = machine->instructions;
    ASSERT_TRUE(trees_predict_call(*machine, args, 2, with_explain).has_value());
    EXPECT_EQ(machine->instructions - before, nodes + walked);
  }
}

// Each case pairs arguments with the one code expected. Where two things are wrong at once the
// code shows which check runs first: {"a":1,"x":"16"} gives Schema for the unknown a, not Type for
// the string in x.
TEST_F(TreeCalls, RefusalsInStepOrder) {
  const Slot boosted = member(fit(R"({"family":"boosted","ensemble_size":3})"), "model_or_rule");
  // Starts from a valid boosted model and adds a label, so the refusal is UnsupportedOperation for
  // the combination and not Schema for a malformed model.
  const Slot three_labels = edited(boosted, [](JsonTree& m) {
    at_mut(m, "labels").array.push_back(JsonTree::of_string("mid"));
  });
  std::string wide = "{";
  // Writes f0 to f64, 65 entries, with a comma before each but the first.
  for (int i = 0; i < 65; ++i) wide += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":1";
  wide += "}";
  struct Case {
    const char* name;
    std::vector<Slot> args;
    ErrorCode code;
  } cases[] = {
      // Three arguments are refused before the function value would fail its conversion.
      {"three", {Slot(vm::Value::function(0)), json(kRecord), Slot()}, ErrorCode::InvalidParameters},
      {"one", {model()}, ErrorCode::InvalidParameters},
      {"function", {Slot(vm::Value::function(0)), json(kRecord)}, ErrorCode::UnsupportedValue},
      {"not a model", {json("[1]"), json(kRecord)}, ErrorCode::Schema},
      {"three labels", {three_labels, json(kRecord)}, ErrorCode::UnsupportedOperation},
      {"record not object", {model(), json("[16]")}, ErrorCode::Schema},
      {"unknown name", {model(), json(R"({"x":16,"y":1})")}, ErrorCode::Schema},
      {"string for number", {model(), json(R"({"x":"16"})")}, ErrorCode::Type},
      {"null not nullable", {model(), json(R"({"x":null})")}, ErrorCode::Type},
      {"65 entries", {model(), json(wide)}, ErrorCode::Schema},
      {"unknown before bad kind", {model(), json(R"({"a":1,"x":"16"})")}, ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    for (HostCall which : {HostCall::trees_predict, HostCall::trees_explain}) {
      const uint64_t before = machine->instructions;
      // A non-null value is put in out beforehand, so finding null afterwards proves that the
      // refused call cleared it.
      out = Slot(vm::Value::number(1));
      EXPECT_EQ(call(which, c.args), c.code) << c.name;
      EXPECT_TRUE(out.value.is_null()) << c.name;
      // A refused call charges nothing. The arguments were built before the count was taken, so
      // their conversion does not show in it.
      EXPECT_EQ(machine->instructions, before) << c.name;
    }
  }
  // A missing feature is routed as missing; nullable b may be null.
  EXPECT_EQ(predict(model(), R"({"b":null})"), ErrorCode::Ok);
  // Leaving x out is accepted, although an explicit null for x is a Type error in the cases above.
  EXPECT_EQ(predict(model(), "{}"), ErrorCode::Ok);
}

TEST_F(TreeCalls, StoredRecordsWithoutAnActiveVersionOrAlteredAreRefused) {
  // Replaces the three characters of the quoted m, so the task text carries the name it is saved
  // under below. If the text were not found, replace would throw out_of_range.
  task.replace(task.find("\"m\""), 3, "\"u\"");
  ASSERT_EQ(tsave("u", 1, fit(forest_options(7), 5)), ErrorCode::Ok);
  ASSERT_EQ(tload("u"), ErrorCode::Ok);
  // Saving and loading succeed for a fit that does not become active; only using the record for a
  // prediction is refused.
  const Slot inactive = out;
  EXPECT_EQ(predict(inactive, kRecord), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(explain(inactive, kRecord), ErrorCode::UnsupportedOperation);
  const Slot altered = edited(inactive, [](JsonTree& r) {
    std::string& d = at_mut(r, "digest").text;
    // Swapping between 0 and 1 guarantees a changed character that is still a digit. The record
    // also lacks an active version, so getting Corruption shows that the digest is checked before
    // that.
    d[0] = d[0] == '0' ? '1' : '0';
  });
  EXPECT_EQ(predict(altered, kRecord), ErrorCode::Corruption);
  // The same change at another position in a record that does have an active version, this time
  // through explain.
  const Slot altered_active = edited(record, [](JsonTree& r) {
    std::string& d = at_mut(r, "digest").text;
    d[5] = d[5] == '0' ? '1' : '0';
  });
  EXPECT_EQ(explain(altered_active, kRecord), ErrorCode::Corruption);
}

TEST_F(TreeCalls, TheTaskSchemaStandsInForAMissingModelSchema) {
  const Slot without = edited(result, [](JsonTree& r) {
    // Only the model inside the fit result loses its schema; the task saved with it still has one.
    std::erase_if(at_mut(r, "model_or_rule").object, [](const auto& m) { return m.first == "feature_schema"; });
  });
  ASSERT_EQ(tsave("m", 1, without), ErrorCode::Ok);
  EXPECT_EQ(result_text(), "2");
  ASSERT_EQ(tload("m"), ErrorCode::Ok);
  const Slot stored_record = out;
  EXPECT_EQ(at(tree_of(stored_record), "active_version").text, "2");
  // Index 1 is the second version. Its stored model still has no schema, so the save did not write
  // one in.
  EXPECT_EQ(json_find(at(tree_of(stored_record), "versions.1.model"), "feature_schema"), nullptr);
  ASSERT_EQ(predict(stored_record, kRecord), ErrorCode::Ok);
  const std::string from_record = canonical(out);
  // model() reads the unedited fit result, which has its own schema, and so serves as the
  // reference.
  ASSERT_EQ(predict(model(), kRecord), ErrorCode::Ok);
  EXPECT_EQ(canonical(out), from_record);
  // An unknown name is still refused, so the borrowed schema is enforced and not just skipped.
  EXPECT_EQ(predict(stored_record, R"({"y":1})"), ErrorCode::Schema);

  // A model whose schema is not the task's is refused against that task.
  auto arg = trees_model_from_arg(stored_record.value, *machine);
  ASSERT_TRUE(arg.has_value());
  ASSERT_TRUE(arg->task.has_value());
  auto compact = trees_decode_compact(arg->model);
  ASSERT_TRUE(compact.has_value());
  const JsonTree features = parse(kRecord);
  EXPECT_EQ(trees_check_model_input(*compact, &*arg->task, features), ErrorCode::Ok);
  trees::Task other = *arg->task;
  // A single differing nullable flag is enough for a mismatch, even though the record itself fits
  // both schemas.
  other.feature_schema[1].nullable = false;
  EXPECT_EQ(trees_check_model_input(*compact, &other, features), ErrorCode::Schema);
  // With no task given there is nothing to compare the model's schema with, so the same input
  // passes.
  EXPECT_EQ(trees_check_model_input(*compact, nullptr, features), ErrorCode::Ok);
}

// A boosted regression keeps its float leaves, traces and error metrics through the record.
TEST_F(TreeCalls, BoostedRegressionReadsBackFromItsRecord) {
  task = R"({"id":"r","feature_schema":[{"name":"x","kind":"number","nullable":false,"categories":[]}],)"
         R"("problem":"regression","labels":[]})";
  // Builds points on the line target = 0.3x + 0.1, spaced 0.7 apart. With start 0.35 and i = 2, x
  // is 1.75 and the target 0.625. The local out hides the fixture's slot of that name.
  auto examples = [](std::string_view prefix, int count, double start) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
      const double x = start + 0.7 * i;
      out += std::string(i ? "," : "") + "{\"id\":\"" + std::string(prefix) + std::to_string(i) +
             "\",\"features\":{\"x\":" + std::to_string(x) + "},\"target\":" + std::to_string(x * 0.3 + 0.1) + "}";
    }
    return out + "]";
  };
  // Training x runs from 0 to 20.3; the holdout starts at 0.35, so its points fall midway between
  // training points.
  train = examples("e", 30, 0);
  ASSERT_EQ(call(HostCall::trees_fit, {json(task), json(train), json(examples("h", 20, 0.35)),
                                       json(R"({"family":"boosted","ensemble_size":4,"max_depth":2})")}),
            ErrorCode::Ok);
  const Slot fitted = out;
  ASSERT_EQ(tsave("r", 1, fitted), ErrorCode::Ok);
  ASSERT_EQ(tload("r"), ErrorCode::Ok);
  const Slot stored_record = out;
  const JsonTree record = tree_of(stored_record);
  // The error metrics are held in the record as JSON strings, not as numbers.
  EXPECT_EQ(at(record, "versions.0.report.metrics.mae").type, JsonType::String);
  EXPECT_EQ(at(record, "versions.0.report.metrics.rmse").type, JsonType::String);
  ASSERT_EQ(explain(stored_record, R"({"x":4.2})"), ErrorCode::Ok);
  const std::string from_record = canonical(out);
  ASSERT_EQ(explain(member(fitted, "model_or_rule"), R"({"x":4.2})"), ErrorCode::Ok);
  EXPECT_EQ(canonical(out), from_record);
  EXPECT_EQ(at(parse(from_record), "aggregation").text, "boosted");
  // One contribution for each of the four trees asked for by ensemble_size.
  EXPECT_EQ(at(parse(from_record), "contributions").array.size(), 4u);
}

}  // namespace
}  // namespace tuvo::runtime::learned::testing::trees_calls_test
