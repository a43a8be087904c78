// Exact versions, identities, name segments and safe relative paths.
#include "packages/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvo::packages::identity_test {
namespace {

// Pins the text rules for exact versions, owner and repo names, full identities, paths inside a
// package, and the release names built from a version. Most tests run a table and print the input
// next to a failed check. The tests share no state, so their order does not matter. The rules
// build on one another: an identity is refused when its version or one of its names would be
// refused alone.
TEST(ExactVersion, AcceptsOnlyThreePlainDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A part must fit in an unsigned 64-bit integer: 18446744073709551615 is 2^64 - 1 and passes,
  // while one more is refused rather than wrapped. Zero itself is fine, but a leading zero is not,
  // so 0.0.0 passes and 1.00.3 fails.
  const Case cases[] = {
      {"1.2.3", true},         {"0.0.0", true},      {"18446744073709551615.0.0", true},
      {"0.18446744073709551615.10", true},
      {"01.2.3", false},       {"1.2", false},       {"1.2.3.4", false},
      {"1.2.-3", false},       {"+1.2.3", false},    {"1.2.3-beta", false},
      {"18446744073709551616.0.0", false},          {"99999999999999999999.0.0", false},
      {"", false},             {"..", false},        {"1..3", false},
      {"1.2.", false},         {" 1.2.3", false},    {"1.2.3 ", false},
      {"1.2.3+build", false},  {"1.00.3", false},    {"a.b.c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_exact_version(c.text), c.ok) << c.text;
}

TEST(NameSegment, LengthAndAlphabet) {
  EXPECT_TRUE(is_name_segment("acme"));
  EXPECT_TRUE(is_name_segment("a-b.c_d9"));
  EXPECT_TRUE(is_name_segment(".hidden"));
  // The length limit is inclusive: 100 characters pass and 101 fail.
  EXPECT_TRUE(is_name_segment(std::string(100, 'a')));
  EXPECT_FALSE(is_name_segment(std::string(101, 'a')));
  EXPECT_FALSE(is_name_segment(""));
  // A leading dot is allowed, as in .hidden, but the two names with a special meaning in a path
  // are not.
  EXPECT_FALSE(is_name_segment("."));
  EXPECT_FALSE(is_name_segment(".."));
  EXPECT_FALSE(is_name_segment("Acme"));
  EXPECT_FALSE(is_name_segment("a b"));
  EXPECT_FALSE(is_name_segment("a/b"));
  EXPECT_FALSE(is_name_segment("a@b"));
}

TEST(PackageIdentity, ParsesIntoNameAndVersionViews) {
  std::string text = "acme/lib@1.2.0";
  // The result holds views, so the text must outlive it; passing a temporary here would leave name
  // and version dangling.
  auto id = parse_package_identity(text);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->name, "acme/lib");
  EXPECT_EQ(id->version, "1.2.0");
  // The views point into the text given.
  EXPECT_EQ(id->name.data(), text.data());
  // "acme/lib" takes bytes 0 to 7 and the @ is byte 8, so the version starts at byte 9.
  EXPECT_EQ(id->version.data(), text.data() + 9);

  std::string longest = std::string(100, 'o') + "/" + std::string(100, 'r') + "@0.0.1";
  auto big = parse_package_identity(longest);
  ASSERT_TRUE(big.has_value());
  // 100 for the owner, 1 for the slash and 100 for the repo make 201.
  EXPECT_EQ(big->name.size(), 201u);
}

// The @ decides which message is given: text without one has the wrong shape, while text with one
// but a bad name or version is an invalid identity. So "@1.2.0" and "acme/lib@" get the second
// message.
TEST(PackageIdentity, FailureMessages) {
  const std::string expected_shape = "TUVO_ERR_SCHEMA: expected owner/repo@X.Y.Z";
  const std::string invalid = "TUVO_ERR_SCHEMA: invalid exact package identity";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"acme/lib", expected_shape},
      {"", expected_shape},
      {"acme/lib-1.2.0", expected_shape},
      {"Acme/lib@1.2.0", invalid},
      {"acme/lib/x@1.2.0", invalid},
      {"acme/@1.2.0", invalid},
      {"/lib@1.2.0", invalid},
      {"./lib@1.2.0", invalid},
      {"acme/..@1.2.0", invalid},
      {"acme@1.2.0", invalid},
      {"acme/lib@1.2.0@1.2.0", invalid},
      {"acme/lib@1.2", invalid},
      {"acme/lib@", invalid},
      {"@1.2.0", invalid},
      {"acme/" + std::string(101, 'r') + "@1.0.0", invalid},
  };
  for (const Case& c : cases) {
    auto id = parse_package_identity(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.message) << c.text;
  }
}

TEST(SafeRelativePath, Table) {
  struct Case {
    // This is a std::string because one row holds a NUL byte, where a C string would end after
    // "src/a" and pass.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"src/main.tuvo", true},
      {"tuvo.toml", true},
      {"src/a b/c.tuvo", true},
      {"src/.hidden", true},
      {"src/caf\xC3\xA9.tuvo", true},
      {"", false},
      {"/src/main.tuvo", false},
      {"src//main.tuvo", false},
      {"src/", false},
      {"./src", false},
      {"src/./main.tuvo", false},
      {"src/../main.tuvo", false},
      {"..", false},
      {"src/main.", false},
      {"src/main ", false},
      {"C:/src/main.tuvo", false},
      {"src\\main.tuvo", false},
      {"src/\tmain.tuvo", false},
      {std::string("src/a\0b", 7), false},
      {"src/a\x7F", false},
      {"src/a\xC2\x85", false},   // U+0085, a C1 control
      {"src/a\xC2\xA0", true},    // U+00A0 is not a control
      {"src/\xFF", false},        // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_relative_path(c.text), c.ok) << c.text;
}

TEST(ReleaseNames, TagAssetAndStem) {
  EXPECT_EQ(release_tag("1.2.0"), "tuvo-v1.2.0");
  // The stem drops the owner, so acme/lib and another owner's lib give the same file name at equal
  // versions.
  EXPECT_EQ(package_asset_stem("acme/lib", "1.2.0"), "lib-1.2.0");
  EXPECT_EQ(package_asset_name("acme/lib", "1.2.0"), "lib-1.2.0-tuvo.tar.gz");
}

}  // namespace
}  // namespace tuvo::packages::identity_test
