// Package identities, exact versions and package-relative paths.
//
// A package is always named by an exact identity "owner/repo@X.Y.Z", never by a range. The
// small grammars here are shared by the manifest, the lock file, resolution and the archive
// and cache code, so every one of them agrees on what a name, a version or a path is.
#pragma once

#include <string>
#include <string_view>

#include "packages/failure.hpp"

namespace tuvo::packages {

// Three "."-separated decimal parts, each without sign or leading zero and at most
// 18446744073709551615. No suffixes, no spaces.
bool parse_exact_version(std::string_view text);

// 1 to 100 bytes of a-z, 0-9, "-", "." and "_", not "." or "..".
bool is_name_segment(std::string_view text);

// The two views of a parsed identity into the text it came from.
struct PackageIdentity {
  std::string_view name;     // owner/repo: everything before the first "@"
  std::string_view version;  // X.Y.Z: everything after it
};

// Fails with "expected owner/repo@X.Y.Z" when there is no "@", and with "invalid exact
// package identity" when the name or the version is malformed.
Result<PackageIdentity> parse_package_identity(std::string_view text);

// A package-relative path with "/" as its only separator: non-empty, no ":" or "\", no
// control character, and no empty, ".", ".." component nor one ending in a space or a dot.
bool is_safe_relative_path(std::string_view text);

// "tuvo-v{version}".
std::string release_tag(std::string_view version);
// "{repo}-{version}" for the package name owner/repo.
std::string package_asset_stem(std::string_view name, std::string_view version);
// "{repo}-{version}-tuvo.tar.gz".
std::string package_asset_name(std::string_view name, std::string_view version);

}  // namespace tuvo::packages
