/*
 * Pins down the exact bytes the server writes for a JSON tree, and the wording used for ill-formed
 * UTF-8. Most trees come from text through read; the ill-formed strings are put into a tree
 * directly, so the writer is tested without the reader. Results are compared as bytes, since
 * number forms and key order would be lost in a comparison of values.
 */
#include "lsp/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvo::lsp::message_test {
namespace {

const std::string kReplacement = "\xef\xbf\xbd";

Json read(const std::string& text) {
  // EXPECT is used because ASSERT cannot leave a function that returns a value; unreadable text
  // therefore yields a default Json and the test goes on.
  auto v = platform::read_json(text, kMaxMessageNesting);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Integer -0 loses its sign while -0.0 keeps it. 18446744073709551615 is the largest 64-bit
// unsigned value and stays an integer; one more becomes a floating-point number. "B" sorts before
// "a" because keys follow byte order.
TEST(MessageBody, NumbersKeepTheirFormsAndKeysTheirByteOrder) {
  struct Case {
    const char* in;
    const char* body;
  } cases[] = {
      {"[1.0,2.5,-0.0,-0,7,-32602]", "[1.0,2.5,-0.0,0,7,-32602]"},
      {"[1e14,1e15,1e16,0.0001,1.5e-7,5e-324]", "[100000000000000.0,1e+15,1e+16,0.0001,1.5e-07,5e-324]"},
      {"[18446744073709551615,18446744073709551616]", "[18446744073709551615,1.8446744073709552e+19]"},
      {R"({"b":{"z":null,"a":[]},"a":"\u0001/\u00e9","B":true})", "{\"B\":true,\"a\":\"\\u0001/\xc3\xa9\",\"b\":{\"a\":[],\"z\":null}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_body(read(c.in)), c.body) << c.in;
}

TEST(MessageBody, RepeatedKeysKeepTheLastValueWhereEchoed) {
  const Json v = read(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})");
  EXPECT_EQ(member_or_null(v, "b").u, 3u);
  EXPECT_TRUE(has_member(v, "a"));
  EXPECT_FALSE(has_member(v, "c"));
  EXPECT_EQ(member_or_null(v, "c").type, Json::Type::Null);
  EXPECT_EQ(member_or_null(Json::of_array(), "b").type, Json::Type::Null);
  // The cleanup also reaches nested objects: the inner "x" keeps [2], just as "b" keeps 3.
  EXPECT_EQ(message_body(without_repeated_keys(v)), R"({"a":{"x":[2]},"b":3})");
}

// A sequence cut short is replaced once: e2 82 gives one mark. Bytes that cannot begin or continue
// a sequence get one each, so ed a0 80 gives three.
TEST(MessageBody, IllFormedTextIsReplacedPartByPart) {
  struct Case {
    std::string text;
    std::string sent;
  } cases[] = {
      {"ok\xc3\xa9", "ok\xc3\xa9"},
      {"a\xe2\x82", "a" + kReplacement},
      {"\xe2\x82\n", kReplacement + "\\n"},
      {"\xc0\x80", kReplacement + kReplacement},
      {"\xed\xa0\x80x", kReplacement + kReplacement + kReplacement + "x"},
      {"\xff\"", kReplacement + "\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_body(json_object({{c.text, json_string(c.text)}})), "{\"" + c.sent + "\":\"" + c.sent + "\"}")
        << c.text;
  }
}

// The index is that of the byte that breaks a sequence, not of its lead byte: in "ab", e2, 82, "A"
// it is 4. Text that ends inside a sequence has its own wording. The literal is split before "A"
// because the hex escape would otherwise take that letter in.
TEST(Utf8Fault, NamesTheFirstFaultLikeAStrictWriter) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"\xff", "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
      {"ab\xe2\x82" "A", "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0x41"},
      {"\xed\xa0\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xA0"},
      {"\x80", "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0x80"},
      {"a\xf0\x9f\x98", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x98"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_fault(c.text).value_or("none"), c.fault) << c.text;
  EXPECT_FALSE(utf8_fault("plain \xc3\xa9 \xf0\x9f\x98\x80").has_value());
}

}  // namespace
}  // namespace tuvo::lsp::message_test
