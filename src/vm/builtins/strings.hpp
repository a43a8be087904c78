// The string, environment and type host calls: byte and code-point lengths and slices,
// concatenation and joining, hexadecimal and unescaping, number text in both directions,
// case mapping, getenv and type_of.
//
// Every handler has the host-call shape (machine, argument slots, count, result slot that
// the switch has made null) and tests the count, then the kinds (4), then values. A result is
// written only on success.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

ErrorCode string_length(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_byte_at(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_slice(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_concat(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode number_to_string(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_hex(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_join(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_unescape(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// Names beginning with TUVO_EXECUTION_ read as unset: they carry execution credentials.
ErrorCode getenv(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_to_number(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode type_of(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode char_length(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode string_codepoint_slice(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode to_upper(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode to_lower(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// The formatting calls (format.cpp).
ErrorCode format(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode format_number(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// The grammar of string_to_number: whether `text` is an accepted number text.
bool is_number_text(std::string_view text) noexcept;

}  // namespace tuvo::vm::builtins
