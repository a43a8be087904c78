// Paths and directories on the operating system: splitting a path into components, the
// canonical (symbolic links resolved, absolute) form, inspecting what a path names, listing
// and creating directories, and reading and writing whole files in place.
//
// Paths are byte strings passed to the system unchanged. Failures carry the system's error
// number, so callers can tell "does not exist" from other failures and can quote the
// system's text (system_error_text in files.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace tuvo::platform {

// The system's error number of a failed operation.
struct SystemError {
  int number = 0;
};

// The components of a path: a leading "/" is one component ("/"), repeated and trailing
// separators do not count, and a "." counts only as the first component.
std::vector<std::string_view> path_components(std::string_view path);

// Whether `path` starts, component by component, with `prefix` ("/a/bc" does not start with
// "/a/b"; "/a/b/" and "/a//b" start with "/a/b").
bool path_starts_with(std::string_view path, std::string_view prefix);

// A path split into the directory before its last component and that component.
struct LastComponent {
  std::string directory;  // "." when the path has none
  std::string name;
};
// The last component when it is a plain file name; none for an empty path, a root, a path
// that is just ".", or one that ends in "..".
std::optional<LastComponent> split_last_component(std::string_view path);

// The absolute path with every symbolic link, "." and ".." resolved (the path must exist).
Expected<std::string, SystemError> canonical_path(const std::string& path);

enum class PathKind { Directory, Regular, Other };
// What the path names, following symbolic links.
Expected<PathKind, SystemError> inspect_path(const std::string& path);
// Whether an error number says that the path (or one of its parents) does not exist.
bool is_not_found_error(int number);

// The names of a directory's entries, without "." and "..", in the order the system gives.
Expected<std::vector<std::string>, SystemError> list_directory(const std::string& path);

// Creates one directory (its parent must exist); the error when it cannot.
Expected<bool, SystemError> create_directory(const std::string& path);

// A regular file open for reading (links followed; anything else is refused when opened,
// as open_regular_file refuses it), closed when dropped.
class FileReader {
 public:
  FileReader() = default;
  FileReader(FileReader&& o) noexcept;
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  static Expected<FileReader, SystemError> open(const std::string& path);
  // Up to `size` bytes into `buffer` (retrying interrupted reads); 0 at the end of the file.
  Expected<size_t, SystemError> read(void* buffer, size_t size);
  // Goes back to the start of the file, for a second pass over it.
  Expected<bool, SystemError> rewind();

 private:
  int fd_ = -1;
};

// Creates the file or truncates it, writes every byte (retrying interrupted writes; a write
// that accepts nothing is an error) and closes it. On failure the file may be partly written.
Expected<bool, SystemError> write_file_in_place(const std::string& path, std::string_view bytes);

}  // namespace tuvo::platform
