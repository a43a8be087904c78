#include "runtime/json_document.hpp"

#include <nlohmann/json.hpp>

namespace tuvo::runtime {

// std::map objects: the keys are kept, and written, in byte order.
struct JsonDocument::Impl {
  nlohmann::json value;
};

JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) {}
JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

Expected<JsonDocument, ErrorCode> json_document_from_text(std::string_view text) {
  auto impl = std::make_unique<JsonDocument::Impl>();
  impl->value = nlohmann::json::parse(text, nullptr, false);
  if (impl->value.is_discarded()) return unexpected(ErrorCode::Parse);
  return JsonDocument(std::move(impl));
}

namespace {

nlohmann::json library_value(const vm::JsonValue& v) {
  using Type = vm::JsonValue::Type;
  switch (v.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.boolean;
    case Type::Unsigned: return v.u;
    case Type::Signed: return v.i;
    case Type::Float: return v.f;
    case Type::String: return v.text;
    case Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const vm::JsonValue& e : v.array) a.push_back(library_value(e));
      return a;
    }
    case Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [key, e] : v.object) o[key] = library_value(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

JsonDocument json_document_from_tree(const vm::JsonValue& tree) {
  auto impl = std::make_unique<JsonDocument::Impl>();
  impl->value = library_value(tree);
  return JsonDocument(std::move(impl));
}

Expected<std::string, ErrorCode> json_value_to_bytes(const JsonDocument& document) {
  try {
    const nlohmann::json copy = document.impl().value;
    return copy.dump();  // strict: text that is not UTF-8 throws
  } catch (...) {
    return unexpected(ErrorCode::Schema);
  }
}

}  // namespace tuvo::runtime
