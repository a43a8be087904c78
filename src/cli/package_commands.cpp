// The two package commands over the package library: pack builds and checks a release
// archive; add resolves the project's direct packages and rewrites the lock when it changed.
#include "cli/package_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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

namespace tuvo::cli {
namespace {
namespace fs = std::filesystem;
using packages::Result;
using packages::Status;
using tuvo::unexpected;

int succeed(const nlohmann::ordered_json& record) {
  write_out(record.dump() + "\n");
  return 0;
}

int fail(const std::string& message) {
  write_err("package: " + message + "\n");
  return 1;
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return unexpected(packages::io_failure(ec.message()));
  return out;
}

// `inner` is `outer` or lies below it, comparing whole path components.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The record line of a successful pack, or the failure text.
Result<nlohmann::ordered_json> pack(const std::string& directory, const std::string& archive) {
  auto tree = packages::check_package_source(directory);
  if (!tree) return unexpected(tree.error());
  auto bytes = packages::write_package_archive(*tree);
  if (!bytes) return unexpected(bytes.error());
  auto read_back = packages::read_package_archive(*bytes);
  if (!read_back) return unexpected(read_back.error());

  auto source = canonical_path(directory);
  if (!source) return unexpected(source.error());
  fs::path out_dir = fs::path(archive).parent_path();
  if (out_dir.empty()) out_dir = ".";
  auto output = canonical_path(out_dir);
  if (!output) return unexpected(output.error());

  const std::string overlap = packages::schema_failure("archive output overlaps source tree");
  for (const char* part : {"src", "tests"}) {
    std::error_code ec;
    fs::path inside = fs::canonical(*source / part, ec);
    if (!ec && lies_within(*output, inside)) return unexpected(overlap);
  }
  if (*output / fs::path(archive).filename() == *source / "tuvo.toml") return unexpected(overlap);
  if (!packages::is_valid_utf8(archive)) return unexpected(packages::schema_failure("archive path UTF-8"));

  Status written = packages::write_durably(archive, *bytes);
  if (!written) return unexpected(written.error());

  const auto& manifest = tree->manifest;
  nlohmann::ordered_json record;
  record["archive"] = archive;
  record["asset"] = manifest.name + "-" + manifest.version + "-tuvo.tar.gz";
  record["name"] = manifest.name;
  record["sha256"] = packages::sha256_hex(*bytes);
  record["status"] = "ok";
  record["version"] = manifest.version;
  return record;
}

Result<nlohmann::ordered_json> add(const std::string& identity) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return unexpected(packages::io_failure(ec.message()));
  const std::string project = cwd.native();
  auto parsed = packages::parse_package_identity(identity);
  if (!parsed) return unexpected(parsed.error());
  if (!packages::holds_manifest_file(project)) return unexpected(packages::schema_failure("tuvo.toml not found"));

  auto read = packages::read_lock(project);
  if (!read) return unexpected(read.error());
  packages::Lock previous;
  if (read->lock) previous = std::move(*read->lock);

  std::vector<std::string> direct = previous.direct;
  direct.push_back(identity);
  std::sort(direct.begin(), direct.end());
  direct.erase(std::unique(direct.begin(), direct.end()), direct.end());

  auto host = packages::configured_release_host();
  if (!host) return unexpected(host.error());
  packages::ResolvedMap resolved;
  for (const std::string& text : direct) {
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

  bool changed = !(lock == previous);
  if (changed) {
    Status written = packages::write_durably(packages::join_path(project, "tuvo.lock"),
                                             packages::lock_to_canonical_json(lock));
    if (!written) return unexpected(written.error());
  }
  nlohmann::ordered_json record;
  record["changed"] = changed;
  record["direct"] = direct;
  record["packages"] = lock.packages.size();
  record["status"] = "ok";
  return record;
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
