/*
 * Pins how JSON text becomes VM values and how values become text again, mostly by comparing
 * written text. Of the two readers, parse_json_value takes a whole text, while parse_snapshot_json
 * starts at a cursor and leaves it behind the element; they also differ on number forms, repeated
 * keys and depth. The writers value_to_json_text and value_to_canonical_json differ on negative
 * zero, escapes, error codes and depth. Some tests use the snapshot reader only to build values
 * deeper than the other reader admits. The last ones cover the document writer
 * json_value_to_bytes, whose float layout is compared with nlohmann's dump.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/canonical_json.hpp"
#include "runtime/json_document.hpp"
#include "runtime/runtime_json.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime::runtime_json_test {
namespace {

using vm::Slot;
using vm::Value;
using vm::Variant;

// With an empty inner text the innermost array is the deepest value; with "1" the number lies one
// level deeper. The depth tests rely on this difference: nested(2, "") is [[]] and nested(2, "1")
// is [[1]].
std::string nested(int n, std::string_view inner) {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// The value's text written back, so the reader's results are compared as text.
std::string echo(std::string_view text) {
  auto v = parse_json_value(text);
  // Reading and writing failures get different prefixes, so a mismatch in a table shows which side
  // refused.
  if (!v) return "error " + std::to_string(to_u32(v.error()));
  auto t = value_to_json_text(v->value);
  if (!t) return "write error " + std::to_string(to_u32(t.error()));
  return *t;
}

TEST(ParseJsonValue, EdgeCases) {
  // The reader is looser than JSON in places, taking "1." and ".5", but refuses a plus sign,
  // leading zeros and text after the value. Overflow is an error, while underflow gives 0. Plain
  // integers beyond 9007199254740992, which is 2^53, become strings so that no digit is lost; with
  // a fraction or exponent the same size is rounded to a double. 128 arrays around a number are
  // accepted, 129 are not.
  struct Case {
    std::string text;
    std::string expected;  // the written-back text, or "error N"
  } cases[] = {
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1,]", "error 27"},
      {"{\"a\":1,}", "error 27"},
      {"+1", "error 27"},
      {"01", "error 27"},
      {"-01", "error 27"},
      {"1e999", "error 27"},
      {"1e-999", "0"},
      {"\"\\u0000\"", "error 27"},
      {"\"\\uDE00\"", "error 27"},
      {"\"\\uD83D\"", "error 27"},
      {"\"\\uD83Dx\"", "error 27"},
      {"\"\\q\"", "error 27"},
      {"\"a\tb\"", "error 27"},
      {"\"abc", "error 27"},
      {"1 2", "error 27"},
      {"nullx", "error 27"},
      {"[nullx]", "error 27"},
      {"nul", "error 27"},
      {"1e", "error 27"},
      {"1.", "1"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"1.e5", "100000"},
      {"-0", "0"},
      {" \t\r\n[true,false,null] \n", "[true,false,null]"},
      {"{\"a\":1,\"b\":3,\"a\":2}", "{\"a\":2,\"b\":3}"},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009\""},
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "\"9007199254740993\""},
      {"-9007199254740993", "\"-9007199254740993\""},
      {"12345678901234567890", "\"12345678901234567890\""},
      {"1.2345678901234567890e19", "1.2345678901234567e+19"},
      {"12345678901234567890e0", "1.2345678901234567e+19"},
      {"1234567890123456789e-3", "1234567890123456.8"},
      {nested(128, "1"), nested(128, "1")},
      {nested(129, "1"), "error 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(echo(c.text), c.expected) << c.text;
}

TEST(ParseJsonValue, KeepsNegativeZeroAndRepeatedKeyPlace) {
  auto v = parse_json_value("-0");
  ASSERT_TRUE(v);
  // The sign has to be checked on the value, since value_to_json_text writes negative zero as "0".
  EXPECT_TRUE(std::signbit(v->value.as_number()));
  auto m = parse_json_value("{\"a\":1,\"b\":3,\"a\":2}");
  ASSERT_TRUE(m);
  const auto& entries = m->value.get<Variant::Map>()->object.entries;
  // The second "a" replaces the value in the first entry instead of adding a third one.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key->view(), "a");
  EXPECT_EQ(entries[0].value.value.as_number(), 2);
}

TEST(ParseJsonElement, LeavesCursorBehindElementAndChecksDepth) {
  auto heap = vm::new_heap(kParsedValueHeapLimit);
  JsonCursor c{"  [1] tail", 0};
  auto v = parse_json_element(c, 0, heap);
  ASSERT_TRUE(v);
  // Two leading blanks and the three bytes of [1] put the cursor at 5; the text behind the element
  // is not looked at.
  EXPECT_EQ(c.pos, 5u);
  JsonCursor deep{"1", 0};
  // The caller passes the starting depth, and 129 is already over the limit, even for a bare
  // number.
  auto refused = parse_json_element(deep, 129, heap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::Limit);
}

// Like echo, but through the snapshot reader and the canonical writer. Text left behind the
// element goes unnoticed here.
std::string snapshot_echo(std::string_view text) {
  auto heap = vm::new_heap(kParsedValueHeapLimit);
  JsonCursor c{text, 0};
  auto v = parse_snapshot_json(c, heap);
  if (!v) return "error " + std::to_string(to_u32(v.error()));
  auto t = value_to_canonical_json(v->value);
  if (!t) return "write error " + std::to_string(to_u32(t.error()));
  return *t;
}

TEST(ParseSnapshotJson, Cases) {
  // Unlike parse_json_value, this reader refuses a repeated key, accepts "+5" and "007", and
  // rounds a long integer to a double instead of keeping it as a string. It reads 257 nested
  // arrays but not 258, and the text with 100000 brackets must end in the same error.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{\"a\":1,\"a\":2}", "error 36"},
      {"{1:2}", "error 36"},
      {"{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}"},
      {"+5", "5"},
      {"007", "7"},
      {"[1,]", "error 27"},
      {"{\"a\":1,}", "error 27"},
      {"1e999", "error 27"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {nested(256, "1"), nested(256, "1")},
      {nested(257, ""), nested(257, "")},
      {nested(258, "1"), "error 17"},
      {nested(100000, ""), "error 17"},
  };
  // The message is cut to 40 bytes because the deepest case is 200000 bytes long.
  for (const Case& c : cases) EXPECT_EQ(snapshot_echo(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(ParseSnapshotJson, LeavesCursorBehindElement) {
  auto heap = vm::new_heap(kParsedValueHeapLimit);
  JsonCursor c{"{\"k\":1}\n", 0};
  ASSERT_TRUE(parse_snapshot_json(c, heap));
  // The object takes 7 bytes, so the cursor stops on the newline and leaves it to the caller.
  EXPECT_EQ(c.pos, 7u);
}

Slot string_slot(std::string_view bytes) {
  return Slot(Value::string(vm::arc_str_from(bytes)));
}

TEST(ValueToJsonText, WritesCompactTextInKeyOrder) {
  EXPECT_EQ(*value_to_json_text(Value::number(-0.0)), "0");
  EXPECT_EQ(*value_to_json_text(Value::number(0.1)), "0.10000000000000001");
  EXPECT_EQ(*value_to_json_text(string_slot("a\tb\nc").value), "\"a\\u0009b\\u000ac\"");
  // The explicit length keeps the zero byte; a plain literal would end at it.
  EXPECT_EQ(*value_to_json_text(string_slot(std::string_view("x\0y", 3)).value),
            "\"x\\u0000y\"");
  EXPECT_EQ(echo("{\"b\":1,\"a\":2,\"ab\":3}"), "{\"a\":2,\"ab\":3,\"b\":1}");
  // Keys are ordered by unsigned bytes: the first byte of the accented key is 0xC3, which comes
  // after "z" at 0x7A.
  EXPECT_EQ(echo("{\"\xC3\xA9\":1,\"z\":2}"), "{\"z\":2,\"\xC3\xA9\":1}");
  auto refused = value_to_json_text(Value::number(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(value_to_json_text(Value::function(0)).error(), ErrorCode::UnsupportedOperation);
}

// An array holding itself, emptied again at the end so the test leaks nothing.
struct SelfArray {
  Slot array;
  SelfArray() {
    // Parsing [[]] gives an outer array with one slot, which is then overwritten with the outer
    // array itself.
    array = std::move(*parse_json_value("[[]]"));
    auto& values = array.value.get<Variant::Array>()->object.slots();
    values[0] = array;
  }
  // The array holds a reference to itself, so its count would never fall to zero; emptying it
  // breaks the cycle before the member is released.
  ~SelfArray() { array.value.get<Variant::Array>()->object.slots().truncate(0); }
};

TEST(ValueWriters, RefuseCyclesButAllowSharedSiblings) {
  SelfArray self;
  // The codes are the writers' refusals of a value, not Limit, so the cycle is recognised before
  // the depth runs out.
  EXPECT_EQ(value_to_json_text(self.array.value).error(), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(value_to_canonical_json(self.array.value).error(), ErrorCode::UnsupportedValue);

  auto pair = parse_json_value("[[1],0]");
  ASSERT_TRUE(pair);
  auto& values = pair->value.get<Variant::Array>()->object.slots();
  // One array now appears twice, side by side. A writer may therefore refuse only arrays it is
  // still inside, not each one it has met before.
  values[1] = values[0];
  EXPECT_EQ(*value_to_json_text(pair->value), "[[1],[1]]");
  EXPECT_EQ(*value_to_canonical_json(pair->value), "[[1],[1]]");
}

TEST(ValueToJsonText, DepthLimit) {
  EXPECT_TRUE(value_to_json_text(parse_json_value(nested(128, "1"))->value));
  auto heap = vm::new_heap(kParsedValueHeapLimit);
  // parse_json_value would refuse this depth, so the snapshot reader has to build the value.
  std::string text = nested(130, "");
  JsonCursor c{text, 0};
  auto deep = parse_snapshot_json(c, heap);
  ASSERT_TRUE(deep);
  EXPECT_EQ(value_to_json_text(deep->value).error(), ErrorCode::Limit);
}

TEST(CanonicalJson, NumberTable) {
  // Numbers are written with up to 17 significant digits and no trailing zeros, hence
  // 0.10000000000000001 for 0.1. 1e16 is still written out while 1e17 takes an exponent, as does
  // 0.00001 but not 0.0001. Negative zero keeps its sign here.
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {0.1, "0.10000000000000001"},
      {0.3, "0.29999999999999999"},
      {1.0 / 3, "0.33333333333333331"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "1.0000000000000001e-05"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {9007199254740996.0, "9007199254740996"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*value_to_canonical_json(Value::number(c.x)), c.text) << c.text;
  }
}

TEST(CanonicalJson, NumberTextMatchesPeerAndReadsBack) {
  std::ifstream in(TUVO_SOURCE_DIR "/tests/fixtures/runtime/number_text_peer.txt");
  ASSERT_TRUE(in);
  std::string hex, expected;
  int rows = 0;
  // Each row holds the bits of a double in hexadecimal and the text expected for it.
  while (in >> hex >> expected) {
    uint64_t bits = 0;
    std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
    const double x = std::bit_cast<double>(bits);
    std::string text;
    append_number_text(text, x);
    ASSERT_EQ(text, expected) << hex;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Comparing bits rather than doubles also tells -0 from 0.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), bits) << hex;
    ++rows;
  }
  // A file that opens but yields no rows would otherwise pass without checking anything.
  EXPECT_GT(rows, 0);
}

TEST(CanonicalJson, StringsMapsAndRefusals) {
  EXPECT_EQ(*value_to_canonical_json(string_slot("\b\t\n\f\r\x1f\x7f/\"\\").value),
            "\"\\b\\t\\n\\f\\r\\u001f\x7f/\\\"\\\\\"");
  EXPECT_EQ(value_to_canonical_json(string_slot(std::string_view("a\0", 2)).value).error(),
            ErrorCode::Schema);
  auto m = parse_json_value("{\"b\":null,\"a\":true,\"ab\":[false]}");
  EXPECT_EQ(*value_to_canonical_json(m->value), "{\"a\":true,\"ab\":[false],\"b\":null}");

  std::string many = "{";
  // Keys are added from k40 down to k0, so the output order cannot come from insertion. In byte
  // order k10 follows k1 and precedes k2.
  for (int i = 40; i >= 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
  auto big = value_to_canonical_json(parse_json_value(many)->value);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->substr(0, 22), "{\"k0\":0,\"k1\":1,\"k10\":1");

  EXPECT_EQ(value_to_canonical_json(Value::number(std::nan(""))).error(), ErrorCode::UnsupportedValue);
  EXPECT_EQ(value_to_canonical_json(Value::function(3)).error(), ErrorCode::UnsupportedValue);
  auto arr = parse_json_value("[[0]]");
  // No JSON text yields a function, so one is planted two arrays deep to show that the refusal
  // comes up through both levels.
  arr->value.get<Variant::Array>()->object.slots()[0].value.get<Variant::Array>()->object.slots()[0] =
      Slot(Value::function(1));
  EXPECT_EQ(value_to_canonical_json(arr->value).error(), ErrorCode::UnsupportedValue);
}

TEST(CanonicalJson, DepthLimit) {
  auto heap = vm::new_heap(kParsedValueHeapLimit);
  // 257 arrays are the most the canonical writer takes. A number inside them lies one level too
  // deep, and although the snapshot reader accepts that text, the writer answers Limit.
  std::string ok = nested(257, "");
  JsonCursor c{ok, 0};
  auto v = parse_snapshot_json(c, heap);
  ASSERT_TRUE(v);
  EXPECT_EQ(*value_to_canonical_json(v->value), ok);
  std::string deep = nested(257, "1");
  JsonCursor d{deep, 0};
  auto w = parse_snapshot_json(d, heap);
  ASSERT_TRUE(w);
  EXPECT_EQ(value_to_canonical_json(w->value).error(), ErrorCode::Limit);
  auto outer = parse_json_value("[0]");
  // Wrapping the accepted value in one more array makes 258 levels.
  outer->value.get<Variant::Array>()->object.slots()[0] = *v;
  EXPECT_EQ(value_to_canonical_json(outer->value).error(), ErrorCode::Limit);
}

}  // namespace
}  // namespace tuvo::runtime::runtime_json_test

namespace tuvo::runtime::runtime_json_test {
namespace {

TEST(JsonValueToBytes, CompactWithKeysInByteOrder) {
  auto doc = json_document_from_text(
      "{ \"b\" : [1, 2.5, 0.1, -0.0, 1e300], \"a\" : {\"\xC3\xA9\": true, \"z\": null} }");
  ASSERT_TRUE(doc);
  // Integers and floats stay apart: 1 has no point, while -0.0 keeps both its sign and its point.
  EXPECT_EQ(*json_value_to_bytes(*doc),
            "{\"a\":{\"z\":null,\"\xC3\xA9\":true},\"b\":[1,2.5,0.1,-0.0,1e+300]}");
  EXPECT_EQ(json_document_from_text("[1,").error(), ErrorCode::Parse);
}

}  // namespace
}  // namespace tuvo::runtime::runtime_json_test

namespace tuvo::runtime::runtime_json_test {
namespace {

// The float text of the document writer has the layout of the JSON library's dump (the
// bytes learned results were written in before the writer moved to the platform facility):
// a point in every positional number, exponent form at the same magnitudes. Its digits are
// the shortest that read back, where the library's now and then take one digit more or round
// a tie the other way, so only the layout and the length are compared.
TEST(JsonValueToBytes, FloatsAsTheLibraryWroteThem) {
  std::vector<double> values = {123456789012345.6, 0.5, 1.7976931348623157e308, -2.5, 1e14,
                                9.99e14, 0.00012, 3e-4, 2.2250738585072014e-308};
  // The fixed seed brings a failing value back on the next run.
  std::mt19937_64 rng(31);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can form an infinity or a NaN, which JSON cannot express.
    if (!std::isfinite(d)) continue;
    // Odd rounds use the raw bits, which spread over the whole exponent range and mostly need an
    // exponent. Even rounds scale an integer below 100000 by a power of two from -60 to 59, which
    // brings in many numbers written without one.
    values.push_back(i % 2 ? d : std::ldexp(double(rng() % 100000), int(rng() % 120) - 60));
  }
  for (double d : values) {
    auto ours = json_value_to_bytes(json_document_from_tree(vm::JsonValue::of_float(d)));
    ASSERT_TRUE(ours);
    const std::string theirs = nlohmann::json(d).dump();
    // The text must read back to the very same bits, so a shorter form that loses precision fails
    // here.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(ours->c_str(), nullptr)), std::bit_cast<uint64_t>(d))
        << *ours;
    EXPECT_LE(ours->size(), theirs.size()) << *ours << " vs " << theirs;
    EXPECT_EQ(ours->find('e') == std::string::npos, theirs.find('e') == std::string::npos)
        << *ours << " vs " << theirs;
    EXPECT_EQ(ours->find('.') == std::string::npos, theirs.find('.') == std::string::npos)
        << *ours << " vs " << theirs;
    if (ours->size() == theirs.size() && ours->find('e') != std::string::npos) {
      // Compares the exponent as text, including its sign and the padding to two digits, as in
      // e-05.
      EXPECT_EQ(ours->substr(ours->find('e')), theirs.substr(theirs.find('e'))) << *ours;
    }
  }
  const std::string edges[] = {"1.0", "-0.0", "0.0", "100000.0", "100000000000000.0", "1e+15",
                               "0.0001", "1e-05", "1.5e-05", "1e+300", "5e-324"};
  // Paired with edges by position, so both lists must keep the same order and length. They fix the
  // switch to exponent form at 1e15 and below 0.0001, and the shortest digits, such as 5e-324 for
  // the smallest double.
  const double edge_values[] = {1.0, -0.0, 0.0, 1e5, 1e14, 1e15, 1e-4, 1e-5, 1.5e-5, 1e300, 5e-324};
  for (size_t i = 0; i < std::size(edges); ++i) {
    EXPECT_EQ(*json_value_to_bytes(json_document_from_tree(vm::JsonValue::of_float(edge_values[i]))),
              edges[i]);
  }
}

}  // namespace
}  // namespace tuvo::runtime::runtime_json_test
