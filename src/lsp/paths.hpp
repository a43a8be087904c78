// Local paths in the language server. Every path the server makes itself (open documents,
// client URIs, workspace files) is resolved: canonical and absolute, links resolved. Paths
// are compared component by component, so "/a/b" sorts before "/a-b" and "/a//b" equals
// "/a/b"; every map keyed by paths uses that order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lsp/result.hpp"

namespace tuvo::lsp {

// Component-wise comparison: a leading "/" is the root component and sorts first, empty
// pieces and "." pieces after the first component are ignored, and other components
// compare byte by byte with a shorter prefix first.
int compare_paths(std::string_view a, std::string_view b);
bool paths_equal(std::string_view a, std::string_view b);

struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_paths(a, b) < 0; }
};

template <class T>
using PathMap = std::map<std::string, T, PathLess>;

// True when the leading components of `path` are exactly the components of `prefix`.
bool path_starts_with(std::string_view path, std::string_view prefix);

// True when one component of `path` is exactly `name`.
bool path_has_component(std::string_view path, std::string_view name);

// The operating system's canonical form of `path`; for a file that does not exist, the
// canonical form of its directory joined with its name. Failures: "file has no parent",
// "file has no name", or the system's error text for the directory.
LspResult<std::string> resolve_local_path(std::string_view path);

}  // namespace tuvo::lsp
