// `tuvo package pack` and `tuvo package add` end to end: the printed records, what is
// written and what is refused, with a stand-in curl on PATH for resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "cli/cli_run.hpp"
#include "cli/package_commands.hpp"
#include "packages/fake_curl.hpp"
#include "packages/read_lock.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace tuvo::testing::package_commands_test {
namespace {

using packages::testing::FakeCurl;
using packages::testing::ScopedEnv;
using packages::testing::TempDir;
using packages::testing::write_file;
namespace fs = std::filesystem;

// Any failed read gives "<missing>", which keeps an absent file distinct from an empty one. The
// limit is 1 << 26, or 67,108,864 bytes.
std::string read_or_missing(const std::string& path) {
  auto bytes = packages::read_file_limited(path, 1 << 26);
  return bytes ? packages::testing::text_of(*bytes) : "<missing>";
}

// Name and version determine what pack produces: the asset stats-1.2.3-tuvo.tar.gz and the
// archive's root directory stats-1.2.3. The entry must match the file that make_source writes.
const std::string kManifest = "schema = 1\nname = \"stats\"\nversion = \"1.2.3\"\nentry = \"src/main.tuvo\"\n";

// A package source directory with a stray file in its root.
void make_source(const std::string& dir) {
  write_file(dir + "/tuvo.toml", kManifest);
  write_file(dir + "/src/main.tuvo", "fn mean(x) { return x; }\n");
  write_file(dir + "/tests/t.tuvo", "\n");
  write_file(dir + "/notes.txt", "not packed\n");
}

TEST(PackagePack, PrintsTheRecordAndWritesTheArchive) {
  TempDir dir;
  make_source(dir / "pkg");
  // The paths are relative to the temporary directory given as working directory, and the record
  // repeats the archive path as typed.
  CliResult r = run_tuvo({"package", "pack", "pkg", "-o", "out.tar.gz"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string archive = read_or_missing(dir / "out.tar.gz");
  // The hash is computed here from the bytes on disk, so the record is checked against the file
  // that was actually written.
  EXPECT_EQ(r.out, "{\"archive\":\"out.tar.gz\",\"asset\":\"stats-1.2.3-tuvo.tar.gz\",\"name\":\"stats\",\"sha256\":\"" +
                       platform::sha256_hex(archive) + "\",\"status\":\"ok\",\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(r.err, "");

  // Reads the archive back with the package reader, whose entry names lack the root directory:
  // "src" here is "stats-1.2.3/src/" in the tar listing below.
  auto tree = packages::read_package_archive(packages::testing::bytes_of(archive));
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->entries.count("notes.txt"), 0u);
  EXPECT_EQ(tree->entries.size(), 5u);  // src, src/main.tuvo, tests, tests/t.tuvo, tuvo.toml

  // Packing again gives the same bytes; GNU tar lists the archive.
  ASSERT_EQ(run_tuvo({"package", "pack", "pkg", "-o", "again.tar.gz"}, dir.path()).status, 0);
  // Equal bytes mean that nothing that varies between runs, such as the time, gets into the
  // archive.
  EXPECT_EQ(read_or_missing(dir / "again.tar.gz"), archive);
  // An output in the package root is allowed, because only tuvo.toml, src and tests are packed.
  CliResult listed = run_tuvo({"package", "pack", "pkg", "-o", "pkg/in-root.tar.gz"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::string listing = dir / "listing";
  ASSERT_EQ(std::system(("tar -tzf '" + (dir / "out.tar.gz") + "' > '" + listing + "'").c_str()), 0);
  // Six names against five entries above: the extra one is the root directory.
  EXPECT_EQ(read_or_missing(listing),
            "stats-1.2.3/\nstats-1.2.3/src/\nstats-1.2.3/src/main.tuvo\nstats-1.2.3/tests/\n"
            "stats-1.2.3/tests/t.tuvo\nstats-1.2.3/tuvo.toml\n");
}

TEST(PackagePack, OutputInsideTheSourceTreeIsRefused) {
  TempDir dir;
  make_source(dir / "pkg");
  fs::create_directories(dir / "pkg/tests/out");
  fs::create_directories(dir / "pkg/src2");
  // A second way into pkg/src whose spelling does not contain it.
  fs::create_directory_symlink(dir / "pkg/src", dir / "alias");
  const std::string overlap = "package: TUVO_ERR_SCHEMA: archive output overlaps source tree\n";
  // In turn: directly in src, deeper in tests, the manifest itself, through the directory link,
  // and with a "." in the path. The overlap must therefore be judged on resolved paths, not on the
  // text of the argument.
  for (const char* out : {"pkg/src/a.tar.gz", "pkg/tests/out/x.tar.gz", "pkg/tuvo.toml", "alias/a.tar.gz",
                          "pkg/./src/b.tar.gz"}) {
    CliResult r = run_tuvo({"package", "pack", "pkg", "-o", out}, dir.path());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, overlap) << out;
    EXPECT_EQ(r.out, "");
  }
  // The refusal comes before the output is opened, so the manifest that was named as output keeps
  // its contents.
  EXPECT_EQ(read_or_missing(dir / "pkg/tuvo.toml"), kManifest);
  EXPECT_FALSE(fs::exists(dir / "pkg/src/a.tar.gz"));
  EXPECT_FALSE(fs::exists(dir / "pkg/tests/out/x.tar.gz"));
  // "pkg/src2" begins with "pkg/src" and "tuvo.toml.tar.gz" with "tuvo.toml", yet neither lies in
  // a packed path. A plain string prefix test would refuse both wrongly.
  for (const char* out : {"pkg/src2/a.tar.gz", "pkg/tuvo.toml.tar.gz"}) {
    CliResult r = run_tuvo({"package", "pack", "pkg", "-o", out}, dir.path());
    EXPECT_EQ(r.status, 0) << out << r.err;
  }
  // The output directory must exist.
  CliResult missing = run_tuvo({"package", "pack", "pkg", "-o", "nowhere/a.tar.gz"}, dir.path());
  EXPECT_EQ(missing.err, "package: TUVO_ERR_IO: No such file or directory\n");
}

TEST(PackagePack, RefusedSources) {
  TempDir dir;
  make_source(dir / "pkg");
  // The link leads to a complete package, so only its being a link can cause the refusal.
  fs::create_directory_symlink(dir / "pkg", dir / "link");
  // This source and the ones below start complete and are then changed in one respect, so the
  // expected error can be traced to that change.
  make_source(dir / "tests-file");
  fs::remove_all(dir / "tests-file/tests");
  write_file(dir / "tests-file/tests", "x");
  make_source(dir / "no-src");
  fs::remove_all(dir / "no-src/src");
  make_source(dir / "toml-dir");
  fs::remove(dir / "toml-dir/tuvo.toml");
  fs::create_directory(dir / "toml-dir/tuvo.toml");
  // A file in place of src is a schema error, while an absent src, as in no-src, is reported as an
  // I/O error.
  make_source(dir / "src-file");
  fs::remove_all(dir / "src-file/src");
  write_file(dir / "src-file/src", "x");
  make_source(dir / "no-tests");
  fs::remove_all(dir / "no-tests/tests");
  // An empty err means that packing must succeed. This holds for no-tests, since the tests
  // directory is optional.
  struct Case {
    std::string directory, err;
  } cases[] = {
      {"link", "package: TUVO_ERR_SCHEMA: symlink package root\n"},
      {"tests-file", "package: TUVO_ERR_SCHEMA: tests must be a directory\n"},
      {"no-src", "package: TUVO_ERR_IO: No such file or directory\n"},
      {"missing", "package: TUVO_ERR_IO: No such file or directory\n"},
      {"toml-dir", "package: TUVO_ERR_SCHEMA: missing manifest\n"},
      {"src-file", "package: TUVO_ERR_SCHEMA: missing src or entry\n"},
      {"no-tests", ""},
  };
  for (const Case& c : cases) {
    CliResult r = run_tuvo({"package", "pack", c.directory, "-o", "out.tar.gz"}, dir.path());
    EXPECT_EQ(r.err, c.err) << c.directory;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.directory;
  }
}

TEST(PackageCommand, UsageFailures) {
  // The three calls are add without an identity, add with two, and pack without -o. They share one
  // usage text and status 1.
  for (std::vector<std::string> args : {std::vector<std::string>{"package", "add"},
                                        {"package", "add", "acme/a@1.0.0", "acme/b@1.0.0"},
                                        {"package", "pack", "dir", "out.tar.gz"}}) {
    CliResult r = run_tuvo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "package: usage: tuvo package pack DIRECTORY -o ARCHIVE | tuvo package add owner/repo@X.Y.Z\n");
  }
}

class PackageAdd : public ::testing::Test {
 protected:
  PackageAdd() { write_file(project / "tuvo.toml", "schema = 1\nname = \"app\"\n"); }
  CliResult add(const std::string& identity) { return run_tuvo({"package", "add", identity}, project.path()); }
  std::string lock_text() { return read_or_missing(project / "tuvo.lock"); }

  FakeCurl curl;
  TempDir project;
};

TEST_F(PackageAdd, IdentityIsCheckedBeforeTheManifest) {
  // This directory has no manifest, unlike the fixture's project. The first three cases must still
  // fail on the identity, and only the well-formed one gets as far as the missing manifest.
  TempDir empty;
  struct Case {
    std::string identity, err;
  } cases[] = {
      {"acme/lib", "package: TUVO_ERR_SCHEMA: expected owner/repo@X.Y.Z\n"},
      {"Acme/lib@1.0.0", "package: TUVO_ERR_SCHEMA: invalid exact package identity\n"},
      {"acme/lib@1.0", "package: TUVO_ERR_SCHEMA: invalid exact package identity\n"},
      {"acme/lib@1.0.0", "package: TUVO_ERR_SCHEMA: tuvo.toml not found\n"},
  };
  for (const Case& c : cases) {
    CliResult r = run_tuvo({"package", "add", c.identity}, empty.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << c.identity;
  }
  // A directory named tuvo.toml is no manifest, even beside a lock.
  fs::create_directory(empty / "tuvo.toml");
  write_file(empty / "tuvo.lock", "{}\n");
  EXPECT_EQ(run_tuvo({"package", "add", "acme/lib@1.0.0"}, empty.path()).err,
            "package: TUVO_ERR_SCHEMA: tuvo.toml not found\n");
  // Each of these failures comes before curl is started.
  EXPECT_TRUE(curl.calls().empty());
}

TEST_F(PackageAdd, AddsWritesTheLockAndIsStableOnRepeat) {
  // acme/lib depends on acme/util, so adding one package installs two: "packages" is 2 while
  // "direct" names only acme/lib.
  curl.publish("acme/lib", "1.0.0", {"acme/util@2.0.0"});
  curl.publish("acme/util", "2.0.0");
  CliResult r = add("acme/lib@1.0.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"changed\":true,\"direct\":[\"acme/lib@1.0.0\"],\"packages\":2,\"status\":\"ok\"}\n");
  const std::string first = lock_text();
  auto read = packages::read_lock(project.path());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->lock);
  // Parsing the lock and writing it again gives the same bytes, so the file on disk is already in
  // canonical form.
  EXPECT_EQ(packages::lock_to_canonical_json(*read->lock), first);
  EXPECT_TRUE(read->lock->packages[0].direct);
  EXPECT_FALSE(read->lock->packages[1].direct);
  EXPECT_EQ(read->packages.size(), 2u);

  size_t calls = curl.calls().size();
  r = add("acme/lib@1.0.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"changed\":false,\"direct\":[\"acme/lib@1.0.0\"],\"packages\":2,\"status\":\"ok\"}\n");
  EXPECT_EQ(lock_text(), first);
  // The repeat makes as many curl calls as the first run although the lock does not change, so the
  // total doubles.
  EXPECT_EQ(curl.calls().size(), calls * 2);  // downloaded and checked again

  // Another version of a direct package conflicts; the lock stays.
  curl.publish("acme/lib", "2.0.0");
  r = add("acme/lib@2.0.0");
  EXPECT_EQ(r.err, "package: TUVO_ERR_SCHEMA: conflicting package versions\n");
  EXPECT_EQ(lock_text(), first);

  // A second direct package.
  curl.publish("acme/extra", "0.1.0");
  r = add("acme/extra@0.1.0");
  ASSERT_EQ(r.status, 0) << r.err;
  // The direct list is sorted, not in the order of adding: acme/extra was added last and comes
  // first. The three packages are acme/extra, acme/lib and its dependency acme/util.
  EXPECT_EQ(r.out,
            "{\"changed\":true,\"direct\":[\"acme/extra@0.1.0\",\"acme/lib@1.0.0\"],\"packages\":3,\"status\":\"ok\"}\n");
}

TEST_F(PackageAdd, BuildStampCountsAsNoLock) {
  curl.publish("acme/lib", "1.0.0");
  // A build stamp uses the same file name but is not JSON. It must neither fail to parse nor block
  // the command, and the real lock, which begins with "{", replaces it.
  write_file(project / "tuvo.lock", "schema = 1\nproject = \"app\"\ncontent = \"00000000000000ff\"\n");
  CliResult r = add("acme/lib@1.0.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"changed\":true,\"direct\":[\"acme/lib@1.0.0\"],\"packages\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(lock_text().front(), '{');
}

// The rename succeeded but the directory's flush failed: the lock (or the packed archive)
// is already the new file, and the failure says that its durability is uncertain, and where.
TEST_F(PackageAdd, AReplacedFileThatIsNotDurableSaysSo) {
  curl.publish("acme/lib", "1.0.0");
  ASSERT_EQ(add("acme/lib@1.0.0").status, 0);
  const std::string written = lock_text();
  // With the package in the cache already, the lock is the only file the command writes.
  fs::remove(project / "tuvo.lock");
  // Wraps a command so that the fault is armed just before it runs. The inner lambda copies
  // command, because it outlives this call's parameter.
  auto flush_fails = [](std::function<int()> command) {
    return [command] {
      platform::set_directory_flush_failure_for_testing(EIO);
      return command();
    };
  };
  CliResult r = run_in_child(flush_fails([] { return cli::cmd_package_add("acme/lib@1.0.0"); }), project.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The lock is reported by its resolved absolute path, hence canonical(), while the archive
  // further down is reported as it was given.
  EXPECT_EQ(r.err, "package: TUVO_ERR_IO: Input/output error\n  durability: uncertain\n  path: " +
                       fs::canonical(project.path()).string() + "/tuvo.lock\n");
  // Despite the failure status the lock is back with the same contents as after the first add, so
  // the rename had taken place.
  EXPECT_EQ(lock_text(), written);

  TempDir dir;
  make_source(dir / "pkg");
  r = run_in_child(flush_fails([] { return cli::cmd_package_pack("pkg", "out.tar.gz"); }), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "package: TUVO_ERR_IO: Input/output error\n  durability: uncertain\n  path: out.tar.gz\n");
  EXPECT_NE(read_or_missing(dir / "out.tar.gz"), "<missing>");
}

TEST_F(PackageAdd, DamagedCacheStopsBeforeAnyDownload) {
  auto p = curl.publish("acme/lib", "1.0.0");
  ASSERT_EQ(add("acme/lib@1.0.0").status, 0);
  const std::string before = lock_text();
  // The cache directory is named after the archive's hash. Changing one extracted file leaves that
  // name and the lock intact, so only a comparison of the contents can notice it.
  write_file(project / (".tuvo/packages/" + p.sha256 + "/lib-1.0.0/src/main.tuvo"), "tampered");
  size_t calls = curl.calls().size();
  CliResult r = add("acme/lib@1.0.0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "package: TUVO_ERR_SCHEMA: extracted source differs from locked archive\n");
  // An unchanged count shows that the cached source is compared with the lock before curl is
  // started.
  EXPECT_EQ(curl.calls().size(), calls);
  EXPECT_EQ(lock_text(), before);
}

TEST_F(PackageAdd, InvalidReleaseHostStartsNoDownload) {
  curl.publish("acme/lib", "1.0.0");
  // Each host breaks one rule: a scheme other than https, a path, a trailing slash, user
  // information, port 0, and a leading dash, which curl would read as an option.
  for (const char* host : {"http://h", "https://h/x", "https://h/", "https://u@h", "https://h:0", "-Kx"}) {
    ScopedEnv env("TUVO_PACKAGE_HOST", host);
    CliResult r = add("acme/lib@1.0.0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "package: TUVO_ERR_SCHEMA: invalid release host\n") << host;
  }
  EXPECT_TRUE(curl.calls().empty());
  EXPECT_FALSE(fs::exists(project / "tuvo.lock"));
}

}  // namespace
}  // namespace tuvo::testing::package_commands_test

namespace tuvo::testing::package_commands_test {
namespace {

// In a fresh process the first installation stages in ".stage-{pid}-0" and the second in
// "-1": the stand-in curl (a child of tuvo, so $PPID is its process id) takes one of those
// names just before the archive it serves is installed, and only that installation fails.
TEST_F(PackageAdd, StageNamesOfOneProcessCountFromZero) {
  // acme/a depends on acme/b, so one command makes two installations: acme/a stages under number 0
  // and acme/b under number 1.
  curl.publish("acme/a", "1.0.0", {"acme/b@1.0.0"});
  auto b = curl.publish("acme/b", "1.0.0");
  const std::string b_asset = FakeCurl::release_path("acme/b", "1.0.0") + "/b-1.0.0-tuvo.tar.gz";
  curl.serve_script(b_asset, "mkdir -p .tuvo/packages/.stage-$PPID-1\nexec cat '" + curl.served(b_asset) + "'\n");
  CliResult r = add("acme/a@1.0.0");
  EXPECT_EQ(r.err, "package: TUVO_ERR_IO: File exists\n");
  // Counts what is left in the package directory, keeping stage directories apart from installed
  // packages, which are named by hash.
  size_t stages = 0, packages = 0;
  for (const auto& e : fs::directory_iterator(project / ".tuvo/packages")) {
    std::string name = e.path().filename();
    if (name.starts_with(".stage-")) {
      ++stages;
      EXPECT_TRUE(name.ends_with("-1")) << name;
    } else {
      ++packages;
      EXPECT_NE(name, b.sha256);
    }
  }
  EXPECT_EQ(stages, 1u);    // the one taken by the stand-in, left alone
  EXPECT_EQ(packages, 1u);  // acme/a, staged in -0
  // The lock is not written when one of the packages fails, even though acme/a is already in the
  // cache.
  EXPECT_FALSE(fs::exists(project / "tuvo.lock"));

  // Taking "-0" makes the very first installation fail.
  TempDir other;
  write_file(other / "tuvo.toml", "schema = 1\n");
  auto a = curl.publish("acme/a", "1.0.0", {"acme/b@1.0.0"});
  const std::string a_asset = FakeCurl::release_path("acme/a", "1.0.0") + "/a-1.0.0-tuvo.tar.gz";
  // Only the name for number 0 is taken this time, so the command fails at acme/a and its hash
  // directory must not appear.
  curl.serve_script(a_asset, "mkdir -p .tuvo/packages/.stage-$PPID-0\nexec cat '" + curl.served(a_asset) + "'\n");
  r = run_tuvo({"package", "add", "acme/a@1.0.0"}, other.path());
  EXPECT_EQ(r.err, "package: TUVO_ERR_IO: File exists\n");
  EXPECT_FALSE(fs::exists(other / (".tuvo/packages/" + a.sha256)));
}

}  // namespace
}  // namespace tuvo::testing::package_commands_test
