// The information-row decoder and the binding-map reader on any bytes (see
// information_row_fuzz_checks.hpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "information_row_fuzz_checks.hpp"
#include "platform/fatal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault =
      tuvo::fuzz::check_information_row_input({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) tuvo::fatal(fault);
  return 0;
}
