// File URIs towards the editor, local paths everywhere else.
#pragma once

#include <string>
#include <string_view>

#include "lsp/result.hpp"

namespace tuvo::lsp {

// "file://" followed by an absolute path, percent-decoded and resolved with
// resolve_local_path. Failures: "only file URIs are supported", "file URI must have an
// absolute local path", "invalid URI escape", "URI is not UTF-8", "invalid URI path", and
// the failures of resolve_local_path.
LspResult<std::string> file_uri_to_path(std::string_view uri);

// "file://" followed by the path with every byte other than ASCII letters, digits and
// "-._~/" written as "%XX" (upper-case hexadecimal); bytes that are not UTF-8 are first
// replaced by U+FFFD.
std::string path_to_file_uri(std::string_view path);

}  // namespace tuvo::lsp
