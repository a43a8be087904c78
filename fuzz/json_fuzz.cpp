// json_parse's reader on any bytes; what reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fatal.hpp"
#include "text_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault =
      tuvo::fuzz::check_json_input({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) tuvo::fatal(fault);
  return 0;
}
