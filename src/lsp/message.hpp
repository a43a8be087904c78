// The JSON value every message, parameter and result of the server is: the platform's JSON
// tree, with the few lookups and builders the server needs and the one body writer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace tuvo::lsp {

using Json = platform::JsonValue;

// Nesting beyond this many open arrays and objects makes a text unreadable.
inline constexpr uint64_t kMaxMessageNesting = 1024;

inline Json json_string(std::string s) { return Json::of_string(std::move(s)); }
inline Json json_unsigned(uint64_t n) { return Json::of_unsigned(n); }
inline Json json_integer(int64_t n) { return Json::of_signed(n); }
inline Json json_bool(bool b) { return Json::of_bool(b); }
Json json_object(std::initializer_list<std::pair<std::string, Json>> members = {});

// A member of an object (the last of repeated ones: a repeated key replaces the earlier
// value), or null for a missing member or a value that is not an object.
const Json& member_or_null(const Json& value, std::string_view key);
bool has_member(const Json& value, std::string_view key);

// The member named `key` of an object, appended as null when there is none.
Json& member_slot(Json& object, std::string_view key);

// The value of a non-negative integer; none for anything else.
std::optional<uint64_t> json_unsigned_value(const Json& value);

// `value` with repeated keys merged, the last value winning, at every depth.
Json without_repeated_keys(const Json& value);

// A message body: compact, members in byte order of their keys, integers in decimal, other
// numbers with their shortest digits (1.0, 2.5, 1e+16), and texts that are not UTF-8 (a
// file's bytes, say) with U+FFFD for each ill-formed part.
std::string message_body(const Json& value);

// The text of a string for a writer that refuses ill-formed UTF-8: the first fault's
// description, or none for well-formed text.
std::optional<std::string> utf8_fault(std::string_view text);

}  // namespace tuvo::lsp
