// The argument conventions every built-in host call follows. A handler gets the machine,
// its argument slots (read only), their count and the result slot (already null), and
// returns 0 or an ErrorCode. It tests the count first, then each argument's kind (both
// TUVO_ERR_TYPE, 4), then values.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

using HostHandler = ErrorCode (*)(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// 4 unless argc == expected.
inline ErrorCode check_arg_count(uint64_t argc, uint64_t expected) {
  return argc == expected ? ErrorCode::Ok : ErrorCode::Type;
}

// A number used as a count, an index or a precision: integer-valued and not negative
// (NaN and negatives give 4), converted with saturation, so +inf becomes the largest value
// and fails the caller's own range test.
ErrorCode index_from_number(double x, uint64_t* out);
// The same for an argument slot; 4 when it is not a number.
ErrorCode index_argument(const Slot& arg, uint64_t* out);

// The text of a string argument, read in place; 4 when it is not a string.
ErrorCode string_argument(const Slot& arg, std::string_view* out);

}  // namespace tuvo::vm::builtins
