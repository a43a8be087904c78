/*
 * Checks how open documents and the client's own URI spellings are kept in the server state, and
 * how those spellings are put back into replies. The store test works on one LspState keyed by
 * path. The URI tests build a real directory with a symbolic link to it, so that a client spelling
 * and the server spelling name the same file. Replies are written with the JSON library and cross
 * to the server's tree and back through tree and library_value.
 */
#include "lsp/documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lsp/json_bridge.hpp"
#include "lsp/temp_dir.hpp"
#include "lsp/uri.hpp"

namespace tuvo::lsp::documents_test {
namespace {

using nlohmann::json;

// The lookup has no failure result: parameters of an unusable shape give empty text. A string in
// textDocument.text wins; the number 5 there falls through to contentChanges. Only the first
// change counts, so a null text followed by "later" still gives "".
TEST(DocumentText, TakesTheOpenTextOrTheFirstWholeChange) {
  struct Case {
    const char* params;
    const char* text;
  };
  const Case cases[] = {
      {R"({"textDocument":{"uri":"file:///a","text":"opened"}})", "opened"},
      {R"({"textDocument":{"uri":"file:///a"},"contentChanges":[{"text":"first"},{"text":"second"}]})",
       "first"},
      // A change's range is ignored: its text is the whole document.
      {R"({"contentChanges":[{"range":{"start":{"line":0,"character":0}},"text":"whole"}]})", "whole"},
      {R"({"textDocument":{"text":5},"contentChanges":[{"text":"fallback"}]})", "fallback"},
      {R"({"contentChanges":[]})", ""},
      {R"({"contentChanges":[{"text":null},{"text":"later"}]})", ""},
      {R"({"contentChanges":[5]})", ""},
      {R"({"contentChanges":{"text":"not a list"}})", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"([{"text":"x"}])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(document_text_from_params(tree(json::parse(c.params))), c.text) << c.params;
}

TEST(DocumentStore, OpenChangeCloseAndClientUris) {
  LspState state;
  open_or_change_document(state, "/ws/a.tuvo", "one");
  open_or_change_document(state, "/ws/b.tuvo", "two");
  open_or_change_document(state, "/ws/a.tuvo", "");  // a change without usable text empties it
  record_client_uri(state, "/ws/a.tuvo", "file:///ws/a.tuvo");
  // "%61" is an escaped "a", so this is a second spelling of the same file; it replaces the first
  // one recorded.
  record_client_uri(state, "/ws/a.tuvo", "file:///ws/%61.tuvo");
  EXPECT_EQ(state.documents.at("/ws/a.tuvo"), "");
  EXPECT_EQ(state.documents.at("/ws/b.tuvo"), "two");

  close_document(state, "/ws/a.tuvo");
  // Closing a path that was not opened must leave the store alone: only b.tuvo remains, hence the
  // size of 1 below.
  close_document(state, "/ws/never-opened.tuvo");
  EXPECT_EQ(state.documents.count("/ws/a.tuvo"), 0u);
  EXPECT_EQ(state.documents.size(), 1u);
  // A closed document keeps the URI the client used last.
  EXPECT_EQ(state.client_uris.at("/ws/a.tuvo"), "file:///ws/%61.tuvo");
}

class RestoreClientUris : public ::testing::Test {
 protected:
  // Runs before each test, so both share the same layout and the same single recorded spelling.
  // b.tuvo is left out of uris_ on purpose: its URIs must come back unchanged.
  void SetUp() override {
    dir_.write("real/a.tuvo");
    dir_.write("real/b.tuvo");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
    d_ = dir_.path();
    // The client opened a.tuvo through the link with an escaped letter.
    client_a_ = "file://" + d_ + "/link/%61.tuvo";
    // Decoding the URI also resolves the link, so the map key is the real path and not the one the
    // client typed. The first ASSERT must precede the dereference of path.
    auto path = file_uri_to_path(client_a_);
    ASSERT_TRUE(path.has_value());
    ASSERT_EQ(*path, d_ + "/real/a.tuvo");
    uris_[*path] = client_a_;
  }
  testing::TempDir dir_;
  std::string d_;
  std::string client_a_;
  PathMap<std::string> uris_;
};

TEST_F(RestoreClientUris, ReplacesKnownFileUrisInValuesAndKeys) {
  std::string server_a = path_to_file_uri(d_ + "/real/a.tuvo");
  std::string server_b = path_to_file_uri(d_ + "/real/b.tuvo");
  json reply = {
      {"changes", {{server_a, json::array({{{"newText", "x"}}})}, {server_b, json::array()}}},
      {"locations", json::array({{{"uri", server_a}}, {{"uri", server_b}}})},
      {"short", "file:/"},
      {"other", "https://example.invalid/a.tuvo"},
      {"broken", "file://" + d_ + "/real/%zz"},
      {"number", 5},
      {"flag", true},
      {"nothing", nullptr},
  };
  // Only a.tuvo has a recorded spelling, so just its URIs change, both as an object key and as a
  // value.
  json expected = {
      {"changes", {{client_a_, json::array({{{"newText", "x"}}})}, {server_b, json::array()}}},
      {"locations", json::array({{{"uri", client_a_}}, {{"uri", server_b}}})},
      {"short", "file:/"},
      {"other", "https://example.invalid/a.tuvo"},
      {"broken", "file://" + d_ + "/real/%zz"},
      {"number", 5},
      {"flag", true},
      {"nothing", nullptr},
  };
  EXPECT_EQ(library_value(restore_client_uris(tree(reply), uris_)), expected);
  EXPECT_EQ(library_value(restore_client_uris(tree(json(server_a)), uris_)), json(client_a_));
  // With an empty map there is nothing to restore, and the server's spelling stays.
  EXPECT_EQ(library_value(restore_client_uris(tree(json(server_b)), {})), json(server_b));
}

TEST_F(RestoreClientUris, KeysThatBecomeEqualKeepTheLaterMember) {
  // Both keys name a.tuvo; "…/./a.tuvo" sorts before "…/a.tuvo", so the latter's value wins.
  json reply = {
      {"file://" + d_ + "/real/./a.tuvo", "first"},
      {"file://" + d_ + "/real/a.tuvo", "second"},
  };
  Json out = restore_client_uris(tree(reply), uris_);
  // The body is compared as text because parsing it back would merge repeated keys and hide a
  // second member.
  EXPECT_EQ(message_body(out), "{\"" + client_a_ + "\":\"second\"}");
}

}  // namespace
}  // namespace tuvo::lsp::documents_test
