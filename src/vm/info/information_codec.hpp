// Converting between machine values and `Tagged`: plain data (null, booleans, strings,
// numbers, two-level states, arrays, maps) both ways, and the information kinds (definite,
// possibility, distribution, finite joint) when decoding.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/info/tagged.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::information_codec {

// Values nest at most this deep in either direction (the outermost value is at depth 0).
inline constexpr uint64_t kMaxInformationDepth = 64;

// The Tagged of a value: 17 beyond the depth limit; 37 for a kind with no Tagged form, a
// number that is not finite, an invalid state or a value carrying a record.
Expected<Tagged, ErrorCode> encode_information(const Slot& slot, uint64_t depth);

// The value of a Tagged, built on the machine's heap; the information kinds only at the top
// and only when `allow_information` is set. Callers pass depth 0.
SlotResult decode_information(const Tagged& tagged, Vm& vm, bool allow_information,
                              uint64_t depth);

}  // namespace tuvo::vm::information_codec
