// POSIX implementation of paths, directories and in-place whole-file writes.
#include "platform/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/files.hpp"

namespace tuvo::platform {

// Splits and compares path texts without touching the disk, and wraps the system calls that
// inspect, list, read and write files. The text functions share one splitter, which drops repeated
// slashes and every "." but a leading one: "a//./b/" gives "a" and "b", while ".." stays as it is.
// Its pieces point into the caller's text, which must outlive them. The system wrappers hand back
// the errno of a failed call as a SystemError.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    while (i < path.size() && path[i] == '/') ++i;
  }
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part != "." || (out.empty() && i == 0)) out.push_back(part);
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

// Compares whole components, so "/a/bc" does not start with "/a/b", while an empty prefix matches
// every path.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const std::vector<std::string_view> p = path_components(path);
  const std::vector<std::string_view> r = path_components(prefix);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::optional<LastComponent> split_last_component(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  // The splitter has already removed a trailing ".", so "a/." names "a"; a "." is last only when
  // nothing else is there, as in "./".
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  LastComponent out;
  out.name = std::string(last);
  // The directory is the path up to the last component, without its trailing separators
  // and without the "." components that do not count.
  std::string directory;
  // The root component is itself a slash, so no separator follows it: "/a/b/c" gives "/", "a",
  // "/", "b", which is "/a/b". A relative path gets a separator before every component but the
  // first.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0 && parts[0] != "/") directory.push_back('/');
    if (i > 1 && parts[0] == "/") directory.push_back('/');
    directory.append(parts[i].data(), parts[i].size());
  }
  out.directory = directory.empty() ? std::string(".") : std::move(directory);
  return out;
}

Expected<std::string, SystemError> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return unexpected(SystemError{errno});
  return std::string(resolved.get());
}

Expected<PathKind, SystemError> inspect_path(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as a directory and a dangling one
  // fails with ENOENT.
  if (::stat(path.c_str(), &st) != 0) return unexpected(SystemError{errno});
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::Regular;
  return PathKind::Other;
}

// ENOTDIR means that a component used as a directory is not one, so nothing can exist below it.
bool is_not_found_error(int number) { return number == ENOENT || number == ENOTDIR; }

Expected<std::vector<std::string>, SystemError> list_directory(const std::string& path) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return unexpected(SystemError{errno});
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return unexpected(SystemError{errno});
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Expected<bool, SystemError> create_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return unexpected(SystemError{errno});
  return true;
}

// -1 marks a reader without a file; the source is left with it so that only one destructor closes
// the descriptor.
FileReader::FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<FileReader, SystemError> FileReader::open(const std::string& path) {
  FileReader r;
  r.fd_ = open_regular_file(path);
  if (r.fd_ < 0) return unexpected(SystemError{errno});
  return r;
}

Expected<size_t, SystemError> FileReader::read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(SystemError{errno});
  }
}

Expected<bool, SystemError> FileReader::rewind() {
  // lseek returns the new offset, so anything but 0 is a failure.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return unexpected(SystemError{errno});
  return true;
}

// The old content is cut off at the open, so a failure part-way leaves the file empty or
// incomplete. An existing file keeps its mode; 0666, less the umask, applies to a new one.
Expected<bool, SystemError> write_file_in_place(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(SystemError{errno});
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is taken before close can overwrite it; a write of 0 bytes sets none, so EIO is
      // reported.
      const int err = n == 0 ? EIO : errno;
      ::close(fd);
      return unexpected(SystemError{err});
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close may report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return unexpected(SystemError{errno});
  return true;
}

}  // namespace tuvo::platform
