// Replays the seed corpora of the JSON and regex fuzz targets through their checks, so the
// inputs kept there stay handled in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/text_fuzz_checks.hpp"

namespace tuvo::fuzz::fuzz_corpus_test {
namespace {

std::filesystem::path corpus_dir(const char* target) {
  return std::filesystem::path(TUVO_SOURCE_DIR) / "fuzz" / "corpus" / target;
}

template <class Check>
void replay(const char* target, Check check) {
  const auto dir = corpus_dir(target);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(check(bytes.str()), "") << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(FuzzCorpus, JsonSeedsReplay) { replay("json", check_json_input); }
TEST(FuzzCorpus, RegexSeedsReplay) { replay("regex", check_regex_input); }

}  // namespace
}  // namespace tuvo::fuzz::fuzz_corpus_test
