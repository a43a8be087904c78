// Many heap strings at once. A result built from a tree makes its strings in runs (the keys
// and text values of one map, say); one call makes a run with one lock, one allocation and
// one pass of bookkeeping, and leaves every figure the same number of `new_string` calls in
// the same order would: `used`, `peak`, `allocations`, the sweeps (on shortage and the
// periodic one) and the table, and on a refusal the same strings made before it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm {

// Makes a string of each of texts[0..n) into out[0..n), in order. Ok when all are made;
// otherwise 16 at the first that does not fit, with out[0..*made) holding the strings made
// before it (charged and recorded) and the rest null. The strings of one call share
// one allocation, given back when the last of them goes.
[[nodiscard]] ErrorCode new_strings(Heap& heap, const std::string_view* texts, size_t n,
                                    Rc<StringObject>* out, size_t* made);

}  // namespace tuvo::vm
