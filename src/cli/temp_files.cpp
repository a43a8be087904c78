// The private temporary directory of the process and the paths inside it.
#include "cli/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/env.hpp"

namespace tuvo::cli {
namespace {

// Gives the process one private directory on demand, hands out unique paths inside it and deletes
// it at the end. temp_path creates the directory through directory_locked, and the first success
// also registers removal at exit. The mutex guards the directory name and the registration flag;
// the counter is atomic because it is advanced outside the lock.
std::mutex g_mutex;
std::string g_directory;  // empty until the first temp_path
// Stays true after the directory is removed, so a later directory does not register a second exit
// handler.
bool g_registered = false;
std::atomic<uint64_t> g_counter{0};

std::string system_temp_root() {
  std::optional<std::string> env = platform::get_env("TMPDIR");
  if (env && !env->empty()) return *env;
  return "/tmp";
}

void remove_at_exit() { remove_temp_directory(); }

// The private directory, made on first use. Caller holds g_mutex.
const std::string& directory_locked() {
  if (!g_directory.empty()) return g_directory;
  std::string root = system_temp_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string pattern = root + "/tuvo-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) {
    g_directory = buffer.data();
    if (!g_registered) {
      g_registered = true;
      std::atexit(remove_at_exit);
    }
  } else {
    // Nothing usable: temp_path then names a directory that is not there.
    g_directory.clear();
  }
  return g_directory;
}

}  // namespace

std::string temp_path(std::string_view prefix) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied while the lock is held, since remove_temp_directory may clear the shared string
    // afterwards.
    dir = directory_locked();
  }
  if (dir.empty()) dir = system_temp_root() + "/tuvo-unavailable-" + std::to_string(::getpid());
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) ns = 0;
  std::string path = dir + "/";
  path += prefix;
  // The counter keeps two paths apart when they share a prefix and a clock reading.
  path += "-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
          std::to_string(g_counter.fetch_add(1));
  return path;
}

bool is_temp_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_directory.empty()) return false;
  size_t slash = path.find_last_of('/');
  // The part before the last slash must equal the directory exactly, so a path in a subdirectory
  // does not count.
  return slash != std::string::npos && path.compare(0, slash, g_directory) == 0 &&
         slash == g_directory.size();
}

Expected<bool, platform::IoError> write_private_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(platform::IoError{platform::system_error_text(errno)});
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before close and unlink can change errno; a write of zero bytes sets
      // none, so EIO stands in.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return unexpected(platform::IoError{platform::system_error_text(err)});
    }
    done += static_cast<size_t>(n);
  }
  // Close can report a delayed write failure, so the file counts as written only after it
  // succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return unexpected(platform::IoError{platform::system_error_text(err)});
  }
  return true;
}

void remove_temp_directory() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_directory.empty()) return;
  std::error_code ignored;
  // The error_code form reports failure without throwing, which matters because this also runs as
  // an exit handler.
  std::filesystem::remove_all(g_directory, ignored);
  g_directory.clear();
}

}  // namespace tuvo::cli
