// Private files over POSIX: exclusive creation without following links, whole writes and
// flushes.
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace tuvo::platform {

// The first failure is kept in err and stops the later steps, but close runs on each path once the
// file is open. A failure then removes the file by path, so no partly written file is left behind
// under that name.
Expected<bool, SystemError> create_private_file(const std::string& path, std::string_view bytes, bool sync) {
  // O_EXCL makes an existing path fail here, before the unlink below can be reached, so a file
  // that was there before is not removed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(SystemError{errno});
  int err = 0;
  // The process's umask may only have narrowed the mode; make it exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that takes nothing sets no errno, and trying again could loop forever, so it is
      // reported as EIO.
      err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // An error from close counts only when nothing failed earlier, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return unexpected(SystemError{err});
  }
  return true;
}

Expected<bool, SystemError> sync_parent_directory(const std::string& path) {
  auto last = split_last_component(path);
  const std::string directory = last ? last->directory : std::string(".");
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(SystemError{errno});
  const int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(SystemError{err});
  return true;
}

Expected<size_t, SystemError> read_file_prefix(const std::string& path, void* buffer, size_t capacity) {
  const int fd = open_regular_file(path);
  if (fd < 0) return unexpected(SystemError{errno});
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  // Short reads are continued, so a count below capacity means the file ended.
  while (done < capacity) {
    const ssize_t r = ::read(fd, p + done, capacity - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return unexpected(SystemError{err});
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return done;
}

}  // namespace tuvo::platform
