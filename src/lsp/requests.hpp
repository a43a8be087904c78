// The answers to editor requests: the shared stages (document, analysis, position, symbol
// under the cursor, declaration), then hover, definition, references, completion,
// prepareRename and rename.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lsp/analysis.hpp"
#include "lsp/message.hpp"
#include "lsp/result.hpp"
#include "lsp/state.hpp"
#include "lsp/symbols.hpp"

namespace tuvo::lsp {

// The result of one request, or the text of its error reply.
LspResult<Json> lsp_handle_request(const LspState& state, const CompilerHost& compiler,
                                   const std::string& method, const Json& params);

// Not empty, ASCII letters, digits and "_", not starting with a digit, and not a keyword.
bool is_valid_identifier(std::string_view text);

// The definitions and then the references with the declaration's identity.
std::vector<Symbol> symbol_occurrences(const Analysis& analysis, const Symbol& declaration);

Json lsp_completion_items(const Analysis& analysis, const std::string& document_path);

}  // namespace tuvo::lsp
