// The first stage of every request: the request's sources, the compiler runs over the files
// it needs, and the merged, sorted, de-duplicated and checked symbol lists.
#pragma once

#include <string>
#include <vector>

#include "lsp/result.hpp"
#include "lsp/state.hpp"
#include "lsp/symbols.hpp"

namespace tuvo::lsp {

struct Analysis {
  SourceSet sources;
  std::vector<Symbol> definitions;
  std::vector<Symbol> references;
  std::vector<std::string> reserved;
};

LspResult<Analysis> analyse_request(const LspState& state, const CompilerHost& compiler,
                                    const std::string& document_path, const std::string& method);

}  // namespace tuvo::lsp
