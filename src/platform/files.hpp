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

// Writes a temporary file named "{name}.tuvo-{pid}-{n}.tmp" beside the target, flushes it
// to stable storage and renames it over the target. On failure the target is unchanged and
// the temporary is removed, also when SIGINT, SIGTERM or SIGHUP ends the process meanwhile.
// A symbolic link is followed: its target is replaced and the link kept. A device or FIFO
// is written in place. When the name is too long for the suffix, the temporary is named
// ".tuvo-{pid}-{n}.tmp" alone, in the same directory.
Expected<bool, IoError> atomic_write_file(const std::string& path, const void* data, size_t size);
inline Expected<bool, IoError> atomic_write_file(const std::string& path, std::string_view text) {
  return atomic_write_file(path, text.data(), text.size());
}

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
