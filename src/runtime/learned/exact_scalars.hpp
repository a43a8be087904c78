// Exact scalars: the tagged forms in which stored learned versions keep their scalars (each
// number by its 64-bit pattern), the bits-text reader, and the walks that convert a version's
// examples, model constants and metrics in either direction, in place. A walk stops at the
// first failure and leaves the document partly converted; callers discard it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "vm/info/bits_text.hpp"

namespace tuvo::runtime::learned {

using vm::encode_f64_bits_hex;

enum class ScalarDirection : uint8_t { ToTagged, ToPlain };

// 16 characters of 0-9 and a-f naming a finite float other than negative zero.
std::optional<double> read_bits_text(std::string_view text);
// A bits-text string read as its float; 36 otherwise.
Expected<double, ErrorCode> decode_f64_bits_hex(const JsonTree& value);

// 36 towards the tagged form for an array, object or non-finite number; 38 back to plain for
// anything but one of the four exact tagged forms.
[[nodiscard]] ErrorCode convert_tagged_scalar(JsonTree& value, ScalarDirection direction);
// Each example's feature values (in key order) and then its target.
[[nodiscard]] ErrorCode convert_example_scalars(JsonTree& examples, ScalarDirection direction);
[[nodiscard]] ErrorCode trees_convert_version_scalars(JsonTree& version, ScalarDirection direction);
[[nodiscard]] ErrorCode rules_convert_version_scalars(JsonTree& version, ScalarDirection direction);

}  // namespace tuvo::runtime::learned
