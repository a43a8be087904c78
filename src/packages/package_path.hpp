// Collecting a package directory from disk into an entries map, and bounded file reads.
//
// The entries map is the in-memory form of a package's files: package-relative path to
// either nothing (a directory) or the file's bytes, ordered by the bytes of the path, so a
// parent directory always comes before what it holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "packages/failure.hpp"

namespace tuvo::packages {

using Entries = std::map<std::string, std::optional<Bytes>>;

inline constexpr uint64_t kMaxTreeBytes = 268435456;  // file data of one package
inline constexpr size_t kMaxTreeFiles = 1000;
inline constexpr size_t kMaxTreeEntries = 2001;

// The file's bytes, "TUVO_ERR_LIMIT" when it holds more than `limit` bytes, or an I/O
// failure.
Result<Bytes> read_file_limited(const std::string& path, uint64_t limit);

// Collects the file or directory at root/rel (recursively; links and special files such as
// FIFOs refused) into `entries`, adding the bytes read to `total`. Start `total` at 0 and
// pass the same one to every call that fills the same map. On failure the map holds what
// was recorded before it.
Status resolve_package_path(const std::string& root, std::string_view rel, Entries& entries, uint64_t& total);

}  // namespace tuvo::packages
