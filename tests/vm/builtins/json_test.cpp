// The JSON reader and writer for programs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "vm/values/budget_buffer.hpp"
#include "vm/builtins/json.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/info/information_record.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/builtins/number_text.hpp"
#include "bytecode/objects.hpp"
#include "vm/values/value_object.hpp"
#include "text_call_fixture.hpp"

namespace tuvo::vm::testing::json_test {
namespace {

using builtins::json_read_text;
using builtins::JsonReadResult;

class JsonTest : public TextCallTest {
 protected:
  JsonReadResult read(std::string_view text) { return json_read_text(vm(), text); }
  // The byte an invalid text is reported at.
  uint64_t error_at(std::string_view text) {
    JsonReadResult r = read(text);
    EXPECT_EQ(r.status, ErrorCode::Ok) << text;
    EXPECT_FALSE(r.valid) << text;
    return r.position;
  }
  Slot value(std::string_view text) {
    JsonReadResult r = read(text);
    EXPECT_EQ(r.status, ErrorCode::Ok) << text;
    EXPECT_TRUE(r.valid) << text << " invalid at " << r.position;
    return r.value;
  }
  std::string write(const Slot& s) { return text("json_stringify", {s}); }
  ErrorCode write_code(const Slot& s) { return call("json_stringify", {s}); }
};

TEST_F(JsonTest, ErrorPositions) {
  struct Case {
    std::string text;
    uint64_t at;
  };
  const Case cases[] = {
      {"", 0},          {"   ", 3},        {"[1,]", 3},        {"01", 1},
      {"1 2", 2},       {"1e400", 5},      {"tru", 0},         {"\"a", 2},
      {"-", 1},         {"-a", 1},         {"1.", 2},          {"1.e5", 2},
      {"1e+", 3},       {"[1 2]", 3},      {"{\"a\" 1}", 5},   {"{\"a\":1,}", 7},
      {"{1:2}", 1},     {"[", 1},          {"{", 1},           {"\"\\x\"", 3},
      {"\"\\u12\"", 3}, {"\"\\u12G4\"", 5}, {"\"\\u0000\"", 7},  {"\"\\udc00\"", 7},
      {"\"\\ud800\"", 7}, {"\"\\ud800\\u0041\"", 13}, {"\"a\x01\"", 3},
      {"nul", 0},       {"[true false]", 6}, {"\"\\", 2},      {"x", 0},
      {std::string("[1]\0", 4), 0},     {std::string("\0", 1), 0},
      {std::string("\"a\0\"", 4), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(error_at(c.text), c.at) << c.text;
}

TEST_F(JsonTest, ScalarsStringsAndBigIntegers) {
  EXPECT_TRUE(value("null").value.is_null());
  EXPECT_EQ(value(" true ").value.as_bool(), true);
  EXPECT_EQ(value("-2.5e1").value.as_number(), -25);
  Slot neg_zero = value("-0");
  EXPECT_TRUE(std::signbit(neg_zero.value.as_number()));
  EXPECT_EQ(write(neg_zero), "0");

  struct Big {
    const char* text;
    bool is_string;
  };
  for (const Big& b : {Big{"12345678901234567890", true}, Big{"-9007199254740993", true},
                       Big{"9007199254740993", true}, Big{"9007199254740992", false},
                       Big{"-9007199254740992", false}, Big{"12345678901234567890.0", false},
                       Big{"1e20", false}}) {
    Slot v = value(b.text);
    if (b.is_string) {
      ASSERT_TRUE(v.value.is_string()) << b.text;
      EXPECT_EQ(v.value.string_view(), b.text);
    } else {
      EXPECT_TRUE(v.value.is_number()) << b.text;
    }
  }
  EXPECT_FALSE(read("0000").valid);  // a leading zero takes no more digits
  EXPECT_EQ(value("0.1").value.as_number(), 0.1);
  EXPECT_EQ(value("2.2250738585072011e-308").value.as_number(), 2.2250738585072011e-308);
  EXPECT_EQ(value("1e-400").value.as_number(), 0.0);

  EXPECT_EQ(value("\"\\ud83d\\ude00\"").value.string_view(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(value("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"").value.string_view(),
            "\"\\/\b\f\n\r\t\xC3\xA9");
  EXPECT_EQ(value("\"pre\\nmid\xC3\xA9post\"").value.string_view(), "pre\nmid\xC3\xA9post");
}

TEST_F(JsonTest, ContainersKeepOrderAndRepeatedKeysReplace) {
  Slot a = value("[1, [2, 3], {}, []]");
  auto items = elements(a);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].value.as_number(), 1);
  EXPECT_EQ(elements(items[1]).size(), 2u);

  Slot m = value("{\"a\": 1, \"b\": 2, \"a\": 3}");
  SharedMap& map = *m.value.get<Variant::Map>();
  ASSERT_EQ(map.object.entries.size(), 2u);
  EXPECT_EQ(map.object.entries[0].key->view(), "a");
  EXPECT_EQ(map.object.entries[0].value.value.as_number(), 3);

  // Past the linear lookup too.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"again\"}";
  Slot bm = value(big);
  SharedMap& bmap = *bm.value.get<Variant::Map>();
  ASSERT_EQ(bmap.object.entries.size(), 40u);
  EXPECT_EQ(bmap.object.entries[7].value.value.string_view(), "again");
}

// Strings whose text between the quotation marks was read before share the earlier string;
// the shared string must be exactly what reading the text again would give, for keys and
// values, escaped or not, short or past the shared length, and a different text of the same
// length or hash slot must not be taken for it.
TEST_F(JsonTest, RepeatedStringTextsReadTheSameAsFresh) {
  struct Literal {
    const char* raw;
    std::string text;
  };
  const std::string long_text(70, 'q');
  const Literal vocabulary[] = {
      {"\"a\"", "a"},
      {"\"b\"", "b"},
      {"\"\\u0041\"", "A"},
      {"\"A\"", "A"},
      {"\"x\\\"y\"", "x\"y"},
      {"\"x\\\\\"", "x\\"},
      {"\"\\ud83d\\ude00 \xC3\xA9\"", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"\"tab\\there\"", "tab\there"},
      {"\"\"", ""},
      {"\"ab\"", "ab"},
      {"\"ba\"", "ba"},
  };
  const std::string long_raw = "\"" + long_text + "\"";
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20; ++round) {
    std::string text = "[";
    std::vector<std::string> expected;
    const int n = 50 + int(rng() % 200);
    for (int i = 0; i < n; ++i) {
      if (i) text += ',';
      const size_t pick = rng() % (std::size(vocabulary) + 1);
      if (pick == std::size(vocabulary)) {
        text += long_raw;
        expected.push_back(long_text);
      } else if (rng() % 3 == 0) {
        // As a key of a one-member object, the value a number.
        text += "{" + std::string(vocabulary[pick].raw) + ":" + std::to_string(i) + "}";
        expected.push_back("key:" + vocabulary[pick].text);
      } else {
        text += vocabulary[pick].raw;
        expected.push_back(vocabulary[pick].text);
      }
    }
    text += "]";
    auto items = elements(value(text));
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].value.is(Variant::Map)) {
        SharedMap& map = *items[i].value.get<Variant::Map>();
        ASSERT_EQ(map.object.entries.size(), 1u);
        EXPECT_EQ("key:" + std::string(map.object.entries[0].key->view()), expected[i]);
      } else {
        EXPECT_EQ(items[i].value.string_view(), expected[i]) << i;
      }
    }
  }
  // A text that was refused is never taken for a later equal one.
  EXPECT_EQ(error_at("[\"a\x01\",\"a\x01\"]"), 4u);
}

// A repeated key is found whatever its spelling: escaped or not, past the length the string
// cache covers, and when the second object of the text takes its keys from the cache.
TEST_F(JsonTest, RepeatedKeysMatchWhateverTheirSpelling) {
  const std::string long_key(70, 'k');
  const std::string long_escaped = long_key.substr(0, 69) + "\\u006b";
  struct Case {
    std::string object;
    std::vector<std::pair<std::string, double>> entries;
  };
  const Case cases[] = {
      {"{\"a\":1,\"\\u0061\":2}", {{"a", 2}}},
      {"{\"\\u0061\":1,\"a\":2,\"b\":3}", {{"a", 2}, {"b", 3}}},
      {"{\"x\\\"\":1,\"x\\u0022\":2}", {{"x\"", 2}}},
      {"{\"" + long_key + "\":1,\"b\":2,\"" + long_escaped + "\":3}", {{long_key, 3}, {"b", 2}}},
      {"{\"ab\":1,\"ba\":2,\"\":3,\"\":4}", {{"ab", 1}, {"ba", 2}, {"", 4}}},
  };
  for (const Case& c : cases) {
    Slot both = value("[" + c.object + "," + c.object + "]");
    for (const Slot& item : elements(both)) {
      SharedMap& map = *item.value.get<Variant::Map>();
      ASSERT_EQ(map.object.entries.size(), c.entries.size()) << c.object;
      for (size_t i = 0; i < c.entries.size(); ++i) {
        EXPECT_EQ(map.object.entries[i].key->view(), c.entries[i].first) << c.object;
        EXPECT_EQ(map.object.entries[i].value.value.as_number(), c.entries[i].second) << c.object;
      }
    }
  }
}

// A string read many times is one string whose count is exactly its holders once the text
// is read: the reader keeps no reference past its end and gives back none it did not take.
TEST_F(JsonTest, SharedStringsCountEveryHolder) {
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += (i ? "," : "") + std::string(i % 3 ? "\"same\"" : "{\"same\":0}");
  text += "]";
  Slot v = value(text);
  SharedArray& array = *v.value.get<Variant::Array>();
  ASSERT_EQ(array.object.size(), 300u);
  const RcHeader* first = array.object.slots()[1].value.shared_header();
  for (uint64_t i = 0; i < 300; ++i) {
    const Value& item = array.object.slots()[i].value;
    const RcHeader* h = item.is(Variant::Map)
                            ? rc_header_of(item.get<Variant::Map>()->object.entries[0].key.get())
                            : item.shared_header();
    ASSERT_EQ(h, first) << i;
  }
  EXPECT_EQ(first->strong.load(), 300u);
  v = Slot();
}

// Keys come out in ascending byte order however they share their first bytes: longer and
// shorter keys with a common eight-byte start, a key that begins another, multi-byte characters,
// the empty key. A key with a NUL byte sorts right after the key it extends, which decides
// which refusal comes first.
TEST_F(JsonTest, WriterKeyOrderAcrossSharedPrefixes) {
  std::vector<std::string> keys = {"key_10_5", "key_10_50", "key_1_999", "key_100", "kez",
                                   "",         "\xf4\x8f\xbf\xbf", "key_10_4z", "key_10_", "key_10",
                                   "abcdefgh", "abcdefghi", "abcdefgg",  "\xc3\xa9t\xc3\xa9", "B"};
  std::vector<std::pair<std::string, Slot>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], num(double(i))});
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::string expected = "{";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) expected += ',';
    expected += "\"" + keys[order[i]] + "\":" + std::to_string(order[i]);
  }
  expected += "}";
  EXPECT_EQ(write(map(entries)), expected);

  // "a" sorts before "a\0", so its NaN is refused (22) before the NUL key (27).
  EXPECT_EQ(write_code(map({{std::string("a\0", 2), num(1)}, {"a", num(NAN)}})),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(write_code(map({{std::string("a\0", 2), num(NAN)}, {"a", num(1)}})), ErrorCode::Parse);
}

// Strings of every length up to past two sixteen-byte steps, with one byte at each place:
// bytes the writer escapes (and a byte 0, refused) must be found wherever they fall, and
// bytes next to them in value (space, DEL, UTF-8 lead and continuation bytes) must not.
TEST_F(JsonTest, WriterFindsEscapesAtEveryPlace) {
  struct Byte {
    std::string in;
    std::string out;
  };
  const Byte bytes[] = {{"\"", "\\\""},     {"\\", "\\\\"},     {"\x01", "\\u0001"},
                        {"\x1f", "\\u001f"}, {"\n", "\\u000a"},     {" ", " "},
                        {"\x7f", "\x7f"},     {"\xC3\xA9", "\xC3\xA9"}, {"!", "!"}};
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const Byte& b : bytes) {
        const std::string in = std::string(at, 'x') + b.in + std::string(length - at, 'y');
        const std::string out =
            "\"" + std::string(at, 'x') + b.out + std::string(length - at, 'y') + "\"";
        ASSERT_EQ(write(str(in)), out) << length << " " << at;
        // As a key: alone, and after another key (the empty key sorts first).
        ASSERT_EQ(write(map({{in, num(1)}})), "{" + out + ":1}") << length << " " << at;
        ASSERT_EQ(write(map({{in, num(1)}, {"", array({})}})), "{\"\":[]," + out + ":1}")
            << length << " " << at;
      }
      const std::string with_nul = std::string(at, 'x') + std::string(1, '\0') +
                                   std::string(length - at, 'y');
      ASSERT_EQ(write_code(str(with_nul)), ErrorCode::Parse) << length << " " << at;
      ASSERT_EQ(write_code(map({{with_nul, num(1)}})), ErrorCode::Parse) << length << " " << at;
    }
  }
}

// The reader's string scans at every length and place, as a value and as a key: a control
// byte is refused at the byte after it, an unterminated string at the end, and escapes and
// multi-byte characters read back wherever they fall.
TEST_F(JsonTest, ReaderFindsStringEndsAtEveryPlace) {
  for (size_t length = 0; length <= 40; ++length) {
    const std::string unterminated = "\"" + std::string(length, 'x');
    EXPECT_EQ(error_at(unterminated), length + 1) << length;
    for (size_t at = 0; at <= length; ++at) {
      const std::string x(at, 'x'), y(length - at, 'y');
      EXPECT_EQ(error_at("\"" + x + "\x01" + y + "\""), at + 2) << length << " " << at;
      EXPECT_EQ(error_at("{\"" + x + "\x1f" + y + "\":1}"), at + 3) << length << " " << at;
      const struct {
        std::string raw, text;
      } pieces[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\xC3\xA9", "\xC3\xA9"}, {"\\u00e9", "\xC3\xA9"}};
      for (const auto& piece : pieces) {
        const std::string want = x + piece.text + y;
        ASSERT_EQ(value("\"" + x + piece.raw + y + "\"").value.string_view(), want);
        Slot m = value("{\"" + x + piece.raw + y + "\":1}");
        ASSERT_EQ(m.value.get<Variant::Map>()->object.entries[0].key->view(), want);
      }
    }
  }
}

TEST_F(JsonTest, DepthLimit) {
  auto nested = [](int n, std::string_view inner) {
    return std::string(size_t(n), '[') + std::string(inner) + std::string(size_t(n), ']');
  };
  EXPECT_TRUE(read(nested(129, "")).valid);
  EXPECT_EQ(read(nested(129, "1")).status, ErrorCode::Limit);
  EXPECT_TRUE(read(nested(128, "1")).valid);
  EXPECT_EQ(call("json_parse", {str(nested(129, "1"))}), ErrorCode::Limit);
  EXPECT_EQ(call("json_parse", {str(nested(100000, ""))}), ErrorCode::Limit);

  // The writer stops alike: a value at depth 129.
  Slot deep = num(1);
  for (int i = 0; i < 129; ++i) deep = array({deep});
  EXPECT_EQ(write_code(deep), ErrorCode::Limit);
  Slot ok = array({});
  for (int i = 0; i < 128; ++i) ok = array({ok});
  EXPECT_EQ(write_code(ok), ErrorCode::Ok);
  // The same limit holds for the elements of an array the reader stored packed.
  Slot read_deep = value(nested(128, "1,true"));
  EXPECT_EQ(write(read_deep), nested(128, "1,true"));
  EXPECT_EQ(write_code(array({read_deep})), ErrorCode::Limit);
}

// Arrays of null, numbers and booleans are stored packed by the reader; they read, change
// and write back as any other array.
TEST_F(JsonTest, ScalarArraysReadChangeAndWriteBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"[1,-0,true,null,2.5,false]", "[1,0,true,null,2.5,false]"},
      {"[1e17,-3,0.5,123456789012345]", "[1e+17,-3,0.5,123456789012345]"},
      {"[[1,2],[3,\"x\"],[]]", "[[1,2],[3,\"x\"],[]]"},
      {"{\"b\":[null],\"a\":[0.5]}", "{\"a\":[0.5],\"b\":[null]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(value(c.text)), c.written) << c.text;
  // A text's big integer stays a string, so its array is a slot array from the start.
  EXPECT_EQ(write(value("[1,12345678901234567890]")), "[1,\"12345678901234567890\"]");

  Slot a = value("[1,2,3]");
  ASSERT_EQ(call("array_push", {a, str("s")}), ErrorCode::Ok);
  ASSERT_EQ(call("array_push", {a, array({num(4)})}), ErrorCode::Ok);
  EXPECT_EQ(write(a), "[1,2,3,\"s\",[4]]");
  auto items = elements(a);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].value.as_number(), 1);
  EXPECT_TRUE(std::signbit(elements(value("[-0]"))[0].value.as_number()));
}

// Whole numbers below 10^15 take the writer's own digit route; every number's text must be
// the number text, in an array of numbers only (packed) and beside a string alike.
TEST_F(JsonTest, NumbersAreWrittenWithTheNumberText) {
  std::vector<double> xs = {1, -1, 9, 10, 99, 100, 1e8 - 1, 1e8, 1e15 - 1, -(1e15 - 1), 1e15,
                            -1e15, 4294967296.0, -4294967297.0, 0.5, -2.5, 1e-5, 1e17};
  std::mt19937_64 rng(41);
  for (int i = 0; i < 4000; ++i) {
    const double whole = double(rng() >> (rng() % 64));
    xs.push_back(i % 2 ? whole : -whole);
    xs.push_back(std::ldexp(double(rng() % 1000000), int(rng() % 40) - 20));
    xs.push_back(double(rng() % 1000000) / 997.0);
  }
  for (double x : xs) {
    const std::string want = std::string(builtins::number_text(x).view());
    EXPECT_EQ(write(array({num(x)})), "[" + want + "]") << want;
    EXPECT_EQ(write(array({str("s"), num(x)})), "[\"s\"," + want + "]") << want;
  }
}

TEST_F(JsonTest, ParseHostCall) {
  Slot out;
  ASSERT_EQ(call("json_parse", {str("[1,]")}, &out), ErrorCode::Ok);
  auto pair = elements(out);
  EXPECT_FALSE(pair[0].value.as_bool());
  EXPECT_EQ(pair[1].value.string_view(), "invalid JSON at byte 3");
  EXPECT_EQ(call("json_parse", {num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("json_parse", {}), ErrorCode::Type);
  // A text that parses becomes an information value carrying its evidence.
  ASSERT_EQ(call("json_parse", {str("{\"a\":1}")}, &out), ErrorCode::Ok);
  auto parsed = elements(out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(parsed[0].value.as_bool());
  EXPECT_TRUE(parsed[1].value.is(Variant::Map));
  EXPECT_TRUE(parsed[1].information);
  EXPECT_TRUE(parsed[1].derivation);
}

// A text of several megabytes is written through storage that grows, moves and changes kind
// many times while the writer's direct routes write into it: the bytes must come back exactly.
TEST_F(JsonTest, LargeTextsReadAndWriteBackByteForByte) {
  ASSERT_EQ(heap_set_limit(*vm().heap, uint64_t{1} << 31), ErrorCode::Ok);
  std::string text = "[";
  for (int i = 0; text.size() < (size_t{9} << 20); ++i) {
    if (i > 0) text += ',';
    text += "{\"a\":\"x\\u000ay \\\"q\\\" \xC3\xA9\",\"b\":[" + std::to_string(i) +
            ",2.5,\"a string of some forty bytes, no escapes\"],\"c" + std::to_string(i % 7) +
            "\":null}";
  }
  text += "]";
  EXPECT_EQ(write(value(text)), text);
}

TEST_F(JsonTest, ParseOverTheBudgetFails) {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += "\"some text\",";
  text += "1]";
  Slot arg = str(text);
  ASSERT_EQ(heap_set_limit(*vm().heap, heap_used(*vm().heap) + 20000), ErrorCode::Ok);
  EXPECT_EQ(read(text).status, ErrorCode::Oom);
  EXPECT_EQ(call("json_parse", {arg}), ErrorCode::Oom);
}

// An array too long for the budget fails after a few growth steps: its element stack
// doubles, takes the exact retry once and then fails, and does not grow one element at a
// time up to the limit (which made the time to fail the square of the length).
TEST_F(JsonTest, ParseOfALongArrayFailsAfterFewGrowthSteps) {
  for (uint64_t elements : {uint64_t{60'000}, uint64_t{240'000}}) {
    SCOPED_TRACE(elements);
    std::string text = "[";
    for (uint64_t i = 0; i + 1 < elements; ++i) text += "0,";
    text += "0]";
    Slot arg = str(text);
    // Room for the element stack to double past three quarters of the array and fail there.
    ASSERT_EQ(heap_set_limit(*vm().heap, heap_used(*vm().heap) + elements * 104 * 3 / 4),
              ErrorCode::Ok);
    const uint64_t steps = heap_allocation_count(*vm().heap, 0);
    EXPECT_EQ(call("json_parse", {arg}), ErrorCode::Oom);
    EXPECT_LT(heap_allocation_count(*vm().heap, 0) - steps, 64u);
    ASSERT_EQ(heap_set_limit(*vm().heap, kDefaultHeapLimit), ErrorCode::Ok);
  }
}

// json_parse builds the information record's copy of the parsed value directly; the
// capture information_new makes over the same value is the reference. Each case runs both on
// fresh machines from the same parse, with the budget ending at many points of the copy.
struct CopyFigures {
  ErrorCode code = ErrorCode::Ok;
  uint64_t before = 0;  // used when the copy starts
  HeapFigures heap;              // when the copy is made (or refused)
  uint64_t used_after_drop = 0;  // everything dropped and dead strings swept
  std::string copy_text;         // the copy written back, on success
  uint64_t distinct_strings = 0;  // string objects of the copy (shared ones once)
  uint64_t key_references = 0;    // the references counted on the copy's keys, each key once
  bool shares_a_container = false;

  bool operator==(const CopyFigures&) const = default;
};

void PrintTo(const CopyFigures& f, std::ostream* os) {
  *os << "code " << int(f.code) << " before " << f.before << " " << f.heap << " after drop " << f.used_after_drop << " distinct " << f.distinct_strings
      << " key references " << f.key_references << " shares " << f.shares_a_container
      << " text " << f.copy_text;
}

// The string objects and the containers a value reaches.
void reach(const Value& v, std::set<const void*>& strings, std::set<const void*>& containers) {
  if (v.is_string()) strings.insert(v.identity());
  if (v.is(Variant::Array)) {
    containers.insert(v.identity());
    for (const Slot& e : v.get<Variant::Array>()->object.slots()) reach(e.value, strings, containers);
  }
  if (v.is(Variant::Map)) {
    containers.insert(v.identity());
    for (const MapEntry& e : v.get<Variant::Map>()->object.entries) {
      strings.insert(e.key.get());
      reach(e.value.value, strings, containers);
    }
  }
}

// The references counted on the distinct map keys a value reaches.
uint64_t key_references(const Value& v, std::set<const void*>& seen) {
  uint64_t total = 0;
  if (v.is(Variant::Array)) {
    for (const Slot& e : v.get<Variant::Array>()->object.slots()) total += key_references(e.value, seen);
  }
  if (v.is(Variant::Map)) {
    for (const MapEntry& e : v.get<Variant::Map>()->object.entries) {
      if (seen.insert(e.key.get()).second) {
        total += e.key.header()->strong.load(std::memory_order_relaxed);
      }
      total += key_references(e.value.value, seen);
    }
  }
  return total;
}

enum class CopyWay { Capture, Direct };

void capture_copy(Slot& out, Vm& vm, const Slot& source, void*) {
  SnapshotContext ctx = new_snapshot_context();
  detach_and_capture(out, vm, source, ctx);
}

// Parses `text` with room to spare, leaves `room` bytes for the copy and makes the
// information value the chosen way.
CopyFigures copy_figures(std::string_view text, uint64_t room, CopyWay way) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  Heap& heap = *vm->heap;
  CopyFigures f;
  {
    JsonReadResult read = json_read_text(*vm, text);
    EXPECT_TRUE(read.valid);
    f.before = heap_used(heap);
    EXPECT_EQ(heap_set_limit(heap, f.before + room), ErrorCode::Ok);
    Slot out;
    f.code = info::information_new_captured(
        *vm, read.value, way == CopyWay::Direct ? builtins::capture_parsed_value : capture_copy,
        nullptr, out);
    f.heap = heap_figures(heap);
    EXPECT_EQ(heap_set_limit(heap, kDefaultHeapLimit), ErrorCode::Ok);
    if (f.code == ErrorCode::Ok) {
      const Slot& copy = out.information->state.current;
      auto buffer = builtins::budget_buffer_with_capacity(vm->heap, 0);
      EXPECT_TRUE(buffer.has_value());
      EXPECT_EQ(builtins::json_write(*vm, copy.value, *buffer), ErrorCode::Ok);
      f.copy_text = std::string(buffer->view());
      builtins::budget_buffer_release(*buffer);
      std::set<const void*> strings, containers, source_strings, source_containers;
      reach(copy.value, strings, containers);
      reach(read.value.value, source_strings, source_containers);
      f.distinct_strings = strings.size();
      std::set<const void*> seen_keys;
      f.key_references = key_references(copy.value, seen_keys);
      for (const void* c : containers) f.shares_a_container |= source_containers.count(c) > 0;
    }
  }
  heap_sweep(heap);
  f.used_after_drop = heap_used(heap);
  return f;
}

TEST(JsonParsedCopy, MatchesTheCaptureAtEveryBudget) {
  std::string many = "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) many += ',';
    many += "{\"k" + std::to_string(i % 5) + "\":[" + std::to_string(i) + ",\"w" +
            std::to_string(i % 3) + "\"],\"n\":null,\"s\":\"t" + std::to_string(i) + "\"}";
  }
  many += "]";
  // One key in more maps than a batch of references covers, and more keys in turn than the
  // copier keeps batches for.
  std::string keys = "[";
  for (int i = 0; i < 1100; ++i) {
    keys += std::string(i > 0 ? "," : "") + "{\"a\":" + std::to_string(i) + ",\"k" +
            std::to_string(i % 150) + "\":null}";
  }
  keys += "]";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"scalar", "12.5"},
      {"string", "\"text\""},
      {"empty containers", "[[],{},[{}]]"},
      {"packed and slot arrays", "[[1,2,true,null],[1,\"a\"],[-0.0]]"},
      {"shared strings and keys", "[{\"a\":\"x\",\"b\":\"x\"},{\"a\":\"x\",\"b\":\"y\\u0041\"}]"},
      {"big integers", "[12345678901234567890,12345678901234567890]"},
      {"many containers and strings", many},
      {"keys shared by many maps", keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CopyFigures full = copy_figures(c.text, uint64_t{1} << 30, CopyWay::Capture);
    ASSERT_EQ(full.code, ErrorCode::Ok);
    EXPECT_FALSE(full.shares_a_container);
    ASSERT_EQ(copy_figures(c.text, uint64_t{1} << 30, CopyWay::Direct), full);
    // Budgets that end before, inside and just after the copy (its bytes and the record's).
    const uint64_t cost = full.heap.peak - full.before;
    const uint64_t step = std::max<uint64_t>(1, cost / 300);
    int failures = 0;
    for (uint64_t room = 0; room <= cost + step; room += step) {
      SCOPED_TRACE(room);
      const CopyFigures want = copy_figures(c.text, room, CopyWay::Capture);
      failures += want.code != ErrorCode::Ok;
      ASSERT_EQ(copy_figures(c.text, room, CopyWay::Direct), want);
    }
    EXPECT_GT(failures, 0);
  }
}

TEST_F(JsonTest, WriterKeysEscapesAndRefusals) {
  EXPECT_EQ(write(map({{"b", num(1)}, {"a", num(2)}, {"B", num(3)}, {"ab", num(4)}})),
            "{\"B\":3,\"a\":2,\"ab\":4,\"b\":1}");
  EXPECT_EQ(write(str("a\nb")), "\"a\\u000ab\"");
  EXPECT_EQ(write(str("q\"b\\s/\x7f\xC3\xA9\x1f")), "\"q\\\"b\\\\s/\x7f\xC3\xA9\\u001f\"");
  EXPECT_EQ(write(array({Slot(), boolean(false), num(1e17), num(-3), num(0.5)})),
            "[null,false,1e+17,-3,0.5]");
  EXPECT_EQ(write_code(num(NAN)), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(write_code(array({num(INFINITY)})), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(write_code(str(std::string("a\0", 2))), ErrorCode::Parse);
  EXPECT_EQ(write_code(map({{std::string("k\0", 2), num(1)}})), ErrorCode::Parse);
  EXPECT_EQ(write_code(Slot(Value::function(2))), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(call("json_stringify", {}), ErrorCode::Type);
}

TEST_F(JsonTest, CyclesAreRefusedSharingIsWrittenTwice) {
  Slot inner = array({num(1)});
  EXPECT_EQ(write(array({inner, inner})), "[[1],[1]]");
  Slot self = array({});
  ASSERT_EQ(call("array_push", {self, self}), ErrorCode::Ok);
  EXPECT_EQ(write_code(self), ErrorCode::UnsupportedOperation);
  Slot m = map({});
  ASSERT_EQ(map_insert(m.value.get<Variant::Map>()->object, "me", array({m}), false),
            ErrorCode::Ok);
  EXPECT_EQ(write_code(m), ErrorCode::UnsupportedOperation);
  // Break the cycles so the test leaks nothing.
  self.value.get<Variant::Array>()->object.slots().clear();
  m.value.get<Variant::Map>()->object.entries.clear();
}

// Scalars before, between and after containers, in arrays and in maps (keys sorted first):
// every separator in place, and the first failing element in order decides the code.
TEST_F(JsonTest, MixedContainersWriteInOrder) {
  EXPECT_EQ(write(array({num(1), array({}), str("s"), map({{"k", Slot()}}), num(2)})),
            "[1,[],\"s\",{\"k\":null},2]");
  EXPECT_EQ(write(array({array({num(1)}), num(2)})), "[[1],2]");
  EXPECT_EQ(write(map({{"d", num(4)}, {"c", array({str("x")})}, {"a", num(1)}, {"b", map({})}})),
            "{\"a\":1,\"b\":{},\"c\":[\"x\"],\"d\":4}");
  EXPECT_EQ(write(map({{"b", array({})}, {"a", str("first")}})), "{\"a\":\"first\",\"b\":[]}");
  struct Refusal {
    Slot value;
    ErrorCode code;
  };
  const Refusal refusals[] = {
      // A NaN ahead of a NUL string, and the other way round.
      {array({num(1), num(NAN), str(std::string("\0", 1))}), ErrorCode::UnsupportedOperation},
      {array({array({str(std::string("\0", 1))}), num(NAN)}), ErrorCode::Parse},
      {map({{"b", num(NAN)}, {"a", array({str(std::string("\0", 1))})}}), ErrorCode::Parse},
      {map({{"a", num(INFINITY)}, {"b", array({str(std::string("\0", 1))})}}),
       ErrorCode::UnsupportedOperation},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(write_code(r.value), r.code);
}

// A class instance as the object model makes it: a handle naming an arena entry.
struct Instance {
  Slot slot;
  Rc<ArenaEntry> entry;
};
Instance make_instance(std::vector<bytecode::Field> fields, std::vector<Slot> values) {
  auto d = std::make_shared<bytecode::Descriptor>();
  d->qualified_name = "shapes.Point";
  d->fields = std::move(fields);
  Instance in;
  in.entry = make_rc<ArenaEntry>();
  in.entry->fields = std::move(values);
  auto handle = make_rc<ClassHandle>();
  handle->klass = d;
  handle->entry = in.entry.downgrade();
  in.slot = Slot(Value::shared<Variant::Class>(std::move(handle)));
  return in;
}
bytecode::Field field(std::string name, std::string visibility = "public") {
  bytecode::Field f;
  f.name = std::move(name);
  f.type = "number";
  f.visibility = std::move(visibility);
  return f;
}

TEST_F(JsonTest, ClassInstances) {
  Instance p = make_instance({field("y"), field("x")}, {num(2), num(1)});
  const std::string written = write(p.slot);
  EXPECT_EQ(written, "{\"$tuvo_value\":\"shapes.Point\",\"fields\":{\"x\":1,\"y\":2}}");
  // Reading it back gives a plain map.
  Slot back = value(written);
  EXPECT_TRUE(back.value.is(Variant::Map));
  Instance hidden = make_instance({field("x"), field("secret", "private")}, {num(1), num(2)});
  EXPECT_EQ(write_code(hidden.slot), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(write_code(array({hidden.slot})), ErrorCode::UnsupportedOperation);
}

// Names from a class descriptor are not string values: a text holding one that is not UTF-8
// still stops the process instead of becoming a string.
TEST_F(JsonTest, ClassNamesThatAreNotUtf8StopTheProcess) {
  Instance bad = make_instance({field("\xFF")}, {num(1)});
  Slot arg = array({str("ok"), bad.slot});
  EXPECT_DEATH((void)call("json_stringify", {arg}), "host call built text that is not UTF-8");
}

std::string hex_of(const void* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// The plain form the checking script prints (a little-endian machine).
std::string python_form(const Slot& s) {
  const Value& v = s.value;
  switch (v.variant()) {
    case Variant::Null: return "null";
    case Variant::Bool: return v.as_bool() ? "true" : "false";
    case Variant::Number: {
      const double x = v.as_number() == 0 ? 0.0 : v.as_number();
      return "n" + hex_of(&x, 8);
    }
    case Variant::String: return "s" + hex_of(v.string_view().data(), v.string_view().size());
    case Variant::Array: {
      std::string out = "[";
      bool first = true;
      for (const Slot& e : TextCallTest::elements(s)) {
        if (!first) out += ",";
        first = false;
        out += python_form(e);
      }
      return out + "]";
    }
    default: {
      std::vector<std::pair<std::string, std::string>> items;
      for (const MapEntry& e : v.get<Variant::Map>()->object.entries) {
        items.emplace_back(std::string(e.key->view()), python_form(e.value));
      }
      std::sort(items.begin(), items.end());
      std::string out = "{";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += "s" + hex_of(items[i].first.data(), items[i].first.size()) + ":" + items[i].second;
      }
      return out + "}";
    }
  }
}

// Random nested values: written, read back and compared; and read by Python's json module.
class JsonRoundTrip : public JsonTest {
 protected:
  Slot random_value(std::mt19937_64& rng, int depth) {
    const int kind = int(rng() % (depth > 4 ? 4 : 6));
    switch (kind) {
      case 0: return Slot();
      case 1: return boolean(rng() % 2);
      case 2: {
        double x;
        if (rng() % 2) {
          x = double(int64_t(rng() % 2000000) - 1000000);
        } else {
          const uint64_t bits = rng();
          std::memcpy(&x, &bits, 8);
          if (!std::isfinite(x)) x = 1.5;
        }
        return num(x);
      }
      case 3: {
        std::string s;
        const int n = int(rng() % 8);
        static const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "/",
                                       "\xF0\x9F\x98\x80", " ", "\x7f"};
        for (int i = 0; i < n; ++i) s += pieces[rng() % 10];
        return str(s);
      }
      case 4: {
        std::vector<Slot> items;
        const int n = int(rng() % 5);
        for (int i = 0; i < n; ++i) items.push_back(random_value(rng, depth + 1));
        return array(std::move(items));
      }
      default: {
        std::vector<std::pair<std::string, Slot>> entries;
        const int n = int(rng() % 5);
        for (int i = 0; i < n; ++i) {
          entries.emplace_back("k" + std::to_string(rng() % 7) + (rng() % 2 ? "\xC3\xA9" : ""),
                               random_value(rng, depth + 1));
        }
        return map(std::move(entries));
      }
    }
  }
};

TEST_F(JsonRoundTrip, WriteThenReadGivesAnEqualValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    Slot v = random_value(rng, 0);
    const std::string t = write(v);
    Slot back = value(t);
    EXPECT_EQ(write(back), t);
  }
}

TEST_F(JsonRoundTrip, PythonReadsTheTextBack) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  std::mt19937_64 rng(11);
  const std::string dir = ::testing::TempDir();
  const std::string lines_path = dir + "/tuvo_json_lines.txt";
  const std::string back_path = dir + "/tuvo_json_back.txt";
  std::vector<std::string> texts;
  {
    std::ofstream f(lines_path, std::ios::binary);
    for (int i = 0; i < 200; ++i) {
      texts.push_back(write(random_value(rng, 0)));
      f << texts.back() << "\n";
    }
  }
  // Python reads every line and prints its data in a plain form (numbers and texts as the
  // hexadecimal of their bytes, keys sorted); our reading of the text must print the same.
  const std::string script =
      "import json,struct,sys\n"
      "def enc(v):\n"
      "  if v is None: return 'null'\n"
      "  if v is True: return 'true'\n"
      "  if v is False: return 'false'\n"
      "  if isinstance(v,(int,float)): return 'n'+struct.pack('<d',float(v)).hex()\n"
      "  if isinstance(v,str): return 's'+v.encode().hex()\n"
      "  if isinstance(v,list): return '['+','.join(enc(x) for x in v)+']'\n"
      "  ks=sorted(v, key=lambda s: s.encode())\n"
      "  return '{'+','.join('s'+k.encode().hex()+':'+enc(v[k]) for k in ks)+'}'\n"
      "out=open(sys.argv[2],'w',encoding='utf-8')\n"
      "for line in open(sys.argv[1],encoding='utf-8'):\n"
      "  out.write(enc(json.loads(line))+'\\n')\n";
  const std::string script_path = dir + "/tuvo_json_check.py";
  std::ofstream(script_path) << script;
  ASSERT_EQ(std::system(("python3 " + script_path + " " + lines_path + " " + back_path).c_str()), 0);
  // Our own reading of each text, encoded the way the script does, must match its line.
  std::ifstream back(back_path, std::ios::binary);
  std::string line;
  for (const std::string& t : texts) {
    ASSERT_TRUE(std::getline(back, line));
    Slot v = value(t);
    EXPECT_EQ(python_form(v), line) << t;
  }
}

}  // namespace
}  // namespace tuvo::vm::testing::json_test
