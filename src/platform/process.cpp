// Child processes over posix_spawn, with pipes and a poll loop.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace tuvo::platform {
namespace {

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Blocks SIGPIPE for this thread while the child's input is written; a SIGPIPE raised by a
// failed write is taken off the pending set again before the mask is restored, unless one
// was pending already.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

bool is_executable_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

// A pipe holding `text` with its writing end closed: the reading end, or an error. The end
// is never descriptor 3, so placing it there in the child is a real duplication (which also
// clears its close-on-exec flag).
Expected<int, SystemError> filled_pipe(std::string_view text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(SystemError{errno});
  auto fail = [&](int err) {
    close_fd(ends[0]);
    close_fd(ends[1]);
    return unexpected(SystemError{err});
  };
  const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
  if (capacity < 0 || text.size() > static_cast<size_t>(capacity)) {
    if (text.size() > (size_t{1} << 20) || ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(text.size())) < 0) {
      return fail(EMSGSIZE);
    }
  }
  // Non-blocking, so a text the pipe cannot take whole fails instead of waiting forever.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t w = ::write(ends[1], text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(w < 0 && errno != EAGAIN ? errno : EMSGSIZE);
    written += static_cast<size_t>(w);
  }
  close_fd(ends[1]);
  if (ends[0] == kSideInputDescriptor) {
    const int moved = ::fcntl(ends[0], F_DUPFD_CLOEXEC, kSideInputDescriptor + 1);
    if (moved < 0) return fail(errno);
    close_fd(ends[0]);
    ends[0] = moved;
  }
  return ends[0];
}

// Both forms of spawn_piped; `side` is the reading end of a side input, or -1.
Expected<ChildProcess, SystemError> spawn_with(const std::string& program, const std::vector<std::string>& args,
                                               int side) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return unexpected(SystemError{errno});
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return unexpected(SystemError{err});
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, kNullDevice, O_WRONLY, 0);
  if (side >= 0) posix_spawn_file_actions_adddup2(&actions, side, kSideInputDescriptor);
  // Only the three streams (and the side input) reach the child, whatever this process holds
  // open.
  posix_spawn_file_actions_addclosefrom_np(&actions, side >= 0 ? kSideInputDescriptor + 1 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return unexpected(SystemError{rc});
  }
  // The parent's end of the input never blocks, so a full pipe cannot stop the output from
  // being read.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  return ChildProcess{pid, in[1], out[0]};
}

}  // namespace

Expected<ChildProcess, SystemError> spawn_piped(const std::string& program,
                                                const std::vector<std::string>& args) {
  return spawn_with(program, args, -1);
}

Expected<ChildProcess, SystemError> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                                std::string_view side_input) {
  auto side = filled_pipe(side_input);
  if (!side) return unexpected(side.error());
  auto child = spawn_with(program, args, *side);
  ::close(*side);
  return child;
}

ChildExchange exchange_with_child(ChildProcess& child, std::string_view input, size_t keep) {
  ChildExchange result;
  SigpipeBlock block;
  size_t written = 0;
  bool input_failed = false;
  if (input.empty()) close_fd(child.input);
  char buffer[4096];
  while (child.output >= 0 || child.input >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (child.input >= 0) fds[n++] = pollfd{child.input, POLLOUT, 0};
    if (child.output >= 0) fds[n++] = pollfd{child.output, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      input_failed = input_failed || child.input >= 0;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.input) {
        // A short write is fine: what is left goes at the next readiness.
        const size_t chunk = std::min<size_t>(input.size() - written, 65536);
        const ssize_t w = ::write(child.input, input.data() + written, chunk);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
          if (errno == EPIPE) block.raised();
          input_failed = true;
          close_fd(child.input);
          continue;
        }
        written += static_cast<size_t>(w);
        if (written == input.size()) close_fd(child.input);
      } else {
        const ssize_t r = ::read(child.output, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          close_fd(child.output);
          continue;
        }
        const size_t got = static_cast<size_t>(r);
        const size_t room = keep > result.output.size() ? keep - result.output.size() : 0;
        result.output.append(buffer, std::min(got, room));
        if (got > room) result.output_overflow = true;
      }
    }
    if (input_failed) break;
  }
  close_fd(child.input);
  close_fd(child.output);
  result.input_written = !input_failed && written == input.size();
  return result;
}

Expected<ChildExit, SystemError> wait_child(ChildProcess& child) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child.pid, &status, 0);
    if (got == child.pid) break;
    if (got < 0 && errno != EINTR) return unexpected(SystemError{errno});
  }
  child.pid = -1;
  if (WIFEXITED(status)) return ChildExit{true, WEXITSTATUS(status)};
  return ChildExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void kill_child(const ChildProcess& child) noexcept {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

}  // namespace tuvo::platform
