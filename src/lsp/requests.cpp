// Request handling: the stages every request shares and the read-only answers.
#include "lsp/requests.hpp"

#include <optional>

#include "lsp/positions.hpp"
#include "lsp/rename.hpp"
#include "lsp/uri.hpp"

namespace tuvo::lsp {
namespace {

// Answers one editor request from an analysis of the document it names. lsp_handle_request turns
// the URI into a path, obtains the analysis, finds the symbol covering the cursor and then the
// first definition with the same identity; that identity is what ties references to their
// declaration. Completion leaves before the position is read, and methods without an answer here
// go on to rename_branch. Failures travel up as message text, while a cursor on no symbol gives a
// null result.
Json hover_result(const Symbol& d) {
  return json_object({{"contents", json_object({{"kind", json_string("plaintext")},
                                                {"value", json_string(d.name + ": " + d.type + " (" + d.kind + ")")}})}});
}

// Matches by identity and not by name, so a different symbol spelled the same is left out. The
// declaration, when asked for, comes last.
LspResult<Json> references_result(const Analysis& a, const Symbol& cursor, const Symbol* declaration,
                                  const Json& params) {
  Json list = Json::of_array();
  for (const Symbol& r : a.references) {
    if (r.identity != cursor.identity) continue;
    auto loc = lsp_symbol_location(a.sources, r);
    // One location that cannot be built fails the whole request, so the editor does not get a
    // silently shortened list.
    if (!loc) return fail(loc.error());
    list.array.push_back(std::move(*loc));
  }
  const Json& include = member_or_null(member_or_null(params, "context"), "includeDeclaration");
  // Only an explicit true adds the declaration; a missing or non-boolean value counts as false.
  if (declaration != nullptr && include.type == Json::Type::Bool && include.boolean) {
    auto loc = lsp_symbol_location(a.sources, *declaration);
    if (!loc) return fail(loc.error());
    list.array.push_back(std::move(*loc));
  }
  return list;
}

}  // namespace

bool is_valid_identifier(std::string_view text) {
  static constexpr std::string_view kKeywords[] = {
      "fn",        "let",     "if",      "else",     "while",      "for",         "in",     "return", "break",
      "continue",  "true",    "false",   "null",     "import",     "as",          "type",   "match",  "state",
      "probability", "async", "await",   "yield",    "class",      "value",       "interface", "new", "self",
      "Self",      "public",  "private", "mutable",  "static",     "replace",     "copies", "implements",
      "effects",   "transform", "with",  "observe",  "measure",    "fork",        "join",   "print"};
  // Must come before text[0] is read.
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  // The comparison is exact and case-sensitive, which is why "self" and "Self" are both listed.
  for (std::string_view k : kKeywords) {
    if (text == k) return false;
  }
  return true;
}

std::vector<Symbol> symbol_occurrences(const Analysis& analysis, const Symbol& declaration) {
  std::vector<Symbol> out;
  for (const Symbol& d : analysis.definitions) {
    if (d.identity == declaration.identity) out.push_back(d);
  }
  for (const Symbol& r : analysis.references) {
    if (r.identity == declaration.identity) out.push_back(r);
  }
  return out;
}

// Offers the definitions located in this document, without filtering by what has been typed.
Json lsp_completion_items(const Analysis& analysis, const std::string& document_path) {
  Json items = Json::of_array();
  for (const Symbol& d : analysis.definitions) {
    if (!paths_equal(d.path, document_path)) continue;
    // In the protocol's completion kinds 3 is a function and 6 a variable, so every definition
    // that is not a function is shown as a variable.
    items.array.push_back(json_object({{"label", json_string(d.name)},
                                       {"kind", json_unsigned(d.kind == "function" ? 3 : 6)},
                                       {"detail", json_string(d.type)}}));
  }
  return items;
}

LspResult<Json> lsp_handle_request(const LspState& state, const CompilerHost& compiler, const std::string& method,
                                   const Json& params) {
  const Json& uri = member_or_null(member_or_null(params, "textDocument"), "uri");
  if (uri.type != Json::Type::String) return fail("missing URI");
  auto document = file_uri_to_path(uri.text);
  if (!document) return fail(document.error());
  auto analysis = analyse_request(state, compiler, *document, method);
  if (!analysis) return fail(analysis.error());
  // The cursor and declaration pointers below point into this analysis, so it has to live until
  // the answer is built.
  const Analysis& a = *analysis;

  if (method == "textDocument/completion") {
    return json_object({{"isIncomplete", json_bool(false)}, {"items", lsp_completion_items(a, *document)}});
  }

  const Json& position = member_or_null(params, "position");
  auto line = json_unsigned_value(member_or_null(position, "line"));
  if (!line) return fail("missing line");
  auto character = json_unsigned_value(member_or_null(position, "character"));
  if (!character) return fail("missing character");

  const Symbol* cursor = nullptr;
  // Definitions are searched first, so a definition wins when a reference covers the same place.
  for (const std::vector<Symbol>* list : {&a.definitions, &a.references}) {
    for (const Symbol& s : *list) {
      if (!paths_equal(s.path, *document) || s.line != *line + 1) continue;
      auto text = symbol_source(a.sources, s.path);
      if (!text) return fail(text.error());
      auto range = symbol_range(*text, s);
      if (!range) return fail(range.error());
      // The end is exclusive: a symbol at characters 4 to 7 is hit by 4, 5 and 6 but not by 7.
      if (member_or_null(member_or_null(*range, "start"), "character").u <= *character &&
          member_or_null(member_or_null(*range, "end"), "character").u > *character) {
        cursor = &s;
        break;
      }
    }
    // The inner break leaves only one list, so this one keeps the references from replacing a
    // definition already found.
    if (cursor != nullptr) break;
  }
  // Nothing under the cursor is a normal answer and not an error, whatever the method.
  if (cursor == nullptr) return Json::null();

  // Stays null when the analysis holds no definition for the symbol. Hover then answers null,
  // definition an empty list, and rename an error.
  const Symbol* declaration = nullptr;
  for (const Symbol& d : a.definitions) {
    if (d.identity == cursor->identity) {
      declaration = &d;
      break;
    }
  }

  if (method == "textDocument/hover") return declaration ? hover_result(*declaration) : Json::null();
  if (method == "textDocument/definition") {
    Json list = Json::of_array();
    if (declaration != nullptr) {
      auto loc = lsp_symbol_location(a.sources, *declaration);
      if (!loc) return fail(loc.error());
      list.array.push_back(std::move(*loc));
    }
    return list;
  }
  if (method == "textDocument/references") return references_result(a, *cursor, declaration, params);
  return rename_branch(state, compiler, a, method, params, *cursor, declaration);
}

}  // namespace tuvo::lsp
