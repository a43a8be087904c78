// The text assembler: `.tusm` assembly text to a verified Chunk.
//
// One instruction or directive per line (`.version`, `.function`, `.line`), labels on lines
// of their own ending in ":", comments from "#". Labels and functions may be referred to
// before they are defined; the references are resolved after the last line. The result
// also keeps within the limits of the file reader, so whatever assembles can be written and
// loaded again.
#pragma once

#include <cstddef>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "platform/expected.hpp"

namespace tuvo::bytecode {

// How many labels a text may define, and the bound that label and function references
// stay below. A text the user wrote gets the defaults.
struct AssembleLimits {
  size_t labels = 8'192;
  size_t references = 8'192;

  // For the text the bundled compiler wrote: the bounds grow with the text (never below the
  // defaults), so a long but ordinary program is not refused for its number of branches.
  // Every label and reference takes at least one byte of text, so these never bind.
  static AssembleLimits for_compiled_text(size_t text_bytes);
};

// Assembles the whole text. The first failure ends the assembly and is the result.
Expected<Chunk, BytecodeError> assemble(std::string_view text, const AssembleLimits& limits = {});

}  // namespace tuvo::bytecode
