// The two package commands over the package library: pack builds and checks a release
// archive; add resolves the project's direct packages and rewrites the lock when it changed.
#include "cli/package_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "cli/command_io.hpp"
#include "packages/archive.hpp"
#include "packages/cache.hpp"
#include "packages/download.hpp"
#include "packages/identity.hpp"
#include "packages/lock.hpp"
#include "packages/package_source.hpp"
#include "packages/read_lock.hpp"
#include "packages/resolve.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace tuvo::cli {
namespace {
namespace fs = std::filesystem;
using packages::Result;
using packages::Status;
using platform::JsonValue;
using tuvo::unexpected;

int fail(const std::string& message) {
  write_err("package: " + message + "\n");
  return 1;
}

// The record line: compact JSON, keys in byte order.
int succeed(const JsonValue& record) {
  std::string line;
  if (!platform::write_json(record, line)) return fail("record not written");
  write_out(line + "\n");
  return 0;
}

// Resolves links and dot components, which lets paths be compared component by component
// afterwards. The path must exist, otherwise the system's message comes back as an I/O failure.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return unexpected(packages::io_failure(ec.message()));
  return out;
}

// `inner` is `outer` or lies below it, comparing whole path components.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Walking components instead of characters keeps "/p/srcx" from counting as below "/p/src",
  // while "/p/src/a" does. An inner path that runs out first is not inside.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The record line of a successful pack, or the failure text.
Result<JsonValue> pack(const std::string& directory, const std::string& archive) {
  // The tree is checked, packed in memory and read back before the output path is even looked at.
  // Nothing is written until every check has passed, so a refused pack leaves an existing archive
  // as it was.
  auto tree = packages::check_package_source(directory);
  if (!tree) return unexpected(tree.error());
  auto bytes = packages::write_package_archive(*tree);
  if (!bytes) return unexpected(bytes.error());
  // Only the success of reading back matters here: an archive that this library's own reader
  // rejects is not written.
  auto read_back = packages::read_package_archive(*bytes);
  if (!read_back) return unexpected(read_back.error());

  auto source = canonical_path(directory);
  if (!source) return unexpected(source.error());
  // The archive itself need not exist yet, so its directory is resolved instead. A bare name such
  // as "out.tar.gz" has an empty parent, which stands for the working directory.
  fs::path out_dir = fs::path(archive).parent_path();
  if (out_dir.empty()) out_dir = ".";
  auto output = canonical_path(out_dir);
  if (!output) return unexpected(output.error());

  const std::string overlap = packages::schema_failure("archive output overlaps source tree");
  for (const char* part : {"src", "tests"}) {
    std::error_code ec;
    // A missing "src" or "tests" sets the error code and is skipped, since no output can lie in
    // it. Links are resolved on both sides, so an output directory reached through a link is
    // recognised too.
    fs::path inside = fs::canonical(*source / part, ec);
    if (!ec && lies_within(*output, inside)) return unexpected(overlap);
  }
  // The manifest sits directly in the source root, outside the two directories tested above, so it
  // needs a comparison of its own.
  if (*output / fs::path(archive).filename() == *source / "tuvo.toml") return unexpected(overlap);
  if (!packages::is_valid_utf8(archive)) return unexpected(packages::schema_failure("archive path UTF-8"));
  // An archive that is one of the files it packs, through a link or by another name, would be
  // overwritten through.
  for (const auto& [key, bytes] : tree->entries) {
    // Entries without bytes are passed over, as there is no file content to lose.
    if (bytes && platform::same_file((fs::path(directory) / key).string(), archive)) {
      return unexpected(packages::io_failure("cannot write output file: output file is the input file"));
    }
  }

  Status written = packages::write_durably(archive, *bytes);
  if (!written) return unexpected(written.error());

  const auto& manifest = tree->manifest;
  return JsonValue::of_object({
      {"archive", JsonValue::of_string(archive)},
      {"asset", JsonValue::of_string(manifest.name + "-" + manifest.version + "-tuvo.tar.gz")},
      {"name", JsonValue::of_string(manifest.name)},
      {"sha256", JsonValue::of_string(packages::sha256_hex(*bytes))},
      {"status", JsonValue::of_string("ok")},
      {"version", JsonValue::of_string(manifest.version)},
  });
}

// Resolves the complete set of direct packages again, not only the new one, and builds a fresh
// lock from the result. The previous lock serves as input to the resolver and as the yardstick for
// whether anything changed. All failures before the final write leave tuvo.lock alone.
Result<JsonValue> add(const std::string& identity) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return unexpected(packages::io_failure(ec.message()));
  const std::string project = cwd.native();
  auto parsed = packages::parse_package_identity(identity);
  if (!parsed) return unexpected(parsed.error());
  if (!packages::holds_manifest_file(project)) return unexpected(packages::schema_failure("tuvo.toml not found"));

  auto read = packages::read_lock(project);
  if (!read) return unexpected(read.error());
  // Without a lock file this stays a default lock, so the direct list starts empty.
  packages::Lock previous;
  if (read->lock) previous = std::move(*read->lock);

  std::vector<std::string> direct = previous.direct;
  direct.push_back(identity);
  // Sorting puts equal entries side by side for the removal of duplicates, so adding an identity
  // already listed leaves the list as it was. The binary search below relies on the same order.
  std::sort(direct.begin(), direct.end());
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());

  auto host = packages::configured_release_host();
  if (!host) return unexpected(host.error());
  packages::ResolvedMap resolved;
  for (const std::string& text : direct) {
    // Each direct package starts with an empty path set, while the resolved map is shared, so
    // packages reached from several roots end up in one map.
    packages::OnPathSet on_path;
    Status st = packages::resolve_package(project, text, previous, resolved, on_path, *host);
    if (!st) return unexpected(st.error());
  }

  packages::Lock lock;
  lock.schema_version = 1;
  lock.direct = direct;
  for (auto& [name, record] : resolved) {
    record.direct = std::binary_search(direct.begin(), direct.end(), record.identity + "@" + record.version);
    lock.packages.push_back(std::move(record));
  }
  Status valid = packages::validate_lock(lock);
  if (!valid) return unexpected(valid.error());

  // Compares contents rather than file text; an equal lock is not rewritten and the record line
  // reports "changed" as false.
  bool changed = !(lock == previous);
  if (changed) {
    Status written = packages::write_durably(packages::join_path(project, "tuvo.lock"),
                                             packages::lock_to_canonical_json(lock));
    if (!written) return unexpected(written.error());
  }
  platform::JsonArray listed;
  for (const std::string& text : direct) listed.push_back(JsonValue::of_string(text));
  return JsonValue::of_object({
      {"changed", JsonValue::of_bool(changed)},
      {"direct", JsonValue::of_array(std::move(listed))},
      {"packages", JsonValue::of_unsigned(lock.packages.size())},
      {"status", JsonValue::of_string("ok")},
  });
}

}  // namespace

int cmd_package_pack(const std::string& directory, const std::string& archive) {
  auto record = pack(directory, archive);
  return record ? succeed(*record) : fail(record.error());
}

int cmd_package_add(const std::string& identity) {
  auto record = add(identity);
  return record ? succeed(*record) : fail(record.error());
}

}  // namespace tuvo::cli
