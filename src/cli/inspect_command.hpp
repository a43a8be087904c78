// `tuvo inspect PROGRAM [--format json|dot]`: run a program whose result is a state graph and
// print that graph instead of the program's usual result.
#pragma once

#include <string>
#include <vector>

namespace tuvo::cli {

// `args` are the words after the command word. Returns the exit status: 0 with the graph
// printed, 1 when loading, compiling, running or rendering failed, 2 for a usage error.
int cmd_inspect(const std::vector<std::string>& args);

}  // namespace tuvo::cli
