// The sealed execution configuration: where execution effects may send webhooks and which
// credential they present. An operator writes it once; it is kept sealed with AES-256-GCM in
// a file that starts with the magic "TXE1", and its 32-byte key lives in a file of its own.
// The credential itself is never in these files, only the id that names the environment
// variable holding it.
//
// File layout: "TXE1" | 12-byte nonce | ciphertext of the record | 16-byte tag, where the
// record is the four fields joined by tabs (no terminator) and nothing is authenticated
// beside the ciphertext. Both files are created new with mode 0600 and never rewritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"

namespace tuvo::runtime {

inline constexpr std::string_view kExecutionConfigMagic = "TXE1";

struct ExecutionConfig {
  std::string capability_id;
  std::string origin;
  std::string credential_key_id;
  std::optional<std::string> ca_file;  // absent when empty
};

// Whether valid UTF-8 text holds a code point from 0 to 31 or from 127 to 159. Text that is
// not valid UTF-8 counts as holding one.
bool has_control_character(std::string_view text);

// The origin rule: "https://" and an authority without path, query or user part: a bracketed
// IPv6 address or dot-separated labels of letters, digits and inner hyphens, then optionally
// ":" and a port from 1 to 65535 (leading zeros allowed).
bool origin_rule_holds(std::string_view text);

// Creates the key file and then the configuration file (15 when either cannot be created or
// written, leaving neither behind; 36 for a field that breaks its rule or two paths that
// name the same file component by component).
ErrorCode write_execution_config(const std::string& metadata_path, const std::string& key_path,
                                 const ExecutionConfig& config);

// Opens the configuration: 15 for a file that cannot be read, 36 for a malformed file, key
// file or record, 32 when the tag does not verify.
Expected<ExecutionConfig, ErrorCode> read_execution_config(const std::string& metadata_path,
                                                           const std::string& key_path);

}  // namespace tuvo::runtime
