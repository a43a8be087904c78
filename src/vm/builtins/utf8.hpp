// UTF-8 well-formedness as the Unicode Standard defines it (no surrogates, no overlong
// forms, nothing above U+10FFFF), and the maximal ill-formed subparts that lossy
// conversion replaces with U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace tuvo::vm::builtins {

// The length of the longest well-formed prefix of `bytes`.
size_t utf8_valid_prefix(std::string_view bytes);

inline bool utf8_valid(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// The length (at least 1) of the maximal ill-formed subpart at the start of `bytes`, which
// must be non-empty and must not start with a well-formed sequence: the longest prefix that
// is the beginning of some well-formed sequence, or 1 when the first byte begins none.
size_t utf8_maximal_subpart(std::string_view bytes);

}  // namespace tuvo::vm::builtins
