// Rename and prepareRename.
#include "lsp/rename.hpp"

#include <algorithm>
#include <vector>

#include "lsp/positions.hpp"
#include "lsp/requests.hpp"
#include "lsp/uri.hpp"
#include "lsp/workspace.hpp"

namespace tuvo::lsp {
namespace {

// The occurrences in one file, which may have been reported under several names of it
// (a symbolic link, say): every name is kept so the edited text replaces each entry.
struct FileOccurrences {
  // The paths exactly as the symbols reported them, each kept once.
  std::vector<std::string> names;
  // May still hold the same place twice under different names; rename() removes such repeats
  // before it edits.
  std::vector<Symbol> occurrences;
};

// A path that cannot be resolved stands for itself, so its occurrences still get a group.
std::string resolved_or_same(const std::string& path) {
  auto resolved = resolve_local_path(path);
  return resolved ? *resolved : path;
}

// Builds two results from the same occurrences: the edits for the editor, with ranges in the
// unedited sources, and an edited copy of the sources. The edits are returned only after that copy
// compiles.
LspResult<Json> rename(const LspState& state, const CompilerHost& compiler, const Analysis& a, const Json& params,
                       const Symbol& declaration, const std::vector<Symbol>& occurrences) {
  const Json& new_name_value = member_or_null(params, "newName");
  if (new_name_value.type != Json::Type::String) return fail("missing new name");
  const std::string new_name = new_name_value.text;
  if (!is_valid_identifier(new_name) ||
      std::find(a.reserved.begin(), a.reserved.end(), new_name) != a.reserved.end()) {
    return fail("new name must be a nonreserved Tuvo identifier");
  }
  // The check ignores scope: another declaration of that name anywhere in the analysis refuses the
  // rename. Definitions sharing the renamed identity do not count as a collision.
  for (const Symbol& d : a.definitions) {
    if (d.name == new_name && d.identity != declaration.identity) {
      return fail("new name collides with an existing declaration");
    }
  }

  // Occurrences grouped by the file they lie in, whatever name reported them.
  PathMap<FileOccurrences> files;
  for (const Symbol& s : occurrences) {
    FileOccurrences& f = files[resolved_or_same(s.path)];
    if (std::find(f.names.begin(), f.names.end(), s.path) == f.names.end()) f.names.push_back(s.path);
    f.occurrences.push_back(s);
  }

  Json changes = Json::of_object();
  // a.sources must stay unedited, because the ranges sent to the editor are measured in it.
  SourceSet edited = a.sources;
  for (auto& [path, f] : files) {
    // One place reported under two names of the file is one occurrence.
    std::vector<Symbol> unique;
    for (const Symbol& s : f.occurrences) {
      bool seen = std::any_of(unique.begin(), unique.end(), [&](const Symbol& u) {
        return u.line == s.line && u.column == s.column && u.name == s.name;
      });
      if (!seen) unique.push_back(s);
    }
    Json& list = member_slot(changes, path_to_file_uri(path));
    if (list.type == Json::Type::Null) list = Json::of_array();
    for (const Symbol& s : unique) {
      // The editor applies all edits of a file against the text it has now, so each range is taken
      // from the original source and not from the partly edited one.
      auto text = symbol_source(a.sources, s.path);
      if (!text) return fail(text.error());
      auto range = symbol_range(*text, s);
      if (!range) return fail(range.error());
      list.array.push_back(json_object({{"range", std::move(*range)}, {"newText", json_string(new_name)}}));
    }

    auto base = symbol_source(a.sources, edited.count(path) != 0 ? path : f.names.front());
    if (!base) return fail(base.error());
    std::string text = *base;
    // Replacing from the end backwards keeps the remaining positions valid. Renaming "x" to "abc"
    // in "x+x" first gives "x+abc", then "abc+abc"; going forwards, the first replacement would
    // shift the second "x" by two bytes.
    std::stable_sort(unique.begin(), unique.end(), [](const Symbol& x, const Symbol& y) {
      if (x.line != y.line) return x.line > y.line;
      return x.column > y.column;
    });
    for (const Symbol& s : unique) {
      auto span = check_symbol_span(text, s);
      if (!span) return fail(span.error());
      const uint64_t offset = line_start_offset(text, s.line);
      // The span is relative to its line and its end is exclusive, so the line's start is added
      // and the difference is the old name's length.
      text.replace(offset + span->first, span->second - span->first, new_name);
    }
    // Each source entry that stands for this file gets the same new text. Otherwise the compile
    // below could read a stale copy through another name.
    for (const std::string& name : f.names) {
      if (edited.count(name) != 0) edited[name] = text;
    }
    if (edited.count(path) != 0) edited[path] = text;
  }

  // One failed compile rejects the whole rename, and its error text becomes the reply.
  for (const std::string& path : editable_source_paths(state, edited)) {
    auto proof = compiler_symbols(compiler, path, edited);
    if (!proof) return fail(proof.error());
  }
  return json_object({{"changes", std::move(changes)}});
}

}  // namespace

// The declaration and read-only checks run before the method is looked at, so prepareRename
// already refuses a symbol that rename would refuse for these reasons.
LspResult<Json> rename_branch(const LspState& state, const CompilerHost& compiler, const Analysis& a,
                              const std::string& method, const Json& params, const Symbol& cursor,
                              const Symbol* declaration) {
  if (declaration == nullptr) return fail("declaration is unavailable; rename is incomplete");
  const std::vector<Symbol> occurrences = symbol_occurrences(a, *declaration);
  // A single occurrence in a read-only source stops everything, since a partial rename would leave
  // that use with the old name.
  for (const Symbol& s : occurrences) {
    if (!is_editable_source(state, s.path)) return fail("dependency source is read-only");
  }
  if (method == "textDocument/rename") return rename(state, compiler, a, params, *declaration, occurrences);
  if (method == "textDocument/prepareRename") {
    auto text = symbol_source(a.sources, cursor.path);
    if (!text) return fail(text.error());
    // The range is that of the occurrence under the cursor, which need not be the declaration.
    auto range = symbol_range(*text, cursor);
    if (!range) return fail(range.error());
    return json_object({{"range", std::move(*range)}, {"placeholder", json_string(cursor.name)}});
  }
  return fail("unsupported method");
}

}  // namespace tuvo::lsp
