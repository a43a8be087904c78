// The one rule that turns a number into text, shared by number_to_string, format,
// format_number with one argument, the CSV writer and the JSON writer.
//
// Numbers from 1e-4 up to below 1e17 print in positional form with 17 significant digits
// (0.1 is "0.10000000000000001"), trailing zeros removed. Others print as a mantissa and a
// signed two-or-more-digit exponent ("1e+17", "1.5e-07"). Every text reads back to the
// same double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"

namespace tuvo::vm::builtins {

struct BudgetBuffer;

// The longest text: a sign, 17 digits, a point and "e-324".
inline constexpr size_t kNumberTextCapacity = 32;

struct NumberText {
  char bytes[kNumberTextCapacity];
  uint8_t length = 0;
  std::string_view view() const { return {bytes, length}; }
};

// The text of x ("nan", "inf", "-inf", "0", "-2.5", "1e+17", ...). Allocates nothing.
NumberText number_text(double x);

// Writes the decimal digits of v at dst (at most 20 bytes); returns their count.
size_t write_whole_digits(uint64_t v, char* dst) noexcept;

// Appends n bytes (at most kNumberTextCapacity) from `src`, which must have
// kNumberTextCapacity readable bytes: a fixed-size copy while the buffer has that much room,
// else budget_buffer_append (so growth happens exactly where it would). 16 when the buffer
// cannot grow.
[[nodiscard]] ErrorCode append_short_text(BudgetBuffer& out, const char* src, size_t n);

// Appends the text of x to a budget buffer; 16 when the buffer cannot grow.
[[nodiscard]] ErrorCode append_number_text(BudgetBuffer& out, double x);
// Appends the text of x to plain text (for callers that build text outside the heap).
void append_number_text(std::string& out, double x);

}  // namespace tuvo::vm::builtins
