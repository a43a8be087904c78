// String values from bytes: strict (the caller guarantees UTF-8) and lossy (any bytes, with
// one U+FFFD per maximal ill-formed subpart, as the Unicode Standard recommends), and the
// last step of every text-producing host call: its buffer becomes the result string.
#pragma once

#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

struct BudgetBuffer;

// Makes a heap string of `bytes` (which must be UTF-8) and stores it as the value of
// `result`, releasing the value it held. On failure (16) `result` holds null.
[[nodiscard]] ErrorCode new_string_value(Heap& heap, std::string_view bytes, Slot& result);
// The same on the machine's heap.
[[nodiscard]] ErrorCode new_string_value(Vm& vm, std::string_view bytes, Slot& result);

// A string made from arbitrary bytes, each maximal ill-formed subpart replaced by U+FFFD
// (EF BF BD), and a truncated sequence at the end by one; 16 when the budget is exhausted.
Expected<Rc<StringObject>, ErrorCode> new_string_value_lossy(const Rc<Heap>& heap,
                                                             std::string_view bytes);

// Turns a finished text buffer into the string value of `result` and releases the buffer,
// on success and on failure alike. The buffer must hold UTF-8 (anything else is an internal
// fault that stops the process).
[[nodiscard]] ErrorCode finish_text_result(Heap& heap, BudgetBuffer& buffer, Slot& result);
[[nodiscard]] ErrorCode finish_text_result(Vm& vm, BudgetBuffer& buffer, Slot& result);

}  // namespace tuvo::vm::builtins
