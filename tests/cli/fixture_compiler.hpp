// Fixture compilers for end-to-end tests: tiny bytecode programs standing in for the bundled
// compiler, which write a fixed text to one of their arguments.
#pragma once

#include <fstream>
#include <string>

#include "cli/cli_run.hpp"

namespace tuvo::testing {

// Assembly text of a string literal operand.
inline std::string hex_operand(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// Assembles, in `dir`, a compiler that writes `text` to its argument number `arg` (0 first)
// and returns its path; empty when it could not be assembled.
inline std::string write_fixture_compiler(const std::string& dir, int arg, const std::string& text) {
  const std::string source = dir + "/fixture-compiler.tusm", out = dir + "/fixture-compiler.tubc";
  std::ofstream(source, std::ios::binary) << "HOST_CALL args R0 0 R1\nLOAD_CONST R2 " << arg
                                          << "\nHOST_CALL index_get R1 2 R3\nLOAD_STRING R4 " << hex_operand(text)
                                          << "\nHOST_CALL write_text R3 2 R5\nHALT\n";
  return run_tuvo({"asm", source, "-o", out}).status == 0 ? out : std::string();
}

}  // namespace tuvo::testing
