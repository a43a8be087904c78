// `tuvo run program.tubc …` and `tuvo run-bytecode …`: load, configure and run a bytecode file.
#pragma once

#include <string>
#include <vector>

namespace tuvo::cli {

// `args` are the words after the command word (the bytecode path first, then options and
// program arguments). Returns the exit status.
int run_bytecode_command(const std::vector<std::string>& args);

}  // namespace tuvo::cli
