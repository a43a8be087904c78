// The text assembler: `.tusm` assembly text to a verified Chunk.
//
// One instruction or directive per line (`.version`, `.function`, `.line`), labels on lines
// of their own ending in ":", comments from "#". Labels and functions may be referred to
// before they are defined; the references are resolved after the last line. The result
// also keeps within the limits of the file reader, so whatever assembles can be written and
// loaded again.
#pragma once

#include <string_view>

#include "bytecode/chunk.hpp"
#include "platform/expected.hpp"

namespace tuvo::bytecode {

// Assembles the whole text. The first failure ends the assembly and is the result.
Expected<Chunk, BytecodeError> assemble(std::string_view text);

}  // namespace tuvo::bytecode
