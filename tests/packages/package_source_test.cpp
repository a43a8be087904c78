// The package source directory that `package pack` collects.
#include "packages/package_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace tuvo::packages::package_source_test {
namespace {

using testing::kManifest;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Checks that a package directory is collected into a manifest plus an entries map, and that the
// result can go on to the archive writer. Files outside the package layout are left out without an
// error, while a missing entry file or a link inside src refuses the whole directory. The first
// test reuses one directory and changes it step by step, so its order matters.
TEST(PackageSource, CollectsOnlyManifestSrcAndTests) {
  TempDir dir;
  write_file(dir / "tuvo.toml", kManifest);
  write_file(dir / "src/main.tuvo", "x");
  write_file(dir / "build/out.tubc", "ignored");
  write_file(dir / "pkg-1.0.0-tuvo.tar.gz", "ignored");
  auto tree = check_package_source(dir.path());
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->manifest.name, "pkg");
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree->entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "src/main.tuvo", "tuvo.toml"}));

  // An entry the manifest names must be a file of the tree.
  write_file(dir / "tuvo.toml", "schema = 1\nname = \"pkg\"\nversion = \"1.0.0\"\nentry = \"src/other.tuvo\"\n");
  auto missing = check_package_source(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TUVO_ERR_SCHEMA: missing src or entry");
  // A link anywhere in the tree.
  write_file(dir / "tuvo.toml", kManifest);
  // The good manifest is back in place, so the link is the only thing left to refuse.
  fs::create_symlink("main.tuvo", dir / "src/alias.tuvo");
  auto linked = check_package_source(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "TUVO_ERR_SCHEMA: unsafe package path");
}

TEST(PackageSource, ExactlyTheEntryLimitPassesButItsArchiveDoesNot) {
  TempDir dir;
  write_file(dir / "tuvo.toml", kManifest);
  write_file(dir / "src/main.tuvo", "x");
  // With tuvo.toml, src and src/main.tuvo, these 1998 directories make 2001 entries.
  for (int i = 0; i < 1998; ++i) fs::create_directory(dir / ("src/d" + std::to_string(i)));
  auto tree = check_package_source(dir.path());
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->entries.size(), 2001u);
  auto archive = write_package_archive(*tree);
  ASSERT_TRUE(archive) << archive.error();
  // A successful write does not mean the archive can be read back: the reader returns the limit
  // error for this same tree.
  auto read_back = read_package_archive(*archive);
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error(), "TUVO_ERR_LIMIT");
}

}  // namespace
}  // namespace tuvo::packages::package_source_test
