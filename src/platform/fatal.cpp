/*
 * Writes the message by its length, since a string_view needs no terminator, then aborts.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tuvo {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tuvo
