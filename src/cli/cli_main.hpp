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

}  // namespace tuvo::cli
