/*
 * Tests the collection of source files below a workspace root and the decision on which of them
 * may be edited. Scans run on real temporary trees and add to a set the caller passes in, so one
 * set can gather several roots, and the file limit counts what it already holds. The editing tests
 * use made-up paths and a filled-in state, with nothing on disk. Expected paths are built from the
 * canonical directory name, since the set is keyed by resolved paths.
 */
#include "lsp/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::workspace_test {
namespace {

namespace fs = std::filesystem;

// Keeps the set's own iteration order, so that comparing the result checks order as well as
// content.
std::vector<std::string> keys(const SourceSet& set) {
  std::vector<std::string> out;
  for (const auto& [path, text] : set) out.push_back(path);
  return out;
}

// Something must stand before the extension: "..tuvo" passes with "." as its stem, while ".tuvo"
// has none. Letter case counts.
TEST(SourceFileName, NeedsTheExactExtension) {
  for (const char* name : {"a.tuvo", "..tuvo", "a.b.tuvo", "\xC3\xA9.tuvo", "a..tuvo"}) {
    EXPECT_TRUE(is_source_file_name(name)) << name;
  }
  for (const char* name : {".tuvo", "a.TUVO", "a.Tuvo", "a.tuvo.bak", "atuvo", "a.tuv", "a.tuvoo", "..", "", "a."}) {
    EXPECT_FALSE(is_source_file_name(name)) << name;
  }
}

TEST(ScanWorkspace, ReadsSourcesInPathOrderSkippingWhatItMust) {
  // Holds the link targets outside the workspace, so a followed link would bring in text from
  // elsewhere.
  testing::TempDir outside;
  outside.write("shared/linked.tuvo", "outside");
  testing::TempDir ws;
  const std::string r = ws.path();
  // Kept, named so that component order differs from plain byte order of the paths.
  ws.write("a.tuvo", "top a");
  // In byte order "-" (2D) sorts before "/" (2F), which would put "a-b.tuvo" ahead of "a/b.tuvo".
  // By components, "a" is compared with "a-b.tuvo" and comes first.
  ws.write("a-b.tuvo", "dash");
  ws.write("a/b.tuvo", "nested");
  ws.write("B.tuvo", "upper");
  ws.write("..tuvo", "dots");
  ws.write("dir.tuvo/in.tuvo", "inside a directory named like a source");
  // "target" is created below as well, so the test needs a file system that tells the two
  // spellings apart.
  ws.write("Target/kept.tuvo", "letter case differs from a skipped name");
  ws.write("src/deep/er/x.tuvo", "deep");
  // Not sources.
  ws.write("misc/.tuvo", "only an extension");
  ws.write("c.TUVO");
  ws.write("d.tuvo.bak");
  ws.write("notes.txt");
  // Skipped directories, at any depth.
  for (const char* d : {".git", ".tuvo", ".venv", "target", "node_modules", "src/node_modules",
                        "src/deep/.tuvo/packages/owner/repo"}) {
    ws.write(std::string(d) + "/skip.tuvo", "skipped");
  }
  // Links are never followed, whatever they point to.
  fs::create_directory_symlink(outside / "shared", ws / "linked-dir");
  fs::create_symlink(outside / "shared/linked.tuvo", ws / "linked.tuvo");
  // This target is a source inside the workspace, so the link is left out for being a link, not
  // for where it leads.
  fs::create_symlink(ws / "a.tuvo", ws / "alias.tuvo");
  fs::create_symlink(ws / "missing.tuvo", ws / "dangling.tuvo");
  // A named pipe with a source name is not a regular file and is never opened.
  ASSERT_EQ(::mkfifo((ws / "pipe.tuvo").c_str(), 0600), 0);

  SourceSet set;
  auto status = scan_workspace(r, set);
  ASSERT_TRUE(status.has_value()) << status.error();
  // The full list is compared, so a file wrongly picked up fails the test just as a lost one does.
  EXPECT_EQ(keys(set), (std::vector<std::string>{
                           r + "/..tuvo",
                           r + "/B.tuvo",
                           r + "/Target/kept.tuvo",
                           r + "/a/b.tuvo",
                           r + "/a-b.tuvo",
                           r + "/a.tuvo",
                           r + "/dir.tuvo/in.tuvo",
                           r + "/src/deep/er/x.tuvo",
                       }));
  EXPECT_EQ(set.at(r + "/a/b.tuvo"), "nested");
  EXPECT_EQ(set.at(r + "/a.tuvo"), "top a");
}

TEST(ScanWorkspace, ReplacesEntriesAndKeepsOtherFiles) {
  testing::TempDir ws;
  ws.write("a.tuvo", "from disk");
  SourceSet set;
  // Lies outside the root, so the scan has no reason to touch it and must leave it in the set.
  set["/elsewhere/open.tuvo"] = "open";
  // Has the same key as the file on disk, so the scan must overwrite the text instead of adding a
  // second entry.
  set[ws / "a.tuvo"] = "stale";
  ASSERT_TRUE(scan_workspace(ws.path(), set).has_value());
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.at(ws / "a.tuvo"), "from disk");
  EXPECT_EQ(set.at("/elsewhere/open.tuvo"), "open");
}

TEST(ScanWorkspace, FailsWithTheReasonOfTheFirstBadEntry) {
  testing::TempDir ws;
  {
    SourceSet set;
    auto status = scan_workspace(ws / "missing", set);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "No such file or directory");
  }
  {
    // The root itself is a regular file here, and the scan reports that instead of returning an
    // empty set.
    std::string file = ws.write("plain.txt");
    SourceSet set;
    auto status = scan_workspace(file, set);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Not a directory");
  }
  {
    // One bad file three levels down fails the whole scan, and the error gives its full path so
    // that it can be found.
    std::string bad = ws.write("deep/down/bad.tuvo", "ok \xFF not");
    SourceSet set;
    auto status = scan_workspace(ws.path(), set);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "source file is not valid UTF-8: " + bad);
  }
}

TEST(ScanWorkspace, RefusesASourceFileOverSixteenMebibytes) {
  testing::TempDir ws;
  std::string exact = ws.write("exact.tuvo");
  // Growing a file this way fills it with zeros, so no 16 MiB text has to be built in memory.
  fs::resize_file(exact, kMaxSourceFileBytes);  // zero bytes are valid UTF-8
  SourceSet set;
  ASSERT_TRUE(scan_workspace(ws.path(), set).has_value());
  EXPECT_EQ(set.at(exact).size(), kMaxSourceFileBytes);

  std::string big = ws.write("sub/big.tuvo");
  // One byte over the limit. "exact.tuvo" is still there and still acceptable, so the error has to
  // name this file.
  fs::resize_file(big, kMaxSourceFileBytes + 1);
  SourceSet again;
  auto status = scan_workspace(ws.path(), again);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "source file exceeds 16 MiB: " + big);
}

class ScanLimit : public ::testing::Test {
 protected:
  // Creates empty files, which count towards the limit like others. The ASSERT inside returns from
  // this helper, not from the test that called it.
  static void fill(const testing::TempDir& dir, const std::string& sub, int count) {
    fs::create_directories(fs::path(dir.path()) / sub);
    for (int i = 0; i < count; ++i) {
      std::string p = dir.path() + "/" + sub + "/f" + std::to_string(i) + ".tuvo";
      std::FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
};

TEST_F(ScanLimit, ExactlyTheLimitScansAndOneMoreFails) {
  testing::TempDir ws;
  fill(ws, "src", 4096);
  SourceSet set;
  ASSERT_TRUE(scan_workspace(ws.path(), set).has_value());
  EXPECT_EQ(set.size(), 4096u);

  ws.write("one-more.tuvo");
  // A fresh set is needed: the count includes entries already present, and `set` is full.
  SourceSet again;
  auto status = scan_workspace(ws.path(), again);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "workspace exceeds 4096 source files");
}

TEST_F(ScanLimit, CountsFilesOfEarlierRootsButANestedRootOnlyOnce) {
  testing::TempDir first, second;
  // 4000 and 96 files make exactly 4096, so the set is full after the first root and the single
  // file of `second` is one too many.
  fill(first, "src", 4000);
  fill(first, "src/nested", 96);
  fill(second, "src", 1);
  SourceSet set;
  ASSERT_TRUE(scan_workspace(first.path(), set).has_value());
  // A root inside another root finds the same resolved paths again: no new files.
  ASSERT_TRUE(scan_workspace(first / "src/nested", set).has_value());
  EXPECT_EQ(set.size(), 4096u);
  auto status = scan_workspace(second.path(), set);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "workspace exceeds 4096 source files");
}

// With roots given, a path is editable if it lies below one of them by whole components, open or
// not: "/ws2" is not below "/ws". A ".tuvo" component overrides this and refuses the path, while
// ".tuvox" is an ordinary name.
TEST(EditableSource, RootsDecideUnlessBelowAPackageDirectory) {
  LspState state;
  state.roots = {"/ws", "/other/root"};
  state.documents["/ws/a.tuvo"] = "";
  state.documents["/outside/open.tuvo"] = "";
  state.documents["/ws/.tuvo/packages/o/r/lib.tuvo"] = "";
  EXPECT_TRUE(is_editable_source(state, "/ws/a.tuvo"));
  EXPECT_TRUE(is_editable_source(state, "/ws/not/open.tuvo"));
  EXPECT_TRUE(is_editable_source(state, "/other/root/x.tuvo"));
  EXPECT_FALSE(is_editable_source(state, "/outside/open.tuvo"));      // open, but outside every root
  EXPECT_FALSE(is_editable_source(state, "/ws2/a.tuvo"));             // a byte prefix is not enough
  EXPECT_FALSE(is_editable_source(state, "/ws/.tuvo/packages/o/r/lib.tuvo"));  // even when open
  EXPECT_TRUE(is_editable_source(state, "/ws/.tuvox/a.tuvo"));

  // The list applies the same rule to a set: the open file outside the roots and the one below
  // ".tuvo" drop out, and the rest come back in path order.
  SourceSet set;
  for (const char* p : {"/ws/b.tuvo", "/outside/open.tuvo", "/ws/a.tuvo", "/ws/.tuvo/p.tuvo", "/other/root/x.tuvo"}) {
    set[p] = "";
  }
  EXPECT_EQ(editable_source_paths(state, set),
            (std::vector<std::string>{"/other/root/x.tuvo", "/ws/a.tuvo", "/ws/b.tuvo"}));
}

// With no roots to go by, being open decides, but the ".tuvo" exclusion still holds. "/ws//a.tuvo"
// matches because paths are compared by components, where a doubled slash makes no difference.
TEST(EditableSource, WithoutRootsExactlyTheOpenDocuments) {
  LspState state;
  state.documents["/ws/a.tuvo"] = "";
  state.documents["/ws/.tuvo/lib.tuvo"] = "";
  EXPECT_TRUE(is_editable_source(state, "/ws/a.tuvo"));
  EXPECT_TRUE(is_editable_source(state, "/ws//a.tuvo"));  // the same path, spelled differently
  EXPECT_FALSE(is_editable_source(state, "/ws/b.tuvo"));
  EXPECT_FALSE(is_editable_source(state, "/ws/.tuvo/lib.tuvo"));
}

}  // namespace
}  // namespace tuvo::lsp::workspace_test
