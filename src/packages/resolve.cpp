// Depth-first package resolution with the checksum list, digest and manifest checks.
#include "packages/resolve.hpp"

#include <algorithm>

#include "packages/archive.hpp"
#include "packages/cache.hpp"
#include "packages/identity.hpp"

namespace tuvo::packages {
namespace {

// Each call turns one identity into a downloaded, verified and cached package, then recurses into
// that package's dependencies. A name moves through two shared sets: it enters on_path when its
// work starts and passes to resolved once its dependencies are done, so a package is recorded
// after those it needs. The checks run from cheap to costly: the sets and the previous lock, then
// the checksum list, then the archive. A failure returns at once and leaves both sets partly
// filled.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The result points into previous.packages, so it holds only while that lock is unchanged; null
// means the name has no pin.
const Locked* previous_record(const Lock& previous, std::string_view name) {
  for (const Locked& locked : previous.packages) {
    if (locked.identity == name) return &locked;
  }
  return nullptr;
}

// The one digest an exact checksum list allows: "{64 hex}  {asset}\n" and nothing else.
Result<std::string> checksum_digest(const Bytes& list, const std::string& asset) {
  std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
  if (!is_valid_utf8(text)) return unexpected(schema_failure("checksum UTF-8"));
  if (text.size() < 64 || !is_valid_utf8(text.substr(0, 64))) return unexpected(schema_failure("checksum line"));
  std::string digest(text.substr(0, 64));
  // Comparing the whole text refuses a second entry, a missing newline or uppercase hex. For the
  // asset "a.tar" just 64 + 2 + 5 + 1 = 72 bytes can match.
  if (!std::all_of(digest.begin(), digest.end(), is_lower_hex) || text != digest + "  " + asset + "\n") {
    return unexpected(schema_failure("exact checksum entry required"));
  }
  return digest;
}

}  // namespace

Status resolve_package(const std::string& project_dir, const std::string& identity, const Lock& previous,
                       ResolvedMap& resolved, OnPathSet& on_path, const ReleaseHost& release_host) {
  auto parsed = parse_package_identity(identity);
  if (!parsed) return unexpected(parsed.error());
  const std::string name(parsed->name);
  const std::string version(parsed->version);

  // Without this check a cycle would recurse without end, as inserting a name twice does not grow
  // on_path and the limit below would not trip.
  if (on_path.count(name)) return unexpected(schema_failure("package dependency cycle"));
  // A package reached by two routes is downloaded once, and both must ask for the same version.
  if (auto it = resolved.find(name); it != resolved.end()) {
    if (it->second.version == version) return Done{};
    return unexpected(schema_failure("conflicting package versions"));
  }
  // Packages in progress count too, since they are not in resolved yet; with a limit of 4, a new
  // one passes at 3 and fails at 4.
  if (resolved.size() + on_path.size() > kMaxLockedPackages - 1) return unexpected(limit_failure());
  const Locked* pinned = previous_record(previous, name);
  if (pinned && pinned->version != version) return unexpected(schema_failure("locked package version conflict"));
  on_path.insert(name);

  const std::string repo = name.substr(name.find('/') + 1);
  const std::string tag = release_tag(version);
  const std::string asset = package_asset_name(name, version);
  const std::string base = release_host.origin() + "/" + name + "/releases/download/" + tag;

  auto list = download_with_curl(base + "/SHA256SUMS", kMaxChecksumListBytes);
  if (!list) return unexpected(list.error());
  auto digest = checksum_digest(*list, asset);
  if (!digest) return unexpected(digest.error());
  // Tested before the archive is fetched, so a changed release costs no large download.
  if (pinned && pinned->sha256 != *digest) {
    return unexpected(schema_failure("release asset changed from locked digest"));
  }

  auto archive = download_with_curl(base + "/" + asset, kMaxAssetBytes);
  if (!archive) return unexpected(archive.error());
  // The digest must match before the bytes reach the archive reader.
  if (sha256_hex(*archive) != *digest) return unexpected(schema_failure("download digest mismatch"));
  auto tree = read_package_archive(*archive);
  if (!tree) return unexpected(tree.error());
  if (tree->manifest.name != repo || tree->manifest.version != version) {
    return unexpected(schema_failure("release manifest mismatch"));
  }

  Locked record;
  record.identity = name;
  record.version = version;
  record.tag = tag;
  record.asset = asset;
  record.sha256 = *digest;
  record.direct = false;
  // The set sorts the identities and merges two aliases of the same one.
  std::set<std::string> deps;
  for (const auto& [alias, dep] : tree->manifest.hosted_dependencies) deps.insert(dep);
  record.dependencies.assign(deps.begin(), deps.end());

  Status installed = install_cached_package(project_dir, record, *archive, *tree);
  if (!installed) return installed;
  // Freed before recursing; otherwise every level of the path would keep its archive and tree in
  // memory.
  archive = Bytes();
  tree = PackageTree();

  for (const std::string& dep : record.dependencies) {
    Status st = resolve_package(project_dir, dep, previous, resolved, on_path, release_host);
    if (!st) return st;
  }
  on_path.erase(name);
  resolved.emplace(name, std::move(record));
  return Done{};
}

}  // namespace tuvo::packages
