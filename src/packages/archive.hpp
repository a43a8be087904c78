// The package archive: a gzip-compressed ustar stream holding one root directory
// "{name}-{version}" with the manifest, src and optionally tests.
//
// The writer is deterministic: no time, owner or permission of the source is recorded, so
// the same tree always gives the same tar bytes. The reader is strict: it accepts only what
// a well-formed package needs, checks the container and the layout, and writes nothing, so
// a refused archive leaves no trace.
#pragma once

#include <cstdint>

#include "packages/failure.hpp"
#include "packages/manifest.hpp"
#include "packages/package_path.hpp"

namespace tuvo::packages {

inline constexpr uint64_t kMaxArchiveBytes = 67108864;     // compressed
inline constexpr uint64_t kMaxTarBytes = 268435456;        // uncompressed tar stream
inline constexpr uint64_t kMaxArchiveFileBytes = 268435456;
inline constexpr size_t kMaxArchiveFiles = 1000;
inline constexpr size_t kMaxArchiveEntries = 2001;  // the root directory included

struct PackageTree {
  Manifest manifest;
  Entries entries;  // package-relative keys: "src", "src/main.tuvo", "tuvo.toml", ...

  bool operator==(const PackageTree&) const = default;
};

// The compressed archive of `tree`, rooted at "{name}-{version}" of its manifest.
Result<Bytes> write_package_archive(const PackageTree& tree);

// The checked tree of an archive: keys relative to the root, the root itself not a key.
Result<PackageTree> read_package_archive(const Bytes& archive);

}  // namespace tuvo::packages
