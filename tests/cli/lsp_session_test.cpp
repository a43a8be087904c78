// End-to-end sessions of `tuvo lsp` over standard input and output with the bundled
// compiler, on a fixture workspace. Every run is bounded in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/cli_run.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using tuvo::testing::slurp;

// Result of one server process: the raw output streams, plus the JSON bodies that run_lsp cut out
// of standard output, in the order they were written.
struct LspRun {
  // Stays -1 when the server is killed at the deadline or dies from a signal, so a comparison with
  // 0 fails in both cases.
  int status = -1;
  std::vector<json> messages;
  std::string raw;
  std::string err;
};

// Runs `tuvo lsp` on `input`, killing it (by its own pid) after 120 seconds.
LspRun run_lsp(const std::string& dir, const std::string& input) {
  const std::string in = dir + "/session.in", out = dir + "/session.out", err = dir + "/session.err";
  // The stream is a temporary that is destroyed at the end of the statement. That flushes and
  // closes the file before the fork, so the child reads the complete input.
  std::ofstream(in, std::ios::binary) << input;
  // The child gets plain files as its three standard streams, not pipes. No side can block on a
  // full pipe, so the parent may poll for the exit without draining output.
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(TUVO_BINARY, TUVO_BINARY, "lsp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  LspRun r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has been
  // reaped.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "tuvo lsp did not end in time";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If execl fails, the child leaves through _exit(127), which shows up here as status 127.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.raw = slurp(out);
  r.err = slurp(err);
  size_t pos = 0;
  while (pos < r.raw.size()) {
    // Splits the output into frames. For "Content-Length: 17" and a blank line at pos 0, the colon
    // is at 14 and end is 18. The length text is " 17", whose leading space stoul skips, so the
    // body starts at 22 and the next frame at 39. This relies on Content-Length being the first
    // header.
    size_t colon = r.raw.find(':', pos), end = r.raw.find("\r\n\r\n", pos);
    // Trailing bytes without a complete header end the loop. They remain visible in raw only.
    if (colon == std::string::npos || end == std::string::npos) break;
    size_t n = std::stoul(r.raw.substr(colon + 1, end - colon - 1));
    // parse throws on a malformed body, so a wrong length in a header fails the test instead of
    // being passed over.
    r.messages.push_back(json::parse(r.raw.substr(end + 4, n)));
    pos = end + 4 + n;
  }
  return r;
}

// Content-Length counts bytes, and size() of the dumped UTF-8 string is a byte count.
std::string frame(const json& m) {
  std::string b = m.dump();
  return "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// Positions are zero-based and the end is exclusive: in "fn add(a, b)" the name add is range(0, 3,
// 0, 6).
json range(int l0, int c0, int l1, int c1) {
  return json{{"start", {{"line", l0}, {"character", c0}}}, {"end", {{"line", l1}, {"character", c1}}}};
}

// Gives each test its own two-file workspace. A test builds its requests with at() and passes them
// to session(), which runs one fresh server process over all of them.
class LspSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() resolves symbolic links in the temporary path. The expectations compare URIs as
    // plain strings, so they need one settled spelling of the directory.
    dir_ = fs::canonical(tuvo::testing::make_temp_dir("lsp-session")).string();
    write("lib.tuvo", "fn add(a, b) {\n  return a + b;\n}\n");
    write("main.tuvo", kMain);
    lib_ = "file://" + dir_ + "/lib.tuvo";
    main_ = "file://" + dir_ + "/main.tuvo";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    // Creates missing parent directories, so a nested path such as .tuvo/dep/lib.tuvo can be
    // written directly.
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }

  // Initialises with the workspace root, sends `body` as requests with ids from 2, shuts down
  // and exits; returns the replies by id.
  std::map<int, json> session(const std::vector<json>& requests, std::vector<json>* notices = nullptr) {
    // The whole conversation is composed before the server starts, so no request can depend on an
    // earlier reply.
    std::string input = frame({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                               {"params", {{"rootUri", "file://" + dir_}}}});
    // Id 1 belongs to initialize and 1000 to shutdown. The first request without an id of its own
    // therefore becomes r[2] in the tests, the next one r[3], and so on.
    int id = 2;
    for (const json& r : requests) {
      json m = r;
      m["jsonrpc"] = "2.0";
      // rfind with position 0 is a prefix test. The didOpen, didChange and didClose notifications
      // get no id and use up no number, so a hover placed after a didOpen is still request 2.
      if (!m.contains("id") && m["method"].get<std::string>().rfind("textDocument/did", 0) != 0) m["id"] = id++;
      input += frame(m);
    }
    // By the protocol, an exit that follows a shutdown request ends the server with status 0,
    // which is checked below. The order of these two frames matters.
    input += frame({{"jsonrpc", "2.0"}, {"id", 1000}, {"method", "shutdown"}}) + frame({{"method", "exit"}});
    LspRun run = run_lsp(dir_, input);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<int, json> replies;
    for (const json& m : run.messages) {
      // An integer id marks a reply. Other messages, such as published diagnostics, go to notices
      // in order of arrival, or are dropped when the caller passed no vector.
      if (m.contains("id") && m["id"].is_number_integer()) {
        replies[m["id"].get<int>()] = m;
      } else if (notices) {
        notices->push_back(m);
      }
    }
    return replies;
  }

  json at(const std::string& method, const std::string& uri, int line, int character, json extra = json::object()) {
    json params = {{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", character}}}};
    // Merges extra into the top level of params, which is how context and newName are added; a key
    // already present would be replaced.
    params.update(extra);
    return {{"method", method}, {"params", params}};
  }

  // The tests address this text by zero-based line and column: the alias lib is at 0:23-26, the
  // declared x at 1:4, add at 1:12-15, and the two uses of x at 2:8 and 2:12.
  static constexpr const char* kMain = "import \"./lib.tuvo\" as lib;\nlet x = lib.add(1, 2);\nlet y = x + x;\nprint(y);\n";
  std::string dir_, lib_, main_;
};

TEST_F(LspSession, ReadOnlyRequests) {
  auto r = session({
      at("textDocument/hover", main_, 2, 8),                                           // 2: reference to x
      at("textDocument/hover", main_, 2, 9),                                           // 3: just after x
      at("textDocument/definition", main_, 2, 12),                                     // 4
      at("textDocument/definition", main_, 0, 24),                                     // 5: the module name
      at("textDocument/references", main_, 1, 12, {{"context", {{"includeDeclaration", true}}}}),  // 6: add
      at("textDocument/references", main_, 1, 12),                                    // 7
      {{"method", "textDocument/completion"}, {"params", {{"textDocument", {{"uri", lib_}}}}}},  // 8
      {{"method", "textDocument/hover"}, {"params", {{"textDocument", {{"uri", main_}}}}}},     // 9
      {{"method", "textDocument/hover"}, {"params", json::object()}},                         // 10
      at("textDocument/hover", main_, 1, -1),                                          // 11
      at("textDocument/somethingElse", main_, 2, 8),                                   // 12
      at("textDocument/somethingElse", main_, 2, 7),                                   // 13: white space
  });
  EXPECT_EQ(r[2]["result"], (json{{"contents", {{"kind", "plaintext"}, {"value", "x:  (variable)"}}}}));
  // The x occupies 2:8 to 2:9 with an exclusive end, so column 9 is already the space after it and
  // there is nothing to describe.
  EXPECT_TRUE(r[3]["result"].is_null());
  EXPECT_EQ(r[4]["result"], (json::array({{{"uri", main_}, {"range", range(1, 4, 1, 5)}}})));
  // The name introduced by "as" is its own definition; the cursor sits in the middle of it.
  EXPECT_EQ(r[5]["result"], (json::array({{{"uri", main_}, {"range", range(0, 23, 0, 26)}}})));
  // includeDeclaration adds the declaration in lib.tuvo to the call in main.tuvo. The same request
  // without it, checked next, returns the call alone.
  EXPECT_EQ(r[6]["result"], (json::array({{{"uri", main_}, {"range", range(1, 12, 1, 15)}},
                                          {{"uri", lib_}, {"range", range(0, 3, 0, 6)}}})));
  EXPECT_EQ(r[7]["result"], (json::array({{{"uri", main_}, {"range", range(1, 12, 1, 15)}}})));
  // The request carries no position and still lists the file's function and its parameters. Kinds
  // 3 and 6 are the protocol's Function and Variable.
  EXPECT_EQ(r[8]["result"], (json{{"isIncomplete", false},
                                  {"items", {{{"label", "add"}, {"kind", 3}, {"detail", ""}},
                                             {{"label", "a"}, {"kind", 6}, {"detail", ""}},
                                             {{"label", "b"}, {"kind", 6}, {"detail", ""}}}}}));
  // Request 9 has a URI but no position. Request 10 has neither, and the URI is reported first. In
  // request 11 a negative character counts as missing.
  EXPECT_EQ(r[9]["error"]["message"], "missing line");
  EXPECT_EQ(r[10]["error"]["message"], "missing URI");
  EXPECT_EQ(r[11]["error"]["message"], "missing character");
  // -32602 is JSON-RPC's "invalid params". The unknown method is reported when the position is on
  // a symbol; on white space the same method gives a null result.
  EXPECT_EQ(r[12]["error"], (json{{"code", -32602}, {"message", "unsupported method"}}));
  EXPECT_TRUE(r[13]["result"].is_null());
}

TEST_F(LspSession, Rename) {
  auto rename = [&](int line, int character, const std::string& name) {
    return at("textDocument/rename", main_, line, character, {{"newName", name}});
  };
  auto r = session({
      rename(2, 8, "z"),      // 2
      rename(2, 8, "y"),      // 3: collides
      rename(2, 8, "x"),      // 4: its own name
      rename(2, 8, "print"),  // 5
      rename(2, 8, "1a"),     // 6
      at("textDocument/prepareRename", main_, 2, 12),  // 7
      rename(1, 12, "plus"),  // 8: across files
  });
  auto edit = [](json rg, const std::string& text) { return json{{"range", rg}, {"newText", text}}; };
  EXPECT_EQ(r[2]["result"], (json{{"changes", {{main_, {edit(range(1, 4, 1, 5), "z"), edit(range(2, 8, 2, 9), "z"),
                                                         edit(range(2, 12, 2, 13), "z")}}}}}));
  EXPECT_EQ(r[3]["error"]["message"], "new name collides with an existing declaration");
  // Renaming x to x is no collision and still yields the declaration and both uses as three edits.
  EXPECT_EQ(r[4]["result"]["changes"][main_].size(), 3u);
  EXPECT_EQ(r[5]["error"]["message"], "new name must be a nonreserved Tuvo identifier");
  EXPECT_EQ(r[6]["error"]["message"], "new name must be a nonreserved Tuvo identifier");
  EXPECT_EQ(r[7]["result"], (json{{"range", range(2, 12, 2, 13)}, {"placeholder", "x"}}));
  // A rename started at the call also edits the declaration in the imported file. JSON objects
  // compare by key, so the order of the two files here does not matter.
  EXPECT_EQ(r[8]["result"], (json{{"changes", {{lib_, {edit(range(0, 3, 0, 6), "plus")}},
                                               {main_, {edit(range(1, 12, 1, 15), "plus")}}}}}));
  // Nothing was written.
  EXPECT_EQ(slurp(dir_ + "/main.tuvo"), kMain);
}

TEST_F(LspSession, RenameRefusesDependencySources) {
  write(".tuvo/dep/lib.tuvo", "fn dep() {\n  return 1;\n}\n");
  write("main.tuvo", "import \"./.tuvo/dep/lib.tuvo\" as d;\nlet v = d.dep();\n");
  // Column 11 lies inside dep at 1:10-13, whose declaration is in the file under .tuvo.
  auto r = session({at("textDocument/rename", main_, 1, 11, {{"newName", "q"}})});
  EXPECT_EQ(r[2]["error"]["message"], "dependency source is read-only");
}

TEST_F(LspSession, DiagnosticsFollowTheOpenText) {
  std::vector<json> notices;
  auto note = [&](const std::string& method, const std::string& text) {
    return json{{"method", method}, {"params", {{"textDocument", {{"uri", main_}, {"text", text}}}}}};
  };
  auto r = session({note("textDocument/didOpen", "let y = ;\n"),
                    at("textDocument/hover", main_, 0, 4),
                    note("textDocument/didChange", "let y = 1;\n"),
                    note("textDocument/didClose", "")},
                   &notices);
  // One notice is published for each of the three notifications. The assertion protects the
  // indexing that follows.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0]["params"], (json{{"uri", main_},
                                        {"diagnostics", {{{"range", range(0, 8, 0, 9)},
                                                          {"severity", 1},
                                                          {"message", "expected expression"}}}}}));
  EXPECT_EQ(notices[1]["params"]["diagnostics"], json::array());
  // Closing the document publishes an empty list, which clears what an editor still shows for it.
  EXPECT_EQ(notices[2]["params"]["diagnostics"], json::array());
  // The hover fails on the open text although main.tuvo on disk is valid, so the open text takes
  // precedence. The message counts from one, the diagnostic from zero: column 9 here is character
  // 8 above.
  EXPECT_EQ(r[2]["error"]["message"], "parse error at line 1 column 9: expected expression");
}

}  // namespace

namespace {

TEST(LspCommand, EmptyInputEndsCleanlyAndExtraWordsAreAUsageError) {
  tuvo::testing::CliResult r = tuvo::testing::run_tuvo({"lsp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = tuvo::testing::run_tuvo({"lsp", "extra"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace

namespace {

// A real editor, run headless, drives the server through diagnostics, hover, definition,
// references and an applied rename (skipped where the editor is not installed).
TEST(LspEditor, HeadlessEditorSession) {
  if (std::system("command -v nvim >/dev/null 2>&1") != 0) GTEST_SKIP() << "nvim is not installed";
  const std::string dir = fs::canonical(tuvo::testing::make_temp_dir("lsp-editor")).string();
  std::ofstream(dir + "/lib.tuvo") << "fn add(a, b) {\n  return a + b;\n}\n";
  std::ofstream(dir + "/main.tuvo") << "import \"./lib.tuvo\" as lib;\nlet x = lib.add(1, 2);\nlet y = x + x;\nprint(y);\n";
  std::ofstream(dir + "/bad.tuvo") << "let q = 1;\nlet y = ;\n";
  // The options -u NONE and -i NONE and the private HOME keep the user's editor configuration and
  // history out of the run. If the editor hangs, timeout ends it with a nonzero status, which the
  // check below reports.
  const std::string command = "cd '" + dir + "' && TUVO_LSP_WS='" + dir + "' TUVO_LSP_OUT='" + dir +
                              "/out.txt' TUVO_BINARY='" TUVO_BINARY "' HOME='" + dir +
                              "' timeout 120 nvim --headless -u NONE -i NONE -c 'luafile " TUVO_SOURCE_DIR
                              "/tests/fixtures/lsp/nvim_session.lua' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(slurp(dir + "/out.txt"),
            "initialized true\n"
            "diagnostic 1:8 expected expression\n"
            "mended 0\n"
            "hover x:  (variable)\n"
            "definition lib.tuvo 0:3-6\n"
            "references main.tuvo 1:12-15, lib.tuvo 0:3-6\n"
            "main| import \"./lib.tuvo\" as lib;\n"
            "main| let total = lib.add(1, 2);\n"
            "main| let y = total + total;\n"
            "main| print(y);\n");
  // The rename was applied in the editor only.
  EXPECT_EQ(slurp(dir + "/main.tuvo"), "import \"./lib.tuvo\" as lib;\nlet x = lib.add(1, 2);\nlet y = x + x;\nprint(y);\n");
  fs::remove_all(dir);
}

}  // namespace
