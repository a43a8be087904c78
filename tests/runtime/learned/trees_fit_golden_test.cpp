// Seeded fits of a fixed 200-example set reproduce committed artifact texts byte for byte.
// TUVO_WRITE_GOLDEN=1 rewrites the files (after a deliberate change of the fit only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_task.hpp"

namespace tuvo::runtime::learned {
namespace {

using vm::hostcall_testing::make_vm;

// Number, boolean, category and nullable features with nulls and repeated values; targets from
// a fixed rule over the features. A small linear generator keeps the set independent of any
// library's random engine.
std::string golden_examples(bool regression) {
  uint64_t state = 20261215;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  const char* colours[] = {"red", "green", "blue"};
  std::string out = "[";
  for (int i = 0; i < 200; ++i) {
    const double x = static_cast<double>(next() % 40) * 0.25;  // repeats
    const bool b = next() % 2 == 1;
    const int c = static_cast<int>(next() % 3);
    const bool null_z = next() % 7 == 0;
    const int z = static_cast<int>(next() % 9);
    const double score = x + (b ? 2.0 : 0.0) + c - (null_z ? 1.0 : z * 0.5);
    std::string target;
    if (regression) {
      std::ostringstream t;
      t << score;
      target = t.str();
    } else {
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

void check_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(TUVO_SOURCE_DIR) + "/tests/fixtures/runtime/" + name;
  if (std::getenv("TUVO_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

TEST(TreesFitGolden, ForestAndBoostedRegressionReproduceTheirFiles) {
  check_golden("trees_forest_golden.json",
               fit_text(false, R"({"family":"forest","seed":7,"ensemble_size":5,"max_depth":4})"));
  check_golden("trees_boosted_regression_golden.json",
               fit_text(true, R"({"family":"boosted","seed":3,"ensemble_size":4,"max_depth":3})"));
}

TEST(TreesFitGolden, BoostedClassificationRepeats) {
  const std::string options = R"({"family":"boosted","seed":5,"ensemble_size":4,"max_depth":3})";
  EXPECT_EQ(fit_text(false, options), fit_text(false, options));
}

}  // namespace
}  // namespace tuvo::runtime::learned
