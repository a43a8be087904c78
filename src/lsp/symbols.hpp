// What the server learns from the compiler bytecode's symbols mode: the symbol records, the
// run that produces them, the checks every symbol's span must pass, its editor range and
// location, and the diagnostic made from a compiler failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lsp/message.hpp"
#include "lsp/result.hpp"
#include "lsp/state.hpp"

namespace tuvo::lsp {

struct Symbol {
  std::string identity;
  std::string name;
  std::string kind;
  std::string type;
  std::string path;
  uint64_t line = 0;
  uint64_t column = 0;
};

struct Symbols {
  std::vector<Symbol> references;
  std::vector<Symbol> definitions;
  std::vector<std::string> reserved;
};

// How one run of the compiler bytecode ended.
struct CompilerRun {
  enum class Outcome { Finished, RuntimeError, Failed };
  Outcome outcome = Outcome::Failed;
  std::string message;  // the run-time error's message
};

// The compiler bytecode and the services its runs need, passed in by the command that starts
// the server: `run` runs the bytecode at `path` with program arguments; `temp_path` names a
// fresh temporary file in the process's private directory.
struct CompilerHost {
  std::string path;
  std::function<CompilerRun(const std::string& compiler, const std::vector<std::string>& args)> run;
  std::function<std::string(std::string_view prefix)> temp_path;
};

// Runs the symbols mode on the document at `document_path`, with every text of `sources`
// as an overlay. The three temporary files are removed afterwards.
LspResult<Symbols> compiler_symbols(const CompilerHost& compiler, const std::string& document_path,
                                    const SourceSet& sources);

LspResult<Symbols> decode_symbols(std::string_view bytes);

LspResult<std::string> symbol_source(const SourceSet& sources, std::string_view path);

// The byte span of the symbol's name within its line.
LspResult<std::pair<uint64_t, uint64_t>> check_symbol_span(std::string_view text, const Symbol& symbol);

// {"start":{"line","character"},"end":{...}} in UTF-16 characters.
LspResult<Json> symbol_range(std::string_view text, const Symbol& symbol);

// {"uri","range"} of the symbol in its own file.
LspResult<Json> lsp_symbol_location(const SourceSet& sources, const Symbol& symbol);

// The diagnostic record for a compiler failure text, placed in `document_text`.
Json parse_compiler_diagnostics(std::string_view failure, std::string_view document_text);

// Unsigned decimal digits with one optional leading "+"; none on overflow or any other text.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// A range on one line from `start` to `end` characters.
Json line_range(uint64_t line, uint64_t start, uint64_t end);

}  // namespace tuvo::lsp
