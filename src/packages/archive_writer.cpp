// Writing the deterministic package archive.
#include "packages/archive.hpp"

#include "packages/gzip.hpp"
#include "packages/tar.hpp"

namespace tuvo::packages {

// Builds the archive of a tree: a root directory header, the entries in map order, two zero
// blocks, then gzip. A first pass only checks paths and adds up sizes; the second copies the
// contents. The tar limit is tested between the passes, the compressed limit at the end, when that
// size is known.
Result<Bytes> write_package_archive(const PackageTree& tree) {
  const std::string root = tree.manifest.name + "-" + tree.manifest.version;

  // Paths are checked and the size is added up first, so an oversized tree fails before
  // its tar stream is built.
  auto archive_path = [&](const std::string& key, bool directory) {
    return root + "/" + key + (directory ? "/" : "");
  };
  if (!tar_path_fits(root + "/")) {
    // Only the failure text of this call is wanted; the buffer is thrown away.
    Bytes scratch;
    return unexpected(append_tar_header(scratch, root + "/", true, 0).error());
  }
  // One block for the root header and two for the end. With 512-byte blocks, a directory and a
  // 700-byte file bring 1536 to 1536 + 512 + 512 + 1024 = 3584.
  uint64_t tar_size = kTarBlock + 2 * kTarBlock;
  for (const auto& [key, contents] : tree.entries) {
    std::string path = archive_path(key, !contents.has_value());
    if (!tar_path_fits(path)) {
      Bytes scratch;
      Status s = append_tar_header(scratch, path, !contents.has_value(), 0);
      return unexpected(s.error());
    }
    tar_size += kTarBlock + (contents ? round_up_block(contents->size()) : 0);
  }
  if (tar_size > kMaxTarBytes) return unexpected(limit_failure());

  Bytes tar;
  tar.reserve(static_cast<size_t>(tar_size));
  Status s = append_tar_header(tar, root + "/", true, 0);
  if (!s) return unexpected(s.error());
  for (const auto& [key, contents] : tree.entries) {
    s = append_tar_header(tar, archive_path(key, !contents.has_value()), !contents.has_value(),
                          contents ? contents->size() : 0);
    if (!s) return unexpected(s.error());
    if (contents) {
      tar.insert(tar.end(), contents->begin(), contents->end());
      // Tar headers are whole blocks, so rounding the total size pads just this file's data.
      tar.resize(static_cast<size_t>(round_up_block(tar.size())), 0);
    }
  }
  tar.resize(tar.size() + 2 * kTarBlock, 0);

  Result<Bytes> gz = gzip_compress(tar);
  if (!gz) return gz;
  if (gz->size() > kMaxArchiveBytes) return unexpected(limit_failure());
  return gz;
}

}  // namespace tuvo::packages
