// The strict reader of a published package manifest, `tuvo.toml`.
//
// A published manifest names its package exactly, gives an exact version and an entry file
// under src, and depends only on hosted packages named by exact identities. Anything the
// reader does not know is refused rather than ignored, so what is packed, downloaded and
// cached always means one thing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "packages/failure.hpp"

namespace tuvo::packages {

inline constexpr size_t kMaxManifestBytes = 1048576;

struct Manifest {
  uint32_t schema = 1;
  std::string name;     // a name segment
  std::string version;  // an exact version
  std::string entry;    // "src/....tuvo", a safe relative path
  std::map<std::string, std::string> hosted_dependencies;  // alias -> owner/repo@X.Y.Z
  std::map<std::string, std::string> dependencies;         // local dependencies; empty when published

  bool operator==(const Manifest&) const = default;
};

// Reads the manifest's bytes; the first failed check is returned as its message.
Result<Manifest> read_manifest(const Bytes& bytes);
Result<Manifest> read_manifest(std::string_view text);

}  // namespace tuvo::packages
