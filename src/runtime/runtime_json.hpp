// The runtime's own JSON reader and writer, between JSON text and machine values. Stored
// data depends on their details (the large-integer rule, repeated keys, byte-ordered keys),
// so they are kept apart from the programs' JSON host calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::runtime {

// A byte position in a text that the readers advance; the text is never copied.
struct JsonCursor {
  std::string_view text;
  size_t pos = 0;
};

// The 256 MiB limit of the heap `parse_json_value` makes for each text.
inline constexpr uint64_t kParsedValueHeapLimit = 268435456;

// One JSON value in a fresh heap (which lives as long as the values made in it), followed
// only by whitespace. 27 for a syntax fault or trailing text, 17 for nesting at depth 129.
Expected<vm::Slot, ErrorCode> parse_json_value(std::string_view text);
// Reads one element at the cursor (after whitespace) at `depth` into `heap` and leaves the
// cursor just behind it.
Expected<vm::Slot, ErrorCode> parse_json_element(JsonCursor& cursor, uint64_t depth,
                                                 const vm::Rc<vm::Heap>& heap);
// The more lenient reader of snapshot payloads: repeated or non-string keys give 36, '+'
// and leading zeros are read, every number is a float; nesting past 257 containers gives 17.
Expected<vm::Slot, ErrorCode> parse_snapshot_json(JsonCursor& cursor, const vm::Rc<vm::Heap>& heap);

// Compact JSON text with keys in byte order: 17 at depth 129, 22 for a cycle, a non-finite
// number or a kind without a JSON form. Zero of either sign is "0".
Expected<std::string, ErrorCode> value_to_json_text(const vm::Value& value);

}  // namespace tuvo::runtime
