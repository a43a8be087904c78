// The JSON value tree: read through the library's event interface (so nothing is merged or
// dropped on the way), written by hand to one canonical compact form.
#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tuvo::platform {

namespace {

// Builds the tree from the reader's events; refuses nesting beyond the limit.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  // The limit counts containers open at the same time, not the total; with 0, a lone number or
  // string still parses.
  explicit TreeBuilder(uint64_t max_open) : max_open_(max_open) {}

  bool null() { return put(JsonValue::null()); }
  bool boolean(bool b) { return put(JsonValue::of_bool(b)); }
  // Zero and above become Unsigned, so Signed holds only negative numbers; "-0" is therefore kept
  // as 0.
  bool number_integer(json::number_integer_t n) {
    if (n >= 0) return put(JsonValue::of_unsigned(static_cast<uint64_t>(n)));
    JsonValue v;
    v.type = JsonValue::Type::Signed;
    v.i = n;
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) { return put(JsonValue::of_unsigned(n)); }
  // For example, 18446744073709551616 (2^64) fits no 64-bit integer and arrives here, so its
  // digits stay in text; 1e20 leaves text as it was.
  bool number_float(json::number_float_t d, const json::string_t& raw) {
    JsonValue v = JsonValue::of_float(d);
    // An integer beyond 64 bits keeps its spelling beside the nearest float.
    if (raw.find_first_of(".eE") == std::string::npos) v.text = raw;
    return put(std::move(v));
  }
  bool string(json::string_t& s) { return put(JsonValue::of_string(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary data"); }
  bool start_object(std::size_t) { return open(JsonValue::of_object()); }
  // A key comes before its value, so it waits here until put() or open() takes it.
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::of_array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_position_ = position;
    error_ = e.what();
    return false;
  }

  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }
  JsonValue take() { return std::move(root_); }

 private:
  // Returning false from an event stops the parser. The position is not set here, so it stays 0
  // for these errors.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // Places a finished value in the innermost open container, or makes it the root.
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.type == JsonValue::Type::Array) {
      top.array.push_back(std::move(v));
    } else {
      // Members are appended without looking for an equal key, so duplicates all stay, in source
      // order.
      top.object.emplace_back(std::move(pending_key_), std::move(v));
      pending_key_.clear();
    }
    return true;
  }
  // The check comes before the push, so exactly max_open_ containers may be open: with a limit of
  // 2, [[1]] passes and [[[1]]] fails at its third bracket.
  bool open(JsonValue container) {
    if (stack_.size() >= max_open_) {
      depth_exceeded_ = true;
      return fail("too many open arrays and objects");
    }
    // The member key is kept beside the container until it closes.
    keys_.push_back(std::move(pending_key_));
    pending_key_.clear();
    stack_.push_back(std::move(container));
    return true;
  }
  // The container must leave the stack before put(), which then sees its parent on top, or makes
  // it the root. In {"a":[1]}, opening the array saves "a" in keys_; closing it restores "a" as
  // the pending key, and put() files the array under it.
  bool close() {
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(done));
  }

  uint64_t max_open_;
  std::vector<JsonValue> stack_;
  // Grows and shrinks with stack_: each entry is the key its container will be stored under, empty
  // for the root and for array elements.
  std::vector<std::string> keys_;
  std::string pending_key_;
  JsonValue root_;
  bool depth_exceeded_ = false;
  std::string error_;
  std::size_t error_position_ = 0;
};

// Finds line and column by counting the bytes before the position, which is first clamped to the
// input's length. Columns count bytes, so a multi-byte UTF-8 character advances them by more than
// one.
JsonError error_at(std::string_view bytes, uint64_t position, std::string message) {
  JsonError e;
  e.position = std::min<uint64_t>(position, bytes.size());
  for (uint64_t i = 0; i < e.position; ++i) {
    if (bytes[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  e.message = std::move(message);
  return e;
}

// The WithPoint form of a finite float from its shortest digits.
void append_with_point(double d, std::string& out) {
  // The sign bit, unlike d < 0, also catches negative zero, which becomes "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  char sci[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  // sci is "d[.ddd]e<sign><digits>": the digits and the exponent of the first one.
  const char* e = std::find(static_cast<const char*>(sci), static_cast<const char*>(r.ptr), 'e');
  std::string digits;
  for (const char* p = sci; p != e; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped first.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the point stands, counted from the first digit
  constexpr int kMaxPoint = 15;
  constexpr int kMinPoint = -4;
  // Whole numbers: 1500 is "1.5e+03", so digits "15", k = 2, n = 4, giving "1500.0". 1e15 has n =
  // 16 and takes the exponent form.
  if (k <= n && n <= kMaxPoint) {
    out += digits;
    out.append(size_t(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxPoint) {
    // The point falls among the digits: 12.5 has digits "125" and n = 2.
    out.append(digits, 0, size_t(n));
    out.push_back('.');
    out.append(digits, size_t(n));
  } else if (kMinPoint < n && n <= 0) {
    // 0.0001 has n = -3, so three zeros precede its digit; 0.00001 has n = -4 and becomes "1e-05".
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    const int shown = n - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  }
}

// Appends to out as it goes, so a false result, caused by a NaN or infinity at any depth, can
// leave partial text there.
bool write_value(const JsonValue& v, std::string& out, JsonFloats floats) {
  char buf[32];
  switch (v.type) {
    case JsonValue::Type::Null: out += "null"; return true;
    case JsonValue::Type::Bool: out += v.boolean ? "true" : "false"; return true;
    case JsonValue::Type::Unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.u);
      out.append(buf, r.ptr);
      return true;
    }
    case JsonValue::Type::Signed: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.i);
      out.append(buf, r.ptr);
      return true;
    }
    case JsonValue::Type::Float: {
      if (!std::isfinite(v.f)) return false;
      if (floats == JsonFloats::WithPoint) {
        append_with_point(v.f, out);
        return true;
      }
      // The shortest form has no point for a whole number: 1.0 is written as "1".
      auto r = std::to_chars(buf, buf + sizeof buf, v.f);
      out.append(buf, r.ptr);
      return true;
    }
    case JsonValue::Type::String: append_json_string(out, v.text, JsonControls::Short); return true;
    case JsonValue::Type::Array: {
      out.push_back('[');
      for (size_t k = 0; k < v.array.size(); ++k) {
        if (k) out.push_back(',');
        if (!write_value(v.array[k], out, floats)) return false;
      }
      out.push_back(']');
      return true;
    }
    case JsonValue::Type::Object: {
      std::vector<const std::pair<std::string, JsonValue>*> members;
      members.reserve(v.object.size());
      for (const auto& m : v.object) members.push_back(&m);
      // Sorting pointers leaves the tree unchanged and copies no member. Keys compare bytewise, so
      // "Z" precedes "a", and the stable sort keeps duplicate keys in their source order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (size_t k = 0; k < members.size(); ++k) {
        if (k) out.push_back(',');
        append_json_string(out, members[k]->first, JsonControls::Short);
        out.push_back(':');
        if (!write_value(members[k]->second, out, floats)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

// Bytes from run up to i need no escape and are copied in one piece when an escape or the end is
// reached. Bytes from 0x80 up pass through unchanged, so UTF-8 text is not escaped.
void append_json_string(std::string& out, std::string_view s, JsonControls controls) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (controls == JsonControls::Short) {
      const char* short_form = nullptr;
      switch (c) {
        case '\b': short_form = "\\b"; break;
        case '\f': short_form = "\\f"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        default: break;
      }
      if (short_form) {
        out += short_form;
        continue;
      }
    }
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

Expected<JsonValue, JsonError> read_json(std::string_view bytes, uint64_t max_open) {
  TreeBuilder builder(max_open);
  // The final true makes the parser refuse anything but whitespace after the value.
  const bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return unexpected(error_at(bytes, builder.error_position(),
                               builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

// Builds the text apart, so out is untouched on failure; on success its old content is replaced,
// not extended.
bool write_json(const JsonValue& value, std::string& out, JsonFloats floats) {
  std::string text;
  if (!write_value(value, text, floats)) return false;
  out = std::move(text);
  return true;
}

}  // namespace tuvo::platform
