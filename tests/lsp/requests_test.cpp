// Request analysis and rename over a stand-in compiler whose answers the test computes from
// the document and its text.
#include "lsp/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "lsp/json_bridge.hpp"
#include "lsp/temp_dir.hpp"

namespace tuvo::lsp::requests_test {
namespace {

using nlohmann::json;
using testing::TempDir;

// Builds one symbol as the compiler reports it; line and column count from 1, unlike the editor
// positions in the request parameters.
json sym(const std::string& identity, const std::string& name, const std::string& path, int line, int column) {
  return json{{"identity", identity}, {"name", name}, {"path", path}, {"line", line}, {"column", column}};
}

// Gives each test a workspace and a scripted compiler. A test must set answer before the first
// request, since calling an empty std::function throws, and can afterwards read from runs which
// document was compiled with which text.
class RequestTest : public ::testing::Test {
 protected:
  // Returns the symbols JSON for a run, or "!" and a failure text.
  std::function<std::string(const std::string& document, const std::string& text)> answer;
  // Kept in call order and not cleared between requests, so a count is only meaningful relative to
  // the earlier calls in the same test.
  std::vector<std::pair<std::string, std::string>> runs;  // document, text

  CompilerHost host() {
    return CompilerHost{"/compiler.tubc",
                        [this](const std::string&, const std::vector<std::string>& args) {
                          std::ifstream in(args[1]);
                          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                          runs.emplace_back(args[3], text);
                          std::string a = answer(args[3], text);
                          // The mark is stripped, and the rest becomes the run's error text; no
                          // symbols file is written in that case.
                          if (!a.empty() && a[0] == '!') return CompilerRun{CompilerRun::Outcome::RuntimeError, a.substr(1)};
                          // The temporary stream closes at the end of this statement, so the file
                          // is complete before the run is reported as finished.
                          std::ofstream(args[2]) << a;
                          return CompilerRun{CompilerRun::Outcome::Finished, {}};
                        },
                        [this](std::string_view p) { return tmp_dir_.path() + "/" + std::string(p) + std::to_string(n_++); }};
  }

  TempDir ws_;
  // Separate from ws_, so scratch files stay out of the workspace root that the requests work on.
  TempDir tmp_dir_;
  // Makes each scratch name distinct, even when the same prefix is asked for again.
  int n_ = 0;
};

// Each of the two files gets its own run, and both runs report the same definition in a.tuvo; the
// merged result must hold it once.
TEST_F(RequestTest, SymbolsReportedByTwoFilesAreKeptOnce) {
  std::string a = ws_.write("a.tuvo", "let v = 1;\n");
  ws_.write("b.tuvo", "v;\n");
  LspState state;
  state.roots.push_back(ws_.path());
  answer = [&](const std::string&, const std::string&) {
    return json{{"definitions", {sym("v", "v", a, 1, 5)}}, {"references", json::array()}}.dump();
  };
  auto r = analyse_request(state, host(), a, "textDocument/references");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_EQ(r->definitions.size(), 1u);

  answer = [&](const std::string&, const std::string&) {
    return json{{"definitions", {sym("v", "v", a, 3, 1)}}, {"references", json::array()}}.dump();
  };
  EXPECT_EQ(analyse_request(state, host(), a, "textDocument/hover").error(), "invalid symbol line");
  answer = [&](const std::string&, const std::string&) {
    return json{{"definitions", {sym("v", "w", a, 1, 5)}}, {"references", json::array()}}.dump();
  };
  EXPECT_EQ(analyse_request(state, host(), a, "textDocument/hover").error(), "compiler source span disagrees for w");
}

TEST_F(RequestTest, RenameEditsOneFileReportedUnderTwoNamesAndProvesTheEdit) {
  std::string real = ws_.write("real.tuvo", "let v = 1;\nv;\n");
  std::string link = ws_ / "link.tuvo";
  std::filesystem::create_symlink(real, link);
  LspState state;
  state.roots.push_back(ws_.path());
  // The definition under the file's own name, the reference under the link's.
  answer = [&](const std::string&, const std::string& text) -> std::string {
    // The text on disk does not contain "bad"; only the edited text does, so this failure can
    // arise only while the rename is being proved.
    if (text.find("bad") != std::string::npos) return "!type error at line 2 column 1: bad name";
    // Takes the word after "let ": in "let w = 1;" the next space is at 5, and 5 - 4 gives a
    // length of 1, "w". The reported name thus follows the edit, as it would with a real compiler.
    std::string name = text.substr(4, text.find(' ', 4) - 4);
    return json{{"definitions", {sym("v", name, real, 1, 5)}}, {"references", {sym("v", name, link, 2, 1)}}}.dump();
  };
  json params = {{"textDocument", {{"uri", "file://" + real}}}, {"position", {{"line", 0}, {"character", 4}}},
                 {"newName", "w"}};
  auto r = lsp_handle_request(state, host(), "textDocument/rename", tree(params));
  ASSERT_TRUE(r) << r.error();
  json range0 = {{"start", {{"line", 0}, {"character", 4}}}, {"end", {{"line", 0}, {"character", 5}}}};
  json range1 = {{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 1}}}};
  // Both edits must stand under the real file's URI, in text order, although the reference was
  // reported through the link.
  EXPECT_EQ(library_value(*r), (json{{"changes", {{"file://" + real, {{{"range", range0}, {"newText", "w"}},
                                                       {{"range", range1}, {"newText", "w"}}}}}}}));
  // One analysis run, then a proof run under each name of the file, each with both edits.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].second, "let v = 1;\nv;\n");
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].second, "let w = 1;\nw;\n") << runs[i].first;

  // The compiler's message from the proof must reach the client unchanged, in place of an edit.
  params["newName"] = "bad";
  EXPECT_EQ(lsp_handle_request(state, host(), "textDocument/rename", tree(params)).error(), "type error at line 2 column 1: bad name");
  params.erase("newName");
  EXPECT_EQ(lsp_handle_request(state, host(), "textDocument/rename", tree(params)).error(), "missing new name");
}

// The only symbol is a reference, so the edit could not cover the declaration. The methods in the
// loop must refuse, even the unfamiliar textDocument/other, while definition and hover answer with
// an empty list and null.
TEST_F(RequestTest, RenameWithoutDeclaration) {
  std::string a = ws_.write("a.tuvo", "v;\n");
  LspState state;
  state.roots.push_back(ws_.path());
  answer = [&](const std::string&, const std::string&) {
    return json{{"definitions", json::array()}, {"references", {sym("v", "v", a, 1, 1)}}}.dump();
  };
  json params = {{"textDocument", {{"uri", "file://" + a}}}, {"position", {{"line", 0}, {"character", 0}}},
                 {"newName", "w"}};
  for (const char* method : {"textDocument/rename", "textDocument/prepareRename", "textDocument/other"}) {
    EXPECT_EQ(lsp_handle_request(state, host(), method, tree(params)).error(),
              "declaration is unavailable; rename is incomplete");
  }
  EXPECT_EQ(message_body(lsp_handle_request(state, host(), "textDocument/definition", tree(params)).value()), "[]");
  EXPECT_EQ(message_body(lsp_handle_request(state, host(), "textDocument/hover", tree(params)).value()), "null");
}

// Keywords are matched as whole words and by case: "print" and "self" are refused, "Print" and
// "selfish" pass. The other refused shapes start with a digit, are empty, or hold a hyphen, a
// space or a non-ASCII letter.
TEST(Identifier, KeywordsAndShapes) {
  for (const char* bad : {"Self", "self", "print", "fn", "join", "1a", "a-b", "", "\xC3\xA9", "a b"}) {
    EXPECT_FALSE(is_valid_identifier(bad)) << bad;
  }
  for (const char* good : {"_", "a_1", "Print", "selfish", "Z9"}) EXPECT_TRUE(is_valid_identifier(good)) << good;
}

}  // namespace
}  // namespace tuvo::lsp::requests_test
