// The .tubc decoder, which verifies what it decodes, and the listing of whatever passes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytecode/chunk.hpp"
#include "bytecode/disassembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chunk = tuvo::bytecode::decode_chunk(std::span<const uint8_t>(data, size));
  if (chunk) (void)tuvo::bytecode::disassemble(*chunk);
  return 0;
}
