#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace tuvo::platform::utf8_test {
namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                      // cut-off euro sign
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x80\x80\x80", r + r + r + r},  // overlong: no byte starts a valid prefix
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedByte) {
  EXPECT_EQ(utf8_valid_prefix("ab\xC3\xA9z\xFF"), 5u);
  EXPECT_EQ(utf8_valid_prefix("\xE2\x82"), 0u);
  EXPECT_EQ(utf8_maximal_subpart("\xE2\x82" "A"), 2u);
  EXPECT_EQ(utf8_maximal_subpart("\xFF"), 1u);
}

TEST(Utf8, TrimRemovesWhiteSpaceAndKeepsIllFormedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b\t", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},          // U+3000 and U+00A0 around the text
      {"\xE2\x80\xA9\xC2\x85y", "y"},          // U+2029 and U+0085
      {"\xC9", "\xC9"},                        // cut lead whose payload is a tab
      {" \xE0\x89", "\xE0\x89"},               // cut sequence after a space
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},          // overlong space is not white space
      {"a \x80", "a \x80"},                    // a stray continuation byte stays
      {"\x80 ", "\x80"},
      {" \xC2", "\xC2"},
      {"\x80\x80\x80\x80\xC2\xA0", "\x80\x80\x80\x80"},  // continuations before U+00A0
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tuvo::platform::utf8_test
