// format and format_number.
#include <charconv>
#include <cmath>

#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/json.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/builtins/strings.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm::builtins {

namespace {

// Builds text from a template or from one number. format copies the template into a budgeted
// buffer and replaces each "{}" with the next argument through append_argument, while
// format_number writes into a fixed stack buffer or reuses number_text. Both produce a string in
// `out`.
constexpr ErrorCode kOk = ErrorCode::Ok;
// This also sizes the stack buffer in format_number, so raising it enlarges that frame.
constexpr uint64_t kMaxPrecision = 1000;

// A string is appended raw here, without quotes; only arrays and maps go through the JSON writer.
ErrorCode append_argument(Vm& vm, const Value& v, BudgetBuffer& out) {
  switch (v.variant()) {
    case Variant::Null: return budget_buffer_append(out, "null");
    case Variant::Bool: return budget_buffer_append(out, v.as_bool() ? "true" : "false");
    case Variant::Number: return append_number_text(out, v.as_number());
    case Variant::String: return budget_buffer_append(out, v.string_view());
    case Variant::Array:
    case Variant::Map: return json_write(vm, v, out);
    default: return ErrorCode::Type;
  }
}

}  // namespace

ErrorCode format(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc == 0 || !args[0].value.is_string()) return ErrorCode::Type;
  const std::string_view tpl = args[0].value.string_view();
  auto opened = budget_buffer_with_capacity(vm.heap, 0);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  uint64_t next = 1;
  size_t literal = 0;
  // Comparing i + 1 avoids the wrap that size() - 1 would have on an empty template. For "a{}b"
  // the match at 1 appends "a" and the argument, literal becomes 3, and the tail "b" follows after
  // the loop. Argument text is not scanned for placeholders.
  for (size_t i = 0; i + 1 < tpl.size(); ++i) {
    if (tpl[i] != '{' || tpl[i + 1] != '}') continue;
    if (ErrorCode e = budget_buffer_append(buf, tpl.data() + literal, i - literal); e != kOk) {
      return e;
    }
    if (next >= argc) return ErrorCode::Format;
    if (ErrorCode e = append_argument(vm, args[next++].value, buf); e != kOk) return e;
    ++i;
    literal = i + 1;
  }
  if (ErrorCode e = budget_buffer_append(buf, tpl.data() + literal, tpl.size() - literal);
      e != kOk) {
    return e;
  }
  // Leftover arguments are an error, just as missing ones are above.
  if (next != argc) return ErrorCode::Format;
  return finish_text_result(vm, buf, out);
}

ErrorCode format_number(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1 && argc != 2) return ErrorCode::Type;
  if (argc == 1) {
    if (!args[0].value.is_number()) return ErrorCode::Type;
    return new_string_value(vm, number_text(args[0].value.as_number()).view(), out);
  }
  uint64_t precision;
  if (ErrorCode e = index_argument(args[1], &precision); e != kOk) return e;
  if (precision > kMaxPrecision) return ErrorCode::Type;
  if (!args[0].value.is_number()) return ErrorCode::Type;
  const double x = args[0].value.as_number();
  // Handled apart so that the text never depends on a NaN's sign bit.
  if (std::isnan(x)) return new_string_value(vm, "nan", out);
  if (std::isinf(x)) return new_string_value(vm, x > 0 ? "inf" : "-inf", out);
  // The largest text: a sign, 309 integer digits, the point and 1000 fraction digits.
  char text[1 + 309 + 1 + kMaxPrecision + 8];
  char* p = text;
  // The sign is written by hand and the digits come from the absolute value, so negative zero
  // keeps its sign: with precision 2 it gives "-0.00".
  if (std::signbit(x)) *p++ = '-';
  auto r = std::to_chars(p, text + sizeof text, std::fabs(x), std::chars_format::fixed,
                         static_cast<int>(precision));
  if (r.ec != std::errc()) return ErrorCode::Oom;
  // to_chars writes no terminator, so the length comes from its end pointer.
  return new_string_value(vm, std::string_view(text, size_t(r.ptr - text)), out);
}

}  // namespace tuvo::vm::builtins
