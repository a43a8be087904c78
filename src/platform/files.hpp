// Files on the operating system: bounded reads, the atomic whole-file write, and the few
// path queries the tool needs. Failures carry the system's error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tuvo::platform {

struct IoError {
  std::string message;  // the system's error text, or a fixed text such as "missing file name"
  // Set by atomic_write_file when the target had already been replaced and only the flush of
  // its directory failed: the new content is in place but its durability is uncertain.
  bool replaced = false;
};

enum class ReadStatus { Ok, TooLarge, Failed };

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  std::vector<uint8_t> bytes;
  std::string error;  // when Failed
};

// Reads a whole file, but never more than `limit` bytes: a file longer than `limit`
// answers TooLarge without its contents being read.
ReadResult read_file_limited(const std::string& path, uint64_t limit);

// Reads a whole file as text.
Expected<std::string, IoError> read_text_file(const std::string& path);

// Opens a regular file (links followed) for reading: -1 with errno set when it cannot be
// opened or is anything else (EISDIR for a directory, EINVAL for a FIFO, socket or device),
// decided before any byte is read and without waiting for a FIFO's writer. The caller closes
// the descriptor.
int open_regular_file(const std::string& path);

// read_text_file for a regular file only: anything else fails as open_regular_file does.
// For reads a program asks for, where a FIFO or device could otherwise block it forever or
// never end.
Expected<std::string, IoError> read_regular_text_file(const std::string& path);

// Writes a temporary file named "{name}.tuvo-{pid}-{n}.tmp" beside the target, flushes it
// to stable storage, renames it over the target and flushes the directory. On failure the
// target is unchanged (unless the error says `replaced`: only the directory flush failed) and
// the temporary is removed, also when SIGINT, SIGTERM or SIGHUP ends the process meanwhile.
// A symbolic link is followed: its target is replaced and the link kept. A device or FIFO
// is written in place. When the name is too long for the suffix, the temporary is named
// ".tuvo-{pid}-{n}.tmp" alone, in the same directory.
Expected<bool, IoError> atomic_write_file(const std::string& path, const void* data, size_t size);
inline Expected<bool, IoError> atomic_write_file(const std::string& path, std::string_view text) {
  return atomic_write_file(path, text.data(), text.size());
}

// Makes the directory flush of every later atomic_write_file fail with this error number
// (0 restores normal operation). For tests of the "replaced but not durable" outcome.
void set_directory_flush_failure_for_testing(int error_number);

// The temporary name atomic_write_file would use next for `file_name` (for tests and logs).
std::string atomic_temp_name(std::string_view file_name, uint64_t counter);

// Whether both paths name one existing file (same device and inode, links followed).
bool same_file(const std::string& a, const std::string& b);

bool is_directory(const std::string& path);
bool file_exists(const std::string& path);
// The running executable's path, or empty when it cannot be found.
std::string executable_path();
std::string system_error_text(int err);

}  // namespace tuvo::platform
