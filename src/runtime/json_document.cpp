/*
 * Builds JSON documents from text or from an existing value tree and writes them back as bytes.
 * Both ways in run settle_keys before the tree is wrapped, and json_value_to_bytes does no sorting
 * itself, so its key order rests on that step. The tree path accepts strings without testing them;
 * UTF-8 is checked on writing, so a document can be built and still fail to write.
 */
#include "runtime/json_document.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace tuvo::runtime {

// A tree whose objects hold each key once, in byte order.
struct JsonDocument::Impl {
  vm::JsonValue value;
};

JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) {}
JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying or replacing the unique_ptr needs the complete Impl. A
// moved-from document holds a null pointer, so impl() must not be called on it.
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

namespace {

using Type = vm::JsonValue::Type;

// Sorts every object's members by key; of a repeated key the last value stays.
void settle_keys(vm::JsonValue& v) {
  for (vm::JsonValue& e : v.array) settle_keys(e);
  if (v.type != Type::Object) return;
  for (auto& member : v.object) settle_keys(member.second);
  // The sort must be stable: equal keys then stay in source order, and the last of a run is the
  // latest. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and keeps a:2, b:3.
  std::stable_sort(v.object.begin(), v.object.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  vm::JsonObject kept;
  kept.reserve(v.object.size());
  for (size_t i = 0; i < v.object.size(); ++i) {
    if (i + 1 < v.object.size() && v.object[i + 1].first == v.object[i].first) continue;
    kept.push_back(std::move(v.object[i]));
  }
  v.object = std::move(kept);
}

bool strings_are_utf8(const vm::JsonValue& v) {
  if (v.type == Type::String) return platform::is_valid_utf8(v.text);
  for (const vm::JsonValue& e : v.array) {
    if (!strings_are_utf8(e)) return false;
  }
  for (const auto& [key, e] : v.object) {
    if (!platform::is_valid_utf8(key) || !strings_are_utf8(e)) return false;
  }
  return true;
}

}  // namespace

Expected<JsonDocument, ErrorCode> json_document_from_text(std::string_view text) {
  auto read = platform::read_json(text);
  if (!read) return unexpected(ErrorCode::Parse);
  auto impl = std::make_unique<JsonDocument::Impl>();
  impl->value = std::move(*read);
  settle_keys(impl->value);
  return JsonDocument(std::move(impl));
}

JsonDocument json_document_from_tree(const vm::JsonValue& tree) {
  auto impl = std::make_unique<JsonDocument::Impl>();
  // The tree is copied, so sorting leaves the caller's tree untouched.
  impl->value = tree;
  settle_keys(impl->value);
  return JsonDocument(std::move(impl));
}

Expected<std::string, ErrorCode> json_value_to_bytes(const JsonDocument& document) {
  const vm::JsonValue& value = document.impl().value;
  if (!strings_are_utf8(value)) return unexpected(ErrorCode::Schema);
  std::string out;
  if (!platform::write_json(value, out, platform::JsonFloats::WithPoint)) {
    return unexpected(ErrorCode::Schema);
  }
  return out;
}

}  // namespace tuvo::runtime
