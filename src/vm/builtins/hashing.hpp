// hash_update: programs keep a running 64-bit FNV-1a hash as 16 hexadecimal digits and
// combine two such hashes by exclusive or. There is no built-in starting value: starting
// from kFnvOffsetBasis and feeding data in any number of pieces gives the FNV-1a 64-bit
// hash of the concatenation. (SHA-256 lives in platform/sha256.hpp.)
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// h continued over the bytes: h ^= b, h *= prime, per byte.
uint64_t fnv1a64_update(uint64_t h, std::string_view bytes);

// Parses a state text of exactly 16 hexadecimal digits (either case), most significant
// first: 4 when the length is not 16, 13 for a character that is not a digit.
ErrorCode parse_fnv_state(std::string_view text, uint64_t* out);

// The state as 16 lowercase hexadecimal digits.
struct FnvStateText {
  char digits[16];
  std::string_view view() const { return {digits, 16}; }
};
FnvStateText fnv_state_text(uint64_t h);

// Host call 52 with (state, text): the state continued over the text's bytes. A call with
// three arguments is passed to hash_update_merge_states.
ErrorCode hash_update(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// Host call 52 with (state a, state b, "xor"): the two states combined by exclusive or.
ErrorCode hash_update_merge_states(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
