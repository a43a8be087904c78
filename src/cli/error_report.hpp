// The runtime error report: a failed run's error record printed as one diagnostic line and
// its detail lines, and the two load-error lines of the commands that read bytecode files.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "vm/exec/vm_error.hpp"

namespace tuvo::cli {

// The whole report of `error`, every line ending in a newline. Control characters in the
// texts that a program or a bytecode file supplies (the message, the function name, the
// path) are written as \u00XX escapes, so no program can add lines of its own to the report.
std::string format_runtime_error(const vm::VmError& error);

// Writes format_runtime_error(error) on standard error.
void print_runtime_error(const vm::VmError& error);

// "{path}: error[TUVO_ERR_IO]: {io error}\n": a bytecode file that cannot be read.
std::string format_read_error(std::string_view path, std::string_view io_error);

// "{path}:{line}: error[{code name}]: {message}\n": a bytecode file that cannot be decoded.
std::string format_decode_error(std::string_view path, const bytecode::BytecodeError& error);

// Loads a bytecode file for a command; on failure writes the matching load-error line on
// standard error and returns nothing. Only a file that cannot be read gives the I/O line;
// size, format and verifier failures are decode errors.
// With `file_bytes`, the file's bytes are kept there.
std::optional<bytecode::Chunk> load_chunk_or_report(const std::string& path,
                                                    std::vector<uint8_t>* file_bytes = nullptr);

// The report's escaping of one text: bytes below 0x20 and 0x7F become \u00XX (lowercase
// hexadecimal); every other byte is kept.
std::string escape_report_text(std::string_view text);

}  // namespace tuvo::cli
