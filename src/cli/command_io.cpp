// The shared terminal helpers of the commands.
#include "cli/command_io.hpp"

#include <cstdio>
#include <string>

namespace tuvo::cli {

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int usage_error(std::string_view usage) {
  write_err(usage);
  return 2;
}

int option_value_error(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_err(line);
  return 2;
}

}  // namespace tuvo::cli
