// The runtime's two JSON readers over a byte cursor. The element reader is strict (no '+',
// no leading zeros, integers above 2^53 kept as their text, repeated keys replace in place);
// the snapshot reader reads what the canonical writer produced and refuses repeated keys.
#include <charconv>
#include <cmath>
#include <string>

#include "runtime/runtime_json.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

using vm::Heap;
using vm::Slot;
using vm::Value;

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kParse = ErrorCode::Parse;

// Containers a snapshot may open: as deep as the canonical writer nests (257 levels).
constexpr uint64_t kSnapshotMaxContainers = 257;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes, six payload bits in each continuation byte: 0x20AC
// becomes E2 82 AC. Surrogates are not tested here; string_text has already refused or combined
// them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive descent over a shared cursor. Each value method starts on the first byte of its value
// and, on success, leaves the cursor just past the last one, so callers skip the whitespace that
// follows. On failure the cursor stays where reading stopped and nothing is rewound. A reader
// serves one top-level call, which is why error returns need not restore open_.
class Reader {
 public:
  Reader(JsonCursor& cursor, const vm::Rc<Heap>& heap, bool snapshot)
      : c_(cursor), heap_(heap), snapshot_(snapshot) {}

  // Skips leading whitespace and picks the method by the first byte. In element mode the depth
  // test covers scalars too: depths 0 to 128 pass, so a container at 128 can be opened but must be
  // empty. Snapshot mode ignores depth and counts open containers in open_ instead.
  ErrorCode element(uint64_t depth, Slot& out) {
    if (!snapshot_ && depth >= 129) return ErrorCode::Limit;
    skip_ws();
    if (at_end()) return kParse;
    switch (peek()) {
      case '"': return string_value(out);
      case '[': return array(depth, out);
      case '{': return object(depth, out);
      default: break;
    }
    if (literal("null")) {
      out = Slot(Value::null());
      return kOk;
    }
    if (literal("true")) {
      out = Slot(Value::boolean(true));
      return kOk;
    }
    if (literal("false")) {
      out = Slot(Value::boolean(false));
      return kOk;
    }
    // Everything else must be a number. A cut-off literal such as "nul" also lands here and gets
    // Parse, because it has no digits.
    return number(out);
  }

 private:
  bool at_end() const { return c_.pos >= c_.text.size(); }
  char peek() const { return c_.text[c_.pos]; }
  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++c_.pos;
  }
  bool literal(std::string_view word) {
    // The literals are matched as prefixes once four bytes remain; what follows them is
    // the enclosing context's business.
    if (c_.text.size() - c_.pos < 4) return false;
    if (c_.text.substr(c_.pos, word.size()) != word) return false;
    c_.pos += word.size();
    return true;
  }

  ErrorCode make_string(std::string_view bytes, Slot& out) {
    auto s = vm::new_string(*heap_, bytes);
    if (!s) return s.error();
    out = Slot(Value::string(std::move(*s)));
    return kOk;
  }

  // Reads a quoted string into `text`; runs without escapes are copied in one step.
  ErrorCode string_text(std::string& text) {
    if (at_end() || peek() != '"') return kParse;
    ++c_.pos;
    const std::string_view t = c_.text;
    for (;;) {
      size_t run = c_.pos;
      while (c_.pos < t.size()) {
        // The unsigned cast matters: with a signed char, bytes from 128 up would compare below 32
        // and be taken for control bytes.
        const auto b = static_cast<unsigned char>(t[c_.pos]);
        if (b == '"' || b == '\\' || b < 32) break;
        ++c_.pos;
      }
      text.append(t.data() + run, c_.pos - run);
      if (at_end()) return kParse;
      const char b = peek();
      if (b == '"') {
        ++c_.pos;
        return kOk;
      }
      if (b != '\\') return kParse;  // a control byte
      ++c_.pos;
      if (at_end()) return kParse;
      const char esc = peek();
      ++c_.pos;
      // For the simple escapes, continue resumes the outer loop with the next run; only 'u' breaks
      // out of the switch to the code point handling below.
      switch (esc) {
        case '"': text += '"'; continue;
        case '\\': text += '\\'; continue;
        case '/': text += '/'; continue;
        case 'b': text += '\b'; continue;
        case 'f': text += '\f'; continue;
        case 'n': text += '\n'; continue;
        case 'r': text += '\r'; continue;
        case 't': text += '\t'; continue;
        case 'u': break;
        default: return kParse;
      }
      uint32_t cp = 0;
      if (!hex4(cp)) return kParse;
      // A low surrogate may only follow a high one, so on its own it is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return kParse;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (t.size() - c_.pos < 2 || t[c_.pos] != '\\' || t[c_.pos + 1] != 'u') return kParse;
        c_.pos += 2;
        uint32_t low = 0;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return kParse;
        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      // With raw control bytes refused above, this keeps zero bytes out of the text altogether.
      if (cp == 0) return kParse;
      append_utf8(text, cp);
    }
  }

  // Reads four hex digits of either case. It shifts them into cp, so the caller must pass zero;
  // the cursor moves only when all four are valid.
  bool hex4(uint32_t& cp) {
    if (c_.text.size() - c_.pos < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(c_.text[c_.pos + i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    c_.pos += 4;
    return true;
  }

  ErrorCode string_value(Slot& out) {
    std::string text;
    if (ErrorCode e = string_text(text); e != kOk) return e;
    return make_string(text, out);
  }

  ErrorCode array(uint64_t depth, Slot& out) {
    // open_ counts containers open at the same time, not the total: it drops again when one
    // closes, so siblings do not add up. The 258th nested one gets Limit.
    if (snapshot_ && ++open_ > kSnapshotMaxContainers) return ErrorCode::Limit;
    ++c_.pos;
    auto values = vm::new_value_vec(heap_, 0, vm::kArrayBaseBytes);
    if (!values) return values.error();
    skip_ws();
    if (at_end()) return kParse;
    if (peek() == ']') {
      ++c_.pos;
    } else {
      for (;;) {
        Slot item;
        if (ErrorCode e = element(depth + 1, item); e != kOk) return e;
        if (ErrorCode e = vm::push_value(*values, std::move(item)); e != kOk) return e;
        skip_ws();
        if (at_end()) return kParse;
        const char b = peek();
        ++c_.pos;
        if (b == ']') break;
        if (b != ',') return kParse;
        // Snapshot mode needs no such test: the next element() would meet the ']' and number()
        // would return Parse.
        if (!snapshot_) {
          skip_ws();
          if (!at_end() && peek() == ']') return kParse;  // a trailing comma
        }
      }
    }
    if (snapshot_) --open_;
    auto made = vm::new_array_object(std::move(*values));
    if (!made) return made.error();
    out = vm::array_slot_from_object(vm::make_rc<vm::SharedArray>(std::move(*made)));
    return kOk;
  }

  ErrorCode object(uint64_t depth, Slot& out) {
    if (snapshot_ && ++open_ > kSnapshotMaxContainers) return ErrorCode::Limit;
    ++c_.pos;
    auto map = vm::new_map(heap_, 4);
    if (!map) return snapshot_ ? map.error() : map.error();
    skip_ws();
    if (at_end()) return kParse;
    if (peek() == '}') {
      ++c_.pos;
    } else {
      for (;;) {
        std::string key;
        if (snapshot_) {
          // The key is read as any element and must turn out to be a string.
          Slot k;
          if (ErrorCode e = element(depth + 1, k); e != kOk) return e;
          // A well-formed key of another type, such as 1, gives Schema, while a malformed one has
          // already returned Parse.
          if (!k.value.is_string()) return ErrorCode::Schema;
          key.assign(k.value.string_view());
        } else if (ErrorCode e = string_text(key); e != kOk) {
          return e;
        }
        skip_ws();
        if (at_end() || peek() != ':') return kParse;
        ++c_.pos;
        Slot member;
        if (ErrorCode e = element(depth + 1, member); e != kOk) return e;
        if (snapshot_) {
          // This has to come before the insert, so that a repeated key is refused and not merged.
          if (vm::map_has_key(map->entries, key)) return ErrorCode::Schema;
          // The insert's own code is dropped: any failure becomes Schema here and Parse in element
          // mode.
          if (vm::map_insert(*map, key, std::move(member), true) != kOk) return ErrorCode::Schema;
        } else if (vm::map_insert(*map, key, std::move(member), false) != kOk) {
          return kParse;
        }
        skip_ws();
        if (at_end()) return kParse;
        const char b = peek();
        ++c_.pos;
        if (b == '}') break;
        if (b != ',') return kParse;
        if (!snapshot_) {
          skip_ws();
          if (!at_end() && peek() == '}') return kParse;  // a trailing comma
        }
      }
    }
    if (snapshot_) --open_;
    out = vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*map)));
    return kOk;
  }

  // Scans the extent of the number first, then applies the element-mode rules, and only then moves
  // the cursor and converts. The digit counts and the two flags from the scan decide between
  // number and text, and later between overflow and underflow.
  ErrorCode number(Slot& out) {
    const std::string_view t = c_.text;
    const size_t start = c_.pos;
    size_t p = start;
    if (p < t.size() && (t[p] == '-' || t[p] == '+')) ++p;
    const size_t mantissa = p;
    size_t int_digits = 0;
    while (p < t.size() && is_digit(t[p])) ++p, ++int_digits;
    size_t frac_digits = 0;
    bool has_point = false;
    if (p < t.size() && t[p] == '.') {
      size_t q = p + 1;
      while (q < t.size() && is_digit(t[q])) ++q, ++frac_digits;
      if (int_digits > 0 || frac_digits > 0) {
        has_point = true;
        p = q;
      }
    }
    if (int_digits == 0 && frac_digits == 0) return kParse;
    const size_t mantissa_end = p;
    bool has_exponent = false;
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      size_t q = p + 1;
      if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
      // An exponent without digits is not consumed. "1e" reads as 1 and leaves the 'e' for the
      // enclosing code, which finds no comma, bracket or end there and refuses it.
      if (q < t.size() && is_digit(t[q])) {
        while (q < t.size() && is_digit(t[q])) ++q;
        has_exponent = true;
        p = q;
      }
    }
    const std::string_view text = t.substr(start, p - start);
    if (!snapshot_) {
      // Only snapshot mode lets a leading '+' or leading zeros through.
      if (text[0] == '+') return kParse;
      if (int_digits > 1 && t[mantissa] == '0') return kParse;
    }
    c_.pos = p;
    // Only plain integers can be kept as text; a point or an exponent makes the value a double
    // whatever its size.
    if (!snapshot_ && !has_point && !has_exponent) {
      std::string_view digits = t.substr(mantissa, int_digits);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      constexpr std::string_view kTwoTo53 = "9007199254740992";
      // With equal lengths, comparing the strings orders the digits as numbers. 9007199254740992
      // is still a number, while 9007199254740993 becomes a string value, with its minus sign if
      // it had one.
      if (digits.size() > kTwoTo53.size() ||
          (digits.size() == kTwoTo53.size() && digits > kTwoTo53)) {
        return make_string(text, out);
      }
    }
    double x = 0;
    // Conversion starts after the sign, since from_chars does not accept '+'; a minus is applied
    // at the end.
    const char* first = t.data() + mantissa;
    const char* last = t.data() + p;
    auto r = std::from_chars(first, last, x);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is an overflow when the leading significant digit sits at or above the
      // units place, and an underflow to zero otherwise.
      long place = -1;
      // index counts mantissa digits without the point. In 0.001e400 the 1 has index 3 and
      // int_digits is 1, so place is -3; adding 400 gives 397, an overflow. For 1e-400 place is 0
      // and the sum -400, an underflow.
      long index = 0;
      for (size_t i = mantissa; i < mantissa_end; ++i) {
        if (t[i] == '.') continue;
        if (t[i] != '0') {
          place = static_cast<long>(int_digits) - 1 - index;
          break;
        }
        ++index;
      }
      long exponent = 0;
      if (has_exponent) {
        size_t q = mantissa_end + 1;
        const bool neg = t[q] == '-';
        if (t[q] == '+' || t[q] == '-') ++q;
        // Stopping once the exponent reaches 100000000 keeps it within nine digits, so a long run
        // of digits cannot overflow the long.
        for (; q < p && exponent < 100000000; ++q) exponent = exponent * 10 + (t[q] - '0');
        if (neg) exponent = -exponent;
      }
      if (place + exponent >= 0) return kParse;
      x = 0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return kParse;
    }
    if (std::isinf(x)) return kParse;
    // This also applies after an underflow, so -1e-400 yields negative zero.
    if (t[start] == '-') x = -x;
    out = Slot(Value::number(x));
    return kOk;
  }

  JsonCursor& c_;
  const vm::Rc<Heap>& heap_;
  bool snapshot_;
  uint64_t open_ = 0;
};

}  // namespace

// Reads one value at the cursor and leaves what follows it unread. The caller passes the depth it
// has already reached, so nesting is counted across calls.
Expected<Slot, ErrorCode> parse_json_element(JsonCursor& cursor, uint64_t depth,
                                             const vm::Rc<Heap>& heap) {
  Reader r(cursor, heap, false);
  Slot out;
  if (ErrorCode e = r.element(depth, out); e != kOk) return unexpected(e);
  return out;
}

// The text must hold exactly one value, with whitespace allowed around it: "1 2" gives Parse
// because the cursor stops before the 2.
Expected<Slot, ErrorCode> parse_json_value(std::string_view text) {
  vm::Rc<Heap> heap = vm::new_heap(kParsedValueHeapLimit);
  JsonCursor cursor{text, 0};
  auto v = parse_json_element(cursor, 0, heap);
  if (!v) return v;
  while (cursor.pos < text.size() && is_ws(text[cursor.pos])) ++cursor.pos;
  if (cursor.pos != text.size()) return unexpected(kParse);
  return v;
}

Expected<Slot, ErrorCode> parse_snapshot_json(JsonCursor& cursor, const vm::Rc<Heap>& heap) {
  Reader r(cursor, heap, true);
  Slot out;
  if (ErrorCode e = r.element(0, out); e != kOk) return unexpected(e);
  return out;
}

}  // namespace tuvo::runtime
