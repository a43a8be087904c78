// The file host calls: whole text files read and written in place, the atomic write, and
// directories. Every path is the program's string, passed to the system as it is; a path
// holding a NUL byte is refused with 15 (the system would otherwise act on the shorter path
// before the NUL).
//
// Each call takes exactly its listed number of string arguments (4 otherwise) and reports
// every system failure as 15 (TUVO_ERR_IO), budget failures as 16.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// The message a failed atomic write leaves, before and after the target was replaced.
inline constexpr char kAtomicWriteFailedPrefix[] = "atomic write failed before replacement; path: ";
inline constexpr char kAtomicWriteUncertainPrefix[] = "file replaced; durability: uncertain; path: ";

// A path argument: 4 when it is not a string, 15 when it holds a NUL byte.
ErrorCode path_argument(const Slot& arg, std::string* out);

// read_text (1): path -> the whole file as a string, ill-formed UTF-8 replaced by U+FFFD.
ErrorCode read_text(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// write_text (2): path, text -> null; creates or truncates the file and writes in place.
ErrorCode write_text(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// write_text_atomic (51): path, text -> null; a temporary file beside the target, flushed,
// renamed over it, then the directory flushed. On failure the machine's pending message,
// `last_written_path` and `durability_uncertain` (whether the target was replaced) are set.
ErrorCode write_text_atomic(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// directory_list (48): path -> [{name, kind}] sorted by name bytes; kind "directory" or
// "file", symbolic links followed (one that leads nowhere fails the call).
ErrorCode directory_list(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// directory_create (49): path -> null; one directory, no parents; an existing directory is
// success, anything else already there is 15.
ErrorCode directory_create(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
// path_exists (50): path -> bool, symbolic links followed; a missing path or parent (and so
// a dangling link) is false, any other failure 15.
ErrorCode path_exists(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm::builtins
