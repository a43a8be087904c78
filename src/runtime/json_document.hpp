// A JSON document of the JSON library, behind an opaque type so the library's types stay in
// this module, and its compact bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/info/json_tree.hpp"

namespace tuvo::runtime {

class JsonDocument {
 public:
  struct Impl;
  JsonDocument();
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The document of a JSON text; 27 when the text is not one JSON value.
Expected<JsonDocument, ErrorCode> json_document_from_text(std::string_view text);

// The document of a JSON value tree; a key repeated in an object keeps its last value.
JsonDocument json_document_from_tree(const vm::JsonValue& tree);

// The document as compact UTF-8 bytes: keys in byte order, integers as integers, floats in
// their shortest form that reads back to the same number; 36 on any failure.
Expected<std::string, ErrorCode> json_value_to_bytes(const JsonDocument& document);

}  // namespace tuvo::runtime
