// The per-project package cache: verification of cached packages and their installation
// through a staging directory and one rename.
#include "packages/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "packages/identity.hpp"
#include "packages/package_path.hpp"
#include "platform/sha256.hpp"

namespace tuvo::packages {
namespace {
namespace fs = std::filesystem;

// Keeps extracted packages under a project, one directory per archive digest, and checks each
// against its lock entry before handing out its path. Verification narrows step by step: the
// directory and its exact names, the archive's digest, its manifest, then a comparison of the
// extracted tree with the archive read afresh. Installation fills a stage beside the final
// directory and publishes it with a rename, or only verifies when that directory exists. This
// counter, shared by all installations of the process, gives each stage its own name.
std::atomic<uint64_t> g_stage_counter{0};

const std::string kNotOwned = "cache directory is not owned regular storage";

// Whether `path` exists as a name of its own (a dangling link counts); a failure to tell is
// an I/O failure.
Result<bool> name_exists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected(io_failure(platform::system_error_text(errno)));
}

Status make_directory(const std::string& path) {
  // An existing name, even a directory, makes mkdir fail; install_cached_package counts on that
  // never to fill a stage it did not make.
  if (::mkdir(path.c_str(), 0755) != 0) return unexpected(io_failure(platform::system_error_text(errno)));
  return Done{};
}

// One level of the cache path: made when absent (with `create`), then checked.
Status cache_level(const std::string& path, bool create) {
  if (create) {
    auto exists = name_exists(path);
    if (!exists) return unexpected(exists.error());
    if (!*exists) {
      Status made = make_directory(path);
      if (!made) return made;
    }
  }
  return check_cache_directory(path);
}

// The names in a directory, as they are (bytes).
Result<std::set<std::string>> list_names(const std::string& path) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return unexpected(io_failure(ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.insert(it->path().filename().native());
  }
  // On an error increment turns the iterator into the end one, so the loop can finish with ec set;
  // without this test a partial listing would pass for a complete one.
  if (ec) return unexpected(io_failure(ec.message()));
  return names;
}

std::vector<std::string> sorted_unique_values(const std::map<std::string, std::string>& deps) {
  // Aliases are dropped and repeats merged: p to "n", q to "m" and r to "n" give m, n. The result
  // is compared as a whole with locked.dependencies, so that list must be sorted and free of
  // repeats too.
  std::set<std::string> values;
  for (const auto& [alias, identity] : deps) values.insert(identity);
  return std::vector<std::string>(values.begin(), values.end());
}

// A file of the staging directory. A failure removes the whole stage, so a file already
// renamed into place there is no result to report: its failure is a plain I/O failure.
Status write_staged(const std::string& path, const Bytes& bytes) {
  auto written = platform::atomic_write_file(path, bytes.data(), bytes.size());
  if (!written) return unexpected(io_error_text(written.error()));
  return Done{};
}

// Steps 5 to 8 of an installation into the staging directory `stage`, then the rename.
Status fill_and_publish(const std::string& stage, const std::string& final_dir, const Bytes& archive,
                        const PackageTree& tree) {
  Status st = write_staged(join_path(stage, "archive.tar.gz"), archive);
  if (!st) return st;
  std::string tree_dir = join_path(stage, tree.manifest.name + "-" + tree.manifest.version);
  st = make_directory(tree_dir);
  if (!st) return st;
  // make_directory makes one level only, so the loop needs a directory to come before whatever it
  // holds.
  for (const auto& [key, contents] : tree.entries) {
    std::string path = join_path(tree_dir, key);
    st = contents ? write_staged(path, *contents) : make_directory(path);
    if (!st) return st;
  }
  // Stage and final directory share a parent, so this is a rename within one directory. If another
  // process has meanwhile published a filled directory there, rename fails and leaves it as it
  // was.
  if (::rename(stage.c_str(), final_dir.c_str()) != 0) {
    return unexpected(io_failure(platform::system_error_text(errno)));
  }
  return Done{};
}

}  // namespace

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string sha256_hex(const Bytes& bytes) { return platform::sha256_hex(bytes.data(), bytes.size()); }

Status write_durably(const std::string& path, const Bytes& bytes) {
  return write_durably(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status write_durably(const std::string& path, std::string_view text) {
  auto written = platform::atomic_write_file(path, text);
  if (written) return Done{};
  std::string failure = io_error_text(written.error());
  if (written.error().replaced) failure += "\n  durability: uncertain\n  path: " + path;
  return unexpected(std::move(failure));
}

Status check_cache_directory(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(io_failure(platform::system_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return unexpected(schema_failure(kNotOwned));
  return Done{};
}

Result<std::string> package_cache_dir(const std::string& project_dir, bool create) {
  std::string tool_dir = join_path(project_dir, ".tuvo");
  // lstat refuses a link only in the last part of a path, so ".tuvo" must pass before "packages"
  // is looked up through it.
  Status st = cache_level(tool_dir, create);
  if (!st) return unexpected(st.error());
  std::string cache = join_path(tool_dir, "packages");
  st = cache_level(cache, create);
  if (!st) return unexpected(st.error());
  return cache;
}

std::string stage_directory_name(uint64_t n) {
  // The process id keeps processes apart and n keeps installations within one process apart: id
  // 4242 and n 0 give ".stage-4242-0".
  return ".stage-" + std::to_string(static_cast<long long>(::getpid())) + "-" + std::to_string(n);
}

// Reads without claiming, so another thread may take the number before the caller uses it.
uint64_t next_stage_number() { return g_stage_counter.load(); }

Result<std::string> verify_cached_package(const std::string& project_dir, const Locked& locked) {
  auto cache = package_cache_dir(project_dir, false);
  if (!cache) return unexpected(cache.error());
  const std::string package_dir = join_path(*cache, locked.sha256);
  Status st = check_cache_directory(package_dir);
  if (!st) return unexpected(st.error());

  const std::string stem = package_asset_stem(locked.identity, locked.version);
  auto names = list_names(package_dir);
  if (!names) return unexpected(names.error());
  // Equality of sets refuses a missing name as well as a stray one.
  if (*names != std::set<std::string>{"archive.tar.gz", stem}) {
    return unexpected(schema_failure("unexpected cache contents"));
  }

  const std::string archive_path = join_path(package_dir, "archive.tar.gz");
  struct stat ast{};
  if (::lstat(archive_path.c_str(), &ast) != 0) return unexpected(io_failure(platform::system_error_text(errno)));
  if (S_ISDIR(ast.st_mode) || S_ISLNK(ast.st_mode)) return unexpected(schema_failure("archive is not a regular file"));

  auto archive = read_file_limited(archive_path, kMaxArchiveBytes);
  if (!archive) return unexpected(archive.error());
  // The digest is checked before parsing, so read_package_archive sees only bytes that match the
  // lock.
  if (sha256_hex(*archive) != locked.sha256) return unexpected(schema_failure("cached archive digest mismatch"));

  auto tree = read_package_archive(*archive);
  if (!tree) return unexpected(tree.error());
  if (tree->manifest.name + "-" + tree->manifest.version != stem ||
      sorted_unique_values(tree->manifest.hosted_dependencies) != locked.dependencies) {
    return unexpected(schema_failure("locked manifest mismatch"));
  }

  const std::string tree_dir = join_path(package_dir, stem);
  st = check_cache_directory(tree_dir);
  if (!st) return unexpected(st.error());
  auto top = list_names(tree_dir);
  if (!top) return unexpected(top.error());
  Entries walked;
  uint64_t total = 0;
  for (const std::string& name : *top) {
    if (!is_valid_utf8(name)) return unexpected(schema_failure("cache path UTF-8"));
    // walked and total carry over from one top-level name to the next, so the comparison below
    // sees the whole tree in one map.
    st = resolve_package_path(tree_dir, name, walked, total);
    if (!st) return unexpected(st.error());
  }
  // Keys, kinds and bytes must all agree: an extra, missing or altered file fails, and so does an
  // empty file where the archive has a directory.
  if (walked != tree->entries) return unexpected(schema_failure("extracted source differs from locked archive"));
  return tree_dir;
}

Status install_cached_package(const std::string& project_dir, const Locked& locked, const Bytes& archive,
                              const PackageTree& tree) {
  auto cache = package_cache_dir(project_dir, true);
  if (!cache) return unexpected(cache.error());
  const std::string final_dir = join_path(*cache, locked.sha256);
  auto exists = name_exists(final_dir);
  if (!exists) return unexpected(exists.error());
  // An existing directory is not repaired or replaced; if it fails verification the caller gets
  // that failure, and archive and tree go unused.
  if (*exists) {
    auto verified = verify_cached_package(project_dir, locked);
    if (!verified) return unexpected(verified.error());
    return Done{};
  }

  // fetch_add hands back the old value, so concurrent calls get different numbers, starting at 0.
  const std::string stage = join_path(*cache, stage_directory_name(g_stage_counter.fetch_add(1)));
  Status made = make_directory(stage);
  if (!made) return made;  // the name belongs to someone else: leave it alone
  Status result = fill_and_publish(stage, final_dir, archive, tree);
  std::error_code ec;
  // After a failure this clears the half-filled stage. ec is ignored so that trouble in cleaning
  // up cannot hide the result.
  fs::remove_all(stage, ec);  // nothing is left after a successful rename
  return result;
}

}  // namespace tuvo::packages
