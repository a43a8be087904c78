// Lines and positions. The editor counts a 0-based line and UTF-16 code units within it;
// the compiler counts a 1-based line and 1-based bytes of the line's UTF-8 text. Lines are
// the pieces of the text between "\n" bytes: the "\n" belongs to no line, a "\r" before it
// stays in the line, a text ending in "\n" has an empty last line and the empty text has
// one empty line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tuvo::lsp {

struct EditorPosition {
  uint64_t line = 0;       // 0-based
  uint64_t character = 0;  // UTF-16 code units within the line
  bool operator==(const EditorPosition&) const = default;
};

struct CompilerPosition {
  uint64_t line = 0;    // 1-based
  uint64_t column = 0;  // 1-based byte within the line
  bool operator==(const CompilerPosition&) const = default;
};

// UTF-16 length of UTF-8 text: 1 for each byte below 0x80 and each lead byte 0xC0..0xEF,
// 2 for each lead byte from 0xF0, 0 for continuation bytes.
uint64_t utf16_length(std::string_view text);

// Number of lines (at least 1).
uint64_t line_count(std::string_view text);

// The text of 1-based line `line`, or none when the text has fewer lines (or line is 0).
std::optional<std::string_view> line_text(std::string_view text, uint64_t line);

// Byte offset where 1-based line `line` starts: the byte lengths of the lines before it,
// each with its "\n"; stops at the end of the text when it has fewer lines.
uint64_t line_start_offset(std::string_view text, uint64_t line);

// UTF-16 character of the first `byte` bytes of a line (the whole line when it is shorter).
uint64_t byte_to_utf16(std::string_view line, uint64_t byte);

// Byte offset within a line of UTF-16 character `character`. A character that falls inside
// a surrogate pair maps to the start of that character; one beyond the line maps to its end.
uint64_t utf16_to_byte(std::string_view line, uint64_t character);

// Whole-text conversions. None when the line does not exist in the text (or, for a
// compiler position, when its line or column is 0).
std::optional<EditorPosition> compiler_to_editor(std::string_view text, CompilerPosition pos);
std::optional<CompilerPosition> editor_to_compiler(std::string_view text, EditorPosition pos);

}  // namespace tuvo::lsp
