// Temporary files of one command.
//
// Every temporary path the tool uses lies in one private directory, made with mkdtemp (mode
// 0700) in TMPDIR or the system default by the first temp_path of the process and removed,
// with everything in it, when the command ends. Names in a shared directory could be guessed
// and planted by another local user; inside the private directory they cannot.
#pragma once

#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/files.hpp"

namespace tuvo::cli {

// A fresh path "{private dir}/{prefix}-{pid}-{nanoseconds since 1970}-{counter}". Nothing is
// created at the path itself. When the private directory cannot be made the path names a
// directory that does not exist, so every use of it fails instead of touching a shared one.
std::string temp_path(std::string_view prefix);

// True when `path` lies directly in the private directory of this process.
bool is_temp_path(const std::string& path);

// Creates `path` exclusively (never following a link), mode 0600, and writes `bytes`.
Expected<bool, platform::IoError> write_private_file(const std::string& path, std::string_view bytes);

// Removes the private directory and everything in it; the next temp_path makes a new one.
// Called when a command ends; safe to call when there is none.
void remove_temp_directory();

}  // namespace tuvo::cli
