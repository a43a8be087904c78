// Grammars of exact versions, identities, name segments and safe relative paths.
#include "packages/identity.hpp"

#include <cstdint>

namespace tuvo::packages {
namespace {

// Decides by plain scans whether a text is a version, a name segment, an identity or a relative
// path, and builds tag and asset names from such texts. The checks are layered:
// parse_package_identity splits its input and hands the halves to is_name_segment and
// parse_exact_version, which hands its three pieces to is_version_part. No state is shared. A
// parsed identity only views the caller's text, so that text must outlive it. The name builders
// check nothing: malformed input gives a malformed name, not an error.
bool is_version_part(std::string_view part) {
  if (part.empty()) return false;
  // "0" passes but "01" does not, so each number has one spelling and versions can be compared as
  // text.
  if (part.size() > 1 && part[0] == '0') return false;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because the product would wrap unnoticed. At value
    // 1844674407370955161 a next digit 5 still fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Bytes that make a code point U+0000..U+001F or U+007F..U+009F at position i, or an
// ill-formed sequence, answer true.
bool has_control_or_bad_text(std::string_view text) {
  // Must come first: in valid UTF-8 a C2 byte can only be a lead byte, which the two-byte test
  // below relies on.
  if (!is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool parse_exact_version(std::string_view text) {
  size_t first = text.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  // A third dot is refused here, while empty pieces, as in "1..2", are left to is_version_part.
  if (text.find('.', second + 1) != std::string_view::npos) return false;
  return is_version_part(text.substr(0, first)) &&
         is_version_part(text.substr(first + 1, second - first - 1)) &&
         is_version_part(text.substr(second + 1));
}

bool is_name_segment(std::string_view text) {
  if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<PackageIdentity> parse_package_identity(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return unexpected(schema_failure("expected owner/repo@X.Y.Z"));
  std::string_view name = text.substr(0, at);
  std::string_view version = text.substr(at + 1);
  // Only the first slash splits. In "a/b/c" the rest, "b/c", reaches is_name_segment, which
  // refuses the slash; a second "@" fails in the version the same way.
  size_t slash = name.find('/');
  bool ok = slash != std::string_view::npos && is_name_segment(name.substr(0, slash)) &&
            is_name_segment(name.substr(slash + 1)) && parse_exact_version(version);
  if (!ok) return unexpected(schema_failure("invalid exact package identity"));
  return PackageIdentity{name, version};
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty()) return false;
  if (text.find(':') != std::string_view::npos || text.find('\\') != std::string_view::npos) return false;
  if (has_control_or_bad_text(text)) return false;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The empty test covers "/a", "a//b" and "a/", and has to precede back(), which is undefined
    // on an empty view.
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string release_tag(std::string_view version) {
  std::string out = "tuvo-v";
  out += version;
  return out;
}

std::string package_asset_stem(std::string_view name, std::string_view version) {
  // The second "/"-separated piece of the name.
  size_t slash = name.find('/');
  std::string_view repo = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  size_t next = repo.find('/');
  if (next != std::string_view::npos) repo = repo.substr(0, next);
  std::string out(repo);
  out += '-';
  out += version;
  return out;
}

std::string package_asset_name(std::string_view name, std::string_view version) {
  return package_asset_stem(name, version) + "-tuvo.tar.gz";
}

}  // namespace tuvo::packages
