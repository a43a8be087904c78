// Request analysis: scan, overlay the open documents, run the compiler, merge and check.
#include "lsp/analysis.hpp"

#include <algorithm>

#include "lsp/workspace.hpp"

namespace tuvo::lsp {
namespace {

// Builds the sources and symbol lists for one request. Rename, references and prepareRename run
// the compiler over every gathered file, since uses may lie anywhere; other methods analyse just
// the requested document. The results are merged, files named only by symbols are added, and then
// both lists are sorted and checked. That order matters, because the check looks up each symbol's
// source text. The first failure ends the request with its error.
bool analyses_every_file(const std::string& method) {
  return method == "textDocument/rename" || method == "textDocument/references" ||
         method == "textDocument/prepareRename";
}

// Files that only symbols name (dependency sources, say) enter the set from disk.
LspStatus add_named_files(const std::vector<Symbol>& symbols, SourceSet& sources) {
  for (const Symbol& s : symbols) {
    // Texts already in the set are kept, so an open document's unsaved text is not replaced by the
    // copy on disk.
    if (sources.count(s.path) != 0) continue;
    auto text = read_source_text(s.path);
    if (!text) return fail(text.error());
    sources.emplace(s.path, std::move(*text));
  }
  return true;
}

bool symbol_before(const Symbol& a, const Symbol& b) {
  if (a.path != b.path) return a.path < b.path;
  if (a.line != b.line) return a.line < b.line;
  if (a.column != b.column) return a.column < b.column;
  return a.identity < b.identity;
}

bool same_place(const Symbol& a, const Symbol& b) {
  return a.path == b.path && a.line == b.line && a.column == b.column && a.identity == b.identity;
}

LspStatus sort_and_check(std::vector<Symbol>& symbols, const SourceSet& sources) {
  std::stable_sort(symbols.begin(), symbols.end(), symbol_before);
  // Sorting has made equal entries neighbours, as unique requires. The stable sort keeps the first
  // one reported, and two identities at the same position both remain.
  symbols.erase(std::unique(symbols.begin(), symbols.end(), same_place), symbols.end());
  for (const Symbol& s : symbols) {
    auto text = symbol_source(sources, s.path);
    if (!text) return fail(text.error());
    if (auto span = check_symbol_span(*text, s); !span) return fail(span.error());
  }
  return true;
}

}  // namespace

LspResult<Analysis> analyse_request(const LspState& state, const CompilerHost& compiler,
                                    const std::string& document_path, const std::string& method) {
  Analysis a;
  for (const std::string& root : state.roots) {
    if (auto s = scan_workspace(root, a.sources); !s) return fail(s.error());
  }
  // Applied after the scan so that the editor's text replaces what was read from disk for the same
  // path.
  for (const auto& [path, text] : state.documents) a.sources.insert_or_assign(path, text);
  // Covers a requested document that is neither open nor found under a root.
  if (a.sources.count(document_path) == 0) {
    auto text = read_source_text(document_path);
    if (!text) return fail(text.error());
    a.sources.emplace(document_path, std::move(*text));
  }

  std::vector<std::string> analysed;
  if (analyses_every_file(method)) {
    for (const auto& entry : a.sources) analysed.push_back(entry.first);
  } else {
    analysed.push_back(document_path);
  }
  for (const std::string& path : analysed) {
    // Each run receives the whole source set, even when only one file is analysed.
    auto symbols = compiler_symbols(compiler, path, a.sources);
    if (!symbols) return fail(symbols.error());
    auto append = [](std::vector<Symbol>& to, std::vector<Symbol>& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(a.definitions, symbols->definitions);
    append(a.references, symbols->references);
    // Reserved words are only appended, so several runs can leave repeats in this list.
    a.reserved.insert(a.reserved.end(), symbols->reserved.begin(), symbols->reserved.end());
  }

  if (auto s = add_named_files(a.definitions, a.sources); !s) return fail(s.error());
  if (auto s = add_named_files(a.references, a.sources); !s) return fail(s.error());
  if (auto s = sort_and_check(a.definitions, a.sources); !s) return fail(s.error());
  if (auto s = sort_and_check(a.references, a.sources); !s) return fail(s.error());
  return a;
}

}  // namespace tuvo::lsp
