// Canonical JSON of values: the one byte form in which the runtime persists and digests
// values. Equal values give equal bytes: keys in byte order, a fixed number text, a fixed
// set of string escapes and no whitespace. The store, policy, ledger, dataset and learned
// model code write values through `value_to_canonical_json` and no other writer.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Heap;
}

namespace tuvo::runtime {

// The value as canonical JSON: 17 nesting past depth 256, 36 for a NUL byte in a string or
// key, 37 for a cycle, a non-finite number or a kind without a JSON form.
Expected<std::string, ErrorCode> value_to_canonical_json(const vm::Value& value);
// The same, with the text bounded by what `budget` has left: its storage is never larger
// than a charge the heap would take now (checked, not charged; the caller charges what it
// keeps), and 16 as soon as the text would pass that. For values a program made, whose
// text can be far larger than the heap they take (one container referred to many times).
Expected<std::string, ErrorCode> value_to_canonical_json(const vm::Value& value,
                                                         vm::Heap& budget);
// The same when the text may be at most `most` bytes long: 17 for a longer one, whose text
// is not kept past that (the rest of the value is still walked, so its own failures come
// first, as they would for the whole text).
Expected<std::string, ErrorCode> value_to_canonical_json_within(const vm::Value& value,
                                                                uint64_t most);
// The canonical JSON of a string value holding `text`, bounded by `budget` when given.
Expected<std::string, ErrorCode> text_to_canonical_json(std::string_view text,
                                                        vm::Heap* budget = nullptr);

// Appends the number text of a finite, non-zero-or-signed-zero number: 17 significant
// digits, correctly rounded, trailing zeros trimmed, positional for decimal exponents from
// -4 to 16 and exponent form ("1e+17", "1.0000000000000001e-05") outside. Zero gives "0"
// and negative zero "-0".
void append_number_text(std::string& out, double x);

}  // namespace tuvo::runtime
