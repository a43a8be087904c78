// Reading the project lock: no lock, the build stamp, the limit, the canonical-text rule,
// verification of every locked package, and where the compiler runner and the project
// build meet the lock.
#include "packages/read_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_curl.hpp"
#include "packages/cache.hpp"
#include "packages/identity.hpp"
#include "test_support.hpp"

namespace tuvo::packages::read_lock_test {
namespace {

using testing::make_package;
using testing::Published;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string error_of(const Result<LockRead>& r) { return r ? "ok" : r.error(); }

// A project holding tuvo.toml, with acme/lib@1.2.0 installed and locked.
class LockedProject : public ::testing::Test {
 protected:
  LockedProject() : pkg(make_package("lib", "1.2.0")) {
    write_file(project / "tuvo.toml", "schema = 1\n");
    Locked locked;
    locked.identity = "acme/lib";
    locked.version = "1.2.0";
    locked.tag = "tuvo-v1.2.0";
    locked.asset = "lib-1.2.0-tuvo.tar.gz";
    locked.sha256 = pkg.sha256;
    locked.direct = true;
    lock.direct = {"acme/lib@1.2.0"};
    lock.packages = {locked};
    canonical = lock_to_canonical_json(lock);
    EXPECT_TRUE(install_cached_package(project.path(), locked, pkg.archive, pkg.tree));
  }
  void write_lock(std::string_view text) const { write_file(project / "tuvo.lock", text); }
  std::string tree_dir() const { return project / (".tuvo/packages/" + pkg.sha256 + "/lib-1.2.0"); }

  TempDir project;
  Published pkg;
  Lock lock;
  std::string canonical;
};

TEST_F(LockedProject, CanonicalLockReadsBackWithItsPackageMap) {
  write_lock(canonical);
  auto read = read_lock(project.path());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->lock);
  EXPECT_EQ(*read->lock, lock);
  EXPECT_EQ(read->packages, (PackageMap{{"acme/lib", fs::canonical(tree_dir()).native()}}));
}

TEST_F(LockedProject, PackageMapPathsAreCanonical) {
  // The project reached through a link: the map still names the resolved directory.
  TempDir links;
  fs::create_directory_symlink(project.path(), links / "via");
  write_lock(canonical);
  auto read = read_lock(links / "via");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->packages.at("acme/lib"), fs::canonical(tree_dir()).native());
  EXPECT_EQ(read->packages.at("acme/lib").find("/via/"), std::string::npos);
}

TEST_F(LockedProject, NoLockAndBuildStamps) {
  auto none = read_lock(project.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->lock);
  EXPECT_TRUE(none->packages.empty());
  for (std::string stamp : {std::string("schema = 1\nproject = \""), std::string("schema = 1\nproject = \"p\"\n{junk")}) {
    write_lock(stamp);
    auto read = read_lock(project.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->lock);
  }
  // 21 bytes of the stamp are not a stamp.
  write_lock("schema = 1\nproject = ");
  EXPECT_EQ(error_of(read_lock(project.path())), "TUVO_ERR_SCHEMA: lock JSON");
}

TEST_F(LockedProject, RefusedTexts) {
  std::string no_lf = canonical.substr(0, canonical.size() - 1);
  std::string spaced = canonical;
  spaced.replace(spaced.find("\":"), 2, "\": ");
  const size_t packages_at = canonical.find("\"packages\":");
  const std::string packages_part = canonical.substr(packages_at, canonical.find(",\"schema_version\"") - packages_at);
  std::string reordered = "{" + packages_part + ",\"direct\":[\"acme/lib@1.2.0\"],\"schema_version\":1}\n";
  std::string escaped = canonical;
  escaped.replace(escaped.find("acme/lib@"), 1, "\\u0061");
  std::string extra = canonical;
  extra.replace(extra.rfind('}'), 1, ",\"x\":1}");
  std::string missing = canonical;
  missing.replace(missing.find(",\"schema_version\":1"), 19, "");
  struct Case {
    std::string text, message;
  } cases[] = {
      {no_lf, "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {canonical + "\n", "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {spaced, "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {reordered, "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {escaped, "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {extra, "TUVO_ERR_SCHEMA: lock JSON"},
      {missing, "TUVO_ERR_SCHEMA: lock JSON"},
      {"{\"direct\":", "TUVO_ERR_SCHEMA: lock JSON"},
      {"", "TUVO_ERR_SCHEMA: lock JSON"},
      {std::string(kMaxLockBytes + 1, ' '), "TUVO_ERR_LIMIT"},
  };
  for (const Case& c : cases) {
    write_lock(c.text);
    EXPECT_EQ(error_of(read_lock(project.path())), c.message) << c.text.substr(0, 200);
  }
  // The canonical text of an invalid lock passes decoding and fails validation.
  Lock unreachable = lock;
  unreachable.direct = {"acme/other@1.0.0"};
  unreachable.packages[0].direct = false;
  write_lock(lock_to_canonical_json(unreachable));
  EXPECT_EQ(error_of(read_lock(project.path())), "TUVO_ERR_SCHEMA: missing/conflicting locked dependency");
}

TEST_F(LockedProject, EveryLockedPackageIsVerified) {
  write_lock(canonical);
  write_file(tree_dir() + "/src/main.tuvo", "tampered");
  EXPECT_EQ(error_of(read_lock(project.path())), "TUVO_ERR_SCHEMA: extracted source differs from locked archive");
  fs::remove_all(project / ".tuvo");
  EXPECT_EQ(error_of(read_lock(project.path())), "TUVO_ERR_IO: No such file or directory");
}

TEST_F(LockedProject, CompilerRunGetsTheMapOfTheNearestProject) {
  write_lock(canonical);
  write_file(project / "src/app/main.tuvo", "");
  const PackageMap expected{{"acme/lib", fs::canonical(tree_dir()).native()}};
  const std::string source = project / "src/app/main.tuvo";
  struct Case {
    std::vector<std::string> args;
    bool locked;
  } cases[] = {
      {{source, "/tmp/out.tusm"}, true},
      {{"--project-plan", source}, true},
      {{"--symbols", "a", "b", source}, true},
      {{"--symbols", source}, true},  // fewer than four words: the second is the source
      {{project / "src/app/unsaved.tuvo"}, true},  // does not exist: its directory is used
      {{project / "src"}, true},
      {{"/nonexistent-dir/x/y.tuvo"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto map = compiler_package_map(c.args);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(*map, c.locked ? expected : PackageMap{}) << (c.args.empty() ? "" : c.args.back());
  }
  // A directory named tuvo.toml does not make a project: the walk goes on above it.
  TempDir outer;
  write_file(outer / "tuvo.toml", "schema = 1\n");
  fs::create_directories(outer / "inner/tuvo.toml");
  write_file(outer / "inner/a.tuvo", "");
  EXPECT_EQ(find_project_directory(fs::canonical(outer / "inner/a.tuvo")), fs::canonical(outer.path()).native());
  // A refused lock fails the run with the lock's text.
  write_file(tree_dir() + "/src/main.tuvo", "tampered");
  auto refused = compiler_package_map({source});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TUVO_ERR_SCHEMA: extracted source differs from locked archive");
}

TEST(ReadLock, PackageDirectoryThatIsNotTextIsRefused) {
  // The project lies under a directory whose name is not UTF-8: substituting its bytes
  // would name another directory, so the map refuses it.
  TempDir outer;
  const std::string project = outer / "\xff";
  write_file(project + "/tuvo.toml", "schema = 1\n");
  Published pkg = make_package("lib", "1.0.0");
  Locked locked{"acme/lib", "1.0.0", "tuvo-v1.0.0", "lib-1.0.0-tuvo.tar.gz", pkg.sha256, true, {}};
  ASSERT_TRUE(install_cached_package(project, locked, pkg.archive, pkg.tree));
  write_file(project + "/tuvo.lock", lock_to_canonical_json(Lock{1, {"acme/lib@1.0.0"}, {locked}}));
  auto read = read_lock(project);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "TUVO_ERR_SCHEMA: cache path UTF-8");
}

TEST(LockContentKey, FoldsWithFnv1a) {
  EXPECT_EQ(fold_lock_into_key(0x2A, ""), 0x2Au);
  EXPECT_EQ(fold_lock_into_key(0x2A, "A"), (0x2AULL ^ 0x41) * 0x100000001b3ULL);
  // The standard FNV-1a 64 value of "a" from its offset basis.
  EXPECT_EQ(fold_lock_into_key(0xcbf29ce484222325ULL, "a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fold_lock_into_key(fold_lock_into_key(7, "ab"), "c"), fold_lock_into_key(7, "abc"));
}

}  // namespace
}  // namespace tuvo::packages::read_lock_test
