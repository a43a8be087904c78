// The server's state, created when the server starts and owned by its loop until it ends.
#pragma once

#include <string>
#include <vector>

#include "lsp/paths.hpp"

namespace tuvo::lsp {

// Resolved or reported path -> full text of that file, in path order.
using SourceSet = PathMap<std::string>;

struct LspState {
  std::vector<std::string> roots;   // resolved workspace roots, in the order received
  SourceSet documents;              // resolved path -> text of each open document
  PathMap<std::string> client_uris; // resolved path -> URI text the client last used for it
  bool shutdown_requested = false;
  std::string compiler_path;        // compiler bytecode, found once at start
};

}  // namespace tuvo::lsp
