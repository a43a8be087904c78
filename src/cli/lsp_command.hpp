// `tuvo lsp`: the language server, with the compiler lookup and runner of this tool.
#pragma once

namespace tuvo::cli {

int cmd_lsp();

}  // namespace tuvo::cli
