// The strict manifest reader.
#include "packages/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvo::packages::manifest_test {
namespace {

// What the `new` command writes.
const std::string kSkeleton =
    "schema = 1\nname = \"hello-tuvo\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n\n[dependencies]\n";

const std::string kPublished = "schema = 1\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n";

// The entry is pasted between quotes without escaping, so a quote or backslash in it would change
// the TOML itself.
std::string with_entry(const std::string& entry) {
  return "schema = 1\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"" + entry + "\"\n";
}

TEST(Manifest, SkeletonReads) {
  auto m = read_manifest(kSkeleton);
  ASSERT_TRUE(m.has_value()) << m.error();
  // Fields not set below keep their defaults, so the comparison also demands that the skeleton's
  // empty table leaves no hosted dependencies behind.
  Manifest expected;
  expected.schema = 1;
  expected.name = "hello-tuvo";
  expected.version = "0.1.0";
  expected.entry = "src/main.tuvo";
  EXPECT_EQ(*m, expected);
}

TEST(Manifest, HostedDependenciesReadInAliasOrder) {
  auto m = read_manifest(kPublished +
                         "[hosted_dependencies]\nzeta = \"acme/z@1.0.0\"\nalpha = \"acme/a@0.1.0\"\n");
  ASSERT_TRUE(m.has_value()) << m.error();
  // The text lists zeta first, but the map is keyed by alias, so iteration gives alpha first
  // whatever the file order.
  std::map<std::string, std::string> expected = {{"alpha", "acme/a@0.1.0"}, {"zeta", "acme/z@1.0.0"}};
  EXPECT_EQ(m->hosted_dependencies, expected);

  // An inline table is the same TOML value as a [hosted_dependencies] section and must read the
  // same. It can be appended because no section is open at that point.
  auto inline_table = read_manifest(kPublished + "hosted_dependencies = { a = \"acme/a@0.1.0\" }\n");
  ASSERT_TRUE(inline_table.has_value()) << inline_table.error();
  EXPECT_EQ(inline_table->hosted_dependencies.at("a"), "acme/a@0.1.0");
}

TEST(Manifest, ExactlyOneMebibyteIsParsedOneMoreIsTheLimit) {
  std::string text = kPublished + "#";
  // Fills the rest with a comment, which keeps the TOML valid at any length. The - 1 leaves room
  // for the newline, so the total is exactly the limit.
  text += std::string(kMaxManifestBytes - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxManifestBytes);
  EXPECT_TRUE(read_manifest(text).has_value());
  // One more blank line is still valid TOML, so size alone can cause this refusal.
  auto over = read_manifest(text + "\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "TUVO_ERR_LIMIT");
  // The limit comes before anything else, even invalid UTF-8.
  EXPECT_EQ(read_manifest(std::string(kMaxManifestBytes + 1, '\xFF')).error(), "TUVO_ERR_LIMIT");
}

// Covers text that parses as TOML but has the wrong keys or types. These messages name the key at
// fault, with a dotted path such as hosted_dependencies.a for a value inside a table.
TEST(Manifest, StructuralFailuresCarryTheReaderMessage) {
  const std::string m = "TUVO_ERR_SCHEMA: manifest: ";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The schema must be a TOML integer within 32 unsigned bits: 4294967296 is one too many, and 1.0
  // is a float even though its value is whole. Range is a separate matter from support, so schema
  // 2 gets past this stage and is refused by the published rules. When both name and entry are
  // missing, name is reported.
  const Case cases[] = {
      {"schema as string", "schema = \"1\"\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n",
       m + "'schema' must be an integer from 0 to 4294967295"},
      {"schema negative", "schema = -1\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n",
       m + "'schema' must be an integer from 0 to 4294967295"},
      {"schema too big", "schema = 4294967296\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n",
       m + "'schema' must be an integer from 0 to 4294967295"},
      {"schema float", "schema = 1.0\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n",
       m + "'schema' must be an integer from 0 to 4294967295"},
      {"name as integer", "schema = 1\nname = 5\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n",
       m + "'name' must be a string"},
      {"version as array", "schema = 1\nname = \"lib\"\nversion = [1, 2]\nentry = \"src/main.tuvo\"\n",
       m + "'version' must be a string"},
      {"unknown key", kPublished + "description = \"a library\"\n", m + "unknown key 'description'"},
      {"unknown table", kPublished + "[package]\nx = 1\n", m + "unknown key 'package'"},
      {"dependencies as string", kPublished + "dependencies = \"none\"\n",
       m + "'dependencies' must be a table of strings"},
      {"hosted value as integer", kPublished + "[hosted_dependencies]\na = 1\n",
       m + "'hosted_dependencies.a' must be a string"},
      {"hosted value as table", kPublished + "[hosted_dependencies.a]\nb = \"x/y@1.0.0\"\n",
       m + "'hosted_dependencies.a' must be a string"},
      {"missing schema", "name = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", m + "missing key 'schema'"},
      {"missing entry", "schema = 1\nname = \"lib\"\nversion = \"1.2.0\"\n", m + "missing key 'entry'"},
      {"missing name and entry", "schema = 1\nversion = \"1.2.0\"\n", m + "missing key 'name'"},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

TEST(Manifest, SyntaxAndDuplicatesAreRefusedByTheTomlReader) {
  const std::string prefix = "TUVO_ERR_SCHEMA: manifest: ";
  struct Case {
    std::string text;
    // Searched for inside the error, so the rest of the library's wording is free to differ.
    std::string detail;  // part of the TOML reader's own message
  };
  const Case cases[] = {
      {kSkeleton + "[dependencies]\n", "cannot redefine existing table 'dependencies' at line 7"},
      {kPublished + "name = \"other\"\n", "cannot redefine existing string 'name' at line 5"},
      {kPublished + "[hosted_dependencies]\na = \"x/y@1.0.0\"\na = \"x/y@1.0.0\"\n",
       "cannot redefine existing string 'a' at line 7"},
      {"schema = 1\nname = \"lib\"\nversion = \n", "expected value"},
      {"schema = 1 name = \"lib\"\n", "at line 1, column 12"},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Checks the fixed prefix apart from the detail, because the parser's own text comes between
    // or after them.
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
  }
}

TEST(Manifest, InvalidUtf8IsRefusedBeforeParsing) {
  // 0xC3 opens a two-byte sequence, but a newline follows instead of a continuation byte. It sits
  // in a TOML comment, so the check has to cover the whole text and not just the values.
  auto r = read_manifest(kPublished + "# caf\xC3\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "TUVO_ERR_SCHEMA: manifest UTF-8");
  // Even where the TOML is also broken.
  EXPECT_EQ(read_manifest(std::string("schema = = \xED\xA0\x80")).error(), "TUVO_ERR_SCHEMA: manifest UTF-8");
}

TEST(Manifest, PublishedRules) {
  const std::string published = "TUVO_ERR_SCHEMA: published manifest identity, entry, or local dependency";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"entry src/main.tuvo", with_entry("src/main.tuvo"), true},
      {"entry src/lib/util.tuvo", with_entry("src/lib/util.tuvo"), true},
      {"entry lib/main.tuvo", with_entry("lib/main.tuvo"), false},
      {"entry src/main.txt", with_entry("src/main.txt"), false},
      {"entry src/../main.tuvo", with_entry("src/../main.tuvo"), false},
      {"entry src/main.tuvo/", with_entry("src/main.tuvo/"), false},
      {"entry src/", with_entry("src/"), false},
      {"entry .tuvo", with_entry(".tuvo"), false},
      {"schema 2", "schema = 2\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", false},
      {"schema 12", "schema = 12\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", false},
      {"schema 0", "schema = 0\nname = \"lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", false},
      {"upper-case name", "schema = 1\nname = \"Lib\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", false},
      {"name ..", "schema = 1\nname = \"..\"\nversion = \"1.2.0\"\nentry = \"src/main.tuvo\"\n", false},
      {"version 1.2", "schema = 1\nname = \"lib\"\nversion = \"1.2\"\nentry = \"src/main.tuvo\"\n", false},
      {"empty dependencies", kPublished + "[dependencies]\n", true},
      {"one local dependency", kPublished + "[dependencies]\nutil = \"../util\"\n", false},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // If a bad manifest is accepted, the check above has already reported it, and there is no
    // error to compare.
    if (!c.ok && !r.has_value()) {
      EXPECT_EQ(r.error(), published) << c.name;
    }
  }
}

TEST(Manifest, HostedDependencyChecks) {
  struct Case {
    const char* name;
    std::string table;
    std::string message;
  };
  // Aliases are checked in sorted order, not file order. In the fourth row a comes before b, so
  // the missing @ is reported and not the short version. In the last row "A" comes before "zz"
  // because upper-case letters have lower byte values, so the bad alias is reported.
  const Case cases[] = {
      {"upper-case alias", "Util = \"acme/util@1.0.0\"\n", "TUVO_ERR_SCHEMA: dependency alias"},
      {"value without version", "util = \"acme/util\"\n", "TUVO_ERR_SCHEMA: expected owner/repo@X.Y.Z"},
      {"version 1.2", "util = \"acme/util@1.2\"\n", "TUVO_ERR_SCHEMA: invalid exact package identity"},
      // Both fail; the alias that sorts first decides.
      {"first alias decides", "b = \"acme/util@1.2\"\na = \"acme/util\"\n",
       "TUVO_ERR_SCHEMA: expected owner/repo@X.Y.Z"},
      {"first alias decides, bad alias first", "zz = \"acme/util\"\n\"A\" = \"acme/util@1.0.0\"\n",
       "TUVO_ERR_SCHEMA: dependency alias"},
  };
  for (const Case& c : cases) {
    auto r = read_manifest(kPublished + "[hosted_dependencies]\n" + c.table);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// The manifest can also arrive as raw bytes, and that overload must give the same result as the
// text one.
TEST(Manifest, BytesOverloadReadsTheSame) {
  Bytes bytes(kSkeleton.begin(), kSkeleton.end());
  auto m = read_manifest(bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->name, "hello-tuvo");
}

}  // namespace
}  // namespace tuvo::packages::manifest_test
