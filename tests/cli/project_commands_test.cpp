// The project commands end to end: the starter project, the cached build and its stamp,
// project run, the test runner, and the build's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <stdlib.h>

#include "cli/cli_run.hpp"
#include "cli/fixture_compiler.hpp"
#include "cli/project_commands.hpp"
#include "packages/read_lock.hpp"

namespace tuvo::testing::project_commands_test {
namespace {

namespace fs = std::filesystem;

// Runs the command line program in a fresh temporary directory per test and compares its status,
// its output and the files it leaves with exact expected text. Most project tests work in the
// subdirectory p, which the `new` command has to create first. An unchanged inode number from
// inode_of, which gives 0 when stat fails, shows that a cached build was not replaced, and the
// listing from cache_files shows when a new key added a file. The key functions are also called
// directly, without the program.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Throws when the cache directory does not exist, so it can be called only after a build. The
// order of the names is unspecified; callers use the count, or the name when there is just one.
std::vector<std::string> cache_files(const std::string& project) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project + "/.tuvo/cache")) names.push_back(e.path().filename());
  return names;
}

// SetUp makes dir_ but not p(), so a test can check `new` itself, put something in its way, or
// call make_skeleton.
class Project : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("project")).string(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string p() const { return dir_ + "/p"; }
  // A failed ASSERT returns from this helper only; the calling test carries on with its next line.
  void make_skeleton() { ASSERT_EQ(run_tuvo({"new", "p"}, dir_).status, 0); }
  std::string dir_;
};

TEST_F(Project, SkeletonBuildsRunsAndTests) {
  CliResult made = run_tuvo({"new", "p"}, dir_);
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out, "created p\n");
  EXPECT_EQ(slurp(p() + "/tuvo.toml"),
            "schema = 1\nname = \"hello-tuvo\"\nversion = \"0.1.0\"\nentry = \"src/main.tuvo\"\n\n[dependencies]\n");
  EXPECT_EQ(slurp(p() + "/src/belief.tuvo"), "fn label() { return \"confirmed\"; }\n");
  EXPECT_EQ(slurp(p() + "/src/main.tuvo"), "import \"./belief.tuvo\" as belief;\n\nprint(belief.label());\n");
  EXPECT_EQ(slurp(p() + "/tests/main_test.tuvo"),
            "import \"../src/belief.tuvo\" as belief;\n\nassert(belief.label() == \"confirmed\", \"belief label\");\n");
  // Counted before the first build, which adds build/, .tuvo/ and tuvo.lock to the tree.
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(p()); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 6u);  // two directories and four files

  CliResult built = run_tuvo({"build"}, p());
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "built build/hello-tuvo.tubc\n");
  std::string stamp = slurp(p() + "/tuvo.lock");
  // The content value is a 64-bit key written as 16 hex digits. The sources are listed in path
  // order and include the test file, though main.tuvo does not import it.
  EXPECT_TRUE(std::regex_match(stamp, std::regex("schema = 1\nproject = \"hello-tuvo\"\ncontent = \"[0-9a-f]{16}\"\n"
                                                 "source = \"src/belief.tuvo\"\nsource = \"src/main.tuvo\"\n"
                                                 "source = \"tests/main_test.tuvo\"\n")))
      << stamp;
  std::vector<std::string> first = cache_files(p());
  ASSERT_EQ(first.size(), 1u);
  // The text `content = "` is 11 characters long, so this takes the 16 digits after it: the cache
  // file is named after the key in the stamp.
  EXPECT_EQ(first[0], stamp.substr(stamp.find("content = \"") + 11, 16) + ".tubc");
  ino_t inode = inode_of(p() + "/.tuvo/cache/" + first[0]);

  CliResult ran = run_tuvo({"run"}, p());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "built build/hello-tuvo.tubc\nconfirmed\n");
  EXPECT_EQ(inode_of(p() + "/.tuvo/cache/" + first[0]), inode);  // the cached file was reused
  EXPECT_EQ(slurp(p() + "/tuvo.lock"), stamp);

  CliResult tested = run_tuvo({"test"}, p());
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.out, "1 project tests passed\n");

  // A changed source changes the key.
  spill(p() + "/src/belief.tuvo", "fn label() { return \"changed\"; }\n");
  CliResult rebuilt = run_tuvo({"run"}, p());
  EXPECT_EQ(rebuilt.out, "built build/hello-tuvo.tubc\nchanged\n");
  std::vector<std::string> second = cache_files(p());
  // The file for the old key stays in the cache beside the new one.
  EXPECT_EQ(second.size(), 2u);
}

TEST_F(Project, NewRefusesAnExistingPath) {
  // Even an empty directory is refused, and it must still be empty afterwards: the command may not
  // leave half a project behind.
  fs::create_directories(p());
  CliResult r = run_tuvo({"new", "p"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "new: cannot create p\n");
  EXPECT_TRUE(fs::is_empty(p()));
  spill(dir_ + "/file", "x");
  EXPECT_EQ(run_tuvo({"new", "file"}, dir_).err, "new: cannot create file\n");
  // Missing parents are made.
  EXPECT_EQ(run_tuvo({"new", "a/b/c"}, dir_).out, "created a/b/c\n");
  EXPECT_TRUE(fs::exists(dir_ + "/a/b/c/tests/main_test.tuvo"));
  // The message repeats the path as typed, with its trailing slash.
  EXPECT_EQ(run_tuvo({"new", "q/"}, dir_).out, "created q/\n");
  EXPECT_TRUE(fs::exists(dir_ + "/q/src/main.tuvo"));
}

TEST_F(Project, BuildFailures) {
  struct Case {
    std::string manifest;  // empty: no manifest at all
    std::string err;
  };
  // After the missing manifest, each case breaks one thing: the schema number, the absent entry,
  // then the name. The name becomes the output file, as in build/x.tubc, so an empty name, a dot
  // name or one with a slash is refused.
  const std::vector<Case> cases = {
      {"", "tuvo.toml not found\n"},
      {"schema = 2\nname = \"x\"\nversion = \"1\"\nentry = \"main.tuvo\"\n", "invalid tuvo.toml schema\n"},
      {"schema = 1\nname = \"x\"\nversion = \"1\"\n", "invalid tuvo.toml schema\n"},
      {"schema = 1\nname = \"\"\nversion = \"1\"\nentry = \"main.tuvo\"\n", "invalid tuvo.toml schema\n"},
      {"schema = 1\nname = \".\"\nversion = \"1\"\nentry = \"main.tuvo\"\n", "invalid tuvo.toml schema\n"},
      {"schema = 1\nname = \"..\"\nversion = \"1\"\nentry = \"main.tuvo\"\n", "invalid tuvo.toml schema\n"},
      {"schema = 1\nname = \"a/b\"\nversion = \"1\"\nentry = \"main.tuvo\"\n", "invalid tuvo.toml schema\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].manifest);
    std::string d = dir_ + "/c" + std::to_string(i);
    fs::create_directories(d);
    // A valid source is there in each case, so the manifest is the one reason for the build to
    // fail.
    spill(d + "/main.tuvo", "print(1);\n");
    if (!cases[i].manifest.empty()) spill(d + "/tuvo.toml", cases[i].manifest);
    CliResult r = run_tuvo({"build"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cases[i].err);
  }
  // "schema = 1" inside a comment still passes the superficial read.
  std::string d = dir_ + "/comment";
  spill(d + "/tuvo.toml", "# schema = 1\nschema = 3\nname = \"x\"\nversion = \"1\"\nentry = \"main.tuvo\"\n");
  spill(d + "/main.tuvo", "print(1);\n");
  CliResult ok = run_tuvo({"build"}, d);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "built build/x.tubc\n");

  // A compile failure prints its diagnostics and keeps the earlier output.
  std::string before = slurp(d + "/build/x.tubc");
  // The missing semicolon is the parse error. The output saved above came from a build that
  // succeeded, so equal bytes show that the failed build did not touch it.
  spill(d + "/main.tuvo", "print(1)\n");
  CliResult bad = run_tuvo({"build"}, d);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("error[parse/TUVO_ERR_PARSE]"), std::string::npos) << bad.err;
  EXPECT_EQ(slurp(d + "/build/x.tubc"), before);
}

// A plan without a usable content value ends the build quietly.
TEST_F(Project, PlansWithoutAUsableContentFailQuietly) {
  spill(dir_ + "/tuvo.toml", "schema = 1\nname = \"x\"\nversion = \"1\"\nentry = \"main.tuvo\"\n");
  // In order: no content line, 4 digits where 16 are needed, 17 digits, and 16 characters of which
  // the last, g, is not a hex digit.
  for (const std::string plan : {"source = \"main.tuvo\"\n", "content = \"0123\"\n", "content = \"0123456789abcdefa\"\n",
                                 "content = \"0123456789abcdeg\"\n"}) {
    SCOPED_TRACE(plan);
    std::string compiler = write_fixture_compiler(dir_, 2, plan);
    // Checked before the variable is set, so leaving the test here cannot pass the fixture
    // compiler on to later tests in the same process.
    ASSERT_FALSE(compiler.empty());
    ::setenv("TUVO_COMPILER_TUBC", compiler.c_str(), 1);
    CliResult r = run_tuvo({"build"}, dir_);
    ::unsetenv("TUVO_COMPILER_TUBC");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir_ + "/build"));
  }
}

// Names are padded to 16 lowercase digits, while parsing also takes capitals. Parsing wants
// exactly 16 characters, and a leading plus counts as one of them; a minus is refused. In the fold
// P is 0x100000001B3: 0x2A ^ 'a' is 0x4B, times P gives 0x4B0000007F71, and ^ 'b' turns that into
// 0x4B0000007F13. The last product overflows, and its low 64 bits are the expected value.
TEST(ProjectKeys, CacheNamesPlanContentAndLockFolding) {
  EXPECT_EQ(cli::cache_file_name(0x2A), "000000000000002a.tubc");
  EXPECT_EQ(cli::cache_file_name(~uint64_t{0}), "ffffffffffffffff.tubc");
  EXPECT_EQ(cli::parse_plan_content("00000000000000Ff"), 0xFFu);
  EXPECT_EQ(cli::parse_plan_content("+00000000000002a"), 0x2Au);
  EXPECT_FALSE(cli::parse_plan_content("000000000000002"));
  EXPECT_FALSE(cli::parse_plan_content("00000000000000002"));
  EXPECT_FALSE(cli::parse_plan_content("000000000000002g"));
  EXPECT_FALSE(cli::parse_plan_content("-00000000000002a"));
  // Two bytes by hand: ((0x2A ^ 'a') * P ^ 'b') * P modulo 2^64.
  EXPECT_EQ(packages::fold_lock_into_key(0x2A, "ab"), 0xFE840000D7ED49ULL);
}

// Unlike the starter project, this directory gets no manifest: the test command is run on a bare
// tests directory.
class ProjectTests : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::canonical(make_temp_dir("project-tests")).string(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProjectTests, EmptyMissingSkippedAndFailing) {
  // Without a tests directory the command fails and prints nothing. An empty one, made next, is a
  // success with a count of 0.
  CliResult missing = run_tuvo({"test"}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");

  fs::create_directories(dir_ + "/tests");
  EXPECT_EQ(run_tuvo({"test"}, dir_).out, "0 project tests passed\n");

  spill(dir_ + "/tests/notes.txt", "not a test");
  // A file named just .tuvo is not taken as a test. Its assert would fail the run if it were
  // executed.
  spill(dir_ + "/tests/.tuvo", "assert(false, \"never run\");\n");
  spill(dir_ + "/tests/a.tuvo", "print(\"ran a\");\n");
  EXPECT_EQ(run_tuvo({"test"}, dir_).out, "ran a\n1 project tests passed\n");

  // A failing test stops the run: nothing after it in the listing order runs.
  spill(dir_ + "/tests/b.tuvo", "assert(false, \"b fails\");\n");
  spill(dir_ + "/tests/c.tuvo", "print(\"ran c\");\n");
  // The order of a directory listing is unspecified, so the test reads it here instead of assuming
  // a, b, c. The filter has to match the files the command picks, and the directory must not
  // change before the run.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir_ + "/tests")) {
    std::string name = e.path().filename();
    if (name != ".tuvo" && name.ends_with(".tuvo")) order.push_back(name);
  }
  std::string expected;
  // For the order c, b, a this gives "ran c" alone; for a, c, b it gives "ran a" and "ran c". No
  // count line is added, since a failed run prints none.
  for (const std::string& name : order) {
    if (name == "b.tuvo") break;
    expected += "ran " + name.substr(0, 1) + "\n";
  }
  CliResult failed = run_tuvo({"test"}, dir_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, expected);
  EXPECT_NE(failed.err.find("b fails"), std::string::npos);
}

TEST_F(Project, FormatAndDocumentation) {
  make_skeleton();
  const std::string source =
      "// leading\n/// Adds one.\nfn inc(a) { return a+1; } // trailing\n\n"
      "fn pick(n,m) {\n  let x=-n*2;\n  if (!(x<m)&&true) { print(\"a\\\"b\"); } else { print([1,2][0]); }\n"
      "  return x - -1;\n}\nprint(inc(1));\nprint(pick(3, 10));\n";
  // Running it gives 2 from inc(1). In pick(3, 10) x is -6, which is less than 10, so the else
  // branch prints 1, and -6 - -1 returns -5. The same output is expected after formatting.
  spill(p() + "/src/x.tuvo", source);
  std::string before = run_tuvo({"run", "src/x.tuvo"}, p()).out;
  EXPECT_EQ(before, "2\n1\n-5\n");

  CliResult check = run_tuvo({"fmt", "--check"}, p());
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "unformatted: src/x.tuvo\n");
  EXPECT_EQ(check.err, "fmt: unformatted files\n");

  // The count of 1 also shows that the check before it wrote nothing: the file was still
  // unformatted.
  CliResult wrote = run_tuvo({"fmt"}, p());
  EXPECT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "formatted 1 files\n");
  // The space in `x - -1` has to stay, the brackets in `!(x < m)` are kept, and both kinds of
  // comment and the blank line survive.
  EXPECT_EQ(slurp(p() + "/src/x.tuvo"),
            "// leading\n/// Adds one.\nfn inc(a) { return a + 1; } // trailing\n\n"
            "fn pick(n, m) {\n    let x = -n * 2;\n    if (!(x < m) && true) {\n        print(\"a\\\"b\");\n"
            "    } else {\n        print([1, 2][0]);\n    }\n    return x - -1;\n}\n"
            "print(inc(1));\nprint(pick(3, 10));\n");
  EXPECT_EQ(run_tuvo({"run", "src/x.tuvo"}, p()).out, before);
  EXPECT_EQ(run_tuvo({"fmt"}, p()).out, "formatted 0 files\n");
  CliResult clean = run_tuvo({"fmt", "--check"}, p());
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "");

  CliResult doc = run_tuvo({"doc"}, p());
  EXPECT_EQ(doc.status, 0) << doc.err;
  // The title is the manifest's name. Only the `///` line becomes text; `// leading` is left out,
  // and a function without such a line gets a bare heading.
  EXPECT_EQ(doc.out, "# hello-tuvo\n\n## fn label()\n\n## fn inc(a)\n\nAdds one.\n\n## fn pick(n, m)\n");
}

// The starter project is already formatted: the check passes and writing changes no byte.
TEST_F(Project, SkeletonIsFormatted) {
  make_skeleton();
  // The manifest is in the list too, so a formatter that rewrote tuvo.toml would fail here.
  const std::vector<std::string> files = {"tuvo.toml", "src/belief.tuvo", "src/main.tuvo", "tests/main_test.tuvo"};
  std::vector<std::string> before;
  for (const std::string& f : files) before.push_back(slurp(p() + "/" + f));
  CliResult check = run_tuvo({"fmt", "--check"}, p());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "");
  CliResult wrote = run_tuvo({"fmt"}, p());
  EXPECT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "formatted 0 files\n");
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(slurp(p() + "/" + files[i]), before[i]) << files[i];
}

// A one-line body stays on its line only when it is a function's single statement.
TEST_F(Project, OneLineBodiesOfFunctionsStay) {
  make_skeleton();
  // b is split because it has two statements, and c stays split because its body already spans
  // lines. The body of d is a single statement, but that is an if with a block of its own, so both
  // levels are opened up.
  spill(p() + "/src/y.tuvo",
        "fn a() { return 1; }\nfn b() { let x = 1; return x; }\nfn c() {\n    return 2; }\n"
        "if (true) { print(a()); }\nfn d(n) { if (n) { return 1; } }\n");
  ASSERT_EQ(run_tuvo({"fmt"}, p()).status, 0);
  EXPECT_EQ(slurp(p() + "/src/y.tuvo"),
            "fn a() { return 1; }\nfn b() {\n    let x = 1;\n    return x;\n}\nfn c() {\n    return 2;\n}\n"
            "if (true) {\n    print(a());\n}\nfn d(n) {\n    if (n) {\n        return 1;\n    }\n}\n");
}

// The formatter and the documentation mode name the source file and its place when they
// fail, not a place in the compiler program; outside a project `doc` says what is missing.
TEST_F(Project, FormatAndDocumentationFailuresNameTheSource) {
  make_skeleton();
  spill(p() + "/src/bad.tuvo", "print(1);\nprint(\"open);\n");
  const std::string err =
      "./src/bad.tuvo:2:7-2:7: error[parse/TUVO_ERR_PARSE]: parse error at line 2 column 7: unterminated string\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"fmt"}, {"fmt", "--check"}, {"doc"}}) {
    SCOPED_TRACE(args.back());
    CliResult r = run_tuvo(args, p());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  // The failed format run left the source as it was.
  EXPECT_EQ(slurp(p() + "/src/bad.tuvo"), "print(1);\nprint(\"open);\n");

  fs::create_directory(dir_ + "/empty");
  CliResult doc = run_tuvo({"doc"}, dir_ + "/empty");
  EXPECT_EQ(doc.status, 1);
  EXPECT_EQ(doc.out, "");
  EXPECT_EQ(doc.err, "doc: tuvo.toml not found\n");
}

}  // namespace
}  // namespace tuvo::testing::project_commands_test
