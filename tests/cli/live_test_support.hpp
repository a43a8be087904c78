// What the live tests share: a bytecode file written from assembly text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"

namespace tuvo::testing {

// Assembles `text`, writes the bytecode at `path` and returns the path.
inline std::string write_assembled(const std::string& path, std::string_view text) {
  auto chunk = bytecode::assemble(text);
  EXPECT_TRUE(chunk) << chunk.error().message;
  if (!chunk) return path;
  auto bytes = bytecode::encode_chunk(*chunk);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace tuvo::testing
