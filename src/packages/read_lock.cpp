// The project lock as commands read it, and where the compiler runner and the project build
// meet it.
#include "packages/read_lock.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "packages/cache.hpp"
#include "packages/package_path.hpp"

namespace tuvo::packages {
namespace fs = std::filesystem;

// Finds the project behind a compiler run and maps each locked package to its cache directory.
// compiler_package_map takes the source path from the arguments, climbs to the nearest directory
// with a manifest and calls read_lock, which decodes, compares, validates and then verifies each
// package. No source argument, no project or no lock gives an empty result, not a failure.
// fold_lock_into_key stands apart and mixes lock text into a key.
const std::string* compiler_source_argument(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  // Must precede the general "--" rule, which would pick the second argument instead of the
  // fourth. With fewer than four arguments that rule applies.
  if (args[0] == "--symbols" && args.size() >= 4) return &args[3];
  if (args[0].starts_with("--")) return args.size() >= 2 ? &args[1] : nullptr;
  return &args[0];
}

bool holds_manifest_file(const std::string& dir) {
  struct stat st{};
  return ::stat(join_path(dir, "tuvo.toml").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<LockRead> read_lock(const std::string& project_dir) {
  const std::string path = join_path(project_dir, "tuvo.lock");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return LockRead{};
    return unexpected(io_failure(platform::system_error_text(errno)));
  }
  auto bytes = read_file_limited(path, kMaxLockBytes);
  if (!bytes) return unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // A file with this prefix counts as no lock at all; decoding it would end in a failure.
  if (text.starts_with(kBuildStampPrefix)) return LockRead{};

  auto lock = decode_lock(text);
  if (!lock) return unexpected(schema_failure("lock JSON"));
  // Valid JSON is not enough: an extra space or another key order already differs from the
  // canonical text.
  if (lock_to_canonical_json(*lock) != text) return unexpected(schema_failure("lock must be canonical JSON"));
  Status valid = validate_lock(*lock);
  if (!valid) return unexpected(valid.error());

  LockRead out;
  for (const Locked& locked : lock->packages) {
    auto tree_dir = verify_cached_package(project_dir, locked);
    if (!tree_dir) return unexpected(tree_dir.error());
    std::error_code ec;
    fs::path canonical = fs::canonical(*tree_dir, ec);
    if (ec) return unexpected(io_failure(ec.message()));
    // A path that is not valid text is refused: replacing its bytes could name another,
    // unverified directory.
    if (!is_valid_utf8(canonical.native())) return unexpected(schema_failure("cache path UTF-8"));
    out.packages[locked.identity] = canonical.native();
  }
  out.lock = std::move(*lock);
  return out;
}

std::optional<std::string> find_project_directory(const std::string& canonical_start) {
  std::error_code ec;
  fs::path dir(canonical_start);
  if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
  for (;;) {
    if (holds_manifest_file(dir.native())) return dir.native();
    fs::path parent = dir.parent_path();
    // The parent of the root directory is the root itself, and that of a single relative name is
    // empty. Either one ends the climb.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

Result<PackageMap> compiler_package_map(const std::vector<std::string>& compiler_args) {
  const std::string* start = compiler_source_argument(compiler_args);
  if (!start) return PackageMap{};
  std::error_code ec;
  fs::path path(*start);
  // A dangling link counts as existing here, so it fails in canonical() and is not taken for an
  // unsaved document.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // An editor's document may not be saved yet: its directory still names the project.
    path = path.parent_path();
    // A bare file name has an empty parent, which stands for the current directory.
    if (path.empty()) path = ".";
    if (!fs::exists(path, ec)) return PackageMap{};
  }
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return unexpected(io_failure(ec.message()));
  auto project = find_project_directory(canonical.native());
  if (!project) return PackageMap{};
  auto read = read_lock(*project);
  if (!read) return unexpected(read.error());
  return std::move(read->packages);
}

uint64_t fold_lock_into_key(uint64_t key, std::string_view canonical_lock) {
  for (char ch : canonical_lock) {
    // The cast keeps bytes from 0x80 up from being sign-extended over the upper bits of the key.
    // Multiplying after each byte makes the result depend on their order; an empty text leaves the
    // key unchanged.
    key ^= static_cast<uint8_t>(ch);
    key *= 0x100000001b3ULL;
  }
  return key;
}

}  // namespace tuvo::packages
