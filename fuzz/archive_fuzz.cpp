// The release archive reader (gzip, then tar, then the package's files).
#include <cstddef>
#include <cstdint>

#include "packages/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tuvo::packages::read_package_archive(tuvo::packages::Bytes(data, data + size));
  return 0;
}
