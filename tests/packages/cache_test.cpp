// The package cache: its layout, installation through a staging directory, and the exact
// refusal for each kind of damage to a cached package.
#include "packages/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fake_curl.hpp"
#include "packages/identity.hpp"
#include "test_support.hpp"

namespace tuvo::packages::cache_test {
namespace {

using testing::make_package;
using testing::Published;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Builds the lock record that agrees with a published package: the version comes from the tree's
// manifest, the tag and asset name are derived from that version, and the digest is the one taken
// over the archive bytes. Only the dependency values are copied; the aliases they are keyed by are
// dropped. Tests that need a mismatch copy this record and change one field.
Locked locked_for(const std::string& name, const Published& p) {
  Locked locked;
  locked.identity = name;
  locked.version = p.tree.manifest.version;
  locked.tag = release_tag(locked.version);
  locked.asset = package_asset_name(name, locked.version);
  locked.sha256 = p.sha256;
  for (const auto& [alias, dep] : p.tree.manifest.hosted_dependencies) locked.dependencies.push_back(dep);
  return locked;
}

// Folds success into "ok", so a single EXPECT_EQ checks both the outcome and the exact error text.
std::string error_of(const Status& st) { return st ? "ok" : st.error(); }
std::string error_of(const Result<std::string>& r) { return r ? "ok" : r.error(); }

// Each test gets its own fixture object, hence an empty project directory, and nothing is
// installed until the test calls install(). The members are public because the damage callbacks
// reach them through a CacheTest&, which protected access would not allow.
class CacheTest : public ::testing::Test {
 public:
  CacheTest() : pkg(make_package("lib", "1.2.0")), locked(locked_for("acme/lib", pkg)) {}
  Status install() { return install_cached_package(project.path(), locked, pkg.archive, pkg.tree); }
  // The directory is named after the archive digest, so packages with different archives get
  // separate directories. The tree inside it is named repo-version, here lib-1.2.0.
  std::string package_dir() const { return project / (".tuvo/packages/" + pkg.sha256); }
  std::string tree_dir() const { return package_dir() + "/lib-1.2.0"; }

  TempDir project;
  // Must stay declared before locked: members are initialized in declaration order, and the
  // constructor reads pkg to fill locked.
  Published pkg;
  Locked locked;
};

TEST_F(CacheTest, InstallLaysOutArchiveAndTree) {
  ASSERT_EQ(error_of(install()), "ok");
  auto archive = read_file_limited(package_dir() + "/archive.tar.gz", kMaxArchiveBytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, pkg.archive);
  // No file lies under src/empty, so it exists only if the install creates directory entries in
  // their own right.
  EXPECT_TRUE(fs::is_directory(tree_dir() + "/src/empty"));
  EXPECT_EQ(testing::text_of(*read_file_limited(tree_dir() + "/src/main.tuvo", 100)), "fn lib() { return 1; }\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(project / ".tuvo/packages")) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{pkg.sha256});  // no stage left
  auto verified = verify_cached_package(project.path(), locked);
  ASSERT_TRUE(verified) << verified.error();
  // Verification returns the path of the extracted tree, not of the package directory around it.
  EXPECT_EQ(*verified, tree_dir());
}

TEST_F(CacheTest, SecondInstallOnlyVerifies) {
  ASSERT_EQ(error_of(install()), "ok");
  struct stat before{};
  ::stat((tree_dir() + "/src/main.tuvo").c_str(), &before);
  ASSERT_EQ(error_of(install()), "ok");
  struct stat after{};
  ::stat((tree_dir() + "/src/main.tuvo").c_str(), &after);
  // The inode number shows that the same file is still in place. Comparing contents could not,
  // since a second extraction would write identical bytes.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A damaged package is not repaired by installing it again.
  write_file(tree_dir() + "/src/main.tuvo", "changed");
  EXPECT_EQ(error_of(install()), "TUVO_ERR_SCHEMA: extracted source differs from locked archive");
}

TEST_F(CacheTest, StageNamesCountUpAndAreLeftAloneWhenTaken) {
  ASSERT_EQ(stage_directory_name(0), ".stage-" + std::to_string(::getpid()) + "-0");
  ASSERT_EQ(stage_directory_name(1), ".stage-" + std::to_string(::getpid()) + "-1");
  // Reads the counter without advancing it. The value is taken here, not assumed to be zero,
  // because earlier installs in the same process may have moved it.
  uint64_t n = next_stage_number();
  ASSERT_EQ(error_of(install()), "ok");  // uses n
  EXPECT_EQ(next_stage_number(), n + 1);
  // The next name is taken: creating the stage fails and the other's directory stays.
  const std::string blocker = project / (".tuvo/packages/" + stage_directory_name(n + 1));
  // The file inside shows whether cleanup after the failure wrongly removes a directory that this
  // install did not create.
  write_file(blocker + "/keep", "x");
  Published other = make_package("other", "1.0.0");
  Locked other_locked = locked_for("acme/other", other);
  EXPECT_EQ(error_of(install_cached_package(project.path(), other_locked, other.archive, other.tree)),
            "TUVO_ERR_IO: File exists");
  EXPECT_TRUE(fs::exists(blocker + "/keep"));
  EXPECT_FALSE(fs::exists(project / (".tuvo/packages/" + other.sha256)));
  // The failed attempt used up n + 1, so the same call now stages under n + 2 and succeeds,
  // leaving n + 3 as the next number.
  EXPECT_EQ(error_of(install_cached_package(project.path(), other_locked, other.archive, other.tree)), "ok");
  EXPECT_EQ(next_stage_number(), n + 3);
}

TEST_F(CacheTest, FailedInstallLeavesNoStage) {
  // A file whose parent directory is not in the tree cannot be written.
  PackageTree broken = pkg.tree;
  // The archive and lock record stay intact, so the error arises while the tree is being written
  // out, after the stage exists.
  broken.entries["src/missing/deep.tuvo"] = testing::bytes_of("x");
  EXPECT_EQ(error_of(install_cached_package(project.path(), locked, pkg.archive, broken)),
            "TUVO_ERR_IO: No such file or directory");
  // A name too long for the file system.
  broken = pkg.tree;
  broken.entries["src/" + std::string(300, 'n')] = testing::bytes_of("x");
  EXPECT_EQ(error_of(install_cached_package(project.path(), locked, pkg.archive, broken)),
            "TUVO_ERR_IO: File name too long");
  // Neither a stage nor a half-built package remains. The packages directory itself stays, as
  // is_empty would throw on a missing path.
  EXPECT_TRUE(fs::is_empty(project / ".tuvo/packages"));
}

TEST_F(CacheTest, DamageIsRefusedWithItsOwnText) {
  const std::string unexpected_contents = "TUVO_ERR_SCHEMA: unexpected cache contents";
  const std::string differs = "TUVO_ERR_SCHEMA: extracted source differs from locked archive";
  // One kind of damage, applied to a fresh install, with the full refusal expected from
  // verification. The label is used only in failure output.
  struct Case {
    const char* what;
    std::function<void(CacheTest&)> damage;
    std::string message;
  } cases[] = {
      {"leftover file", [](CacheTest& t) { write_file(t.package_dir() + "/archive.tar.gz.tmp", "x"); },
       unexpected_contents},
      {"empty package directory", [](CacheTest& t) { fs::remove_all(t.tree_dir()); fs::remove(t.package_dir() + "/archive.tar.gz"); },
       unexpected_contents},
      {"tree missing", [](CacheTest& t) { fs::remove_all(t.tree_dir()); }, unexpected_contents},
      {"another valid archive",
       [](CacheTest& t) { write_file(t.package_dir() + "/archive.tar.gz", testing::text_of(make_package("lib", "1.2.0", {"acme/x@1.0.0"}).archive)); },
       "TUVO_ERR_SCHEMA: cached archive digest mismatch"},
      {"archive is a directory",
       [](CacheTest& t) { fs::remove(t.package_dir() + "/archive.tar.gz"); fs::create_directory(t.package_dir() + "/archive.tar.gz"); },
       "TUVO_ERR_SCHEMA: archive is not a regular file"},
      {"archive is a link",
       [](CacheTest& t) {
         // The link leads to the original, unchanged archive, so a check that followed it would
         // find the right digest. The refusal has to come from the link itself.
         fs::rename(t.package_dir() + "/archive.tar.gz", t.project / "elsewhere");
         fs::create_symlink(t.project / "elsewhere", t.package_dir() + "/archive.tar.gz");
       },
       "TUVO_ERR_SCHEMA: archive is not a regular file"},
      {"one changed byte", [](CacheTest& t) { write_file(t.tree_dir() + "/src/main.tuvo", "fn lib() { return 2; }\n"); },
       differs},
      {"deleted empty directory", [](CacheTest& t) { fs::remove(t.tree_dir() + "/src/empty"); }, differs},
      {"added file under src", [](CacheTest& t) { write_file(t.tree_dir() + "/src/extra.tuvo", ""); }, differs},
      {"added file at the top", [](CacheTest& t) { write_file(t.tree_dir() + "/notes.txt", ""); }, differs},
      {"link inside the tree",
       [](CacheTest& t) { fs::create_symlink("main.tuvo", t.tree_dir() + "/src/alias.tuvo"); },
       "TUVO_ERR_SCHEMA: unsafe package path"},
      {"tree is a link",
       [](CacheTest& t) {
         // As with the linked archive, the moved tree is still correct, and only its being reached
         // through a link is refused.
         fs::rename(t.tree_dir(), t.project / "moved");
         fs::create_directory_symlink(t.project / "moved", t.tree_dir());
       },
       "TUVO_ERR_SCHEMA: cache directory is not owned regular storage"},
      {"package directory is a file",
       [](CacheTest& t) { fs::remove_all(t.package_dir()); write_file(t.package_dir(), "x"); },
       "TUVO_ERR_SCHEMA: cache directory is not owned regular storage"},
      {"package directory missing", [](CacheTest& t) { fs::remove_all(t.package_dir()); },
       "TUVO_ERR_IO: No such file or directory"},
      {"top-level name not UTF-8", [](CacheTest& t) { write_file(t.tree_dir() + "/\xff", ""); },
       "TUVO_ERR_SCHEMA: cache path UTF-8"},
  };
  for (const Case& c : cases) {
    CacheTest& t = *this;
    // Starts each case from nothing, because installing over a damaged package reports the damage
    // and does not repair it.
    fs::remove_all(project / ".tuvo");
    ASSERT_EQ(error_of(install()), "ok") << c.what;
    c.damage(t);
    EXPECT_EQ(error_of(verify_cached_package(project.path(), locked)), c.message) << c.what;
  }
}

TEST_F(CacheTest, LockedRecordMustMatchTheArchiveManifest) {
  ASSERT_EQ(error_of(install()), "ok");
  Locked wrong = locked;
  // The package was made without dependencies, so the record now claims one that the manifest
  // lacks. Archive and tree are untouched, which lets verification get as far as this comparison.
  wrong.dependencies = {"acme/x@1.0.0"};
  EXPECT_EQ(error_of(verify_cached_package(project.path(), wrong)), "TUVO_ERR_SCHEMA: locked manifest mismatch");
}

TEST_F(CacheTest, ToolDirectoryMustBeOwnedRegularStorage) {
  const std::string not_owned = "TUVO_ERR_SCHEMA: cache directory is not owned regular storage";
  EXPECT_EQ(error_of(package_cache_dir(project.path(), false)), "TUVO_ERR_IO: No such file or directory");
  EXPECT_EQ(error_of(verify_cached_package(project.path(), locked)), "TUVO_ERR_IO: No such file or directory");
  // Neither a lookup with false nor a verification creates the directory as a side effect.
  EXPECT_FALSE(fs::exists(project / ".tuvo"));

  TempDir elsewhere;
  // The link target holds a real packages directory, so following the link would succeed. It must
  // also stay empty after the refused install.
  fs::create_directories(elsewhere / "packages");
  fs::create_directory_symlink(elsewhere.path(), project / ".tuvo");
  EXPECT_EQ(error_of(package_cache_dir(project.path(), false)), not_owned);
  EXPECT_EQ(error_of(package_cache_dir(project.path(), true)), not_owned);
  EXPECT_EQ(error_of(install()), not_owned);
  EXPECT_TRUE(fs::is_empty(elsewhere / "packages"));

  // Removes only the link; its target remains and is used again below.
  fs::remove(project / ".tuvo");
  write_file(project / ".tuvo", "file");
  EXPECT_EQ(error_of(package_cache_dir(project.path(), true)), not_owned);
  fs::remove(project / ".tuvo");
  fs::create_directory(project / ".tuvo");
  // The outer directory is now genuine and the link sits one level down, so both levels have to be
  // checked.
  fs::create_directory_symlink(elsewhere / "packages", project / ".tuvo/packages");
  EXPECT_EQ(error_of(package_cache_dir(project.path(), true)), not_owned);
  fs::remove(project / ".tuvo/packages");
  // With .tuvo a real directory and packages absent, passing true creates the missing level.
  auto made = package_cache_dir(project.path(), true);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, project / ".tuvo/packages");
}

TEST(DurableWrite, ReportsTheWritersText) {
  TempDir dir;
  EXPECT_EQ(error_of(write_durably(dir / "f", std::string_view("x"))), "ok");
  // A path ending in a slash has no last component to write to.
  EXPECT_EQ(error_of(write_durably(dir.path() + "/", std::string_view("x"))), "TUVO_ERR_IO: missing file name");
  EXPECT_EQ(error_of(write_durably(dir / "no/f", std::string_view("x"))), "TUVO_ERR_IO: No such file or directory");
  // An existing file is replaced as a whole; a failed write leaves the target and no
  // temporary file behind.
  EXPECT_EQ(error_of(write_durably(dir / "f", std::string(100, 'y'))), "ok");
  // One byte replaces a hundred. If old bytes survived past the new end, the read below would not
  // give just "z".
  EXPECT_EQ(error_of(write_durably(dir / "f", std::string_view("z"))), "ok");
  EXPECT_EQ(testing::text_of(*read_file_limited(dir / "f", 10)), "z");
  fs::create_directories(dir / "d/inside");
  EXPECT_EQ(error_of(write_durably(dir / "d", std::string_view("x"))), "TUVO_ERR_IO: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "d/inside"));
  size_t names = 0;
  // Counts the names without ".tmp" and compares that with the count of all names. With f and d
  // present both are 2; a leftover temporary file would make it 2 against 3.
  for (const auto& e : fs::directory_iterator(dir.path())) names += e.path().filename().native().find(".tmp") == std::string::npos;
  EXPECT_EQ(names, static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())));
  // The published SHA-256 test vector for "abc". It pins the digest and its lowercase hex form
  // independently, whereas the other tests take their expected digests from sha256_hex itself.
  EXPECT_EQ(sha256_hex(Bytes{'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tuvo::packages::cache_test
