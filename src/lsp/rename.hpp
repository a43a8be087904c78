// The request branch after the symbol under the cursor was found, for every method other
// than hover, definition, references and completion: prepareRename, rename (checked, applied
// in memory and proven by compiling every editable file) and the methods not served.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "lsp/analysis.hpp"
#include "lsp/result.hpp"
#include "lsp/state.hpp"
#include "lsp/symbols.hpp"

namespace tuvo::lsp {

LspResult<nlohmann::json> rename_branch(const LspState& state, const CompilerHost& compiler, const Analysis& analysis,
                                        const std::string& method, const nlohmann::json& params,
                                        const Symbol& cursor, const Symbol* declaration);

}  // namespace tuvo::lsp
