// The project lock `tuvo.lock`: the exact result of package resolution.
//
// The lock pins every package of the dependency graph to one version, release tag, asset
// name and SHA-256 digest, and lists the packages the project asked for directly. It has
// exactly one text: compact JSON with keys in byte order and one final line feed. Readers
// decode, write the canonical text again and refuse any file that differs, so two equal
// locks are always equal bytes.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/failure.hpp"

namespace tuvo::packages {

inline constexpr size_t kMaxLockedPackages = 64;

struct Locked {
  std::string identity;  // owner/repo, without version
  std::string version;   // X.Y.Z
  std::string tag;       // "tuvo-v" + version
  std::string asset;     // "{repo}-{version}-tuvo.tar.gz"
  std::string sha256;    // 64 lower-case hexadecimal digits
  bool direct = false;   // identity@version is in the lock's direct list
  std::vector<std::string> dependencies;  // owner/repo@X.Y.Z texts, strictly ascending

  bool operator==(const Locked&) const = default;
};

struct Lock {
  uint32_t schema_version = 1;
  std::vector<std::string> direct;  // owner/repo@X.Y.Z texts, non-empty, strictly ascending
  std::vector<Locked> packages;     // strictly ascending by identity, at most 64

  bool operator==(const Lock&) const = default;
};

// The one canonical text of the lock, final line feed included.
std::string lock_to_canonical_json(const Lock& lock);

// Decodes JSON text into a Lock. Unknown, duplicate and missing keys, wrong types and
// malformed JSON fail; the message says which.
Result<Lock> decode_lock(std::string_view text);

// Checks order, every entry and the dependency graph; the first failure is returned.
Status validate_lock(const Lock& lock);

// Depth-first walk from `text` through the locked dependencies; `on_path` holds the texts
// of the current path and `done` those already proven sound.
Status check_lock_graph(const Lock& lock, const std::string& text, std::set<std::string>& on_path,
                        std::set<std::string>& done);

}  // namespace tuvo::packages
