// `curl` as the downloader: found once by absolute path, started with posix_spawn and a
// fixed argument list, its standard output read up to one byte past the limit.
#include "packages/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"

// Fetches the bytes behind a URL by running curl as a child process, and checks the text of the
// configured release host. A download searches PATH, spawns the program with its output on a pipe,
// and reads until the end, an error or the limit. Whatever stopped the reading, the pipe is then
// closed and the child waited for before the outcome is judged. Nothing is kept between calls, so
// PATH is searched again for each download.
extern char** environ;

namespace tuvo::packages {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 65535 in decimal, without a leading zero.
bool is_port(std::string_view text) {
  // At most five digits keep value within 99999, so it cannot overflow; "65536" passes the loop
  // and fails the range, "080" fails here.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_dns_host(std::string_view text) {
  if (text.empty()) return false;
  // Refusing "/", "@", "?" and "#" keeps a path, user name, query or fragment out of the host.
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view inside) {
  if (inside.find(':') == std::string_view::npos) return false;
  for (char c : inside) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

bool is_origin_authority(std::string_view rest) {
  std::string_view host = rest;
  std::string_view after;
  // In "[::1]:8443" the bracket closes at index 4, leaving "::1" to check and ":8443" as after. A
  // ":" with no digits behind it is refused by is_port.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(rest.substr(1, close - 1))) return false;
    after = rest.substr(close + 1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (!is_dns_host(host)) return false;
    after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (after.empty()) return true;
  return after[0] == ':' && is_port(after.substr(1));
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a program counts. The regular-file test matters because
  // directories can also pass X_OK.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  auto code = static_cast<uint32_t>(WEXITSTATUS(wait_status));
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

// The spawned child with its standard output on a pipe; stdin and stderr are /dev/null.
struct Child {
  // The receiver must close out and wait for pid; download_with_curl does both.
  pid_t pid = -1;
  int out = -1;
};

Result<Child> spawn_curl(const std::string& program, std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copy made by dup2 lacks the
  // flag and so survives as the child's output. The parent closes its write end after the spawn,
  // since read sees the end only when no writer is left.
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(io_failure(platform::system_error_text(errno)));
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and nothing blocked, whatever this
  // process does with SIGPIPE or its mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Child child;
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return unexpected(io_failure(platform::system_error_text(rc)));
  }
  child.out = fds[0];
  return child;
}

}  // namespace

Result<ReleaseHost> ReleaseHost::parse(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme) || !is_origin_authority(text.substr(kScheme.size()))) {
    return unexpected(schema_failure("invalid release host"));
  }
  return ReleaseHost(std::string(text));
}

Result<ReleaseHost> configured_release_host() {
  auto value = platform::get_env(std::string(kReleaseHostVariable));
  return ReleaseHost::parse(value ? *value : kDefaultReleaseHost);
}

Result<std::string> find_curl() {
  std::string search = platform::get_env("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t end = search.find(':', start);
    std::string entry = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A PATH of "/usr/bin::bin:/opt/x/" tries "/usr/bin/curl" and "/opt/x/curl" and passes over
    // the empty entry and "bin".
    if (!entry.empty() && entry[0] == '/') {
      std::string candidate = entry + (entry.back() == '/' ? "curl" : "/curl");
      if (is_executable_file(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return unexpected(io_failure(platform::system_error_text(ENOENT)));
}

Result<Bytes> download_with_curl(const std::string& url, uint64_t limit) {
  auto program = find_curl();
  if (!program) return unexpected(program.error());
  // curl honours --disable only as the first option; it keeps the user's curlrc out. --globoff
  // leaves the brackets of an IPv6 host alone, and --fail turns HTTP errors into a nonzero exit.
  // --max-filesize may not help when the server announces no size, so the loop below counts as
  // well.
  std::vector<std::string> args = {"curl",        "--disable",     "--globoff", "--silent",  "--show-error",
                                   "--fail",      "--location",    "--max-redirs", "5",       "--connect-timeout",
                                   "10",          "--max-time",    "60",        "--proto",   "=https",
                                   "--proto-redir", "=https",      "--max-filesize", std::to_string(limit), url};
  auto child = spawn_curl(*program, args);
  if (!child) return unexpected(child.error());

  Bytes out;
  int read_error = 0;
  bool over_limit = false;
  uint8_t buf[65536];
  for (;;) {
    // With a limit of 1024 the first read asks for up to 1025 bytes: exactly 1024 and then the end
    // succeeds, one more sets over_limit. left stays above 0 here, as a read of 0 bytes would look
    // like the end. limit must be below the largest uint64_t.
    uint64_t left = limit + 1 - out.size();
    size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    ssize_t n = ::read(child->out, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > limit) {
      over_limit = true;
      break;
    }
  }
  // Without the kill, waitpid could last until curl stops by itself. The child is not reaped yet,
  // so pid still names it.
  if (read_error != 0 || over_limit) ::kill(child->pid, SIGKILL);  // a failure to kill changes nothing
  ::close(child->out);

  int wait_status = 0;
  for (;;) {
    if (::waitpid(child->pid, &wait_status, 0) == child->pid) break;
    if (errno != EINTR) return unexpected(io_failure(platform::system_error_text(errno)));
  }
  // These come before the exit status, since a child killed above would otherwise report only its
  // signal.
  if (read_error != 0) return unexpected(io_failure(platform::system_error_text(read_error)));
  if (over_limit) return unexpected(limit_failure());
  // Bytes already read are dropped when curl fails, so its partial output is not returned as a
  // download.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return unexpected(io_failure("package download failed (" + status_text(wait_status) + ")"));
  }
  return out;
}

}  // namespace tuvo::packages
