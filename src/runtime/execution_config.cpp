// Writing and opening the sealed execution configuration.
#include "runtime/execution_config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

namespace tuvo::runtime {
namespace {

using platform::kAesGcmKeyBytes;
using platform::kAesGcmNonceBytes;
using platform::kAesGcmTagBytes;
using platform::secure_wipe;

// The 4 is the length of the magic, so the header is 4 + 12 = 16 bytes. The reader takes the nonce
// at offset 4 and the sealed bytes from this offset on, so both must change together with the
// writer's append order.
constexpr size_t kHeaderBytes = 4 + kAesGcmNonceBytes;
// A file of exactly this size has an empty ciphertext. It passes the size check, but even with a
// valid tag its record splits into one field, not four, and is refused.
constexpr size_t kMinimumFileBytes = kHeaderBytes + kAesGcmTagBytes;  // 32

// A buffer that holds a secret and is wiped when dropped.
struct SecretText {
  std::string bytes;
  SecretText() = default;
  explicit SecretText(std::string s) : bytes(std::move(s)) {}  // `s` must be a fresh buffer
  // Deleting the copy operations also keeps the compiler from generating moves, so the secret
  // stays in the one buffer that the destructor wipes.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { secure_wipe(bytes); }
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_label_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Non-empty ASCII digits (leading zeros allowed) with a value from 1 to 65535.
bool port_holds(std::string_view text) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so `value` is at most 65535 before the next multiplication and the
    // 32-bit arithmetic cannot wrap however long the text is. "00443" gives 443; "70000" stops at
    // its fifth digit.
    if (value > 65535) return false;
  }
  // Refuses a port made only of zeros, such as "0" or "000".
  return value >= 1;
}

// Labels separated by ".", each non-empty, of letters, digits and "-", not starting or
// ending with "-".
bool host_labels_hold(std::string_view host) {
  if (host.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    // After a trailing dot `start` equals the size of the host, which `substr` accepts and answers
    // with an empty label. So "a." is refused like "a..b".
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ipv6_address(std::string_view text) {
  const std::string copy(text);
  in6_addr address{};
  // `inet_pton` reads up to the first NUL, so text with one inside would be judged by its head
  // alone. The search over the full string rules that out first.
  return copy.find('\0') == std::string::npos && ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// The field rules on the four fields, in the writer's order (the paths come between the
// origin and the credential key id).
bool capability_and_origin_hold(const ExecutionConfig& c) {
  // Refusing control characters also refuses the tab that separates the record's fields. That is
  // why a record the writer joins splits back into exactly four fields.
  return !c.capability_id.empty() && !has_control_character(c.capability_id) && origin_rule_holds(c.origin);
}
bool key_id_and_ca_file_hold(const ExecutionConfig& c) {
  if (c.credential_key_id.empty() || has_control_character(c.credential_key_id)) return false;
  return !c.ca_file || !has_control_character(*c.ca_file);
}

bool same_path(std::string_view a, std::string_view b) {
  return platform::path_components(a) == platform::path_components(b);
}

// The four fields of an opened record, or 36.
Expected<ExecutionConfig, ErrorCode> parse_record(std::string_view record) {
  if (!platform::is_valid_utf8(record)) return unexpected(ErrorCode::Schema);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = record.find('\t', start);
    // A tab at the very end yields an empty last field: "a", "b" and "c" each followed by a tab
    // give four fields, the fourth empty.
    fields.push_back(record.substr(start, tab == std::string_view::npos ? record.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 4) return unexpected(ErrorCode::Schema);
  ExecutionConfig c;
  c.capability_id = std::string(fields[0]);
  c.origin = std::string(fields[1]);
  c.credential_key_id = std::string(fields[2]);
  // The writer stores an absent CA file as an empty field, so an empty one is read back as absent.
  // An empty path and no path are therefore the same after a round trip.
  if (!fields[3].empty()) c.ca_file = std::string(fields[3]);
  // The writer's rules are applied again here, so a record that decrypts but breaks one of them
  // ends as Schema and does not reach the caller.
  if (!key_id_and_ca_file_hold(c) || !capability_and_origin_hold(c)) return unexpected(ErrorCode::Schema);
  return c;
}

}  // namespace

bool has_control_character(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool origin_rule_holds(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return false;
  const std::string_view authority = text.substr(kScheme.size());
  std::string_view after;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_address(authority.substr(1, close - 1))) return false;
    after = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    // Without a colon the whole authority is taken as the host. A path, query or user part then
    // fails here, because "/", "?" and "@" are not label characters.
    if (!host_labels_hold(authority.substr(0, colon))) return false;
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  if (after.empty()) return true;
  // This refuses text straight after the closing bracket, as in "[::1]x", and a colon with no
  // digits behind it.
  return after.front() == ':' && port_holds(after.substr(1));
}

ErrorCode write_execution_config(const std::string& metadata_path, const std::string& key_path,
                                 const ExecutionConfig& config) {
  // The checks on the fields and paths come before the random key is drawn and any file is
  // created, so a refused configuration leaves nothing to undo.
  if (!capability_and_origin_hold(config)) return ErrorCode::Schema;
  if (same_path(metadata_path, key_path)) return ErrorCode::Schema;
  if (!key_id_and_ca_file_hold(config)) return ErrorCode::Schema;

  SecretText key(std::string(kAesGcmKeyBytes, '\0'));
  std::string nonce(kAesGcmNonceBytes, '\0');
  if (!platform::secure_random_bytes(key.bytes.data(), key.bytes.size()) ||
      !platform::secure_random_bytes(nonce.data(), nonce.size())) {
    return ErrorCode::Io;
  }
  // Built in place in one buffer, so no copy of the record is left unwiped.
  SecretText record;
  const std::string_view fields[] = {config.capability_id, config.origin, config.credential_key_id,
                                     config.ca_file ? std::string_view(*config.ca_file) : std::string_view()};
  // Starts at 3 for the three tabs between four fields. With the exact length reserved, the
  // appends below do not reallocate, which would leave an unwiped copy of the record in freed
  // memory.
  size_t length = 3;
  for (std::string_view f : fields) length += f.size();
  record.bytes.reserve(length);
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i != 0) record.bytes += '\t';
    record.bytes += fields[i];
  }
  auto sealed = platform::aes256_gcm_seal(key.bytes, nonce, record.bytes);
  if (!sealed) return sealed.error() == platform::AesGcmFailure::Key ? ErrorCode::Schema : ErrorCode::Io;
  std::string file;
  file.reserve(kHeaderBytes + sealed->size());
  file.append(kExecutionConfigMagic);
  file.append(nonce);
  file.append(*sealed);

  // The key first; a failure at any later step removes what this call created.
  if (!platform::create_private_file(key_path, key.bytes, true)) return ErrorCode::Io;
  // On failure only the key is unlinked. Creation may have failed because a file already stands at
  // `metadata_path`, and that one does not belong to this call.
  if (!platform::create_private_file(metadata_path, file, true)) {
    ::unlink(key_path.c_str());
    return ErrorCode::Io;
  }
  // Syncing the directories makes the two new names durable, not just the contents. Until both
  // syncs succeed the call does not report Ok, and a failure removes both files again.
  if (!platform::sync_parent_directory(key_path) || !platform::sync_parent_directory(metadata_path)) {
    ::unlink(metadata_path.c_str());
    ::unlink(key_path.c_str());
    return ErrorCode::Io;
  }
  return ErrorCode::Ok;
}

Expected<ExecutionConfig, ErrorCode> read_execution_config(const std::string& metadata_path,
                                                           const std::string& key_path) {
  auto file = platform::read_regular_text_file(metadata_path);
  if (!file) return unexpected(ErrorCode::Io);
  const std::string_view bytes = *file;
  // The size test also keeps the `substr` calls at offsets 4 and 16 within the file; `substr`
  // throws for an offset past the end.
  if (bytes.size() < kMinimumFileBytes || !bytes.starts_with(kExecutionConfigMagic)) {
    return unexpected(ErrorCode::Schema);
  }
  // One byte more than a key, so a longer file is told apart from a key.
  char key_buffer[kAesGcmKeyBytes + 1];
  auto got = platform::read_file_prefix(key_path, key_buffer, sizeof key_buffer);
  if (!got) return unexpected(ErrorCode::Io);
  SecretText key(std::string(key_buffer, *got));
  // The stack buffer is a second copy of the key that `SecretText` does not cover, so it is wiped
  // here, ahead of the length check that may return.
  secure_wipe(key_buffer, sizeof key_buffer);
  if (key.bytes.size() != kAesGcmKeyBytes) return unexpected(ErrorCode::Schema);

  // Nonce at bytes 4 to 15, then ciphertext and tag together from byte 16, the form in which the
  // writer stored the sealed text.
  auto opened = platform::aes256_gcm_open(key.bytes, bytes.substr(4, kAesGcmNonceBytes), bytes.substr(kHeaderBytes));
  if (!opened) {
    switch (opened.error()) {
      case platform::AesGcmFailure::Key: return unexpected(ErrorCode::Schema);
      // A wrong key and altered bytes look alike to GCM: both fail the tag, so the caller cannot
      // tell them apart from this code.
      case platform::AesGcmFailure::Tag: return unexpected(ErrorCode::Capability);
      case platform::AesGcmFailure::Cipher: break;
    }
    return unexpected(ErrorCode::Io);
  }
  // The decrypted bytes are wiped where they are, before the buffer is released.
  auto parsed = parse_record(*opened);
  // `parsed` holds its own strings, copied out of the record by `parse_record`, so wiping the
  // buffer does not touch the result.
  secure_wipe(*opened);
  return parsed;
}

}  // namespace tuvo::runtime
