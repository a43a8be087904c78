// Resolution and download against a stand-in `curl`: the exact argument list, the checksum
// list's one allowed form, the dependency walk and its pins, the child's exit and limits,
// how curl is found, and the release host setting.
#include "packages/resolve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_curl.hpp"
#include "packages/cache.hpp"
#include "packages/download.hpp"
#include "test_support.hpp"

namespace tuvo::packages::resolve_test {
namespace {

using testing::FakeCurl;
using testing::Published;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class ResolveTest : public ::testing::Test {
 protected:
  // Each call starts with an empty on-path set, so cycle detection covers one root's walk only.
  // Results go into the fixture's map, which also keeps what was added before a failure.
  Status resolve(const std::string& identity, const Lock& previous = {}) {
    OnPathSet on_path;
    return resolve_package(project.path(), identity, previous, resolved, on_path, host());
  }
  static ReleaseHost host() { return *ReleaseHost::parse(FakeCurl::kHost); }
  // Success becomes the text "ok", so one equality check covers both outcomes and prints the
  // actual error when they differ.
  std::string error_of(const Status& st) { return st ? "ok" : st.error(); }

  FakeCurl curl;
  TempDir project;
  ResolvedMap resolved;
};

TEST_F(ResolveTest, DownloadsWithExactlyTheFixedArguments) {
  Published p = curl.publish("acme/lib", "1.2.0");
  ASSERT_EQ(error_of(resolve("acme/lib@1.2.0")), "ok");
  const std::string base = std::string(FakeCurl::kHost) + "/acme/lib/releases/download/tuvo-v1.2.0";
  // Whole vectors are compared, so order counts too. curl honours --disable only as its first
  // argument, where it stops the user's curlrc from changing the request. --globoff keeps brackets
  // in a URL literal, as in an IPv6 host, and --proto-redir holds redirects to https as well. Only
  // the size limit and the URL vary between calls.
  auto expected = [](const std::string& limit, const std::string& url) {
    return std::vector<std::string>{"--disable", "--globoff", "--silent", "--show-error", "--fail", "--location",
                                    "--max-redirs", "5", "--connect-timeout", "10", "--max-time", "60", "--proto",
                                    "=https", "--proto-redir", "=https", "--max-filesize", limit, url};
  };
  auto calls = curl.calls();
  // The checksum list comes first, capped at 1024 bytes, because the archive is checked against
  // the digest it names. The archive follows, capped at 67108864 bytes, which is 64 MiB.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], expected("1024", base + "/SHA256SUMS"));
  EXPECT_EQ(calls[1], expected("67108864", base + "/lib-1.2.0-tuvo.tar.gz"));

  ASSERT_EQ(resolved.size(), 1u);
  const Locked& locked = resolved.at("acme/lib");
  EXPECT_EQ(locked.version, "1.2.0");
  EXPECT_EQ(locked.tag, "tuvo-v1.2.0");
  EXPECT_EQ(locked.asset, "lib-1.2.0-tuvo.tar.gz");
  EXPECT_EQ(locked.sha256, p.sha256);
  // The package was asked for by name, yet the flag stays false: resolve_package does not set it.
  EXPECT_FALSE(locked.direct);
  EXPECT_TRUE(locked.dependencies.empty());
  // Installed and verifiable.
  auto tree = verify_cached_package(project.path(), locked);
  ASSERT_TRUE(tree) << tree.error();
  // The cache directory is named by the archive's digest, with the package's name and version as
  // the folder inside.
  EXPECT_EQ(*tree, project / (".tuvo/packages/" + p.sha256 + "/lib-1.2.0"));
}

TEST_F(ResolveTest, ChecksumListMustBeTheOneExactLine) {
  Published p = curl.publish("acme/lib", "1.2.0");
  const std::string sums = FakeCurl::release_path("acme/lib", "1.2.0") + "/SHA256SUMS";
  const std::string asset = "lib-1.2.0-tuvo.tar.gz";
  std::string upper = p.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted form is a lowercase digest, two spaces, the asset name and one newline. The
  // messages show which check stopped the list. 63 characters are too few for a 64-character
  // digest. With 63 letters and a two-byte character, a cut at byte 64 would fall inside that
  // character. 1024 bytes pass the size limit and fail on form, while 1025 fail on size. The 0xff
  // byte is reported as bad UTF-8 before the line is looked at.
  struct Case {
    std::string body, message;
  } cases[] = {
      {p.sha256 + "  " + asset + "\n" + p.sha256 + "  other\n", "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {p.sha256 + "  " + asset, "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {p.sha256 + " " + asset + "\n", "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {p.sha256 + "  " + asset + "\r\n", "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {upper + "  " + asset + "\n", "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {p.sha256 + "  lib-1.2.1-tuvo.tar.gz\n", "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {std::string(63, 'a'), "TUVO_ERR_SCHEMA: checksum line"},
      {std::string(63, 'a') + "\xc3\xa9  x\n", "TUVO_ERR_SCHEMA: checksum line"},
      {std::string(1024, 'a'), "TUVO_ERR_SCHEMA: exact checksum entry required"},
      {std::string(1025, 'a'), "TUVO_ERR_LIMIT"},
      {"\xff" + std::string(70, 'a'), "TUVO_ERR_SCHEMA: checksum UTF-8"},
  };
  for (const Case& c : cases) {
    curl.serve(sums, c.body);
    // Without this, an entry from an earlier round could satisfy the request before the new list
    // is read.
    resolved.clear();
    EXPECT_EQ(error_of(resolve("acme/lib@1.2.0")), c.message) << c.body;
  }
  // Every case fails at the checksum list, so nothing may have been installed under the digest.
  EXPECT_FALSE(fs::exists(project / ".tuvo/packages/" + p.sha256));
}

TEST_F(ResolveTest, DependencyWalk) {
  // a -> b -> a is a cycle whatever the versions.
  curl.publish("acme/a", "1.0.0", {"acme/b@1.0.0"});
  curl.publish("acme/b", "1.0.0", {"acme/a@2.0.0"});
  EXPECT_EQ(error_of(resolve("acme/a@1.0.0")), "TUVO_ERR_SCHEMA: package dependency cycle");

  // Two versions of acme/lib: the first resolves, the second conflicts.
  resolved.clear();
  curl.publish("acme/x", "1.0.0", {"acme/lib@1.0.0"});
  curl.publish("acme/y", "1.0.0", {"acme/lib@2.0.0"});
  curl.publish("acme/lib", "1.0.0");
  curl.publish("acme/lib", "2.0.0");
  // Dependencies are walked in the order listed: x brings in lib 1.0.0, then y asks for 2.0.0 and
  // fails.
  curl.publish("acme/top", "1.0.0", {"acme/x@1.0.0", "acme/y@1.0.0"});
  EXPECT_EQ(error_of(resolve("acme/top@1.0.0")), "TUVO_ERR_SCHEMA: conflicting package versions");
  // A failed walk leaves its partial results in the map, so a caller must not take a filled map as
  // a sign of success.
  EXPECT_EQ(resolved.at("acme/lib").version, "1.0.0");
}

TEST_F(ResolveTest, DiamondDownloadsSharedDependencyOnce) {
  curl.publish("acme/a", "1.0.0", {"acme/b@1.0.0", "acme/c@1.0.0"});
  curl.publish("acme/b", "1.0.0", {"acme/d@1.0.0"});
  curl.publish("acme/c", "1.0.0", {"acme/d@1.0.0"});
  Published d = curl.publish("acme/d", "1.0.0");
  ASSERT_EQ(error_of(resolve("acme/a@1.0.0")), "ok");
  EXPECT_EQ(resolved.size(), 4u);
  // Only direct dependencies are recorded, in manifest order; acme/d, reached through b and c, is
  // absent here.
  EXPECT_EQ(resolved.at("acme/a").dependencies, (std::vector<std::string>{"acme/b@1.0.0", "acme/c@1.0.0"}));
  size_t d_fetches = 0;
  // The comparison adds 0 or 1 for each URL. The slashes around the path keep other packages from
  // matching.
  for (const std::string& url : curl.urls()) d_fetches += url.find("/acme/d/") != std::string::npos;
  EXPECT_EQ(d_fetches, 2u);  // its checksum list and its asset, once each
  // Four packages take two downloads each. Fetching d once for b and again for c would make ten.
  EXPECT_EQ(curl.urls().size(), 8u);
  EXPECT_TRUE(verify_cached_package(project.path(), resolved.at("acme/d")));
}

TEST_F(ResolveTest, PreviousLockPinsVersionAndDigest) {
  Published p = curl.publish("acme/lib", "1.0.0");
  Lock previous;
  previous.direct = {"acme/lib@1.0.0"};
  Locked pinned;
  pinned.identity = "acme/lib";
  pinned.version = "1.0.0";
  pinned.sha256 = p.sha256;
  previous.packages = {pinned};
  // The newer version really exists, so the refusal below can only come from the lock and not from
  // a missing release.
  curl.publish("acme/lib", "1.1.0");
  EXPECT_EQ(error_of(resolve("acme/lib@1.1.0", previous)), "TUVO_ERR_SCHEMA: locked package version conflict");
  // The version conflict is found from the lock alone, before curl is started.
  EXPECT_TRUE(curl.calls().empty());

  EXPECT_EQ(error_of(resolve("acme/lib@1.0.0", previous)), "ok");
  resolved.clear();
  // The release still lists the old digest, so the version matches and only the digest comparison
  // can fail.
  previous.packages[0].sha256 = std::string(64, 'e');
  EXPECT_EQ(error_of(resolve("acme/lib@1.0.0", previous)), "TUVO_ERR_SCHEMA: release asset changed from locked digest");
}

TEST_F(ResolveTest, DownloadedArchiveIsChecked) {
  // The checksum list names one archive, another is served.
  Published p = curl.publish("acme/lib", "1.0.0");
  Published other = testing::make_package("lib", "1.0.1");
  const std::string release = FakeCurl::release_path("acme/lib", "1.0.0");
  // Only the archive is replaced. The list still carries the first archive's digest, so the
  // mismatch shows in the downloaded bytes.
  curl.serve(release + "/lib-1.0.0-tuvo.tar.gz", other.archive);
  EXPECT_EQ(error_of(resolve("acme/lib@1.0.0")), "TUVO_ERR_SCHEMA: download digest mismatch");

  // A well-formed archive of another version, with its own digest listed.
  curl.publish_archive("acme/lib", "1.0.0", other.archive);
  // List and bytes now agree, so the digest check passes and the manifest is what gives it away:
  // it says 1.0.1 where 1.0.0 was requested.
  EXPECT_EQ(error_of(resolve("acme/lib@1.0.0")), "TUVO_ERR_SCHEMA: release manifest mismatch");
  // Bytes that are no archive at all.
  curl.publish_archive("acme/lib", "1.0.0", testing::bytes_of("not gzip"));
  // Only the start of the message is compared, so the text after the prefix may change freely.
  EXPECT_EQ(error_of(resolve("acme/lib@1.0.0")).rfind("TUVO_ERR_IO: ", 0), 0u);
  EXPECT_FALSE(fs::exists(project / ".tuvo/packages/" + p.sha256));
}

TEST_F(ResolveTest, ChainOf64ResolvesAnd65IsOverTheLimit) {
  auto publish_chain = [&](const std::string& prefix, int length) {
    for (int i = 0; i < length; ++i) {
      std::vector<std::string> deps;
      // The last package gets no dependency, which ends the chain: for length 64, c62 depends on
      // c63 and c63 on nothing.
      if (i + 1 < length) deps.push_back("acme/" + prefix + std::to_string(i + 1) + "@1.0.0");
      curl.publish("acme/" + prefix + std::to_string(i), "1.0.0", deps);
    }
  };
  publish_chain("c", 64);
  ASSERT_EQ(error_of(resolve("acme/c0@1.0.0")), "ok");
  // In a chain, depth and number of packages grow together, so this test does not tell which of
  // them the limit counts.
  EXPECT_EQ(resolved.size(), 64u);
  resolved.clear();
  // A new prefix keeps the second chain apart from the packages already published and installed
  // for the first.
  publish_chain("e", 65);
  EXPECT_EQ(error_of(resolve("acme/e0@1.0.0")), "TUVO_ERR_LIMIT");
}

class DownloadTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path) { return std::string(FakeCurl::kHost) + "/" + path; }
  static std::string error_of(const Result<Bytes>& r) { return r ? "ok" : r.error(); }
  FakeCurl curl;
};

TEST_F(DownloadTest, ChildOutcomes) {
  curl.serve("ok", "body");
  // The body is four bytes long, so a limit of 4 is just enough and 3 is one too few: the limit is
  // inclusive.
  auto body = download_with_curl(url("ok"), 4);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(testing::text_of(*body), "body");
  EXPECT_EQ(error_of(download_with_curl(url("ok"), 3)), "TUVO_ERR_LIMIT");
  // With --fail, curl exits with 22 when the server answers with an HTTP error.
  EXPECT_EQ(error_of(download_with_curl(url("missing"), 10)), "TUVO_ERR_IO: package download failed (exit code: 22)");
  // $$ is the script's own process id, so the child dies by signal 9 and must be reported as a
  // signal, not as an exit code.
  curl.serve_script("killed", "kill -9 $$\n");
  EXPECT_EQ(error_of(download_with_curl(url("killed"), 10)), "TUVO_ERR_IO: package download failed (signal: 9)");
  // Streams without end: the reader stops one byte past the limit and kills the child.
  curl.serve_script("endless", "exec yes\n");
  // exec turns the child itself into yes, so killing the child ends the stream and not just a
  // shell around it.
  EXPECT_EQ(error_of(download_with_curl(url("endless"), 100000)), "TUVO_ERR_LIMIT");
}

TEST(CurlLookup, OnlyAbsolutePathEntriesAreSearched) {
  TempDir dir;
  // The script leaves a file named ran when executed, which shows whether a lookup ever started
  // it.
  testing::write_file(dir / "local/curl", "#!/bin/sh\ntouch '" + (dir / "ran") + "'\n");
  ::chmod((dir / "local/curl").c_str(), 0755);
  const fs::path before = fs::current_path();
  // From here the relative entry local would lead to the script. The working directory belongs to
  // the whole process, so it is put back at the end, before the temporary directory is removed.
  fs::current_path(dir.path());
  // By shell custom an empty PATH entry means the current directory; here it is skipped like the
  // relative ones. The last value has an absolute entry too, but no curl in it.
  for (const char* path : {".", "", "local", ":local:.", "./local", "local:/nonexistent-dir"}) {
    ScopedEnv env("PATH", path);
    auto r = download_with_curl("https://h/x", 10);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "TUVO_ERR_IO: No such file or directory") << path;
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
  ScopedEnv env("PATH", "/nonexistent-dir::" + (dir / "local"));
  // The empty entry in the middle is passed over without ending the search, and the absolute
  // directory after it is still found.
  EXPECT_EQ(*find_curl(), dir / "local/curl");
  fs::current_path(before);
}

TEST(ReleaseHostSetting, OnlyAnHttpsOriginIsAccepted) {
  // Ports 1 and 65535 are the ends of the accepted range, and an IPv6 address needs its brackets.
  for (const char* good : {"https://h", "https://releases.example-1.org", "https://h:1", "https://h:65535",
                           "https://[::1]", "https://[::1]:8443", "https://127.0.0.1:4443"}) {
    EXPECT_TRUE(ReleaseHost::parse(good)) << good;
  }
  // Anything beyond scheme, host and port is refused, even a lone trailing slash. Port 0, 65536,
  // an empty port and a leading zero fail too, as does a scheme in capitals. A value like -Kx
  // would look like an option on curl's command line.
  for (const char* bad : {"http://h", "https://h/x", "https://h/", "https://u@h", "https://h:0", "-Kx", "https://",
                          "https://h:65536", "https://h:", "https://h:08", "https://h h", "https://[::1", "https://[]",
                          "https://h?x", "https://h#x", "HTTPS://h", " https://h"}) {
    auto r = ReleaseHost::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "TUVO_ERR_SCHEMA: invalid release host");
  }
  {
    ScopedEnv env("TUVO_PACKAGE_HOST", "https://h:0");
    // A bad setting is an error; it does not quietly fall back to the default host.
    EXPECT_FALSE(configured_release_host());
  }
  ::unsetenv("TUVO_PACKAGE_HOST");
  auto fallback = configured_release_host();
  ASSERT_TRUE(fallback);
  // Only the scheme of the built-in host is fixed here, so the host can change without touching
  // this test.
  EXPECT_EQ(fallback->origin().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace tuvo::packages::resolve_test
