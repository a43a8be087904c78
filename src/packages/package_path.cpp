// Walking a package directory into an entries map under the package limits.
#include "packages/package_path.hpp"

#include <filesystem>
#include <system_error>

#include "packages/identity.hpp"

namespace tuvo::packages {
namespace fs = std::filesystem;

// Reads files under a byte limit and walks a package directory depth first into an entries map.
// resolve_package_path calls itself for each child, and all those calls share one map and one
// running total, so the limits cover the whole package and not a single directory. Directories are
// stored without a value and files with their bytes, which come through read_file_limited.
Result<Bytes> read_file_limited(const std::string& path, uint64_t limit) {
  platform::ReadResult r = platform::read_file_limited(path, limit);
  switch (r.status) {
    case platform::ReadStatus::Ok:
      return std::move(r.bytes);
    case platform::ReadStatus::TooLarge:
      return unexpected(limit_failure());
    case platform::ReadStatus::Failed:
      break;
  }
  return unexpected(io_failure(r.error));
}

namespace {

size_t count_files(const Entries& entries) {
  size_t n = 0;
  for (const auto& [key, value] : entries) n += value.has_value() ? 1 : 0;
  return n;
}

}  // namespace

Status resolve_package_path(const std::string& root, std::string_view rel, Entries& entries, uint64_t& total) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  path += rel;

  std::error_code ec;
  // Looks at the link itself. Following it would make a linked directory look like a real one, and
  // the walk could leave the package.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return unexpected(io_failure(ec.message()));
  if (!is_safe_relative_path(rel) || st.type() == fs::file_type::symlink) {
    return unexpected(schema_failure("unsafe package path"));
  }

  std::string key(rel);
  if (st.type() == fs::file_type::directory) {
    // Recorded before its children, so an empty directory is kept too.
    entries[key] = std::nullopt;
    if (entries.size() > kMaxTreeEntries) return unexpected(limit_failure());
    fs::directory_iterator it(path, ec);
    if (ec) return unexpected(io_failure(ec.message()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return unexpected(io_failure(ec.message()));
      std::string name = it->path().filename().native();
      if (!is_valid_utf8(name)) return unexpected(schema_failure("path UTF-8"));
      // The child is named from the root again, so its key stays package-relative and the path
      // rules run on the full relative path.
      Status child = resolve_package_path(root, key + "/" + name, entries, total);
      if (!child) return child;
    }
    // A failed increment makes the iterator equal to the end, so the loop stops as if it had
    // finished. Without this test a half-read directory would pass as complete.
    if (ec) return unexpected(io_failure(ec.message()));
    return Done{};
  }

  // Only regular files hold package data. A FIFO, socket or device is refused like a link:
  // opening a FIFO would block the walk for good, and no archive can carry one.
  if (st.type() != fs::file_type::regular) return unexpected(schema_failure("unsafe package path"));

  // What is left of the package's budget: with 268435000 bytes read, the next file may hold 456.
  // The comparison keeps the unsigned subtraction from wrapping.
  uint64_t limit = total > kMaxTreeBytes ? 0 : kMaxTreeBytes - total;
  Result<Bytes> bytes = read_file_limited(path, limit);
  if (!bytes) return unexpected(bytes.error());
  total += bytes->size();
  entries[key] = std::move(*bytes);
  if (count_files(entries) > kMaxTreeFiles) return unexpected(limit_failure());
  return Done{};
}

}  // namespace tuvo::packages
