// Files that hold secrets or must never replace another file: created new (an existing path,
// or a symbolic link in its place, is an error) with mode 0600, and read into a caller's
// buffer so the caller can wipe what it read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/paths.hpp"

namespace tuvo::platform {

// Creates `path` new with mode 0600 and writes `bytes` whole; with `sync` the file is flushed
// to stable storage before success. On failure a file this call created is removed again.
Expected<bool, SystemError> create_private_file(const std::string& path, std::string_view bytes, bool sync);

// Flushes the directory that holds `path` (its last component removed) to stable storage.
Expected<bool, SystemError> sync_parent_directory(const std::string& path);

// Reads at most `capacity` bytes from the start of a regular file (links followed; anything
// else is refused as open_regular_file refuses it) into `buffer`; the count read.
Expected<size_t, SystemError> read_file_prefix(const std::string& path, void* buffer, size_t capacity);

}  // namespace tuvo::platform
