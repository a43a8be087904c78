// The project's package cache: ".tuvo/packages/{sha256}/" holding the release archive as it
// was downloaded ("archive.tar.gz") and the tree extracted from it ("{repo}-{version}/").
//
// Nothing in the cache is trusted on its word. A cached package is accepted only when its
// archive still has the locked digest and its extracted tree still equals that archive byte
// for byte. A package directory appears under its digest name only through one rename of a
// complete staging directory, so a reader never sees half an installation.
#pragma once

#include <cstdint>
#include <string>

#include "packages/archive.hpp"
#include "packages/failure.hpp"
#include "packages/lock.hpp"

namespace tuvo::packages {

// ".tuvo/packages" under the project. With `create`, ".tuvo" and then "packages" are each
// made when absent (one level at a time); both must be owned regular directories.
Result<std::string> package_cache_dir(const std::string& project_dir, bool create);

// Success when `path`, read without following links, is a directory and not a link.
Status check_cache_directory(const std::string& path);

// The path of the package's verified extracted tree.
Result<std::string> verify_cached_package(const std::string& project_dir, const Locked& locked);

// Installs an archive that has passed its digest and manifest checks; `tree` is what
// read_package_archive made of `archive`. An existing package directory is only verified.
Status install_cached_package(const std::string& project_dir, const Locked& locked, const Bytes& archive,
                              const PackageTree& tree);

// The name of the staging directory for counter value `n`: ".stage-{pid}-{n}".
std::string stage_directory_name(uint64_t n);
// The counter value the next installation will use.
uint64_t next_stage_number();

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(const Bytes& bytes);

// The whole-file durable write: a temporary file beside the target, flushed and renamed over
// it. Failures are "TUVO_ERR_IO: {writer's text}"; the target is then unchanged, except when
// only the flush of its directory failed: the target is already the new file, and the text
// goes on with the lines "  durability: uncertain" and "  path: {path}".
Status write_durably(const std::string& path, const Bytes& bytes);
Status write_durably(const std::string& path, std::string_view text);

// `dir` + "/" + `name`, without doubling a "/" already there.
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace tuvo::packages
