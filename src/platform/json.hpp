// The one JSON facility over the JSON library: a value tree and its reader and writer, for
// records that must see every key (a repeated key stays visible), keep unsigned, signed and
// fractional numbers apart, bound the nesting of the input and write one canonical compact
// text; and the string escaper the hand-written JSON writers share. The library's types stay
// in json.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace tuvo::platform {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in the order read; a repeated key appears twice.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  uint64_t u = 0;   // Unsigned
  int64_t i = 0;    // Signed (negative integers only)
  double f = 0;     // Float
  std::string text; // String; for a Float read from an integer too large for 64 bits, its digits
  JsonArray array;
  JsonObject object;

  static JsonValue null() { return {}; }
  static JsonValue of_bool(bool b) {
    JsonValue v;
    v.type = Type::Bool;
    v.boolean = b;
    return v;
  }
  static JsonValue of_unsigned(uint64_t n) {
    JsonValue v;
    v.type = Type::Unsigned;
    v.u = n;
    return v;
  }
  static JsonValue of_float(double d) {
    JsonValue v;
    v.type = Type::Float;
    v.f = d;
    return v;
  }
  static JsonValue of_string(std::string s) {
    JsonValue v;
    v.type = Type::String;
    v.text = std::move(s);
    return v;
  }
  static JsonValue of_array(JsonArray a = {}) {
    JsonValue v;
    v.type = Type::Array;
    v.array = std::move(a);
    return v;
  }
  static JsonValue of_object(JsonObject o = {}) {
    JsonValue v;
    v.type = Type::Object;
    v.object = std::move(o);
    return v;
  }
  bool is_number() const noexcept {
    return type == Type::Unsigned || type == Type::Signed || type == Type::Float;
  }
};

// Where and why a text was refused: byte offset, line and column (both from 1).
struct JsonError {
  uint64_t position = 0;
  uint64_t line = 1;
  uint64_t column = 1;
  std::string message;
};

inline constexpr uint64_t kJsonMaxOpenContainers = 127;

// Reads exactly one JSON value followed by nothing but white space. Strings must be valid
// UTF-8; more than `max_open` arrays and objects open at once are refused.
Expected<JsonValue, JsonError> read_json(std::string_view bytes,
                                         uint64_t max_open = kJsonMaxOpenContainers);

// How a float is written; both use the shortest digits that read back to the same value.
enum class JsonFloats : uint8_t {
  Shortest,   // the shorter of positional and exponent form: 1, 0.5, 1e+16, -0
  WithPoint,  // positional for decimal exponents -4..14 with a point always (1.0, -0.0,
              // 0.0001), exponent form outside with at least two exponent digits (1e+16,
              // 1.5e-05)
};

// Compact text: object keys in ascending byte order (a repeated key is written each time),
// floats by `floats`, integers in decimal, strings escaped with \" \\ \b \f \n \r \t and
// \u00xx for the other controls, everything else raw. False for a non-finite float.
bool write_json(const JsonValue& value, std::string& out,
                JsonFloats floats = JsonFloats::Shortest);

// How a JSON string writes the control bytes U+0000..U+001F. Formats differ here and their
// bytes are fixed, so each writer names its rule.
enum class JsonControls : uint8_t {
  Short,  // \b \f \n \r \t, the others as \u00xx (lower-case hexadecimal)
  Hex,    // every control as \u00xx (lower-case hexadecimal)
};

// Appends `s` as a JSON string: quotation marks around it, \" and \\ escaped, the controls
// by `controls`, every other byte (including "/", U+007F and UTF-8) raw.
void append_json_string(std::string& out, std::string_view s, JsonControls controls);

}  // namespace tuvo::platform
