// The bytecode tools of the command line: `asm` (assembly text to a bytecode file), and
// `dis` / `verify` (load a bytecode file, which verifies it, and print its listing).
#pragma once

#include <string>
#include <vector>

namespace tuvo::cli {

// `words` are the words after `asm`: INPUT -o OUTPUT. Returns the exit status.
int cmd_asm(const std::vector<std::string>& words);

// `words` are the words after `dis` or `verify`. Prints the listing and returns 0, or
// reports the failure and returns its status (1 failure, 2 usage error). The caller adds
// "verified" for `verify`.
int cmd_dis_verify(const std::vector<std::string>& words);

}  // namespace tuvo::cli
