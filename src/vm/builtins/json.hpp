// The JSON reader and writer for programs (json_parse, json_stringify).
//
// The reader turns one JSON text into values charged to the machine's heap: objects become
// maps (a repeated key replaces the earlier value where the key first appeared), arrays keep
// text order, integers beyond 2^53 in magnitude stay exact as strings of their text, and
// nesting stops at depth 128. Elements and members wait on two heap-charged stacks until
// their container closes, so each array and map is built once at its final size.
//
// The writer produces compact text: map keys in ascending byte order, only the quotation
// mark, the backslash and U+0001..U+001F escaped (as \uXXXX), class instances as
// {"$tuvo_value": name, "fields": {...}}. A container's elements are copied under its lock
// and written after the lock is released, so two tasks writing containers that hold each
// other never wait on each other; cycles through arrays and maps are refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

struct BudgetBuffer;

inline constexpr uint32_t kJsonMaxDepth = 128;

// The outcome of reading a whole text.
struct JsonReadResult {
  ErrorCode status = ErrorCode::Ok;  // 16 or 17 fail the host call; otherwise Ok
  bool valid = false;                // with status Ok: whether the text was one JSON value
  uint64_t position = 0;             // with valid false: the byte the message names
  Slot value;                        // with valid true: the value read
};

// Reads `text` as one JSON value followed only by whitespace. A byte 0 anywhere makes the
// text invalid at byte 0.
JsonReadResult json_read_text(Vm& vm, std::string_view text);

// The copy that information_new's capture (plain mode) makes of a value json_read_text made,
// built without the capture's identity tables: such a value holds only nulls, booleans,
// numbers, strings, arrays and maps, no links, and no container twice, so only its strings
// can repeat. The copy is the capture's to the byte: every container made in the same order
// at the same capacity, each string copied once, and the tables' charges (which grow as a
// table of one entry per container and string would) made at the same moments. For
// information_new_captured; `context` is unused.
void capture_parsed_value(Slot& out, Vm& vm, const Slot& source, void* context);

// Appends the JSON text of a value to `out`: 22 for a value that cannot be written (a
// cycle, NaN or an infinity, a kind without a JSON form, a class with a field that is not
// public), 27 for a byte 0 in a string, 17 past depth 128, 16 when the budget is exhausted.
[[nodiscard]] ErrorCode json_write(Vm& vm, const Value& value, BudgetBuffer& out);

ErrorCode json_parse(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode json_stringify(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
