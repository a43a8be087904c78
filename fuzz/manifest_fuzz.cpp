// The package manifest reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packages/manifest.hpp"

// Hands the input bytes to the manifest reader as text and ignores its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tuvo::packages::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
