/*
 * Checks the conversion between file URIs and local paths in both directions. URI cases go through
 * one table runner that compares either the resolved path or the failure text. Cases that resolve
 * a path build on a fresh directory with a canonical name, because links are followed and the
 * expected text must match exactly. The opposite direction is compared as plain text, and a final
 * test chains both conversions on files that exist.
 */
#include "lsp/uri.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::uri_test {
namespace {

struct UriCase {
  std::string uri;
  std::string expected;  // the resolved path, or the failure text
  bool ok;
};

// Must return void, because ASSERT_EQ leaves the function with a plain return. A mismatch in `ok`
// ends this table, while a wrong text is recorded and the loop goes on.
void expect_cases(const std::vector<UriCase>& cases) {
  for (const auto& c : cases) {
    auto r = file_uri_to_path(c.uri);
    ASSERT_EQ(r.has_value(), c.ok) << c.uri << " -> " << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.uri;
  }
}

// The last component may be missing, as in "/link/new.tuvo", and links in its parent are still
// resolved. In "%+9" the plus counts as part of the number, giving byte 9, a tab, whereas a bare
// "+" is not turned into a space.
TEST(FileUriToPath, DecodesEscapesAndResolves) {
  testing::TempDir dir;
  dir.write("real/a.tuvo");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::string d = dir.path();
  std::string u = "file://" + d;
  expect_cases({
      {u + "/real/a.tuvo", d + "/real/a.tuvo", true},
      {u + "/real/a%20b.tuvo", d + "/real/a b.tuvo", true},          // escaped space
      {u + "/real/a+b.tuvo", d + "/real/a+b.tuvo", true},            // "+" stays "+"
      {u + "/real/%61.tuvo", d + "/real/a.tuvo", true},              // an escaped letter
      {u + "/real/%2b%2B", d + "/real/++", true},                    // either case of hex
      {u + "/real/x%+9y", d + "/real/x\ty", true},                   // "+" and one digit
      {u + "/real/%C3%A9.tuvo", d + "/real/\xC3\xA9.tuvo", true},    // escaped non-ASCII
      {u + "/real/%c3%a9.tuvo", d + "/real/\xC3\xA9.tuvo", true},
      {u + "/real/\xC3\xA9\xF0\x9F\x98\x80.tuvo", d + "/real/\xC3\xA9\xF0\x9F\x98\x80.tuvo", true},
      {u + "/link/a.tuvo", d + "/real/a.tuvo", true},                // links resolved
      {u + "/link/new.tuvo", d + "/real/new.tuvo", true},            // missing file
      {u + "%2Freal%2Fa.tuvo", d + "/real/a.tuvo", true},            // escaped separators
      {"file:///", "/", true},
  });
}

TEST(FileUriToPath, RefusesOtherSchemesAndHosts) {
  expect_cases({
      {"", "only file URIs are supported", false},
      {"file:/", "only file URIs are supported", false},
      {"file:/x/y", "only file URIs are supported", false},
      {"FILE:///tmp/a.tuvo", "only file URIs are supported", false},
      {"untitled:Untitled-1", "only file URIs are supported", false},
      {"https://example.invalid/a.tuvo", "only file URIs are supported", false},
      {"file://", "file URI must have an absolute local path", false},
      {"file://host/share/a.tuvo", "file URI must have an absolute local path", false},
      {"file://localhost/tmp/a.tuvo", "file URI must have an absolute local path", false},
      {"file://%2Ftmp/a.tuvo", "file URI must have an absolute local path", false},
      {"file://C:/a.tuvo", "file URI must have an absolute local path", false},
  });
}

// An escape can be well formed and still fail later: "%C3" decodes but leaves an incomplete
// sequence, and "%00" or "%+0" yields a NUL, which a path cannot hold. The final case fails
// because its parent directory is missing, not just the file.
TEST(FileUriToPath, RefusesBadEscapesAndBytes) {
  testing::TempDir dir;
  std::string u = "file://" + dir.path();
  expect_cases({
      {u + "/a%", "invalid URI escape", false},
      {u + "/a%4", "invalid URI escape", false},        // one byte left
      {u + "/a%+", "invalid URI escape", false},
      {u + "/a%zz", "invalid URI escape", false},
      {u + "/a%4g", "invalid URI escape", false},
      {u + "/a%-1", "invalid URI escape", false},       // no sign but "+"
      {u + "/a%+g", "invalid URI escape", false},
      {u + "/a% 1", "invalid URI escape", false},
      {u + "/a%\xC3\xA9", "invalid URI escape", false}, // not a digit on a character boundary
      {u + "/a%FF", "URI is not UTF-8", false},
      {u + "/a%C3", "URI is not UTF-8", false},          // truncated sequence
      {u + "/a%C0%AF", "URI is not UTF-8", false},       // overlong "/"
      {u + "/a%ED%A0%80", "URI is not UTF-8", false},    // a surrogate
      {u + "/a%00b", "invalid URI path", false},
      {u + "/a%+0b", "invalid URI path", false},
      {u + "/missing/a.tuvo", "No such file or directory", false},
  });
}

TEST(PathToFileUri, EscapesEveryByteButUnreservedOnes) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // EF BF BD is U+FFFD, the replacement character. The truncated E2 82 gives one of them, while C0
  // AF gives two, as neither byte can begin or continue a sequence there. The literal "\xFF" "b"
  // is split because a hex escape would otherwise take in the "b".
  const Case cases[] = {
      {"/tmp/a.tuvo", "file:///tmp/a.tuvo"},
      {"/tmp/a b.tuvo", "file:///tmp/a%20b.tuvo"},
      {"/AZaz09-._~/x", "file:///AZaz09-._~/x"},
      {"/a+b%c:d#e?f", "file:///a%2Bb%25c%3Ad%23e%3Ff"},
      {"/\xC3\xA9", "file:///%C3%A9"},
      {"/\xF0\x9F\x98\x80", "file:///%F0%9F%98%80"},
      {"/a\xFF" "b", "file:///a%EF%BF%BDb"},             // not UTF-8: replaced first
      {"/a\xE2\x82", "file:///a%EF%BF%BD"},               // one replacement per broken sequence
      {"/\xC0\xAF", "file:///%EF%BF%BD%EF%BF%BD"},
      {"", "file://"},
      {"rel/a", "file://rel/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_to_file_uri(c.path), c.uri) << c.path;
}

TEST(PathToFileUri, RoundTripsThroughFileUriToPath) {
  testing::TempDir dir;
  // "50%+x.tuvo" needs both its characters escaped, as "50%25%2Bx.tuvo"; left alone, "%+x" would
  // be refused as a bad escape.
  for (std::string name : {"plain.tuvo", "with space.tuvo", "\xC3\xA9t\xC3\xA9.tuvo", "50%+x.tuvo",
                           "\xF0\x9F\x98\x80.tuvo"}) {
    std::string path = dir.write(name);
    auto back = file_uri_to_path(path_to_file_uri(path));
    ASSERT_TRUE(back.has_value()) << path;
    EXPECT_EQ(*back, path);
  }
}

}  // namespace
}  // namespace tuvo::lsp::uri_test
