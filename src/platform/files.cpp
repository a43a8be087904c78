// POSIX implementation of the file layer.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tuvo::platform {
namespace {

std::atomic<uint64_t> g_atomic_counter{0};
std::atomic<int> g_directory_flush_failure{0};

// The directory of an atomic write, open for its final flush; closed when dropped.
struct DirectoryHandle {
  int fd = -1;
  ~DirectoryHandle() {
    if (fd >= 0) ::close(fd);
  }
  // fsync of the directory, so that the rename itself reaches stable storage.
  int flush() const {
    if (int forced = g_directory_flush_failure.load(std::memory_order_relaxed); forced != 0) {
      errno = forced;
      return -1;
    }
    return ::fsync(fd);
  }
};

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

ReadResult read_file_limited(const std::string& path, uint64_t limit) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = system_error_text(errno);
    return r;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    r.error = system_error_text(EISDIR);
    ::close(fd);
    return r;
  }
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    r.status = ReadStatus::TooLarge;
    ::close(fd);
    return r;
  }
  // The size seen by fstat is only a hint: read until end of file, stopping one byte past
  // the limit so that a growing file or a pipe is still refused without reading it all.
  std::vector<uint8_t> out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    // Never ask for more than one byte past the limit.
    uint64_t left = limit - out.size();  // out.size() <= limit here
    size_t want = left < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = system_error_text(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > limit) {
      r.status = ReadStatus::TooLarge;
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.status = ReadStatus::Ok;
  r.bytes = std::move(out);
  return r;
}

Expected<std::string, IoError> read_text_file(const std::string& path) {
  ReadResult r = read_file_limited(path, UINT64_MAX);
  if (r.status != ReadStatus::Ok) return unexpected(IoError{r.error});
  return std::string(r.bytes.begin(), r.bytes.end());
}

std::string atomic_temp_name(std::string_view file_name, uint64_t counter) {
  std::string name(file_name);
  name += ".tuvo-";
  name += std::to_string(static_cast<long long>(::getpid()));
  name += '-';
  name += std::to_string(counter);
  name += ".tmp";
  return name;
}

Expected<bool, IoError> atomic_write_file(const std::string& path, const void* data, size_t size) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return unexpected(IoError{"missing file name"});
  if (slash != std::string::npos && dir.empty()) dir = "/";
  if (dir.empty()) dir = ".";
  DirectoryHandle directory{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return unexpected(IoError{system_error_text(errno)});
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + atomic_temp_name(name, g_atomic_counter.fetch_add(1));

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(IoError{system_error_text(errno)});
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(IoError{system_error_text(err)});
  };
  if (!write_all(fd, static_cast<const uint8_t*>(data), size)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(IoError{system_error_text(err)});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(IoError{system_error_text(err)});
  }
  if (directory.flush() != 0) return unexpected(IoError{system_error_text(errno), true});
  return true;
}

void set_directory_flush_failure_for_testing(int error_number) {
  g_directory_flush_failure.store(error_number, std::memory_order_relaxed);
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tuvo::platform
