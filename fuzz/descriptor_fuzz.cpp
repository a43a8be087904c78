// Object descriptors: the canonical JSON reader, then the rules over the set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytecode/chunk.hpp"
#include "bytecode/objects.hpp"

// Puts the whole input into one string constant, parses an object descriptor from that pool, and
// checks any parsed map against four functions named f with 4 registers each and arities 0 to 3.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuvo::bytecode;
  std::vector<Constant> constants{Constant::string(std::string(reinterpret_cast<const char*>(data), size))};
  auto map = parse_object_descriptor(constants);
  if (!map) return 0;
  std::vector<FunctionInfo> functions;
  for (uint32_t arity = 0; arity < 4; ++arity) functions.push_back(FunctionInfo{"f", 0, 4, arity});
  (void)check_descriptor_set(*map, functions);
  return 0;
}
