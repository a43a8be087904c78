// UTF-8 validation, maximal-subpart scanning and lossy conversion.
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tuvo::platform {

namespace {

// For a lead byte: the sequence length (0 when it leads none) and the allowed range of
// the second byte; later bytes are always 80..BF.
struct Lead {
  uint8_t length;
  uint8_t second_lo;
  uint8_t second_hi;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from p form a prefix of a well-formed sequence (at least 1 when the lead
// byte is valid), and whether that prefix is the whole sequence.
size_t matched(const uint8_t* p, size_t n, bool* complete) {
  const Lead lead = lead_of(p[0]);
  *complete = false;
  if (lead.length == 0) return 0;
  if (lead.length == 1) {
    *complete = true;
    return 1;
  }
  size_t k = 1;
  if (k < n && p[k] >= lead.second_lo && p[k] <= lead.second_hi) {
    ++k;
    while (k < lead.length && k < n && p[k] >= 0x80 && p[k] <= 0xBF) ++k;
  }
  *complete = (k == lead.length);
  return k;
}

}  // namespace

size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: eight bytes a step while no high bit is set.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const size_t k = matched(p + i, n - i, &complete);
    if (!complete) break;
    i += k;
  }
  return i;
}

size_t utf8_maximal_subpart(std::string_view bytes) {
  bool complete = false;
  const size_t k =
      matched(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &complete);
  return k == 0 ? 1 : k;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t good = utf8_valid_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(utf8_maximal_subpart(bytes));
  }
  return out;
}

}  // namespace tuvo::platform

namespace tuvo::platform {

namespace {

// The code point that starts at `i`, and its length; a byte that starts no well-formed
// sequence is taken alone as U+FFFD, which is not white space.
char32_t decode_at(std::string_view s, size_t i, size_t* length) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  if (p[0] < 0x80) {
    *length = 1;
    return p[0];
  }
  bool complete = false;
  const size_t n = matched(p, s.size() - i, &complete);
  if (!complete) {
    *length = 1;
    return 0xFFFD;
  }
  char32_t c = p[0] & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
  *length = n;
  return c;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 1;
    if (!is_unicode_white_space(decode_at(s, begin, &n))) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = 1;
    // The character must end where the text does: a stray continuation byte is kept.
    if (!is_unicode_white_space(decode_at(s, start, &n)) || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tuvo::platform
