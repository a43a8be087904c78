// Reading a package archive: every check of the container and of the package layout, in
// a fixed order, with nothing written anywhere.
#include "packages/archive.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "packages/gzip.hpp"
#include "packages/identity.hpp"
#include "packages/tar.hpp"

namespace tuvo::packages {
namespace {

// Turns the bytes of a package archive into a PackageTree held in memory, or into the text of the
// first rule broken. Control moves inwards: compressed size, a single gzip member, the tar walk
// into a map keyed by path, then the layout rules applied to that map. The map holds nullopt for a
// directory and bytes for a file, and the later checks lean on that difference. The root name is
// stripped only once it has matched the manifest, leaving keys such as "src/a".
bool is_ustar(const TarEntry& e) {
  return e.magic == std::string_view("ustar\0", 6) && e.version == "00";
}

bool all_zero(const uint8_t* p, size_t n) {
  static const uint8_t zeros[4096] = {};
  while (n > 0) {
    size_t k = std::min(n, sizeof zeros);
    if (std::memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Walks the tar stream into a map of archive paths (directories without their "/").
Result<Entries> read_tar_entries(const Bytes& tar) {
  Entries recorded;
  size_t files = 0;
  uint64_t offset = 0;  // just past the last entry
  TarReader reader(tar.data(), tar.size());
  for (;;) {
    auto next = reader.next(offset);
    if (!next) return unexpected(next.error());
    if (!next->has_value()) break;
    TarEntry& e = **next;

    if (!is_valid_utf8(e.path)) return unexpected(schema_failure("path UTF-8"));
    bool is_file = e.typeflag == '0' || e.typeflag == '\0';
    bool is_dir = e.typeflag == '5';
    if (!is_ustar(e) || (!is_file && !is_dir)) return unexpected(schema_failure("unsafe tar header or link"));
    std::string path = std::move(e.path);
    // Without its slash "a/src/" becomes the same key as "a/src", so a file and a directory of one
    // name collide in the duplicate test below.
    if (is_dir && !path.empty() && path.back() == '/') path.pop_back();
    if (!is_safe_relative_path(path) || recorded.count(path)) {
      return unexpected(schema_failure("unsafe or duplicate archive path"));
    }
    if (e.size > kMaxArchiveFileBytes || (is_dir && e.size != 0)) {
      return unexpected(schema_failure("invalid archive size"));
    }
    uint64_t rounded = round_up_block(e.size);  // e.size is at most 256 MiB here
    // Tested before the addition, which could otherwise wrap and send the walk backwards.
    if (e.data_offset > UINT64_MAX - rounded) return unexpected(schema_failure("archive offset"));
    uint64_t after = e.data_offset + rounded;

    if (is_file) {
      if (files == kMaxArchiveFiles) return unexpected(limit_failure());
      // The first test keeps the unsigned subtraction from wrapping. With 2048 bytes of tar and
      // data at 1536, 512 remain, so a 600-byte file is refused.
      if (e.data_offset > tar.size() || tar.size() - e.data_offset < e.size) {
        return unexpected(schema_failure("truncated archive file"));
      }
      auto begin = tar.begin() + static_cast<std::ptrdiff_t>(e.data_offset);
      recorded[path] = Bytes(begin, begin + static_cast<std::ptrdiff_t>(e.size));
      ++files;
    } else {
      recorded[path] = std::nullopt;
    }
    if (recorded.size() > kMaxArchiveEntries) return unexpected(limit_failure());
    offset = after;
  }

  // At least two zero blocks end the stream; more zeros may follow, nothing else.
  if (offset > tar.size() || tar.size() - offset < 2 * kTarBlock ||
      !all_zero(tar.data() + offset, tar.size() - offset)) {
    // Padding cut off after the last file is caught here too, since offset already includes it.
    return unexpected(schema_failure("missing terminator or trailing tar data"));
  }
  return recorded;
}

}  // namespace

Result<PackageTree> read_package_archive(const Bytes& archive) {
  if (archive.size() > kMaxArchiveBytes) return unexpected(limit_failure());
  auto gz = gunzip_member(archive.data(), archive.size(), static_cast<size_t>(kMaxTarBytes));
  if (!gz) return unexpected(gz.error());
  // This must come before the consumed test: gunzip_member fills consumed only when the member
  // ends, which an output stopped at the limit may not have reached.
  if (gz->over_limit) return unexpected(limit_failure());
  if (gz->consumed != archive.size()) return unexpected(schema_failure("trailing gzip data"));

  auto recorded_or = read_tar_entries(gz->data);
  if (!recorded_or) return unexpected(recorded_or.error());
  Entries& recorded = *recorded_or;
  gz->data = Bytes();  // the file contents now live in the map

  std::set<std::string> roots;
  // A path without "/" gives npos, and substr then keeps it whole, so the root directory's own
  // entry counts towards the same root as its children.
  for (const auto& [path, contents] : recorded) roots.insert(path.substr(0, path.find('/')));
  if (roots.size() != 1) return unexpected(schema_failure("one archive root required"));
  const std::string root = *roots.begin();

  auto manifest_it = recorded.find(root + "/tuvo.toml");
  if (manifest_it == recorded.end() || !manifest_it->second) return unexpected(schema_failure("missing manifest"));
  auto manifest = read_manifest(*manifest_it->second);
  if (!manifest) return unexpected(manifest.error());

  auto root_it = recorded.find(root);
  auto src_it = recorded.find(root + "/src");
  // The iterators are tested against end before they are read. The root and "src" need directory
  // entries of their own; files beneath them do not imply them.
  if (root != manifest->name + "-" + manifest->version || root_it == recorded.end() || root_it->second ||
      src_it == recorded.end() || src_it->second) {
    return unexpected(schema_failure("archive root mismatch"));
  }

  PackageTree tree;
  tree.manifest = std::move(*manifest);
  const std::string prefix = root + "/";
  for (auto& [path, contents] : recorded) {
    if (path == root) continue;
    // Each key here is longer than prefix and starts with it, since a single root was proved and
    // its own entry skipped.
    tree.entries.emplace(path.substr(prefix.size()), std::move(contents));
  }

  auto tests_it = tree.entries.find("tests");
  if (tests_it != tree.entries.end() && tests_it->second) {
    return unexpected(schema_failure("tests must be a directory"));
  }
  for (const auto& [key, contents] : tree.entries) {
    bool inside = key == "src" || key == "tests" || key == "tuvo.toml" || starts_with(key, "src/") ||
                  starts_with(key, "tests/");
    if (!inside) return unexpected(schema_failure("file outside package tree"));
    // Only the direct parent is looked up, but that parent is a key of this same loop, so the
    // chain is covered: "src/a/b" needs "src/a", which needs "src".
    size_t slash = key.rfind('/');
    if (slash != std::string::npos) {
      auto parent = tree.entries.find(key.substr(0, slash));
      if (parent == tree.entries.end() || parent->second) return unexpected(schema_failure("missing archive parent"));
    }
  }
  auto entry_it = tree.entries.find(tree.manifest.entry);
  if (entry_it == tree.entries.end() || !entry_it->second) return unexpected(schema_failure("missing package entry"));
  return tree;
}

}  // namespace tuvo::packages
