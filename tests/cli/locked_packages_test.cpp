// Source commands in a project with a lock: a cached package is imported as pkg/owner/repo/...
// and run, and a lock the cache does not bear out stops the compile before the compiler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cli/cli_run.hpp"
#include "packages/cache.hpp"
#include "packages/fake_curl.hpp"
#include "packages/read_lock.hpp"

namespace tuvo::testing::locked_packages_test {
namespace {

using packages::testing::bytes_of;
using packages::testing::TempDir;
using packages::testing::write_file;
namespace fs = std::filesystem;

const std::string kMain = "import \"pkg/acme/stats/src/main.tuvo\" as stats;\nprint(stats.mean(3, 5));\n";

// A project whose lock names acme/stats@1.2.3, installed in the project's cache. The package's
// entry imports a file of its own through a relative path.
class LockedProject : public ::testing::Test {
 protected:
  LockedProject() {
    write_file(project / "tuvo.toml", "schema = 1\nname = \"app\"\n");
    write_file(project / "src/main.tuvo", kMain);
    install();
  }

  // Installs the package in the project's cache (again, after damage) and writes the lock.
  void install() {
    const std::string manifest = packages::testing::manifest_text("stats", "1.2.3");
    packages::PackageTree tree;
    tree.manifest = *packages::read_manifest(manifest);
    tree.entries = {
        {"src", std::nullopt},
        {"src/helper.tuvo", bytes_of("fn half(x) { return x / 2; }\n")},
        {"src/main.tuvo", bytes_of("import \"./helper.tuvo\" as h;\nfn mean(a, b) { return h.half(a + b); }\n")},
        {"tuvo.toml", bytes_of(manifest)},
    };
    auto archive = packages::write_package_archive(tree);
    ASSERT_TRUE(archive);
    sha256 = packages::sha256_hex(*archive);
    packages::Locked locked{"acme/stats", "1.2.3", "tuvo-v1.2.3", "stats-1.2.3-tuvo.tar.gz", sha256, true, {}};
    fs::remove_all(project / ".tuvo");
    ASSERT_TRUE(packages::install_cached_package(project.path(), locked, *archive, tree));
    lock_text = packages::lock_to_canonical_json(packages::Lock{1, {"acme/stats@1.2.3"}, {locked}});
    write_file(project / "tuvo.lock", lock_text);
  }

  std::string cached(const std::string& rel) const {
    return project / (".tuvo/packages/" + sha256 + "/stats-1.2.3/" + rel);
  }

  TempDir project;
  std::string sha256;
  std::string lock_text;
};

TEST_F(LockedProject, ImportsTheCachedPackageAndRuns) {
  CliResult r = run_tuvo({"run", "src/main.tuvo"}, project.path());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "4\n");
  EXPECT_EQ(r.status, 0);

  // From a directory below the project root, with an absolute source path, too.
  r = run_tuvo({"run", project / "src/main.tuvo"}, project / "src");
  EXPECT_EQ(r.out, "4\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(LockedProject, WithoutALockThePackageIsOutOfReach) {
  fs::remove(project / "tuvo.lock");
  CliResult r = run_tuvo({"run", "src/main.tuvo"}, project.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A build stamp in place of the lock is no lock either.
  write_file(project / "tuvo.lock", "schema = 1\nproject = \"app\"\ncontent = \"00000000000000ff\"\n");
  EXPECT_EQ(run_tuvo({"run", "src/main.tuvo"}, project.path()).status, 1);
  // ... while a source that imports no package still compiles there.
  write_file(project / "src/plain.tuvo", "print(7);\n");
  r = run_tuvo({"run", "src/plain.tuvo"}, project.path());
  EXPECT_EQ(r.out, "7\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(LockedProject, RefusedLocksFailTheCompileWithTheirText) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"changed byte", [&] { write_file(cached("src/helper.tuvo"), "fn half(x) { return x / 3; }\n"); },
       "TUVO_ERR_SCHEMA: extracted source differs from locked archive"},
      {"added file", [&] { write_file(cached("src/extra.tuvo"), ""); },
       "TUVO_ERR_SCHEMA: extracted source differs from locked archive"},
      {"missing cache", [&] { fs::remove_all(project / ".tuvo"); }, "TUVO_ERR_IO: No such file or directory"},
      {"lock not canonical", [&] { write_file(project / "tuvo.lock", lock_text + "\n"); },
       "TUVO_ERR_SCHEMA: lock must be canonical JSON"},
      {"lock not JSON", [&] { write_file(project / "tuvo.lock", "{"); }, "TUVO_ERR_SCHEMA: lock JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out_dir;
    const std::string out = out_dir / "main.tubc";
    c.damage();
    // A source that imports no package is refused as well: the lock is read on every compile.
    write_file(project / "src/plain.tuvo", "print(7);\n");
    for (const std::string source : {"src/main.tuvo", "src/plain.tuvo"}) {
      CliResult compiled = run_tuvo({"compile", source, "-o", out}, project.path());
      EXPECT_EQ(compiled.status, 1);
      EXPECT_EQ(compiled.out, "");
      EXPECT_EQ(compiled.err, source + ":0: error[TUVO_ERR_SCHEMA]: " + c.message + "\n");
      EXPECT_FALSE(fs::exists(out));
      CliResult run = run_tuvo({"run", source}, project.path());
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, compiled.err);
    }
    install();
    EXPECT_EQ(run_tuvo({"run", "src/main.tuvo"}, project.path()).out, "4\n");
  }
}

}  // namespace
}  // namespace tuvo::testing::locked_packages_test
