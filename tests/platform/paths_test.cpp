/*
 * Checks the functions that split and compare paths as text, then those that write, inspect and
 * resolve files on disk. The text tests need no setup. The disk tests each get a fresh temporary
 * directory from the fixture, which removes it afterwards. The simulated flush failure outlives
 * the call that sets it, so it has to be set back to 0 before a later write can succeed.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/files.hpp"

namespace tuvo::platform::paths_test {
namespace {

namespace fs = std::filesystem;

TEST(PathComponents, SeparatorsAndDots) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_components("/a//b/"), (V{"/", "a", "b"}));
  // A "." component is kept at the start of a path and dropped elsewhere.
  EXPECT_EQ(path_components("./a/./b/."), (V{".", "a", "b"}));
  // The ".." stays, because removing "a/.." from the text could name another file when a is a
  // symbolic link.
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(path_components("///"), (V{"/"}));
  EXPECT_EQ(path_components(""), V{});
}

TEST(PathComponents, StartsWithComparesWholeComponents) {
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a//b/", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b/"));
  // "/a/b" is a prefix of "/a/bc" as text, but the component b is not bc.
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
  EXPECT_FALSE(path_starts_with("a/b", "/a"));
}

TEST(PathComponents, LastComponent) {
  struct Case {
    const char* path;
    const char* directory;  // null: no file name
    const char* name;
  } cases[] = {
      {"out/data.txt", "out", "data.txt"},
      {"data.txt", ".", "data.txt"},
      {"/data.txt", "/", "data.txt"},
      {"/a/b/c.txt", "/a/b", "c.txt"},
      {"a/b/", "a", "b"},
      {"a/b/.", "a", "b"},
      {"./x", ".", "x"},
      {"a//./b", "a", "b"},
      {"", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"./.", nullptr, nullptr},
      {"a/..", nullptr, nullptr},
      {"..", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto last = split_last_component(c.path);
    // A null directory must not reach the comparisons below, which would read it as a C string.
    if (!c.directory) {
      EXPECT_FALSE(last.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(last.has_value()) << c.path;
    EXPECT_EQ(last->directory, c.directory) << c.path;
    EXPECT_EQ(last->name, c.name) << c.path;
  }
}

class PlatformPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tuvo-paths-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // The temporary directory may itself lie behind a symbolic link. Without resolving it here,
    // the comparison with canonical_path in InspectAndCanonical could fail.
    dir_ = fs::canonical(templ).string();
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves the test before its own reset.
    set_directory_flush_failure_for_testing(0);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(PlatformPathsTest, AtomicWriteReportsWhetherTheRenameHappened) {
  const std::string target = dir_ + "/t";
  std::ofstream(target) << "old";
  set_directory_flush_failure_for_testing(EIO);
  auto r = atomic_write_file(target, std::string_view("new"));
  ASSERT_FALSE(r);
  // An error with replaced set means the target has already been renamed over, so a caller can't
  // count on the old content.
  EXPECT_TRUE(r.error().replaced);
  EXPECT_EQ(r.error().message, "Input/output error");
  set_directory_flush_failure_for_testing(0);

  auto missing = atomic_write_file(dir_ + "/none/t", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().replaced);
  ASSERT_TRUE(atomic_write_file(target, std::string_view("newer")));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
}

TEST_F(PlatformPathsTest, InspectAndCanonical) {
  std::ofstream(dir_ + "/f") << "x";
  fs::create_symlink(dir_ + "/f", dir_ + "/l");
  EXPECT_EQ(*canonical_path(dir_ + "/./l"), dir_ + "/f");
  // The link is followed: l is reported as the regular file it points to.
  EXPECT_EQ(*inspect_path(dir_ + "/l"), PathKind::Regular);
  EXPECT_EQ(*inspect_path(dir_), PathKind::Directory);
  EXPECT_EQ(*inspect_path("/dev/null"), PathKind::Other);
  auto missing = inspect_path(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found_error(missing.error().number));
  EXPECT_FALSE(canonical_path(dir_ + "/none"));
}

}  // namespace
}  // namespace tuvo::platform::paths_test
