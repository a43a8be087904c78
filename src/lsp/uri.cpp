// Conversion between file URIs and local paths.
#include "lsp/uri.hpp"

#include <cstdint>

#include "lsp/paths.hpp"
#include "platform/utf8.hpp"

namespace tuvo::lsp {
namespace {

constexpr std::string_view kFileScheme = "file://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes after "%" read as a base-16 number: two hex digits, or "+" and one digit.
bool decode_escape(char a, char b, uint8_t& out) {
  // Both forms need a hex digit in second place, so it is tested first. "%+A" gives 10 and "%2F"
  // gives 2 * 16 + 15 = 47, a slash.
  int lo = hex_value(b);
  if (lo < 0) return false;
  if (a == '+') {
    out = static_cast<uint8_t>(lo);
    return true;
  }
  int hi = hex_value(a);
  if (hi < 0) return false;
  out = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

// "/" is kept so that the path's separators survive. Bytes from 0x80 up are not, so "é" is written
// as "%C3%A9".
bool kept_in_uri(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

LspResult<std::string> file_uri_to_path(std::string_view uri) {
  if (uri.size() < kFileScheme.size() || uri.substr(0, kFileScheme.size()) != kFileScheme) {
    return fail("only file URIs are supported");
  }
  std::string_view rest = uri.substr(kFileScheme.size());
  if (rest.empty() || rest[0] != '/') return fail("file URI must have an absolute local path");

  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded += rest[i];
      continue;
    }
    uint8_t byte = 0;
    // The escape needs three bytes counting "%", and this is tested before the two after it are
    // read.
    if (rest.size() - i < 3 || !decode_escape(rest[i + 1], rest[i + 2], byte)) {
      return fail("invalid URI escape");
    }
    decoded += static_cast<char>(byte);
    i += 2;
  }
  // Both checks need the decoded bytes, since escapes such as "%FF" or "%00" look harmless before
  // decoding.
  if (!platform::is_valid_utf8(decoded)) return fail("URI is not UTF-8");
  if (decoded.find('\0') != std::string::npos) return fail("invalid URI path");
  return resolve_local_path(decoded);
}

std::string path_to_file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = platform::is_valid_utf8(path) ? std::string(path) : platform::utf8_lossy(path);
  std::string out(kFileScheme);
  // In the worst case every byte becomes three.
  out.reserve(out.size() + text.size() * 3);
  for (char ch : text) {
    // char may be signed, and a negative value would give a negative index into kHex.
    uint8_t c = static_cast<uint8_t>(ch);
    if (kept_in_uri(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tuvo::lsp
