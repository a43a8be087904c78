// Checking a package source directory before it is packed.
#include "packages/package_source.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "packages/package_path.hpp"

namespace tuvo::packages {

// Collects tuvo.toml, src and, if present, tests into one entries map, then reads the manifest out
// of that map and confirms that the entry file it names was collected. All collecting calls share
// the map and the total, so the limits apply to them together.
Result<PackageTree> check_package_source(const std::string& directory) {
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) return unexpected(io_failure(platform::system_error_text(errno)));
  // resolve_package_path examines only what lies below the root, so a linked root has to be
  // refused here.
  if (S_ISLNK(st.st_mode)) return unexpected(schema_failure("symlink package root"));

  Entries entries;
  uint64_t total = 0;
  for (const char* rel : {"tuvo.toml", "src"}) {
    Status collected = resolve_package_path(directory, rel, entries, total);
    if (!collected) return unexpected(collected.error());
  }
  std::string tests = directory;
  if (!tests.empty() && tests.back() != '/') tests += '/';
  tests += "tests";
  // Only a plain "does not exist" skips the tests. Any other error goes on to the collector and is
  // reported, so tests are not silently left out.
  if (::lstat(tests.c_str(), &st) == 0 || errno != ENOENT) {
    Status collected = resolve_package_path(directory, "tests", entries, total);
    if (!collected) return unexpected(collected.error());
  }

  auto manifest_entry = entries.find("tuvo.toml");
  if (manifest_entry == entries.end() || !manifest_entry->second) return unexpected(schema_failure("missing manifest"));
  auto manifest = read_manifest(*manifest_entry->second);
  if (!manifest) return unexpected(manifest.error());
  auto src = entries.find("src");
  auto entry = entries.find(manifest->entry);
  // A value means a file and no value a directory: src must have none, and the entry must have
  // one.
  if (src == entries.end() || src->second || entry == entries.end() || !entry->second) {
    return unexpected(schema_failure("missing src or entry"));
  }
  return PackageTree{std::move(*manifest), std::move(entries)};
}

}  // namespace tuvo::packages
