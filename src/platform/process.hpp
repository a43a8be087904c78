// Child processes: a program started by absolute path (no search path, no shell) with its
// standard input and output on pipes, standard error on the null device, and no other
// descriptor of this process (but for an optional side input on descriptor 3); then feeding
// it, collecting its output and waiting for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/paths.hpp"

namespace tuvo::platform {

inline constexpr const char* kNullDevice = "/dev/null";

struct ChildProcess {
  int pid = -1;
  int input = -1;   // the write end of the child's standard input; -1 once closed
  int output = -1;  // the read end of its standard output; -1 once closed
};

// Whether the path names a regular file this process may execute (links followed).
bool is_executable_regular_file(const std::string& path);

// Starts `program` with the argument vector `args` (args[0] is the child's own name) and this
// process's environment. The child starts with default signal handling and nothing blocked.
Expected<ChildProcess, SystemError> spawn_piped(const std::string& program,
                                                const std::vector<std::string>& args);

// The descriptor on which a child started with a side input finds it ("/dev/fd/3").
inline constexpr int kSideInputDescriptor = 3;

// As spawn_piped, and the child also finds `side_input` whole on descriptor 3: a pipe that
// already holds the text and whose writing end is closed, so a secret handed over this way
// never lies in a file another program could list. The text must fit in one pipe buffer
// (the system allows 1 MiB to anyone); a longer one fails with EMSGSIZE.
Expected<ChildProcess, SystemError> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                                std::string_view side_input);

struct ChildExchange {
  bool input_written = false;  // every byte was written and the input closed
  std::string output;          // the first `keep` bytes of the child's standard output
  bool output_overflow = false;  // it wrote more than `keep` bytes
};

// Writes `input` whole to the child's standard input and closes it, while reading its
// standard output to the end (so neither side can block the other). A failed write (the
// child closed its input) raises no SIGPIPE: the exchange stops and `input_written` is
// false. Both pipes are closed on return.
ChildExchange exchange_with_child(ChildProcess& child, std::string_view input, size_t keep);

struct ChildExit {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal number
};

// Waits for the child without a time limit of its own.
Expected<ChildExit, SystemError> wait_child(ChildProcess& child);

// Ends the child with SIGKILL (a child already gone is no error); it must still be waited for.
void kill_child(const ChildProcess& child) noexcept;

}  // namespace tuvo::platform
