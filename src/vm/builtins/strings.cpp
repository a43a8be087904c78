// The string, environment and type host calls.
#include "vm/builtins/strings.hpp"

#include <cstring>
#include <string>

#include "platform/env.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/decimal_text.hpp"
#include "vm/builtins/host_args.hpp"
#include "vm/builtins/number_text.hpp"
#include "vm/builtins/string_value.hpp"
#include "vm/builtins/unicode_case.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

// Carries out the text operations a running program asks of its host, along with environment
// lookup and naming a value's type. A call checks its arguments, reads strings as views into the
// argument slots, works out the result's size where it can, and fills a buffer charged to the
// machine's heap. finish_text_result then turns that buffer into the result string, while slices
// and other ready-made text go straight to new_string_value. Offsets are bytes in string_length,
// string_byte_at and string_slice, but code points in char_length and string_codepoint_slice.
constexpr ErrorCode kOk = ErrorCode::Ok;

// Concatenations up to this many bytes are built without a text buffer.
constexpr uint64_t kShortConcat = 256;

// Opens a buffer of exactly n bytes on the machine's heap.
Expected<BudgetBuffer, ErrorCode> open_buffer(Vm& vm, uint64_t n) {
  return budget_buffer_with_capacity(vm.heap, n);
}

// UTF-8 continuation bytes have the top bits 10. An index equal to the size gives false, so the
// end of the text counts as a character boundary. In C3 A9, index 1 is a continuation and indexes
// 0 and 2 are boundaries.
bool is_continuation(std::string_view s, uint64_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Counts the code points of `s`; false when a character does not decode.
bool count_code_points(std::string_view s, uint64_t* count) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else {
      const DecodedChar d = decode_utf8_char(s.substr(i));
      // Length 0 marks a failed decode; it also could not advance `i`, so the loop must leave
      // here. `count` is written on success alone.
      if (d.length == 0) return false;
      i += d.length;
    }
    ++n;
  }
  *count = n;
  return true;
}

// Maps every code point of the argument through `map` into a new string.
ErrorCode map_case(Vm& vm, const Slot* args, uint64_t argc, Slot& out,
                   uint32_t (*map)(uint32_t) noexcept) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  // The source length is a starting capacity, not the exact result size: a mapped character can
  // encode to a different number of bytes than the original.
  auto opened = open_buffer(vm, s.size());
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII go through the table one byte at a time without decoding.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    uint32_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else {
      const DecodedChar d = decode_utf8_char(s.substr(i));
      if (d.length == 0) return ErrorCode::Schema;
      cp = d.code_point;
      len = d.length;
    }
    char enc[4];
    // `map` gives one code point for one code point, so four bytes hold the encoding and a case
    // change never alters the number of characters.
    const uint32_t n = encode_utf8_char(map(cp), enc);
    if (ErrorCode e = budget_buffer_append(buf, enc, n); e != kOk) return e;
    i += len;
  }
  return finish_text_result(vm, buf, out);
}

// The (string, start, end) arguments of the two slicing calls, tested in that order.
ErrorCode slice_arguments(const Slot* args, uint64_t argc, std::string_view* s, uint64_t* start,
                          uint64_t* end) {
  if (ErrorCode e = check_arg_count(argc, 3); e != kOk) return e;
  if (ErrorCode e = string_argument(args[0], s); e != kOk) return e;
  if (ErrorCode e = index_argument(args[1], start); e != kOk) return e;
  return index_argument(args[2], end);
}

// Folds `a` alone, so `b` must already be in lower case: "INF" matches "inf", but "inf" would not
// match "INF".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts an optional sign followed by inf, infinity or nan in any letter case, or by a decimal
// with an optional exponent. "+5.", ".5" and "1e-3" pass; "", ".", "1e" and " 1" do not.
bool is_number_text(std::string_view t) noexcept {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string_view rest = t.substr(i);
  if (ascii_iequal(rest, "inf") || ascii_iequal(rest, "infinity") || ascii_iequal(rest, "nan")) {
    return true;
  }
  // One counter covers both sides of the point, so digits may be missing on either side but not on
  // both.
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up, so "1.5x" fails after its valid prefix.
  return i == t.size();
}

// Counts bytes, not characters: a two-byte character gives 2 here and 1 in char_length.
ErrorCode string_length(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  out = Slot(Value::number(static_cast<double>(s.size())));
  return kOk;
}

ErrorCode string_byte_at(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 2); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  uint64_t index;
  if (ErrorCode e = index_argument(args[1], &index); e != kOk) return e;
  if (index >= s.size()) return ErrorCode::Limit;
  // The cast to unsigned char keeps the result in 0 to 255; a plain char may be signed and would
  // turn byte C3 into a negative number.
  out = Slot(Value::number(static_cast<double>(static_cast<unsigned char>(s[index]))));
  return kOk;
}

ErrorCode string_slice(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  std::string_view s;
  uint64_t start, end;
  if (ErrorCode e = slice_arguments(args, argc, &s, &start, &end); e != kOk) return e;
  // Testing start <= end first keeps `end - start` below from wrapping. Equal offsets are allowed,
  // even at the very end, and give an empty string.
  if (!(start <= end && end <= s.size())) return ErrorCode::Limit;
  // A cut inside a character would make a string that is not UTF-8.
  if (is_continuation(s, start) || is_continuation(s, end)) return ErrorCode::Limit;
  return new_string_value(vm, s.substr(start, end - start), out);
}

// Takes any number of arguments; with none, the total is 0 and the short route returns an empty
// string.
ErrorCode string_concat(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < argc; ++i) {
    // The types of all arguments are settled before lengths are added, so a wrong type is reported
    // ahead of an overflow, and as_string() below meets strings alone.
    if (!args[i].value.is_string()) return ErrorCode::Type;
  }
  for (uint64_t i = 0; i < argc; ++i) {
    if (!checked_add(total, args[i].value.as_string()->length, &total)) return ErrorCode::Oom;
  }
  if (total <= kShortConcat) {
    // A short result is put together on the stack. The charge of a text buffer of its size
    // is still taken and held while the string is made, so the heap's figures and the point
    // where the memory limit refuses are those of the buffer route. Joined UTF-8 is UTF-8.
    auto charge = heap_charge(vm.heap, total);
    if (!charge) return charge.error();
    char text[kShortConcat];
    size_t at = 0;
    for (uint64_t i = 0; i < argc; ++i) {
      const StringObject& part = *args[i].value.as_string();
      // The lengths add up to `total`, which is at most kShortConcat here, so the copies stay
      // inside `text`.
      std::memcpy(text + at, part.data(), static_cast<size_t>(part.length));
      at += static_cast<size_t>(part.length);
    }
    return new_string_value(vm, std::string_view(text, at), out);
  }
  auto opened = open_buffer(vm, total);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  for (uint64_t i = 0; i < argc; ++i) {
    if (ErrorCode e = budget_buffer_append(buf, args[i].value.string_view()); e != kOk) return e;
  }
  return finish_text_result(vm, buf, out);
}

ErrorCode number_to_string(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  if (!args[0].value.is_number()) return ErrorCode::Type;
  const NumberText t = number_text(args[0].value.as_number());
  return new_string_value(vm, t.view(), out);
}

ErrorCode string_hex(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  uint64_t n;
  // Each byte becomes two digits, so the bytes 41 7A give the four characters "417a".
  if (!checked_mul(s.size(), 2, &n)) return ErrorCode::Oom;
  auto opened = open_buffer(vm, n);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  platform::write_lower_hex(s.data(), s.size(), reinterpret_cast<char*>(buf.data));
  // The digits were written straight into the buffer's storage, not appended, so its length must
  // be set by hand before finish_text_result reads its view.
  buf.length = n;
  return finish_text_result(vm, buf, out);
}

ErrorCode string_join(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 2); e != kOk) return e;
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  std::string_view sep;
  if (ErrorCode e = string_argument(args[1], &sep); e != kOk) return e;
  SharedArray& array = *args[0].value.get<Variant::Array>();
  // Held from sizing through copying, so the members cannot change between the total and the
  // appends that rely on it.
  auto guard = array.lock.lock("array lock poisoned");
  const auto& values = array.object.slots();
  const uint64_t n = values.size();
  uint64_t total = 0;
  // The n > 1 test comes first because n - 1 would wrap for an empty array. Three one-byte members
  // and a two-byte separator need 2 * 2 + 3 = 7 bytes.
  if (n > 1 && !checked_mul(sep.size(), n - 1, &total)) return ErrorCode::Oom;
  for (const Slot& s : values) {
    if (!s.value.is_string()) return ErrorCode::Type;
    if (!checked_add(total, s.value.as_string()->length, &total)) return ErrorCode::Oom;
  }
  auto opened = open_buffer(vm, total);
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (ErrorCode e = budget_buffer_append(buf, sep); e != kOk) return e;
    }
    if (ErrorCode e = budget_buffer_append(buf, values[i].value.string_view()); e != kOk) return e;
  }
  // The text is complete in `buf`, so the array is no longer needed. Unlocking comes before `out`
  // is overwritten, which may drop the last hold on the value stored there.
  guard.unlock();
  return finish_text_result(vm, buf, out);
}

ErrorCode string_unescape(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  // An escape shrinks from two bytes to one and other bytes are copied as they are, so the source
  // length is enough and the writes through `w` need no bounds test.
  auto opened = open_buffer(vm, s.size());
  if (!opened) return opened.error();
  BudgetBuffer buf = std::move(*opened);
  char* w = reinterpret_cast<char*>(buf.data);
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape; this test also keeps the ++i below
      // within the text.
      if (i + 1 == s.size()) return ErrorCode::Format;
      switch (s[++i]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        // Unknown escapes are refused, not copied through, and the partly filled buffer is
        // dropped.
        default: return ErrorCode::Format;
      }
    }
    w[n++] = c;
  }
  // Direct writes leave the buffer's length untouched, so it is set here. The four source bytes a,
  // backslash, n, b end as three.
  buf.length = n;
  return finish_text_result(vm, buf, out);
}

ErrorCode getenv(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view name;
  if (ErrorCode e = string_argument(args[0], &name); e != kOk) return e;
  // Names that start with this prefix are never looked up and read as if unset.
  static constexpr std::string_view kHidden = "TUVO_EXECUTION_";
  std::optional<std::string> value;
  // A name with a NUL cannot name a variable.
  if (name.substr(0, kHidden.size()) != kHidden && name.find('\0') == std::string_view::npos) {
    value = platform::get_env(std::string(name));
  }
  // Unset, hidden and non-UTF-8 variables all give an empty string, so the program cannot tell
  // them apart from a variable that is set but empty.
  if (!value || !platform::is_valid_utf8(*value)) return new_string_value(vm, "", out);
  return new_string_value(vm, *value, out);
}

namespace {

// The value of a text of at most 15 decimal digits after an optional sign, which a double
// holds exactly; false for any other text (which the general grammar and reader then take).
bool short_integer_text(std::string_view t, double* value) noexcept {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
  const size_t digits = t.size() - i;
  // The largest accepted value, 999999999999999, lies below 2^53, so neither the uint64_t sum nor
  // the conversion to double loses anything. A lone sign has no digits and is refused.
  if (digits == 0 || digits > 15) return false;
  uint64_t n = 0;
  for (; i < t.size(); ++i) {
    // The subtraction is unsigned, so characters below '0' wrap to huge values and the single test
    // d > 9 rejects them along with those above '9'.
    const unsigned d = unsigned(static_cast<unsigned char>(t[i])) - '0';
    if (d > 9) return false;
    n = n * 10 + d;
  }
  // Converted before the sign is applied, so "-0" gives negative zero, which an integer could not
  // carry.
  const double x = static_cast<double>(n);
  *value = negative ? -x : x;
  return true;
}

// [true, x] made at its final size in the packed store, which is charged, reserved and
// ordered as ok_value_pair's slot store: the store's charge, then the cell and its edges.
// 16 (with nothing left charged) when the heap refuses a step.
ErrorCode number_pair(Vm& vm, double x, Slot& out) {
  uint64_t bits;
  const Slot number(Value::number(x));
  // A number that has no packed form goes into the general slot store instead; the caller sees the
  // same pair.
  if (!pack_scalar(number, &bits)) {
    SlotResult pair = ok_value_pair(vm, true, number);
    if (!pair.ok()) return pair.error();
    out = std::move(pair.slot);
    return kOk;
  }
  // Room for exactly the two elements, which is why the results of the pushes below can be
  // ignored.
  auto values = new_accounted_vec<PackedScalar>(vm.heap, 2, kArrayBaseBytes);
  if (!values) return values.error();
  (void)values->push(PackedScalar{kPackedTrue});  // within capacity, no cell yet
  (void)values->push(PackedScalar{bits});
  auto made = new_array_object(std::move(*values));
  if (!made) return made.error();
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*made)));
  return kOk;
}

}  // namespace

// Text that is not a number is an ordinary result, [false, "invalid number"]; error codes are kept
// for a wrong argument count or type and for a failed allocation. "42" takes the short route,
// "1.5" the general reader, and "abc" gives the false pair.
ErrorCode string_to_number(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  double x;
  if (short_integer_text(s, &x)) return number_pair(vm, x, out);
  // decimal_to_double runs only on text the grammar has accepted, so the check must stay ahead of
  // it. Integers of 16 digits or more also arrive here.
  if (is_number_text(s)) return number_pair(vm, decimal_to_double(s), out);
  Slot message;
  if (ErrorCode e = new_string_value(vm, "invalid number", message); e != kOk) return e;
  SlotResult pair = ok_value_pair(vm, false, std::move(message));
  if (!pair.ok()) return pair.error();
  out = std::move(pair.slot);
  return kOk;
}

// Accepts a value of any kind, so the argument count is the only thing checked.
ErrorCode type_of(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  return new_string_value(vm, type_of_host_name(args[0].value), out);
}

ErrorCode char_length(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != kOk) return e;
  std::string_view s;
  if (ErrorCode e = string_argument(args[0], &s); e != kOk) return e;
  uint64_t n;
  // Text that does not decode gives Schema, not a partial count.
  if (!count_code_points(s, &n)) return ErrorCode::Schema;
  out = Slot(Value::number(static_cast<double>(n)));
  return kOk;
}

ErrorCode string_codepoint_slice(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  std::string_view s;
  uint64_t start, end;
  if (ErrorCode e = slice_arguments(args, argc, &s, &start, &end); e != kOk) return e;
  if (start > end) return ErrorCode::Limit;
  uint64_t count;
  // Counting first also proves that each character decodes, so the walk below can use the decoded
  // lengths without testing for 0.
  if (!count_code_points(s, &count)) return ErrorCode::Schema;
  if (end > count) return ErrorCode::Limit;
  // Byte offsets of code points `start` and `end` (the count maps to the byte length).
  size_t byte_start = s.size(), byte_end = s.size();
  size_t i = 0;
  // Runs up to k == count so that an `end` equal to the count is found. For "aéb" with start 1 and
  // end 2, k = 1 sets byte_start to 1, k = 2 sets byte_end to 3, and the two bytes of "é" are
  // returned.
  for (uint64_t k = 0; k <= count; ++k) {
    if (k == start) byte_start = i;
    if (k == end) {
      byte_end = i;
      break;
    }
    if (i < s.size()) i += decode_utf8_char(s.substr(i)).length;
  }
  return new_string_value(vm, s.substr(byte_start, byte_end - byte_start), out);
}

// Case mapping works by code point through map_case, with no regard to the neighbouring
// characters.
ErrorCode to_upper(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_case(vm, args, argc, out, char_to_upper);
}

ErrorCode to_lower(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return map_case(vm, args, argc, out, char_to_lower);
}

}  // namespace tuvo::vm::builtins
