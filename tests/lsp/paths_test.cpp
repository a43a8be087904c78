#include "lsp/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::paths_test {
namespace {

using namespace std::string_literals;

struct OrderCase {
  const char* a;
  const char* b;
  int expected;  // sign of compare_paths(a, b)
};

TEST(ComparePaths, ComparesComponentByComponent) {
  const OrderCase cases[] = {
      {"/a/b", "/a-b", -1},      // byte order would put "/a-b" first
      {"/a/b", "/a.b", -1},
      {"/a//b", "/a/b", 0},      // repeated separators are one
      {"/a/./b", "/a/b", 0},     // "." inside a path is no component
      {"/a/", "/a", 0},          // a trailing separator adds nothing
      {"/a", "/a/b", -1},        // a shorter prefix sorts first
      {"/", "/a", -1},
      {"/z", "a", -1},           // the root sorts before any name
      {"/\xC3\xA9", "/z", 1},    // bytes compare unsigned
      {"/ws/B.tuvo", "/ws/a.tuvo", -1},
      {"./a", "a", -1},          // a leading "." is kept as a component
  };
  for (const auto& c : cases) {
    int got = compare_paths(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    int back = compare_paths(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(ComparePaths, MapsKeyedByPathsFindEquivalentSpellings) {
  PathMap<int> m;
  m["/ws/a.tuvo"] = 1;
  EXPECT_EQ(m.count("/ws//a.tuvo"), 1u);
  EXPECT_EQ(m.count("/ws/./a.tuvo"), 1u);
  EXPECT_EQ(m.count("/ws/a.tuv"), 0u);
}

TEST(PathStartsWith, MatchesWholeComponents) {
  EXPECT_TRUE(path_starts_with("/ws/a.tuvo", "/ws"));
  EXPECT_TRUE(path_starts_with("/ws/a.tuvo", "/ws/"));
  EXPECT_TRUE(path_starts_with("/ws", "/ws"));
  EXPECT_TRUE(path_starts_with("/ws/a", "/"));
  EXPECT_FALSE(path_starts_with("/ws2/a.tuvo", "/ws"));
  EXPECT_FALSE(path_starts_with("/ws", "/ws/a"));
  EXPECT_FALSE(path_starts_with("ws/a", "/ws"));
}

TEST(PathHasComponent, NeedsTheExactName) {
  EXPECT_TRUE(path_has_component("/p/.tuvo/packages/x.tuvo", ".tuvo"));
  EXPECT_FALSE(path_has_component("/p/.tuvox/x.tuvo", ".tuvo"));
  EXPECT_FALSE(path_has_component("/p/x.tuvo", ".tuvo"));
  EXPECT_FALSE(path_has_component("/p/.TUVO/x.tuvo", ".tuvo"));
}

TEST(ResolveLocalPath, CanonicalisesExistingAndMissingFiles) {
  testing::TempDir dir;
  dir.write("real/a.tuvo");
  dir.write("plain.txt");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");

  struct Case {
    std::string input;
    std::string expected;  // a path, or the failure text
    bool ok;
  };
  const Case cases[] = {
      {dir / "real/a.tuvo", dir / "real/a.tuvo", true},
      {dir / "link/a.tuvo", dir / "real/a.tuvo", true},           // links resolved
      {dir / "link/../real/./a.tuvo", dir / "real/a.tuvo", true},
      {dir / "link/new.tuvo", dir / "real/new.tuvo", true},       // missing file, existing dir
      {dir / "real//new.tuvo", dir / "real/new.tuvo", true},
      {dir / "real/new dir/", dir / "real/new dir", true},
      {"/", "/", true},
      {dir / "missing/new.tuvo", "No such file or directory", false},
      {dir / "plain.txt/x.tuvo", dir / "plain.txt/x.tuvo", true},  // the parent need only exist
      {dir / "plain.txt/..", "file has no name", false},
      {"", "file has no parent", false},
      {dir / "a\0b"s, "Invalid argument", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_local_path(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tuvo::lsp::paths_test
