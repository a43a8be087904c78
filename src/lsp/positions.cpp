// Line splitting and the conversions between UTF-16 characters and UTF-8 bytes.
#include "lsp/positions.hpp"

namespace tuvo::lsp {

// Converts between the editor's UTF-16 positions and the compiler's byte positions by scanning the
// text afresh on each call, with no stored line index. The whole-text conversions pick out the
// line with line_text and then convert the offset inside it with byte_to_utf16 or utf16_to_byte.
// Both directions must give a character the same width as utf16_length does, or positions would
// not survive a round trip.
uint64_t utf16_length(std::string_view text) {
  uint64_t n = 0;
  for (char ch : text) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80 || (c >= 0xC0 && c <= 0xEF)) {
      n += 1;
    } else if (c >= 0xF0) {
      n += 2;
    }
  }
  return n;
}

uint64_t line_count(std::string_view text) {
  uint64_t n = 1;
  for (char ch : text) {
    if (ch == '\n') ++n;
  }
  return n;
}

uint64_t line_start_offset(std::string_view text, uint64_t line) {
  uint64_t offset = 0;
  for (uint64_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', offset);
    if (nl == std::string_view::npos) return text.size();
    offset = nl + 1;
  }
  return offset;
}

std::optional<std::string_view> line_text(std::string_view text, uint64_t line) {
  if (line == 0) return std::nullopt;
  uint64_t start = 0;
  for (uint64_t l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

uint64_t byte_to_utf16(std::string_view line, uint64_t byte) {
  // A byte offset inside a character counts that character in full, because its lead byte is
  // already included.
  return utf16_length(line.substr(0, byte < line.size() ? byte : line.size()));
}

uint64_t utf16_to_byte(std::string_view line, uint64_t character) {
  uint64_t units = 0;
  size_t i = 0;
  while (i < line.size()) {
    uint8_t c = static_cast<uint8_t>(line[i]);
    // Widths as utf16_length counts them; a stray continuation byte counts nothing.
    uint64_t width = c >= 0xF0 ? 2 : (c >= 0x80 && c < 0xC0) ? 0 : 1;
    // With "a", a four-byte character and "b", characters 1 and 2 both give byte 1, and character
    // 3 gives byte 5.
    if (width > 0 && units + width > character) return i;
    units += width;
    ++i;
    while (i < line.size() && (static_cast<uint8_t>(line[i]) & 0xC0) == 0x80) ++i;
  }
  return line.size();
}

std::optional<EditorPosition> compiler_to_editor(std::string_view text, CompilerPosition pos) {
  if (pos.column == 0) return std::nullopt;
  auto line = line_text(text, pos.line);
  if (!line) return std::nullopt;
  return EditorPosition{pos.line - 1, byte_to_utf16(*line, pos.column - 1)};
}

std::optional<CompilerPosition> editor_to_compiler(std::string_view text, EditorPosition pos) {
  // Adding 1 to this value would wrap to 0.
  if (pos.line == UINT64_MAX) return std::nullopt;
  auto line = line_text(text, pos.line + 1);
  if (!line) return std::nullopt;
  return CompilerPosition{pos.line + 1, utf16_to_byte(*line, pos.character) + 1};
}

}  // namespace tuvo::lsp
