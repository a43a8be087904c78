// What every command uses to talk to the terminal: the two output writers, the parser of
// numeric option values, and the usage and option-value errors with their status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvo::cli {

// Writes `text` on standard output / standard error. A failed write is remembered for
// finish_output; the command goes on.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Flushes standard output now (before a report on standard error that must follow it),
// remembering a failure for finish_output.
void flush_out();

// The end of every command: flushes standard output and standard error and checks that
// everything written (by the writers above or by the machine's own printing) arrived. A
// failure writes "{command}: write error: {reason}" on standard error and makes the status
// 1; a reader that closed the pipe early (EPIPE) makes it 1 quietly. Returns the status.
int finish_output(std::string_view command, int status);

// A numeric option value: decimal digits with one optional leading "+", nothing else, and
// at most 18446744073709551615. Anything else answers nothing.
std::optional<uint64_t> parse_number(std::string_view text);

// Writes `usage` on standard error and returns the usage-error status, 2.
int usage_error(std::string_view usage);

// A refused option value: writes `message` and a newline on standard error and returns 2.
int option_value_error(std::string_view message);

}  // namespace tuvo::cli
