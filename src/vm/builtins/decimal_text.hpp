// Decimal text to a 64-bit float, correctly rounded (ties to even), for texts a grammar has
// already accepted: the JSON reader and string_to_number.
#pragma once

#include <string_view>

namespace tuvo::vm::builtins {

// `text` is an optional '-' and a decimal number (digits, an optional point and fraction,
// an optional exponent), or one of inf, infinity, nan in any case. Too
// large gives an infinity and too small zero, with the sign kept.
double decimal_to_double(std::string_view text) noexcept;

}  // namespace tuvo::vm::builtins
