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

// Every target of fuzz/CMakeLists.txt has its row in docs/fuzzing.md and a seed corpus.
TEST(FuzzCorpus, EveryTargetIsListedAndSeeded) {
  const std::filesystem::path root(TUVO_SOURCE_DIR);
  auto text_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  const std::string cmake = text_of(root / "fuzz" / "CMakeLists.txt");
  const std::string page = text_of(root / "docs" / "fuzzing.md");
  const std::string head = "set(TUVO_FUZZ_TARGETS ";
  const size_t start = cmake.find(head);
  ASSERT_NE(start, std::string::npos);
  const size_t first = start + head.size();
  std::stringstream names(cmake.substr(first, cmake.find(')', first) - first));
  int targets = 0;
  for (std::string name; names >> name; ++targets) {
    EXPECT_NE(page.find("| `" + name + "` |"), std::string::npos) << name << " is not in docs/fuzzing.md";
    EXPECT_TRUE(std::filesystem::is_directory(root / "fuzz" / "corpus" / name)) << name;
  }
  EXPECT_GT(targets, 0);
}

}  // namespace
}  // namespace tuvo::fuzz::fuzz_corpus_test
