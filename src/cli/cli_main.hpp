// The program's own main: start-up, the command table and dispatch by command word.
#pragma once

#include <string>
#include <vector>

namespace tuvo::cli {

// Runs one command line (args[0] is the program name) and returns the exit status:
// 0 success, 1 a command that ran and failed, 2 a usage error.
int cli_main(const std::vector<std::string>& args);

// The banner line written by `tuvo version`, with its newline.
std::string version_banner();

// The usage text of the tool, every line ending with a newline.
const std::string& usage_text();

// Start-up: when TUVO_STDLIB_DIR is unset and "<directory of executable>/../share/tuvo/stdlib"
// is an existing directory, sets TUVO_STDLIB_DIR to that path (the ".." is kept as written).
// An empty `executable` (path unknown) sets nothing.
void prepare_stdlib_dir(const std::string& executable);

}  // namespace tuvo::cli
