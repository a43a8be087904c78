// Component-wise path comparison and path resolution.
#include "lsp/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/files.hpp"

namespace tuvo::lsp {
namespace {

// Walks the components of a path without allocating.
class Components {
 public:
  // The object holds only a view, and next() hands out views into the same text, so that text must
  // outlive both the walker and the pieces taken from it.
  explicit Components(std::string_view path) : path_(path) {}

  // The next component, or false at the end. `root` tells the leading "/" apart.
  bool next(std::string_view& out, bool& root) {
    root = false;
    if (first_) {
      first_ = false;
      if (!path_.empty() && path_[0] == '/') {
        pos_ = 1;
        out = path_.substr(0, 1);
        root = true;
        return true;
      }
      // A leading "." names the current directory and is kept.
      std::string_view head = path_.substr(0, path_.find('/'));
      // Only the first piece is treated this way: "./a" yields "." and "a" and so differs from
      // "a", while "a/./b" yields just "a" and "b".
      if (head == ".") {
        pos_ = head.size();
        out = head;
        return true;
      }
    }
    for (;;) {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      if (pos_ >= path_.size()) return false;
      size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      std::string_view piece = path_.substr(pos_, end - pos_);
      pos_ = end;
      if (piece == ".") continue;
      out = piece;
      return true;
    }
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool first_ = true;
};

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  Components it(path);
  std::string_view c;
  bool root = false;
  while (it.next(c, root)) out.push_back(c);
  return out;
}

LspResult<std::string> canonicalize(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it has to be freed once it is
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(platform::system_error_text(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

int compare_paths(std::string_view a, std::string_view b) {
  Components ia(a), ib(b);
  std::string_view ca, cb;
  bool ra = false, rb = false;
  for (;;) {
    bool ha = ia.next(ca, ra);
    bool hb = ib.next(cb, rb);
    // The path that runs out first sorts first, so "/a" comes before "/a/b". Running out together
    // means the paths are equal.
    if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
    if (ra != rb) return ra ? -1 : 1;
    // For "/a/b" and "/a-b" this step compares "a" with "a-b", and the shorter prefix wins.
    // Comparing the whole strings would reverse them, because "-" is a lower byte than "/".
    int c = ca.compare(cb);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

bool paths_equal(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

bool path_starts_with(std::string_view path, std::string_view prefix) {
  Components ip(path), ix(prefix);
  std::string_view cp, cx;
  bool rp = false, rx = false;
  for (;;) {
    // The prefix advances first, so equal paths match and an empty prefix matches every path.
    // Whole components are compared, so "/ab" does not start with "/a".
    if (!ix.next(cx, rx)) return true;
    if (!ip.next(cp, rp)) return false;
    if (rp != rx || cp != cx) return false;
  }
}

bool path_has_component(std::string_view path, std::string_view name) {
  Components it(path);
  std::string_view c;
  bool root = false;
  while (it.next(c, root)) {
    // The root is skipped, so asking for the name "/" finds nothing.
    if (!root && c == name) return true;
  }
  return false;
}

LspResult<std::string> resolve_local_path(std::string_view path) {
  // No file name holds a NUL byte; the system would see a shorter path.
  if (path.find('\0') != std::string_view::npos) return fail(platform::system_error_text(EINVAL));
  std::string text(path);
  auto whole = canonicalize(text);
  if (whole) return whole;

  std::vector<std::string_view> parts = components_of(path);
  // An empty path, or one made only of slashes, leaves no last component to split off.
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return fail("file has no parent");
  std::string_view name = parts.back();
  parts.pop_back();
  std::string parent;
  for (std::string_view p : parts) {
    // The root piece already ends in "/", so the parent of "/a/b/new" grows as "/", "/a", "/a/b".
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += p;
  }
  // A bare relative name lives in the current directory.
  if (parent.empty()) parent.push_back('.');
  auto dir = canonicalize(parent);
  if (!dir) return dir;
  // These names are directory references, and appending one as text would leave the result
  // uncanonical.
  if (name == "." || name == "..") return fail("file has no name");
  std::string out = std::move(*dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace tuvo::lsp
