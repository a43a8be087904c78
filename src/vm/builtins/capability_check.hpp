// The capability test of the built-in host calls that reach outside the program (the
// foreign-function calls). Every such call asks through `builtin_has_capability`, so the
// machine's own check is wired in at exactly one place.
//
// The answer is the machine's `has_capability`: a shared cell that the program made, holding
// the capability's name, with a live use-right record on it. Tests that need a capability
// granted without making cells install a stand-in.
#pragma once

#include <string_view>

namespace tuvo::vm {
struct Vm;
}

namespace tuvo::vm::builtins {

// Whether the machine holds the capability `name` ("ffi", "net", ...).
bool builtin_has_capability(const Vm& vm, std::string_view name);

// Replaces the check for tests; null restores it.
using CapabilityCheck = bool (*)(const Vm& vm, std::string_view name);
void set_capability_check_for_testing(CapabilityCheck check);

}  // namespace tuvo::vm::builtins
