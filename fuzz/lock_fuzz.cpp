// The lock file: strict decoding, then validation of whatever decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packages/lock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lock = tuvo::packages::decode_lock(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lock) (void)tuvo::packages::validate_lock(*lock);
  return 0;
}
