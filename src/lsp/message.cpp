// Lookups, builders and the body writer over the platform's JSON tree.
#include "lsp/message.hpp"

#include "platform/utf8.hpp"

namespace tuvo::lsp {

Json json_object(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::of_object();
  for (const auto& [key, value] : members) member_slot(out, key) = value;
  return out;
}

const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null_value;
  if (value.type != Json::Type::Object) return null_value;
  for (auto it = value.object.rbegin(); it != value.object.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return null_value;
}

bool has_member(const Json& value, std::string_view key) {
  if (value.type != Json::Type::Object) return false;
  for (const auto& member : value.object) {
    if (member.first == key) return true;
  }
  return false;
}

Json& member_slot(Json& object, std::string_view key) {
  for (auto& member : object.object) {
    if (member.first == key) return member.second;
  }
  object.object.emplace_back(std::string(key), Json());
  return object.object.back().second;
}

std::optional<uint64_t> json_unsigned_value(const Json& value) {
  if (value.type == Json::Type::Unsigned) return value.u;
  return std::nullopt;
}

Json without_repeated_keys(const Json& value) {
  if (value.type == Json::Type::Array) {
    Json out = Json::of_array();
    out.array.reserve(value.array.size());
    for (const Json& element : value.array) out.array.push_back(without_repeated_keys(element));
    return out;
  }
  if (value.type == Json::Type::Object) {
    Json out = Json::of_object();
    for (const auto& [key, member] : value.object) member_slot(out, key) = without_repeated_keys(member);
    return out;
  }
  return value;
}

std::string message_body(const Json& value) {
  std::string body;
  // Only non-finite floats are refused, and neither the reader nor the server makes one.
  if (!platform::write_json(value, body, platform::JsonFloats::WithPoint)) body = "null";
  // Every delimiter and escape is ASCII, so an ill-formed part never spans two texts and
  // replacing over the whole body is replacing within each text.
  if (!platform::is_valid_utf8(body)) body = platform::utf8_lossy(body);
  return body;
}

std::optional<std::string> utf8_fault(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = platform::utf8_valid_prefix(text);
  if (start == text.size()) return std::nullopt;
  const auto hex = [&](unsigned char b) { return std::string("0x") + kHex[b >> 4] + kHex[b & 0xf]; };
  const auto lead = static_cast<unsigned char>(text[start]);
  // A byte that begins no sequence is the fault itself; after a good lead byte the fault
  // is the first byte that does not continue it, or the end of the text.
  size_t at = start;
  if (lead >= 0xC2 && lead <= 0xF4) at = start + platform::utf8_maximal_subpart(text.substr(start));
  if (at == text.size()) {
    return "[json.exception.type_error.316] incomplete UTF-8 string; last byte: " +
           hex(static_cast<unsigned char>(text.back()));
  }
  return "[json.exception.type_error.316] invalid UTF-8 byte at index " + std::to_string(at) + ": " +
         hex(static_cast<unsigned char>(text[at]));
}

}  // namespace tuvo::lsp
