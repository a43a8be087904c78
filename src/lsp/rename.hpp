// The request branch after the symbol under the cursor was found, for every method other
// than hover, definition, references and completion: prepareRename, rename (checked, applied
// in memory and proven by compiling every editable file) and the methods not served.
#pragma once

#include <string>

#include "lsp/analysis.hpp"
#include "lsp/message.hpp"
#include "lsp/result.hpp"
#include "lsp/state.hpp"
#include "lsp/symbols.hpp"

namespace tuvo::lsp {

LspResult<Json> rename_branch(const LspState& state, const CompilerHost& compiler, const Analysis& analysis,
                              const std::string& method, const Json& params, const Symbol& cursor,
                              const Symbol* declaration);

}  // namespace tuvo::lsp
