// The workspace scan, which reads every Tuvo source below a root into a request's source
// set, and the rule for which sources a rename may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/result.hpp"
#include "lsp/state.hpp"

namespace tuvo::lsp {

// A source set never grows past this many files.
inline constexpr size_t kMaxWorkspaceSources = 4096;
// A single source file larger than this is refused rather than read on every request.
inline constexpr uint64_t kMaxSourceFileBytes = 16u * 1024 * 1024;

// A file name with the extension "tuvo": the text after its last "." is exactly "tuvo"
// and that "." is not the first byte.
bool is_source_file_name(std::string_view name);

// Reads a source file as UTF-8 text, refusing files over kMaxSourceFileBytes.
LspResult<std::string> read_source_text(const std::string& path);

// Adds every source file below `directory` to `set` under its resolved path, recursively,
// never following links and skipping ".git", ".tuvo", ".venv", "target" and
// "node_modules". Any failure ends the scan with its text; the set is then unusable.
LspStatus scan_workspace(const std::string& directory, SourceSet& set);

// Sources below a ".tuvo" directory (installed packages) are never editable; otherwise a
// path is editable when it lies below a workspace root, or, with no roots, when it is an
// open document.
bool is_editable_source(const LspState& state, std::string_view path);

// The paths of `set`, in its order, that are editable.
std::vector<std::string> editable_source_paths(const LspState& state, const SourceSet& set);

}  // namespace tuvo::lsp
