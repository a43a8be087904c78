// Plain JSON values for walk-forward evaluation, their conversions to and from VM values,
// the metrics over predictions, and the tagged form of a value with its SHA-256 digest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

namespace eval {

// The deepest element a conversion accepts (the value handed in is at depth 0).
inline constexpr uint32_t kMaxDepth = 64;

// A plain JSON value; objects keep their keys in byte order.
struct Json {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  static Json null() { return {}; }
  static Json of_bool(bool b) {
    Json j;
    j.kind = Kind::Bool;
    j.boolean = b;
    return j;
  }
  static Json of_number(double d) {
    Json j;
    j.kind = Kind::Number;
    j.number = d;
    return j;
  }
  static Json of_string(std::string s) {
    Json j;
    j.kind = Kind::String;
    j.text = std::move(s);
    return j;
  }
  static Json of_array(std::vector<Json> a = {}) {
    Json j;
    j.kind = Kind::Array;
    j.array = std::move(a);
    return j;
  }
  static Json of_object(std::map<std::string, Json> o = {}) {
    Json j;
    j.kind = Kind::Object;
    j.object = std::move(o);
    return j;
  }
  bool is(Kind k) const noexcept { return kind == k; }
  // The member under `key`, or null when absent or not an object.
  const Json* find(std::string_view key) const;
};

// The slots of an array value, or the (key, slot) entries of a map value in map order,
// copied out under the container's lock, which is released before they are looked at.
std::vector<Slot> copy_array_slots(const Value& array);
std::vector<std::pair<std::string, Slot>> copy_map_entries(const Value& map);

// Same kind and equal content.
bool json_equal(const Json& a, const Json& b);

// A VM value as plain JSON: 17 beyond depth 64; 37 for information, claim or planned-effect
// links at any depth, a non-finite number or a kind with no JSON form.
Expected<Json, ErrorCode> evaluation_value_to_json(const Slot& slot, uint32_t depth = 0);

// Plain JSON as a new VM value on the machine's heap (maps list keys in byte order): 17
// beyond depth 64, 36 for a non-finite number, 16 when the heap refuses, or the map's code.
SlotResult evaluation_json_to_value(Vm& vm, const Json& json, uint32_t depth = 0);

// "true"/"false" for a bool, the text of a non-empty string; none for anything else.
std::optional<std::string> label_text(const Json& json);

// The metrics of (prediction, target) pairs; "regression" selects the regression metrics,
// any other kind the classification ones. 36 for no pairs or any failed check.
Expected<Json, ErrorCode> walk_forward_metrics(const std::vector<std::pair<Json, Json>>& pairs,
                                               std::string_view kind);

// The tagged form of a VM value: 17 beyond depth 64; 36 for a non-finite number or state
// component; 37 for links or a kind (or a state that is not plain) with no tagged form.
Expected<Json, ErrorCode> evaluation_value_json(const Slot& slot, uint32_t depth = 0);

// Compact text with keys in byte order; `"` and `\` escaped, U+0000..U+001F as \u00xx,
// everything else raw. Tagged forms hold no numbers; other numbers are written with 17
// significant digits.
std::string digest_text(const Json& json);

// SHA-256 of the digest text of the tagged form, 64 lowercase hexadecimal digits.
Expected<std::string, ErrorCode> model_digest(const Slot& slot);

}  // namespace eval
}  // namespace tuvo::vm
