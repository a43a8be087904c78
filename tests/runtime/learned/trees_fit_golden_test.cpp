// Seeded fits of a fixed 200-example set reproduce committed artifact texts byte for byte,
// and the stored task record of the forest fit is committed too: every build reads it back
// (fitting it again) and predicts from it unchanged.
// TUVO_WRITE_GOLDEN=1 rewrites the files (after a deliberate change of the fit only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_calls.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_lifecycle.hpp"
#include "runtime/learned/trees_task.hpp"

namespace tuvo::runtime::learned::trees_fit_golden_test {
namespace {

using vm::hostcall_testing::make_vm;

// Number, boolean, category and nullable features with nulls and repeated values; targets from
// a fixed rule over the features. A small linear generator keeps the set independent of any
// library's random engine.
std::string golden_examples(bool regression) {
  // Unsigned 64-bit arithmetic wraps by definition, so the sequence is the same on every platform.
  // The shift keeps the upper 31 bits of the state.
  uint64_t state = 20261215;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  const char* colours[] = {"red", "green", "blue"};
  std::string out = "[";
  for (int i = 0; i < 200; ++i) {
    // The order of the draws is part of the data: a row takes x, b, c, null_z and z, and z is
    // drawn even when it will be written as null. Moving or dropping a draw changes the later rows
    // and so the committed texts.
    const double x = static_cast<double>(next() % 40) * 0.25;  // repeats
    const bool b = next() % 2 == 1;
    const int c = static_cast<int>(next() % 3);
    const bool null_z = next() % 7 == 0;
    const int z = static_cast<int>(next() % 9);
    // With x 5, b false, c 2 (blue) and z 1 the score is 5 + 0 + 2 - 0.5 = 6.5. A null z costs
    // 1.0, the same as z = 2.
    const double score = x + (b ? 2.0 : 0.0) + c - (null_z ? 1.0 : z * 0.5);
    std::string target;
    if (regression) {
      std::ostringstream t;
      // Scores are multiples of 0.25 from -4 to 13.75, so the stream's default six digits print
      // them exactly.
      t << score;
      target = t.str();
    } else {
      // Classification takes a sixth draw per row, so its features part from the regression set
      // after the first row. The added 0, 1 or 2 makes scores from above 4 up to 6 go either way.
      target = score + static_cast<double>(next() % 3) > 6 ? "\"yes\"" : "\"no\"";
    }
    std::ostringstream e;
    e << (i ? "," : "") << R"(["g)" << i << R"(",{"x":)" << x << R"(,"b":)" << (b ? "true" : "false")
      << R"(,"c":")" << colours[c] << R"(","z":)" << (null_z ? std::string("null") : std::to_string(z))
      << "}," << target << "]";
    out += e.str();
  }
  return out + "]";
}

// Runs decode, validate and fit on a fresh machine, with the first 170 examples for training and
// the last 30 as holdout. The added newline belongs to the committed bytes.
std::string fit_text(bool regression, const std::string& options) {
  const std::string task =
      std::string(R"(["golden",[["x","number",false,[]],["b","boolean",false,[]],)") +
      R"(["c","category",false,["red","green","blue"]],["z","number",true,[]]],)" +
      (regression ? R"("regression",[]])" : R"("classification",["no","yes"]])");
  auto t = trees_decode_task(read_json_tree(task).value()).value();
  auto all = decode_examples(read_json_tree(golden_examples(regression)).value()).value();
  std::vector<rules::Example> train(all.begin(), all.begin() + 170), holdout(all.begin() + 170, all.end());
  auto o = trees_decode_options(read_json_tree(options).value()).value();
  auto v = trees_validate(t, train, holdout, o);
  EXPECT_TRUE(v.has_value());
  auto machine = make_vm();
  auto artifact = trees_fit_model(t, train, holdout, *v, *machine);
  EXPECT_TRUE(artifact.has_value());
  return json_tree_to_text(*artifact).value() + "\n";
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode on both sides keeps newline translation out of the comparison. The ASSERT leaves
// just this function, so the calling test goes on after a missing file.
void check_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/" + name;
  // Only the variable's presence is tested, so any value turns writing on. The temporary stream
  // closes at the end of its statement, which puts the bytes on disk before the file is opened for
  // reading below.
  if (std::getenv("TUVO_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

constexpr const char* kForestOptions = R"({"family":"forest","seed":7,"ensemble_size":5,"max_depth":4})";

TEST(TreesFitGolden, ForestAndBoostedRegressionReproduceTheirFiles) {
  check_golden("trees_forest_golden.json",
               fit_text(false, kForestOptions));
  check_golden("trees_boosted_regression_golden.json",
               fit_text(true, R"({"family":"boosted","seed":3,"ensemble_size":4,"max_depth":3})"));
}

TEST(TreesFitGolden, TheForestTaskRecordReadsBackAndPredicts) {
  auto machine = make_vm();
  auto result = json_text_to_value(fit_text(false, kForestOptions), *machine);
  ASSERT_TRUE(result.has_value());
  auto verified = trees_verify_artifact(result->value, *machine);
  ASSERT_TRUE(verified.has_value());
  auto record = trees_new_learned_task(std::nullopt, "golden", *verified, *machine);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "1");
  // This must come before the fixture is read back below: in a writing run it creates the text
  // that the rest of the test uses.
  check_golden("trees_forest_task_golden.txt", record->text);

  const std::string committed = read_fixture("trees_forest_task_golden.txt");
  ASSERT_TRUE(trees_decode_learned_task(committed, *machine).has_value());
  auto value = json_text_to_value(committed, *machine);
  ASSERT_TRUE(value.has_value());
  auto probabilities = [](const char* no, const char* yes) {
    return std::string(R"(,"probabilities":[{"label":"no","probability":)") + no +
           R"(},{"label":"yes","probability":)" + yes + "}]}";
  };
  // By the rule in golden_examples the scores are 10.5, -3, 6.5 and 4, so the added 0 to 2 cannot
  // move any of them across 6. The last record leaves z out altogether and must still be
  // predicted.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"x":7.5,"b":true,"c":"blue","z":null})", R"("label":"yes")" + probabilities("0.0", "1.0")},
      {R"({"x":1,"b":false,"c":"red","z":8})", R"("label":"no")" + probabilities("1.0", "0.0")},
      {R"({"x":5,"b":false,"c":"blue","z":1})", R"("label":"yes")" + probabilities("0.4", "0.6")},
      {R"({"x":3,"b":true,"c":"red"})", R"("label":"no")" + probabilities("0.6", "0.4")},
  };
  for (const auto& [features, want] : cases) {
    auto record_value = json_text_to_value(features, *machine);
    ASSERT_TRUE(record_value.has_value());
    // The task record goes first and the features second.
    const vm::Slot args[] = {*value, *record_value};
    auto prediction = trees_predict_call(*machine, args, 2, false);
    ASSERT_TRUE(prediction.has_value()) << features;
    EXPECT_EQ(json_tree_to_text(*prediction).value(), R"({"calibration":"uncalibrated",)" + want) << features;
  }
}

TEST(TreesFitGolden, BoostedClassificationRepeats) {
  // No file is committed for this fit; two runs on separate machines are compared with each other.
  const std::string options = R"({"family":"boosted","seed":5,"ensemble_size":4,"max_depth":3})";
  EXPECT_EQ(fit_text(false, options), fit_text(false, options));
}

}  // namespace
}  // namespace tuvo::runtime::learned::trees_fit_golden_test
