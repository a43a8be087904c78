#include "lsp/positions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvo::lsp::positions_test {
namespace {

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes, a surrogate pair), "b".
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";

TEST(Lines, SplitAtLineFeedsOnly) {
  struct Case {
    std::string text;
    uint64_t count;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", 1, {""}},
      {"x", 1, {"x"}},
      {"x\n", 2, {"x", ""}},
      {"a\r\nb", 2, {"a\r", "b"}},  // "\r" stays in its line
      {"\n\n", 3, {"", "", ""}},
      {"one\ntwo\nthree", 3, {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_count(c.text), c.count) << c.text;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto line = line_text(c.text, i + 1);
      ASSERT_TRUE(line.has_value()) << c.text << " line " << i + 1;
      EXPECT_EQ(*line, c.lines[i]);
    }
    EXPECT_FALSE(line_text(c.text, c.lines.size() + 1).has_value()) << c.text;
    EXPECT_FALSE(line_text(c.text, 0).has_value());
  }
}

TEST(Lines, LineStartOffsetCountsEarlierLinesWithTheirLineFeeds) {
  const std::string text = "ab\r\n\xC3\xA9\n\nz";  // lines "ab\r", "é", "", "z"
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 0}, {2, 4}, {3, 7}, {4, 8}, {5, 9}, {99, 9},  // past the end: the text's length
  };
  for (auto [line, offset] : cases) EXPECT_EQ(line_start_offset(text, line), offset) << line;
  EXPECT_EQ(line_start_offset("", 3), 0u);
  EXPECT_EQ(line_start_offset("x\n", 2), 2u);
}

TEST(Utf16, LengthCountsLeadBytes) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16_length("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(utf16_length(kMixed), 6u);
}

TEST(Utf16, ByteOffsetsAndCharactersConvertBothWays) {
  // byte offset -> UTF-16 character, at every boundary of kMixed.
  const std::pair<uint64_t, uint64_t> boundaries[] = {{0, 0}, {1, 1}, {3, 2}, {6, 3}, {10, 5}, {11, 6}};
  for (auto [byte, ch] : boundaries) {
    EXPECT_EQ(byte_to_utf16(kMixed, byte), ch) << "byte " << byte;
    EXPECT_EQ(utf16_to_byte(kMixed, ch), byte) << "character " << ch;
  }
  EXPECT_EQ(byte_to_utf16(kMixed, 99), 6u);  // beyond the line: its whole length
  // A character inside the surrogate pair maps to the start of that character; one beyond
  // the line maps to its end.
  EXPECT_EQ(utf16_to_byte(kMixed, 4), 6u);
  EXPECT_EQ(utf16_to_byte(kMixed, 7), 11u);
  EXPECT_EQ(utf16_to_byte(kMixed, UINT64_MAX), 11u);
  EXPECT_EQ(utf16_to_byte("", 3), 0u);
}

TEST(Positions, CompilerAndEditorPositionsConvert) {
  // Line 2 starts with a two-byte character; line 3 holds a character outside the BMP.
  const std::string text = "first\n\xC3\xA9x = 1\n\xF0\x9F\x98\x80y\r\n";
  struct Case {
    CompilerPosition compiler;
    EditorPosition editor;
  };
  const Case cases[] = {
      {{1, 1}, {0, 0}},
      {{1, 6}, {0, 5}},  // just after the line's last character
      {{2, 1}, {1, 0}},
      {{2, 3}, {1, 1}},  // byte column 3 is character 1
      {{2, 4}, {1, 2}},
      {{3, 5}, {2, 2}},  // the surrogate pair counts 2
      {{3, 6}, {2, 3}},
      {{3, 7}, {2, 4}},  // the "\r" is part of the line
      {{4, 1}, {3, 0}},  // the empty last line
  };
  for (const auto& c : cases) {
    auto editor = compiler_to_editor(text, c.compiler);
    ASSERT_TRUE(editor.has_value()) << c.compiler.line << ":" << c.compiler.column;
    EXPECT_EQ(*editor, c.editor) << c.compiler.line << ":" << c.compiler.column;
    auto compiler = editor_to_compiler(text, c.editor);
    ASSERT_TRUE(compiler.has_value());
    EXPECT_EQ(*compiler, c.compiler) << c.editor.line << ":" << c.editor.character;
  }
  EXPECT_EQ(editor_to_compiler(text, {2, 1}), (CompilerPosition{3, 1}));  // inside the pair
  EXPECT_FALSE(compiler_to_editor(text, {0, 1}).has_value());
  EXPECT_FALSE(compiler_to_editor(text, {1, 0}).has_value());
  EXPECT_FALSE(compiler_to_editor(text, {5, 1}).has_value());
  EXPECT_FALSE(editor_to_compiler(text, {4, 0}).has_value());
}

}  // namespace
}  // namespace tuvo::lsp::positions_test
