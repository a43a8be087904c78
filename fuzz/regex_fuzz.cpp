// regex_compile on any pattern (the first line); what compiles is matched, searched and
// used for replacing on the rest of the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fatal.hpp"
#include "text_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault =
      tuvo::fuzz::check_regex_input({reinterpret_cast<const char*>(data), size});
  if (!fault.empty()) tuvo::fatal(fault);
  return 0;
}
