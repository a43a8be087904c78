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

Expected<std::string, ErrorCode> json_value_to_bytes(const JsonDocument& document) {
  try {
    const nlohmann::json copy = document.impl().value;
    return copy.dump();  // strict: text that is not UTF-8 throws
  } catch (...) {
    return unexpected(ErrorCode::Schema);
  }
}

}  // namespace tuvo::runtime
