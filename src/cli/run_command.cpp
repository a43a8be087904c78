#include "cli/run_command.hpp"

#include <cstdio>

namespace tuvo::cli {

int run_bytecode_command(const std::vector<std::string>&) {
  std::fputs("run: not available in this build\n", stderr);
  return 1;
}

}  // namespace tuvo::cli
