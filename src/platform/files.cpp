// POSIX implementation of the file layer.
#include "platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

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

int open_regular_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; with it, the open returns and
  // the kind is checked before anything is read. A regular file ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

namespace {

ReadResult read_open_file(int fd, uint64_t limit) {
  ReadResult r;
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

}  // namespace

ReadResult read_file_limited(const std::string& path, uint64_t limit) {
  return read_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), limit);
}

Expected<std::string, IoError> read_text_file(const std::string& path) {
  ReadResult r = read_file_limited(path, UINT64_MAX);
  if (r.status != ReadStatus::Ok) return unexpected(IoError{r.error});
  return std::string(r.bytes.begin(), r.bytes.end());
}

Expected<std::string, IoError> read_regular_text_file(const std::string& path) {
  ReadResult r = read_open_file(open_regular_file(path), UINT64_MAX);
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

namespace {

constexpr int kMaxLinkDepth = 40;

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `path` with every symbolic link at its end followed, so that writing replaces the file a
// link names and keeps the link. A path naming nothing yet is returned as it is.
Expected<std::string, IoError> follow_links(std::string path) {
  for (int depth = 0;; ++depth) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (depth == kMaxLinkDepth) return unexpected(IoError{system_error_text(ELOOP)});
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return unexpected(IoError{system_error_text(errno)});
    if (static_cast<size_t>(n) >= sizeof buf) return unexpected(IoError{system_error_text(ENAMETOOLONG)});
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return unexpected(IoError{system_error_text(ENOENT)});
    path = target.front() == '/' ? target : directory_of(path) + "/" + target;
  }
}

// A device or FIFO is written in place: a rename would replace it with a regular file.
Expected<bool, IoError> write_in_place(const std::string& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError{system_error_text(errno)});
  if (!write_all(fd, static_cast<const uint8_t*>(data), size)) {
    int err = errno;
    ::close(fd);
    return unexpected(IoError{system_error_text(err)});
  }
  if (::close(fd) != 0) return unexpected(IoError{system_error_text(errno)});
  return true;
}

// The temporary file being written, removed by the handler of a terminating signal.
char g_pending_temp[PATH_MAX];
volatile sig_atomic_t g_pending_armed = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_pending_temp(int sig) {
  if (g_pending_armed) ::unlink(g_pending_temp);
  // End with the signal's usual status: default action, delivered when the handler returns.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// While alive, a terminating signal removes `temp` before ending the process. Signals the
// process ignores (as under nohup) stay ignored.
class PendingTemp {
 public:
  explicit PendingTemp(const std::string& temp) {
    if (temp.size() >= sizeof g_pending_temp) return;
    std::memcpy(g_pending_temp, temp.c_str(), temp.size() + 1);
    g_pending_armed = 1;
    struct sigaction handler{};
    handler.sa_handler = remove_pending_temp;
    ::sigemptyset(&handler.sa_mask);
    for (int sig : kCleanupSignals) ::sigaddset(&handler.sa_mask, sig);
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      installed_[i] = ::sigaction(kCleanupSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler == SIG_DFL &&
                      ::sigaction(kCleanupSignals[i], &handler, nullptr) == 0;
    }
  }
  ~PendingTemp() {
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      if (installed_[i]) ::sigaction(kCleanupSignals[i], &old_[i], nullptr);
    }
    g_pending_armed = 0;
  }
  PendingTemp(const PendingTemp&) = delete;
  PendingTemp& operator=(const PendingTemp&) = delete;

 private:
  struct sigaction old_[std::size(kCleanupSignals)]{};
  bool installed_[std::size(kCleanupSignals)]{};
};

}  // namespace

Expected<bool, IoError> atomic_write_file(const std::string& given, const void* data, size_t size) {
  size_t slash = given.find_last_of('/');
  std::string given_name = slash == std::string::npos ? given : given.substr(slash + 1);
  if (given_name.empty() || given_name == "." || given_name == "..") return unexpected(IoError{"missing file name"});

  auto resolved = follow_links(given);
  if (!resolved) return unexpected(resolved.error());
  const std::string& path = *resolved;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return write_in_place(path, data, size);
  }

  slash = path.find_last_of('/');
  std::string dir = directory_of(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const uint64_t counter = g_atomic_counter.fetch_add(1);
  std::string temp_name = atomic_temp_name(name, counter);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  // A name the directory just accepts would be too long with the suffix: use the suffix alone.
  if (temp_name.size() > static_cast<size_t>(name_max)) temp_name = atomic_temp_name("", counter);
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + temp_name;
  DirectoryHandle directory{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0) return unexpected(IoError{system_error_text(errno)});

  PendingTemp pending(tmp);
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

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
