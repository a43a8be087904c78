// The shared terminal helpers of the commands.
#include "cli/command_io.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files.hpp"

namespace tuvo::cli {
namespace {

// The first error of each stream, 0 while every write has succeeded.
int g_out_error = 0;
int g_err_error = 0;

// An `err` of 0 is stored as EIO, because 0 in the slot means that no write has failed.
void note(int& slot, int err) {
  if (slot == 0) slot = err != 0 ? err : EIO;
}

void write_to(std::FILE* stream, int& slot, std::string_view text) {
  if (text.empty()) return;
  // Cleared so that a short write cannot record a stale errno from an earlier call.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) note(slot, errno);
}

}  // namespace

void write_out(std::string_view text) { write_to(stdout, g_out_error, text); }

void write_err(std::string_view text) {
  write_to(stderr, g_err_error, text);
  errno = 0;
  if (std::fflush(stderr) != 0) note(g_err_error, errno);
}

void flush_out() {
  errno = 0;
  // The stream's error flag also reveals failed prints that bypassed write_to.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note(g_out_error, errno);
}

int finish_output(std::string_view command, int status) {
  flush_out();
  if (g_out_error != 0) {
    // Lost standard output overrides any status, even a usage error's 2.
    status = 1;
    if (g_out_error != EPIPE) {
      std::string line(command);
      line += ": write error: ";
      line += platform::system_error_text(g_out_error);
      line += '\n';
      write_err(line);
    }
  }
  errno = 0;
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) note(g_err_error, errno);
  // A standard error failure changes only a success, so a command's own failure status survives.
  if (g_err_error != 0 && status == 0) status = 1;
  return status;
}

std::optional<uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so `value` cannot wrap. With value 1844674407370955161, digit 5
    // passes and gives the maximum; digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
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
