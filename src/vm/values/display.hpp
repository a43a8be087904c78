// The text that PRINT writes for a value.
//
// `display_value` walks nested containers with an explicit work stack (so deep nesting
// cannot exhaust the thread's stack), prints a container that encloses itself as "<cycle>",
// and works inside a byte budget that the text and the stack (128 bytes a frame) share.
// The text's storage is charged to a heap as it grows, so a text too large for the memory
// limit is refused before it is built. When the text would not fit, the display fails with
// 16 and prints nothing: there is no truncated output. Containers are read one element at a
// time under their own locks, never two locks at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/budget_buffer.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Tensor;

// A growing text with a byte limit and a sticky failure flag: a piece is appended only when
// the flag is clear and the whole piece fits under the limit; otherwise nothing is appended
// and the flag is set. The storage grows by doubling (never past the limit) and is charged
// to the buffer's heap; a refused charge also sets the flag.
struct BoundedText {
  builtins::BudgetBuffer text;
  uint64_t limit = 0;
  bool failed = false;

  std::string_view view() const noexcept { return text.view(); }
};

// An empty text whose storage is charged to `heap`.
BoundedText bounded_text(const Rc<Heap>& heap, uint64_t limit);

void bounded_write(BoundedText& w, std::string_view bytes);
// One character, encoded as UTF-8 in 1 to 4 bytes (a code point above U+10FFFF fails).
void bounded_write_char(BoundedText& w, uint32_t codepoint);
// The template with each "{}" replaced by the next argument. A piece that does not fit fails
// the whole text, so the pieces are written one after another without an extra copy.
void bounded_format(BoundedText& w, std::string_view tmpl,
                    std::initializer_list<std::string_view> args);

// The value of the slot as text, within `budget` bytes, its storage charged to `heap` for as
// long as the result lives; 16 when it does not fit or the heap refuses the charge.
Expected<builtins::BudgetBuffer, ErrorCode> display_value(const Slot& slot, uint64_t budget,
                                                          const Rc<Heap>& heap);
// The same text on a heap of its own, for callers outside a machine.
Expected<std::string, ErrorCode> display_value(const Slot& slot, uint64_t budget);

// The elements of a tensor as nested lists, from `depth` and element `index`.
void display_tensor(const Tensor& t, uint64_t depth, uint64_t index, BoundedText& w);

}  // namespace tuvo::vm
