// The string, environment and type host calls, through the host-call switch.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.hpp"
#include "vm/builtins/strings.hpp"
#include "vm/builtins/unicode_case.hpp"
#include "vm/exec/vm_step.hpp"
#include "text_call_fixture.hpp"

namespace tuvo::vm::testing::strings_test {
namespace {

using builtins::char_to_lower;
using builtins::char_to_upper;

class StringCallTest : public TextCallTest {};

const std::string kHello = "h\xC3\xA9llo";  // h, é (two bytes), llo

// string_concat charges a text buffer of the result's size and holds it while the string
// is made, for short results (built without the buffer) and long ones alike: the peak, the
// count of growth steps and the limit that refuses are the same on both sides of the bound.
TEST_F(StringCallTest, ConcatenationChargesTheSameForShortAndLongResults) {
  // 256 and 257 differ by one byte, so a change of method between them must not show in the
  // figures.
  for (uint64_t total : {uint64_t{0}, uint64_t{3}, uint64_t{256}, uint64_t{257}, uint64_t{600}}) {
    SCOPED_TRACE(total);
    std::string want;
    for (uint64_t i = 0; i < total; ++i) want += static_cast<char>('a' + i % 26);
    // The text is cut in two so that there is something to join; 257 splits into 128 and 129, and
    // 0 gives two empty strings.
    std::vector<Slot> args = {str(want.substr(0, total / 2)), str(want.substr(total / 2))};
    Heap& heap = *vm().heap;
    ASSERT_EQ(heap_set_limit(heap, kDefaultHeapLimit), ErrorCode::Ok);
    // Garbage is cleared before the baseline is read, so a later sweep cannot lower the use and
    // spoil the sums below.
    heap_sweep(heap);
    uint64_t used, peak, steps;
    {
      // The counters are read under the heap's own lock, in a scope that ends before the call,
      // which may need that lock itself.
      auto g = heap.lock.lock();
      used = heap.used;
      peak = heap.peak;
      steps = heap.allocations;
    }
    Slot out;
    ASSERT_EQ(call("string_concat", args, &out), ErrorCode::Ok);
    EXPECT_EQ(out.value.string_view(), want);
    {
      auto g = heap.lock.lock();
      // Buffer and string are held together: for a total of 256 that is 256 + 257 = 513 bytes
      // above the baseline. The maximum is needed because an earlier peak may already be higher.
      EXPECT_EQ(heap.peak, std::max(peak, used + total + total + 1));
      // One step for the buffer and one for the string; an empty result takes no buffer step.
      EXPECT_EQ(heap.allocations, steps + (total > 0 ? 2 : 1));
      // The buffer has been given back by now, and the string keeps its length plus one.
      EXPECT_EQ(heap.used, used + total + 1);
    }
    // The result is dropped before the limit is lowered, since its own bytes would otherwise count
    // against it. For a total of 3 the call is then refused with 6 bytes left and passes with 7.
    out = Slot();
    // One byte short of the buffer and the string together is refused; exactly enough is not.
    ASSERT_EQ(heap_set_limit(heap, used + 2 * total), ErrorCode::Ok);
    EXPECT_EQ(call("string_concat", args), ErrorCode::Oom);
    ASSERT_EQ(heap_set_limit(heap, used + 2 * total + 1), ErrorCode::Ok);
    EXPECT_EQ(call("string_concat", args), ErrorCode::Ok);
    // The next round makes its argument strings before it sets the limit, so the normal limit has
    // to be back by then.
    ASSERT_EQ(heap_set_limit(heap, kDefaultHeapLimit), ErrorCode::Ok);
  }
}

TEST_F(StringCallTest, ByteSlicesAndRanges) {
  // Lengths and offsets here count bytes, and é takes two of them.
  EXPECT_EQ(number("string_length", {str(kHello)}), 6);
  EXPECT_EQ(text("string_slice", {str(kHello), num(0), num(1)}), "h");
  EXPECT_EQ(text("string_slice", {str(kHello), num(1), num(3)}), "\xC3\xA9");
  // A start equal to the length is allowed when the end is the same, and gives the empty string.
  EXPECT_EQ(text("string_slice", {str(kHello), num(6), num(6)}), "");
  struct Case {
    double start, end;
    ErrorCode code;
  };
  // Type is for numbers that cannot be an offset: fractions, negatives and NaN. Limit is for
  // offsets that do not fit this string: past the end, reversed, or between the two bytes of é,
  // which lie at 1 and 2. Infinity counts as past the end.
  for (const Case& c : {Case{3, 10, ErrorCode::Limit}, Case{2, 1, ErrorCode::Limit},
                        Case{2, 3, ErrorCode::Limit},  // inside é
                        Case{0, 2, ErrorCode::Limit}, Case{1.5, 2, ErrorCode::Type},
                        Case{-1, 2, ErrorCode::Type}, Case{0, NAN, ErrorCode::Type},
                        Case{0, INFINITY, ErrorCode::Limit}}) {
    EXPECT_EQ(call("string_slice", {str(kHello), num(c.start), num(c.end)}), c.code)
        << c.start << ".." << c.end;
  }
  // Unlike a slice, a single byte may be taken from inside a character; this is the first byte of
  // é.
  EXPECT_EQ(number("string_byte_at", {str(kHello), num(1)}), 0xC3);
  EXPECT_EQ(call("string_byte_at", {str(""), num(0)}), ErrorCode::Limit);
  EXPECT_EQ(call("string_byte_at", {str("a"), num(1.5)}), ErrorCode::Type);
  EXPECT_EQ(call("string_byte_at", {str("a"), num(-1)}), ErrorCode::Type);
  EXPECT_EQ(call("string_length", {num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("string_length", {}), ErrorCode::Type);
}

TEST_F(StringCallTest, ConcatJoinHexUnescape) {
  EXPECT_EQ(text("string_concat", {}), "");
  EXPECT_EQ(text("string_concat", {str("ab"), str(""), str("c")}), "abc");
  EXPECT_EQ(call("string_concat", {str("a"), num(1)}), ErrorCode::Type);

  EXPECT_EQ(text("string_join", {array({}), str(",")}), "");
  EXPECT_EQ(text("string_join", {array({str("a")}), str(",")}), "a");
  EXPECT_EQ(text("string_join", {array({str("a"), str("b"), str("c")}), str(", ")}), "a, b, c");
  // Elements that are not strings are refused, not converted.
  EXPECT_EQ(call("string_join", {array({str("a"), num(1)}), str(",")}), ErrorCode::Type);

  // Works on raw bytes, two lowercase digits for each, so z becomes 7a.
  EXPECT_EQ(text("string_hex", {str("\x01\xAB" "z")}), "01ab7a");
  EXPECT_EQ(text("string_hex", {str("")}), "");

  EXPECT_EQ(text("string_unescape", {str("a\\nb")}), "a\nb");
  // After C++ has read the literal, the input holds the escapes for a quote, a backslash, CR and
  // tab, then é, which passes through unchanged.
  EXPECT_EQ(text("string_unescape", {str("\\\"\\\\\\r\\t\xC3\xA9")}), "\"\\\r\t\xC3\xA9");
  // A backslash with nothing after it and an escape outside the known ones are both format errors.
  EXPECT_EQ(call("string_unescape", {str("ab\\")}), ErrorCode::Format);
  EXPECT_EQ(call("string_unescape", {str("\\x")}), ErrorCode::Format);
}

TEST_F(StringCallTest, NumberTextBothWays) {
  // Seventeen significant digits are written, so 0.1 shows its rounding.
  EXPECT_EQ(text("number_to_string", {num(0.1)}), "0.10000000000000001");
  // The sign of negative zero is dropped here, though format_number keeps it.
  EXPECT_EQ(text("number_to_string", {num(-0.0)}), "0");

  // Bad text is not a call error: the call returns Ok with a pair of a flag and either the number
  // or a message. The lambda checks the message itself and returns 0 for a failure.
  auto parse = [&](std::string_view s, bool* ok) {
    Slot out;
    EXPECT_EQ(call("string_to_number", {str(s)}, &out), ErrorCode::Ok);
    auto pair = elements(out);
    EXPECT_EQ(pair.size(), 2u);
    *ok = pair[0].value.as_bool();
    if (!*ok) {
      EXPECT_EQ(pair[1].value.string_view(), "invalid number");
      return 0.0;
    }
    return pair[1].value.as_number();
  };
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Overflow to infinity and underflow to a signed zero count as success. Spaces, hex, underscores
  // and an exponent without digits are refused, although strtod would read some of these at least
  // in part.
  const Case cases[] = {
      {"1e5", true, 100000},   {"-inf", true, -INFINITY}, {"+Infinity", true, INFINITY},
      {".5", true, 0.5},       {"5.", true, 5},          {"-0", true, -0.0},
      {"1E-2", true, 0.01},    {"1e400", true, INFINITY}, {"-1e-400", true, -0.0},
      {"1e", false, 0},        {"", false, 0},           {" 1", false, 0},
      {"0x10", false, 0},      {"1_0", false, 0},        {".", false, 0},
      {"e5", false, 0},        {"1e+", false, 0},        {"infinit", false, 0},
      {"nan(1)", false, 0},    {"++1", false, 0},        {"1 ", false, 0},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const double v = parse(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
      // 0 and -0 compare equal, so the sign needs its own check for rows such as "-1e-400".
      EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
    }
  }
  bool ok = false;
  // NaN is unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(parse("NaN", &ok)));
  EXPECT_TRUE(std::signbit(parse("-nan", &ok)));
}

// Random texts of the grammar read as strtod reads them.
TEST_F(StringCallTest, StringToNumberAgreesWithStrtod) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char('0' + rng() % 10));
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    if (rng() % 2) t += (rng() % 2) ? "-" : "+";
    // Shape 0 is an integer. Shape 1 has a point with at least one digit after it and perhaps none
    // before, like ".5". Shape 2 has at least one digit before the point and perhaps none after,
    // like "5.". So there is a digit in every text, as the grammar requires.
    const int shape = int(rng() % 3);
    // Up to 25 digits, more than a double can hold, so that rounding is tested too.
    t += digits(int(rng() % 25) + (shape == 1 ? 0 : 1));
    if (shape != 0) t += "." + digits(int(rng() % 25) + (shape == 1 ? 1 : 0));
    // Up to three exponent digits reach both overflow and underflow.
    if (rng() % 2) t += std::string(rng() % 2 ? "e" : "E") + (rng() % 2 ? "-" : "") +
                        digits(int(rng() % 3) + 1);
    Slot out;
    ASSERT_EQ(call("string_to_number", {str(t)}, &out), ErrorCode::Ok);
    auto pair = elements(out);
    ASSERT_TRUE(pair[0].value.as_bool()) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    const double got = pair[1].value.as_number();
    // Comparing the bytes catches an error in the last bit and a lost minus sign on zero.
    EXPECT_EQ(std::memcmp(&want, &got, 8), 0) << t << " " << want << " " << got;
  }
}

// What a [true, number] pair costs the heap when it is made with `room` bytes left: the
// outcome, the heap's figures and the pair's elements (the number's bits).
struct PairFigures {
  ErrorCode code = ErrorCode::Ok;
  HeapFigures heap;  // when the pair is made (or refused)
  bool flag = false;
  // Kept as bits so that, in the defaulted comparison, a NaN matches itself and -0 differs from 0.
  uint64_t bits = 0;
  // The heap's use once the pair is dropped and swept, so a charge that outlives the pair makes
  // two runs differ.
  uint64_t used_after_drop = 0;

  bool operator==(const PairFigures&) const = default;
};

// GoogleTest finds this by argument lookup and uses it to print both sides of a failed comparison.
void PrintTo(const PairFigures& f, std::ostream* os) {
  *os << "code " << int(f.code) << " " << f.heap << " flag " << f.flag
      << " bits " << f.bits << " after drop " << f.used_after_drop;
}

enum class PairWay { Call, General };

// On a fresh machine: string_to_number of `text`, or the general pair builder over the
// number strtod reads from it.
PairFigures pair_figures(const std::string& text, uint64_t room, PairWay way) {
  auto vm = machine(make_chunk({ins(Opcode::HALT)}));
  Heap& heap = *vm->heap;
  PairFigures f;
  // The argument string is made for both ways, though the general one does not pass it on, so both
  // start from the same heap.
  auto made = new_string(heap, text);
  EXPECT_TRUE(made.has_value());
  Slot arg(Value::string(std::move(*made)));
  heap_sweep(heap);
  // The limit is set from the use after the sweep, so exactly `room` bytes are free when the pair
  // is made.
  EXPECT_EQ(heap_set_limit(heap, heap_used(heap) + room), ErrorCode::Ok);
  Slot out;
  if (way == PairWay::Call) {
    const auto index = bytecode::host_call_index("string_to_number");
    f.code = dispatch_host_call(*vm, *index, &arg, 1, out);
  } else {
    SlotResult r = ok_value_pair(*vm, true, Slot(Value::number(std::strtod(text.c_str(), nullptr))));
    f.code = r.ok() ? ErrorCode::Ok : r.error();
    if (r.ok()) out = std::move(r.slot);
  }
  // The figures are taken before the limit is raised and the pair is looked into, so they show the
  // state right after the pair was made or refused.
  f.heap = heap_figures(heap);
  EXPECT_EQ(heap_set_limit(heap, kDefaultHeapLimit), ErrorCode::Ok);
  if (f.code == ErrorCode::Ok) {
    const std::vector<Slot> pair = TextCallTest::elements(out);
    EXPECT_EQ(pair.size(), 2u);
    if (pair.size() == 2) {
      f.flag = pair[0].value.as_bool();
      const double x = pair[1].value.as_number();
      std::memcpy(&f.bits, &x, 8);
    }
  } else {
    // A refusal has to leave the result slot null.
    EXPECT_TRUE(out.value.is_null());
  }
  out = Slot();
  heap_sweep(heap);
  f.used_after_drop = heap_used(heap);
  return f;
}

// string_to_number makes its pair at its final size without the general builder, reading
// short integers without the general grammar: the same charges, peak, allocation steps,
// cells and refusal points as the general pair over the same number, at every budget.
TEST(StringToNumberPair, ChargesAsTheGeneralPairAtEveryBudget) {
  // The integers include 15 and 16 digits, so both short and longer ones are read. "-0" must keep
  // its sign, and "+7" and "007" carry characters that do not change the value.
  for (const std::string text : {"0", "-0", "+7", "999999999999999", "-123456789012345",
                                 "1234567890123456", "0.25", "-1e300", "inf", "nan", "007"}) {
    SCOPED_TRACE(text);
    // With a gigabyte free nothing is refused, which gives the reference figures and the peak that
    // sets the range of the loop below.
    const PairFigures full = pair_figures(text, uint64_t{1} << 30, PairWay::General);
    ASSERT_EQ(full.code, ErrorCode::Ok);
    ASSERT_EQ(pair_figures(text, uint64_t{1} << 30, PairWay::Call), full);
    int failures = 0;
    // The peak is at least the final use, so the range covers at least rooms 0, 8, up to 600.
    // Every room builds two fresh machines, one for each way.
    for (uint64_t room = 0; room <= full.heap.peak - full.heap.used + 600; room += 8) {
      SCOPED_TRACE(room);
      const PairFigures want = pair_figures(text, room, PairWay::General);
      failures += want.code != ErrorCode::Ok;
      ASSERT_EQ(pair_figures(text, room, PairWay::Call), want);
    }
    // Without a refusal somewhere in the range, the loop would say nothing about the points of
    // refusal.
    EXPECT_GT(failures, 0);
  }
}

TEST_F(StringCallTest, CodePoints) {
  EXPECT_EQ(number("char_length", {str(kHello)}), 5);
  EXPECT_EQ(text("string_codepoint_slice", {str(kHello), num(1), num(2)}), "\xC3\xA9");
  // Code points 2 to 5 are bytes 3 to 6, because é counts once here.
  EXPECT_EQ(text("string_codepoint_slice", {str(kHello), num(2), num(5)}), "llo");
  EXPECT_EQ(text("string_codepoint_slice", {str(""), num(0), num(0)}), "");
  EXPECT_EQ(call("string_codepoint_slice", {str(kHello), num(3), num(2)}), ErrorCode::Limit);
  // 6 is the length in bytes; in code points the string ends at 5.
  EXPECT_EQ(call("string_codepoint_slice", {str(kHello), num(0), num(6)}), ErrorCode::Limit);
  EXPECT_EQ(call("string_codepoint_slice", {str(kHello), num(0.5), num(1)}), ErrorCode::Type);
}

TEST_F(StringCallTest, CaseMapping) {
  // Mapping is one code point to one, so ß stays as it is and does not become SS. The literal is
  // split because E is a hex digit and would join the escape.
  EXPECT_EQ(text("to_upper", {str("stra\xC3\x9F" "e")}), "STRA\xC3\x9F" "E");
  EXPECT_EQ(text("to_lower", {str("\xC4\xB0")}), "i");              // U+0130
  EXPECT_EQ(text("to_upper", {str("\xC7\x85")}), "\xC7\x84");       // U+01C5 -> U+01C4
  EXPECT_EQ(text("to_lower", {str("\xC7\x85")}), "\xC7\x86");       // U+01C5 -> U+01C6
  EXPECT_EQ(text("to_lower", {str("\xE1\xBA\x9E")}), "\xC3\x9F");   // U+1E9E -> U+00DF
  // Length changes: U+023A (two bytes) lowercases to U+2C65 (three bytes).
  EXPECT_EQ(text("to_lower", {str("\xC8\xBA")}), "\xE2\xB1\xA5");
  EXPECT_EQ(text("to_upper", {str("abc \xF0\x9E\xA4\xA2")}), "ABC \xF0\x9E\xA4\x80");  // Adlam
  EXPECT_EQ(char_to_upper(0x0345), 0x0399u);
  EXPECT_EQ(char_to_lower(0x1E921), 0x1E943u);
  EXPECT_EQ(char_to_upper(0x1E943), 0x1E921u);
  // A code point without a case mapping comes back unchanged.
  EXPECT_EQ(char_to_lower('1'), uint32_t('1'));
}

// The committed tables hold exactly fields 12 and 13 of the character database.
TEST(CaseTables, EqualTheCharacterDatabase) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "UnicodeData.txt is not installed (Debian package unicode-data)";
  std::vector<builtins::CasePair> upper, lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // A line that ends in a semicolon yields no last field from getline, so the list is padded to
    // 15 entries before fields 12 and 13 are read.
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) f.push_back(field);
    while (f.size() < 15) f.emplace_back();
    const uint32_t cp = uint32_t(std::stoul(f[0], nullptr, 16));
    if (!f[12].empty()) upper.push_back({cp, uint32_t(std::stoul(f[12], nullptr, 16))});
    if (!f[13].empty()) lower.push_back({cp, uint32_t(std::stoul(f[13], nullptr, 16))});
  }
  // The sizes are asserted first because the loops below index the tables by the number of rows
  // read from the file.
  ASSERT_EQ(upper.size(), builtins::kUpperCaseRows);
  ASSERT_EQ(lower.size(), builtins::kLowerCaseRows);
  // Rows are compared by position, so the table must also keep the file's order, which is
  // ascending by code point.
  for (size_t i = 0; i < upper.size(); ++i) {
    EXPECT_EQ(upper[i].from, builtins::kUpperCaseTable[i].from) << i;
    EXPECT_EQ(upper[i].to, builtins::kUpperCaseTable[i].to) << i;
  }
  for (size_t i = 0; i < lower.size(); ++i) {
    EXPECT_EQ(lower[i].from, builtins::kLowerCaseTable[i].from) << i;
    EXPECT_EQ(lower[i].to, builtins::kLowerCaseTable[i].to) << i;
  }
}

TEST(Utf8Char, DecodeRefusesIllFormedStarts) {
  for (std::string_view bad : {std::string_view(""), std::string_view("\x80"),
                               std::string_view("\xC0\x80"), std::string_view("\xC1\xBF"),
                               std::string_view("\xE0\x80\x80"), std::string_view("\xED\xA0\x80"),
                               std::string_view("\xF4\x90\x80\x80"), std::string_view("\xF5"),
                               std::string_view("\xE2\x82")}) {
    // A length of 0 is how the decoder reports that no character starts here, and empty input gets
    // the same answer.
    EXPECT_EQ(builtins::decode_utf8_char(bad).length, 0u);
  }
  EXPECT_EQ(builtins::decode_utf8_char("\xF0\x9F\x98\x80").code_point, 0x1F600u);
  EXPECT_EQ(builtins::decode_utf8_char("\xF0\x9F\x98\x80").length, 4u);
}

TEST_F(StringCallTest, GetenvAndTypeOf) {
  platform::set_env("TUVO_TEST_GETENV_VALUE", "here");
  EXPECT_EQ(text("getenv", {str("TUVO_TEST_GETENV_VALUE")}), "here");
  // An unset name gives an empty string and no error, so a caller cannot tell it from a variable
  // that is set but empty.
  EXPECT_EQ(text("getenv", {str("TUVO_TEST_GETENV_SURELY_UNSET")}), "");
  platform::set_env("TUVO_EXECUTION_CREDENTIAL", "secret");
  // This variable is set, yet the call answers as if it were not.
  EXPECT_EQ(text("getenv", {str("TUVO_EXECUTION_CREDENTIAL")}), "");
  // The explicit length keeps the zero byte in the name; without it the string would end after A.
  EXPECT_EQ(text("getenv", {str(std::string("A\0B", 3))}), "");

  EXPECT_EQ(text("type_of", {num(1)}), "number");
  EXPECT_EQ(text("type_of", {array({})}), "array");
  EXPECT_EQ(text("type_of", {map({})}), "map");
  EXPECT_EQ(text("type_of", {Slot()}), "null");
  EXPECT_EQ(call("type_of", {}), ErrorCode::Type);
}

TEST_F(StringCallTest, Format) {
  EXPECT_EQ(text("format", {str("{} + {} = {}"), num(1), num(2), num(3)}), "1 + 2 = 3");
  // The placeholders and values must match in number: one value too few and one too many both
  // fail.
  EXPECT_EQ(call("format", {str("{} + {} = {}"), num(1), num(2)}), ErrorCode::Format);
  EXPECT_EQ(call("format", {str("{} + {} = {}"), num(1), num(2), num(3), num(4)}),
            ErrorCode::Format);
  // Doubled braces are not an escape. The inner {} is the placeholder and the outer pair is copied
  // as it stands.
  EXPECT_EQ(text("format", {str("{{}}"), num(5)}), "{5}");
  // Braces that are not an exact {} are plain text.
  EXPECT_EQ(text("format", {str("} { {x}")}), "} { {x}");
  EXPECT_EQ(text("format", {str("{}{}{}{}"), Slot(), boolean(true), str("s"), num(0.5)}),
            "nulltrues0.5");
  // Keys come out sorted, a before b, although the map was given b first.
  EXPECT_EQ(text("format", {str("m={}"), map({{"b", num(1)}, {"a", array({num(2)})}})}),
            "m={\"a\":[2],\"b\":1}");
  // A function has no text form, so it is refused as a wrong type, not as a format error.
  EXPECT_EQ(call("format", {str("{}"), Slot(Value::function(1))}), ErrorCode::Type);
  EXPECT_EQ(call("format", {}), ErrorCode::Type);
  EXPECT_EQ(call("format", {num(1)}), ErrorCode::Type);
}

TEST_F(StringCallTest, FormatNumber) {
  // Exact ties go to the even digit: 2.5 gives 2, and 0.125, which a double holds exactly, gives
  // 0.12.
  EXPECT_EQ(text("format_number", {num(2.5), num(0)}), "2");
  EXPECT_EQ(text("format_number", {num(0.125), num(2)}), "0.12");
  EXPECT_EQ(text("format_number", {num(-0.0), num(2)}), "-0.00");
  // The sign survives even when rounding leaves nothing but zeros.
  EXPECT_EQ(text("format_number", {num(-0.001), num(2)}), "-0.00");
  // Without a precision the result has 17 significant digits, as with number_to_string.
  EXPECT_EQ(text("format_number", {num(0.1)}), "0.10000000000000001");
  EXPECT_EQ(text("format_number", {num(NAN), num(3)}), "nan");
  EXPECT_EQ(text("format_number", {num(-INFINITY), num(3)}), "-inf");
  // 1e300 has 301 digits before the point, so the text is 301 + 1 + 1000 = 1302 long. 1000 is the
  // largest precision accepted; the next line shows 1001 refused.
  EXPECT_EQ(text("format_number", {num(1e300), num(1000)}).size(), 301u + 1 + 1000);
  EXPECT_EQ(call("format_number", {num(1), num(1001)}), ErrorCode::Type);
  EXPECT_EQ(call("format_number", {num(1), num(1.5)}), ErrorCode::Type);
  EXPECT_EQ(call("format_number", {num(1), num(-1)}), ErrorCode::Type);
  EXPECT_EQ(call("format_number", {str("1"), num(1)}), ErrorCode::Type);
}

// format_number(x, p) is printf("%.*f", p, x) for finite doubles.
TEST_F(StringCallTest, FormatNumberAgreesWithPrintf) {
  std::mt19937_64 rng(99);
  // Ample: magnitudes stay within 1e30 and precision within 40, so the longest text is a sign, 31
  // digits, a point and 40 more.
  char want[2048];
  for (int i = 0; i < 3000; ++i) {
    double x;
    const uint64_t bits = rng();
    std::memcpy(&x, &bits, 8);
    // Random bits often give huge or non-finite values. Those are replaced by an integer from
    // -50000 to 49999 times a power of two from -40 to 19, which also brings in values with exact
    // ties.
    if (!std::isfinite(x) || std::fabs(x) > 1e30) x = std::ldexp(double(rng() % 100000) - 50000, int(rng() % 60) - 40);
    const int p = int(rng() % 41);
    std::snprintf(want, sizeof want, "%.*f", p, x);
    EXPECT_EQ(text("format_number", {num(x), num(p)}), want) << x << " " << p;
  }
}

}  // namespace
}  // namespace tuvo::vm::testing::strings_test
