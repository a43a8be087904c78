// The seed inputs of the tree model fuzz target are valid models with records, so mutation
// starts from models the check accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"

namespace tuvo::runtime::learned::fuzz_seed_test {
namespace {

TEST(LearnedFuzzSeeds, TreeModelSeedsPredict) {
  const auto dir = std::filesystem::path(TUVO_SOURCE_DIR) / "fuzz" / "corpus" / "trees_model";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const size_t cut = text.find('\n');
    ASSERT_NE(cut, std::string::npos) << entry.path();
    auto model = read_json_tree(text.substr(0, cut));
    auto record = read_json_tree(text.substr(cut + 1));
    ASSERT_TRUE(model && record) << entry.path();
    auto machine = vm::hostcall_testing::make_vm();
    auto p = trees_predict_model(*model, *record, *machine);
    EXPECT_TRUE(p.has_value()) << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace tuvo::runtime::learned::fuzz_seed_test
