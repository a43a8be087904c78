// The language server's readers of editor input: file URIs, and positions in a document.
// The first 16 bytes are two position words; the rest is both a URI and a document text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lsp/positions.hpp"
#include "lsp/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuvo::lsp;
  uint64_t words[2] = {0, 0};
  size_t head = size < sizeof words ? size : sizeof words;
  std::memcpy(words, data, head);
  std::string_view text(reinterpret_cast<const char*>(data) + head, size - head);
  (void)file_uri_to_path(text);
  // Small line numbers reach real lines; large ones check the bounds.
  const uint64_t line = words[0] % 8 == 0 ? words[0] : words[0] % 64;
  (void)compiler_to_editor(text, CompilerPosition{line, words[1]});
  (void)editor_to_compiler(text, EditorPosition{line, words[1]});
  if (auto row = line_text(text, line)) {
    (void)utf16_to_byte(*row, words[1]);
    (void)byte_to_utf16(*row, words[1]);
  }
  return 0;
}
