#include "vm/builtins/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vm/builtins/builtin_call.hpp"

namespace tuvo::vm::builtins::paths_test {
namespace {

namespace fs = std::filesystem;
using testing::BuiltinCallTest;

// A project with a package installed in its cache:
//   main.tuvo, util.tuvo, src/app/main.tuvo, src/app/util.tuvo,
//   .tuvo/packages/acme/stats/src/{lib.tuvo, sub/, helper.tuvo}, .tuvo/packages/acme/stats/x.tuvo
//   .tuvo/packages/other/thing/src/lib.tuvo (not a root)
class PathResolveTest : public BuiltinCallTest {
 protected:
  PathResolveTest() {
    for (const char* f : {"main.tuvo", "util.tuvo", "src/app/main.tuvo", "src/app/util.tuvo",
                          ".tuvo/packages/acme/stats/src/lib.tuvo",
                          ".tuvo/packages/acme/stats/src/helper.tuvo",
                          ".tuvo/packages/acme/stats/x.tuvo",
                          ".tuvo/packages/other/thing/src/lib.tuvo"}) {
      write_file(f, "");
    }
    fs::create_directories(at(".tuvo/packages/acme/stats/src/sub"));
    stats = at(".tuvo/packages/acme/stats");
  }

  ErrorCode resolve(std::string_view from, std::string_view target, std::string* result = nullptr) {
    Slot out;
    ErrorCode rc = call("path_resolve", {str(from), str(target)}, &out);
    if (rc == ErrorCode::Ok && result) *result = std::string(out.value.string_view());
    return rc;
  }
  // Runs with the test directory as the current directory.
  template <class F>
  void in_dir(F f) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    f();
    std::error_code ec;
    fs::current_path(cwd, ec);
  }

  std::string stats;
};

TEST_F(PathResolveTest, RelativeImportsResolveBesideTheImporter) {
  in_dir([&] {
    std::string p;
    ASSERT_EQ(resolve("main.tuvo", "util.tuvo", &p), ErrorCode::Ok);
    EXPECT_EQ(p, at("util.tuvo"));
    ASSERT_EQ(resolve("src/app/main.tuvo", "util.tuvo", &p), ErrorCode::Ok);
    EXPECT_EQ(p, at("src/app/util.tuvo"));
    ASSERT_EQ(resolve("src/app/main.tuvo", "../../main.tuvo", &p), ErrorCode::Ok);
    EXPECT_EQ(p, at("main.tuvo"));
    // An empty specifier canonicalises the importer itself.
    ASSERT_EQ(resolve("src/app/main.tuvo", "", &p), ErrorCode::Ok);
    EXPECT_EQ(p, at("src/app/main.tuvo"));
    EXPECT_EQ(resolve("main.tuvo", "missing.tuvo"), ErrorCode::Io);
    EXPECT_EQ(resolve("missing.tuvo", ""), ErrorCode::Io);
  });
  // Symbolic links are resolved.
  fs::create_symlink(at("util.tuvo"), at("alias.tuvo"));
  std::string p;
  ASSERT_EQ(resolve(at("main.tuvo"), "alias.tuvo", &p), ErrorCode::Ok);
  EXPECT_EQ(p, at("util.tuvo"));
}

TEST_F(PathResolveTest, PackageSpecifierShapes) {
  struct Case {
    const char* target;
    ErrorCode code;
  } cases[] = {
      {"pkg/acme/stats/src/lib.tuvo", ErrorCode::UnsupportedValue},  // no such root
      {"pkg/acme/stats/lib.tuvo", ErrorCode::Schema},                // third part not "src"
      {"pkg/acme/stats/src/../x.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src", ErrorCode::Schema},                     // three parts
      {"pkg/acme/stats/src/", ErrorCode::Schema},                    // empty part
      {"pkg/acme//src/lib.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/./lib.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/a:b.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/a\\b.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/a\tb.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/a\x7F.tuvo", ErrorCode::Schema},
      {"pkg/acme/stats/src/a\xC2\x85.tuvo", ErrorCode::Schema},    // U+0085
      {"pkg/acme/stats/src/caf\xC3\xA9.tuvo", ErrorCode::UnsupportedValue},  // fine, no root
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(at("main.tuvo"), c.target), c.code) << c.target;
}

TEST_F(PathResolveTest, PackageSpecifiersWithTheRootSet) {
  vm->package_roots["acme/stats"] = stats;
  std::string p;
  ASSERT_EQ(resolve(at("main.tuvo"), "pkg/acme/stats/src/lib.tuvo", &p), ErrorCode::Ok);
  EXPECT_EQ(p, stats + "/src/lib.tuvo");
  EXPECT_EQ(resolve(at("main.tuvo"), "pkg/acme/stats/src/sub"), ErrorCode::Schema);  // a directory
  EXPECT_EQ(resolve(at("main.tuvo"), "pkg/acme/stats/src/none.tuvo"), ErrorCode::Schema);
  EXPECT_EQ(resolve(at("main.tuvo"), "pkg/other/thing/src/lib.tuvo"), ErrorCode::UnsupportedValue);
  // A link inside the package's src that leads out of it.
  fs::create_symlink(stats + "/x.tuvo", stats + "/src/out.tuvo");
  EXPECT_EQ(resolve(at("main.tuvo"), "pkg/acme/stats/src/out.tuvo"), ErrorCode::Schema);
}

TEST_F(PathResolveTest, PackageCacheAndContainmentRules) {
  // The cache is reachable only under a root.
  EXPECT_EQ(resolve(at("main.tuvo"), ".tuvo/packages/acme/stats/src/lib.tuvo"),
            ErrorCode::UnsupportedValue);
  vm->package_roots["acme/stats"] = stats;
  std::string p;
  ASSERT_EQ(resolve(at("main.tuvo"), ".tuvo/packages/acme/stats/src/lib.tuvo", &p), ErrorCode::Ok);
  EXPECT_EQ(p, stats + "/src/lib.tuvo");
  EXPECT_EQ(resolve(at("main.tuvo"), ".tuvo/packages/other/thing/src/lib.tuvo"),
            ErrorCode::UnsupportedValue);

  // From inside a package, relative imports stay inside it.
  const std::string lib = stats + "/src/lib.tuvo";
  ASSERT_EQ(resolve(lib, "helper.tuvo", &p), ErrorCode::Ok);
  EXPECT_EQ(p, stats + "/src/helper.tuvo");
  ASSERT_EQ(resolve(lib, "../x.tuvo", &p), ErrorCode::Ok);  // still in the package
  EXPECT_EQ(resolve(lib, "../../../../../main.tuvo"), ErrorCode::Schema);
  // A root compared component by component: "stats" is not a prefix of "statsx".
  write_file(".tuvo/packages/acme/statsx/src/lib.tuvo", "");
  vm->package_roots["acme/statsx"] = at(".tuvo/packages/acme/statsx");
  ASSERT_EQ(resolve(lib, "", &p), ErrorCode::Ok);
  EXPECT_EQ(p, lib);
}

TEST(PackagePart, Characters) {
  EXPECT_TRUE(is_valid_package_part("lib.tuvo"));
  EXPECT_TRUE(is_valid_package_part("\xC2\xA0x"));  // U+00A0 is not a control character
  EXPECT_FALSE(is_valid_package_part(""));
  EXPECT_FALSE(is_valid_package_part(".."));
  EXPECT_FALSE(is_valid_package_part(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_package_part("\xC2\x9F"));
}

}  // namespace
}  // namespace tuvo::vm::builtins::paths_test
