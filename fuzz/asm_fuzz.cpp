// The assembler on any text; what assembles must also encode and decode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytecode/assembler.hpp"
#include "bytecode/chunk.hpp"
#include "platform/fatal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chunk = tuvo::bytecode::assemble(text);
  if (chunk) {
    std::vector<uint8_t> bytes = tuvo::bytecode::encode_chunk(*chunk);
    if (!tuvo::bytecode::decode_chunk(bytes)) tuvo::fatal("an assembled chunk does not load again");
  }
  return 0;
}
