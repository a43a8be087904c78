// Process entry: name the main thread, take the execution variables out of the environment,
// then hand the argument vector to cli_main.
#include <pthread.h>

#include <string>
#include <vector>

#include "cli/cli_main.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  // The execution credential and the paths of the sealed configuration and its key are for
  // the execution calls alone: no program may find them in the process's environment.
  tuvo::platform::withhold_env("TUVO_EXECUTION_");
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);
  return tuvo::cli::cli_main(args);
}
