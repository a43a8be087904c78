// A broken internal invariant: print the message on standard error and abort.
#pragma once

#include <string_view>

namespace tuvo {

[[noreturn]] void fatal(std::string_view message);

}  // namespace tuvo
