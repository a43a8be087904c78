// Tests write their cases with the JSON library's literals and compare through text: a case
// becomes the server's JSON tree by reading its text, and a tree becomes a library value by
// reading the body the server would send.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lsp/message.hpp"

namespace tuvo::lsp {

inline Json tree(const nlohmann::json& value) {
  auto read = platform::read_json(value.dump());
  EXPECT_TRUE(read.has_value());
  return read ? *read : Json();
}

inline nlohmann::json library_value(const Json& value) { return nlohmann::json::parse(message_body(value)); }

}  // namespace tuvo::lsp
