// Argument conversions shared by the built-in host calls.
#include "vm/builtins/host_args.hpp"

#include <cmath>

namespace tuvo::vm::builtins {

ErrorCode index_from_number(double x, uint64_t* out) {
  // NaN fails the comparison.
  if (!(x >= 0) || std::trunc(x) != x) return ErrorCode::Type;
  // 2^64 and above (and +inf) saturate.
  *out = x >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(x);
  return ErrorCode::Ok;
}

ErrorCode index_argument(const Slot& arg, uint64_t* out) {
  if (!arg.value.is_number()) return ErrorCode::Type;
  return index_from_number(arg.value.as_number(), out);
}

ErrorCode string_argument(const Slot& arg, std::string_view* out) {
  if (!arg.value.is_string()) return ErrorCode::Type;
  *out = arg.value.string_view();
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
