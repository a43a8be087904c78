/*
 * Checks the JSON string writer alone, then the reader and writer together. Text goes through
 * read_json into a JsonValue tree, and write_json turns the tree back into text that is compared
 * byte for byte. Refused texts are checked through the position, line or byte count in the error.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvo::platform::json_test {
namespace {

TEST(JsonString, ControlRulesDifferOnlyInTheShortEscapes) {
  struct Case {
    std::string in;
    const char* short_form;
    const char* hex_form;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\u0008\\u000c\\u000a\\u000d\\u0009\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\""},
      {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\"", "\"/\x7f\xc3\xa9\""},
      {"", "\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    // The leading x shows that append_json_string adds to the string it is given and does not
    // clear it first.
    std::string s = "x";
    append_json_string(s, c.in, JsonControls::Short);
    EXPECT_EQ(s, std::string("x") + c.short_form);
    std::string h;
    append_json_string(h, c.in, JsonControls::Hex);
    EXPECT_EQ(h, c.hex_form);
  }
}

TEST(JsonTree, ReadsRepeatedKeysAndWritesCanonically) {
  auto v = read_json(" {\"b\":[1,-2,1.5],\"a\":\"\\u00e9\\n\",\"b\":null} ");
  ASSERT_TRUE(v.has_value());
  // A repeated key does not overwrite the earlier one, so object[0] is still the "b" that holds
  // the array.
  ASSERT_EQ(v->object.size(), 3u);
  EXPECT_EQ(v->object[0].second.array[1].type, JsonValue::Type::Signed);
  std::string out;
  ASSERT_TRUE(write_json(*v, out));
  // Members are sorted by key, and the two "b" members keep their reading order.
  EXPECT_EQ(out, "{\"a\":\"\xc3\xa9\\n\",\"b\":[1,-2,1.5],\"b\":null}");
  auto bad = read_json("[1,\n  x]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().line, 2u);
}

TEST(JsonTree, ErrorsKeepTheReadersByteCount) {
  struct Case {
    const char* text;
    uint64_t position;
    uint64_t bytes_read;
  } cases[] = {
      {"{", 1, 2},       // the text ended early: one past the end
      {"[1,x]", 4, 4},   // the offending byte, counted from one
      {"[[1]]", 0, 0},   // refused by the nesting limit below, not by the library
  };
  for (const Case& c : cases) {
    // The limit of 1 lets "[1,x]" reach its syntax error but refuses "[[1]]", which is two arrays
    // deep.
    auto r = read_json(c.text, 1);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
    EXPECT_EQ(r.error().bytes_read, c.bytes_read) << c.text;
  }
}

TEST(JsonTree, SignedConstructorMatchesTheReader) {
  for (const char* text : {"-32602", "0", "7", "-9223372036854775808"}) {
    auto read = read_json(text);
    ASSERT_TRUE(read.has_value());
    // The value is in i for a Signed result and otherwise in u.
    const JsonValue made = JsonValue::of_signed(read->type == JsonValue::Type::Signed
                                                    ? read->i
                                                    : static_cast<int64_t>(read->u));
    EXPECT_EQ(made.type, read->type) << text;
    std::string out;
    ASSERT_TRUE(write_json(made, out));
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace tuvo::platform::json_test
