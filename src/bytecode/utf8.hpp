// UTF-8 checks shared by the file reader and the assembler: strict validation for
// version-6 text, and the lossy decoding of older text in which every maximal invalid
// subsequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tuvo::bytecode {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal subpart of an ill-formed sequence replaced by U+FFFD
// (EF BF BD); well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tuvo::bytecode
