// Bounded reads and collecting a package directory into an entries map.
#include "packages/package_path.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"

namespace tuvo::packages::package_path_test {
namespace {

using testing::bytes_of;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Checks the bounded file read and the walk that collects a package path into a map of entries. In
// the map a directory has no value and a file has its bytes. The CollectTest cases share one
// pattern: build a tree in a temporary directory, call collect(), then look at the map, the
// running byte total or the error. Both the map and the total carry over between calls within a
// test, so several paths can fill one tree under common limits.
TEST(ReadFileLimited, ExactLimitPassesOneMoreFails) {
  TempDir dir;
  write_file(dir / "f", "12345");
  auto five = read_file_limited(dir / "f", 5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five, bytes_of("12345"));
  // A file over the limit is an error, not a shortened read.
  auto four = read_file_limited(dir / "f", 4);
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error(), "TUVO_ERR_LIMIT");
}

TEST(ReadFileLimited, MissingFileIsAnIoFailure) {
  TempDir dir;
  auto r = read_file_limited(dir / "absent", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "TUVO_ERR_IO: No such file or directory");
}

// GoogleTest builds a new fixture for each test, so the map starts empty and the total at zero.
class CollectTest : public ::testing::Test {
 protected:
  TempDir dir;
  Entries entries;
  uint64_t total = 0;
  // Passes the same map and total each time, so a second call adds to what the first one found.
  Status collect(std::string_view rel) { return resolve_package_path(dir.path(), rel, entries, total); }
};

TEST_F(CollectTest, RecordsDirectoriesAndFilesWithTheirBytes) {
  write_file(dir / "tuvo.toml", "schema = 1\n");
  write_file(dir / "src/main.tuvo", "main");
  write_file(dir / "src/lib/util.tuvo", "util!");
  fs::create_directories(dir / "src/empty");
  ASSERT_TRUE(collect("tuvo.toml").has_value());
  ASSERT_TRUE(collect("src").has_value());

  Entries expected = {
      {"src", std::nullopt},
      {"src/empty", std::nullopt},
      {"src/lib", std::nullopt},
      {"src/lib/util.tuvo", bytes_of("util!")},
      {"src/main.tuvo", bytes_of("main")},
      {"tuvo.toml", bytes_of("schema = 1\n")},
  };
  EXPECT_EQ(entries, expected);
  // The manifest line is 11 bytes with its newline, "main" is 4 and "util!" is 5. Directories add
  // nothing.
  EXPECT_EQ(total, 11u + 4u + 5u);
}

TEST_F(CollectTest, SymlinkAnywhereBelowIsRefused) {
  write_file(dir / "src/a/b/main.tuvo", "x");
  // The link points to a regular file beside it, so it is refused for being a link and not for
  // where it leads.
  fs::create_symlink("main.tuvo", dir / "src/a/b/link.tuvo");
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_SCHEMA: unsafe package path");
}

TEST_F(CollectTest, SymlinkedDirectoryIsRefusedWithoutBeingFollowed) {
  write_file(dir / "elsewhere/secret.tuvo", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / "src");
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_SCHEMA: unsafe package path");
  // The starting path itself is tested before anything is recorded.
  EXPECT_TRUE(entries.empty());
}

TEST_F(CollectTest, SpecialFileIsRefusedWithoutBeingOpened) {
  // Opening a FIFO for reading would wait for a writer forever.
  write_file(dir / "src/main.tuvo", "x");
  // The type has to be checked before the open; otherwise this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "src/pipe.tuvo").c_str(), 0600), 0);
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_SCHEMA: unsafe package path");
}

TEST_F(CollectTest, UnsafeRelativePathIsRefused) {
  write_file(dir / "src/main.tuvo", "x");
  // All three spellings lead to an existing directory, so the refusal comes from the text of the
  // path and not from a failed lookup.
  for (const char* rel : {"src/../src", "src/", "./src"}) {
    auto s = collect(rel);
    ASSERT_FALSE(s.has_value()) << rel;
    EXPECT_EQ(s.error(), "TUVO_ERR_SCHEMA: unsafe package path") << rel;
  }
}

TEST_F(CollectTest, MissingPathIsAnIoFailure) {
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_IO: No such file or directory");
}

TEST_F(CollectTest, NameThatIsNotUtf8IsRefused) {
  // The byte 0xFF never occurs in UTF-8. The test needs a file system that accepts such names, as
  // those on Linux commonly do.
  write_file(dir / "src/bad\xFF.tuvo", "x");
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_SCHEMA: path UTF-8");
}

TEST_F(CollectTest, ThousandFilesPassAndOneMoreIsTheLimit) {
  fs::create_directories(dir / "src");
  for (int i = 0; i < 1000; ++i) write_file(dir / ("src/f" + std::to_string(i)), "");
  ASSERT_TRUE(collect("src").has_value());
  // The 1000 files plus the src directory itself.
  EXPECT_EQ(entries.size(), 1001u);

  write_file(dir / "src/one-more", "");
  // Without this the second walk would start with 1001 entries already in the map. The total needs
  // no reset, since the files are empty.
  entries.clear();
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_LIMIT");
}

TEST_F(CollectTest, MoreThan2001EntriesIsTheLimit) {
  // Directories count toward the entry limit though they hold no bytes.
  for (int i = 0; i < 2001; ++i) fs::create_directories(dir / ("src/d" + std::to_string(i)));
  auto s = collect("src");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_LIMIT");
  // The 2001 directories and src make 2002. The entries stay in the map after the failure, so a
  // caller must not use the map when collect fails.
  EXPECT_EQ(entries.size(), 2002u);
}

TEST_F(CollectTest, RunningTotalLimitsLaterFiles) {
  write_file(dir / "a", "0123456789");
  // Leaves room for 10 bytes. The file a fills it exactly and passes, and the single byte of b is
  // then one too many.
  total = kMaxTreeBytes - 10;  // what earlier calls on the same map have read
  ASSERT_TRUE(collect("a").has_value());
  EXPECT_EQ(total, kMaxTreeBytes);
  write_file(dir / "b", "x");
  auto s = collect("b");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "TUVO_ERR_LIMIT");
}

}  // namespace
}  // namespace tuvo::packages::package_path_test
