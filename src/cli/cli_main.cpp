#include "cli/cli_main.hpp"

#include <cstdio>

namespace tuvo::cli {

std::string version_banner() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return std::string("Tuvo 4.1.0 (linux ") + arch + ")\n";
}

int cli_main(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "version") {
    std::string banner = version_banner();
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    return 0;
  }
  std::fputs("usage:\n", stderr);
  return 2;
}

}  // namespace tuvo::cli
