// Walking workspace roots for Tuvo sources.
#include "lsp/workspace.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "platform/utf8.hpp"
#include "platform/files.hpp"

namespace tuvo::lsp {
namespace {

// Tool, version-control and dependency directories, matched by exact name.
constexpr std::array<std::string_view, 5> kSkippedDirectories = {".git", ".tuvo", ".venv", "target",
                                                                 "node_modules"};

bool is_skipped_directory(std::string_view name) {
  for (std::string_view s : kSkippedDirectories) {
    if (name == s) return true;
  }
  return false;
}

enum class EntryKind { Link, Directory, Regular, Other };

// The type stored in the directory entry saves a system call. File systems that do not supply it
// report DT_UNKNOWN, and lstat then decides; stat would follow a link and hide that it is one.
LspResult<EntryKind> entry_kind(const struct dirent& entry, const std::string& path) {
  switch (entry.d_type) {
    case DT_LNK: return EntryKind::Link;
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::Regular;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(platform::system_error_text(errno));
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  return EntryKind::Other;
}

// Closes the stream on every way out of scan_workspace, failures included. The pointer must not be
// null.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() { ::closedir(d_); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

LspStatus add_source(const std::string& path, SourceSet& set) {
  auto resolved = resolve_local_path(path);
  if (!resolved) return fail(resolved.error());
  // A file already in the set (reached again through a nested root) replaces its entry and
  // does not count against the limit.
  auto existing = set.find(*resolved);
  // Tested before the file is read: with 4095 entries one more new file fits, with 4096 it is
  // refused unread.
  if (existing == set.end() && set.size() >= kMaxWorkspaceSources) {
    return fail("workspace exceeds 4096 source files");
  }
  auto text = read_source_text(path);
  if (!text) return fail(text.error());
  // Nothing was inserted since the lookup, so the iterator is still valid. A failed read has
  // already returned, leaving the old text in place.
  if (existing != set.end()) {
    existing->second = std::move(*text);
  } else {
    set.emplace(std::move(*resolved), std::move(*text));
  }
  return true;
}

}  // namespace

// "a.b.tuvo" is accepted; ".tuvo", "a.tuvo.bak" and "a.TUVO" are not.
bool is_source_file_name(std::string_view name) {
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "tuvo";
}

LspResult<std::string> read_source_text(const std::string& path) {
  platform::ReadResult r = platform::read_file_limited(path, kMaxSourceFileBytes);
  if (r.status == platform::ReadStatus::TooLarge) {
    return fail("source file exceeds 16 MiB: " + path);
  }
  if (r.status != platform::ReadStatus::Ok) return fail(r.error);
  std::string text(r.bytes.begin(), r.bytes.end());
  // overlay_text refuses the whole set for one such text, so the fault is reported here, where the
  // path is known.
  if (!platform::is_valid_utf8(text)) return fail("source file is not valid UTF-8: " + path);
  return text;
}

// Goes depth first, with one directory stream open for each level. The order of readdir does not
// matter, because the set sorts by path.
LspStatus scan_workspace(const std::string& directory, SourceSet& set) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return fail(platform::system_error_text(errno));
  DirCloser closer(dir);
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It must
    // be cleared before every call, because the loop body may have changed it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(platform::system_error_text(errno));
      return true;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's name is valid only until the next readdir on this stream, so the path takes a
    // copy.
    std::string path = prefix + std::string(name);
    auto kind = entry_kind(*entry, path);
    if (!kind) return fail(kind.error());
    switch (*kind) {
      // Dropping links also means that a link back to a parent directory cannot make the recursion
      // endless.
      case EntryKind::Link:
      case EntryKind::Other:
        break;
      case EntryKind::Directory:
        // Only directories found during the walk are tested, so a root that is itself named
        // "target" is scanned.
        if (!is_skipped_directory(name)) {
          auto sub = scan_workspace(path, set);
          if (!sub) return sub;
        }
        break;
      case EntryKind::Regular:
        if (is_source_file_name(name)) {
          auto added = add_source(path, set);
          if (!added) return added;
        }
        break;
    }
  }
}

bool is_editable_source(const LspState& state, std::string_view path) {
  // This comes first, so neither a matching root nor an open document makes such a path editable.
  if (path_has_component(path, ".tuvo")) return false;
  // Once there are roots, being open is not enough: a document outside all of them is refused.
  if (!state.roots.empty()) {
    for (const std::string& root : state.roots) {
      if (path_starts_with(path, root)) return true;
    }
    return false;
  }
  return state.documents.find(path) != state.documents.end();
}

// Only paths in `set` are considered, so an open document missing from it is not listed.
std::vector<std::string> editable_source_paths(const LspState& state, const SourceSet& set) {
  std::vector<std::string> out;
  for (const auto& [path, text] : set) {
    if (is_editable_source(state, path)) out.push_back(path);
  }
  return out;
}

}  // namespace tuvo::lsp
