// path_resolve: turns an import specifier into the canonical path of a source file, with
// the rules that keep imports inside the right package.
//
// A relative specifier is resolved beside the importing file. A specifier "pkg/owner/repo/
// src/..." names a file of a package whose directory the machine's `package_roots` gives.
// Two rules guard the package cache: a resolved path inside a ".tuvo/packages" directory
// must lie under one of the package roots (37), and an import made from inside a package
// root must not resolve outside it (36).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// path_resolve (28): from, target -> the canonical path as a string. 15 when a relative
// candidate cannot be canonicalised; 36 for a malformed package specifier, a package path
// that leaves the package's "src" directory or names no regular file, or an import leaving
// its package; 37 for an unknown package or a path in a package cache outside every root.
ErrorCode path_resolve(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Whether one part of a package specifier is acceptable: not empty, not "." or "..", and
// holding no ":", no "\" and no control character (U+0000..U+001F, U+007F..U+009F).
bool is_valid_package_part(std::string_view part);

}  // namespace tuvo::vm::builtins
