// Reading a project's lock for a command: only a canonical, valid lock whose every package
// verifies in the cache is accepted, and the result names where each package's verified
// source lies. A project without hosted packages keeps its build stamp in the same file,
// which reads as no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/failure.hpp"
#include "packages/lock.hpp"

namespace tuvo::packages {

inline constexpr size_t kMaxLockBytes = 1048576;
// The first 22 bytes of a build stamp: "schema = 1", LF, "project = " and a quotation mark.
inline constexpr std::string_view kBuildStampPrefix = "schema = 1\nproject = \"";

// Package name owner/repo -> canonical path of its verified source directory.
using PackageMap = std::map<std::string, std::string>;

struct LockRead {
  std::optional<Lock> lock;  // none: no lock file, or a build stamp
  PackageMap packages;
};

Result<LockRead> read_lock(const std::string& project_dir);

// Whether `dir` holds `tuvo.toml` as a file (links followed; a directory does not count).
bool holds_manifest_file(const std::string& dir);

// The first directory, from `canonical_start` (itself when it is a directory, else its
// parent) up to the root, that holds `tuvo.toml` as a file (links followed); none when no
// directory qualifies.
std::optional<std::string> find_project_directory(const std::string& canonical_start);

// The argument whose directory is searched for the project: the fourth after "--symbols"
// when there are at least four words, the second after any other "--" word, else the first;
// none when there is no such word.
const std::string* compiler_source_argument(const std::vector<std::string>& args);

// The package map a compiler run gets for its argument words: the source argument is
// picked, resolved (its parent when it does not exist; an empty map when neither exists),
// and the lock of the project above it is read. A failure is the text the run fails with.
Result<PackageMap> compiler_package_map(const std::vector<std::string>& compiler_args);

// The build's content key with the lock's canonical text folded in, byte by byte, with
// FNV-1a (xor the byte, then multiply by 0x100000001b3).
uint64_t fold_lock_into_key(uint64_t key, std::string_view canonical_lock);

}  // namespace tuvo::packages
