// Process entry: name the main thread, then hand the argument vector to cli_main.
#include <pthread.h>

#include <string>
#include <vector>

#include "cli/cli_main.hpp"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);
  return tuvo::cli::cli_main(args);
}
