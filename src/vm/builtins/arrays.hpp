// The array host calls: array_new, array_push and array_length.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// The largest count array_new accepts.
inline constexpr uint64_t kArrayNewMaxCount = 1048576;

// An array of `count` nulls; on 16 one full collection runs (unless objects are under
// construction) and the construction is tried once more.
ErrorCode array_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// Appends a copy of the value in place and gives back the same array; 22 when the array is
// frozen or locked by another mutation.
ErrorCode array_push(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode array_length(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
