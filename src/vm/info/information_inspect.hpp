// information_inspect: what is known about a value, rendered as a map whose keys keep their
// insertion order (a key written again keeps its place): identity, evidence and
// assumptions of its derivation, form and remaining alternatives, reactivity, exactness,
// and its claim, planned effect and derivation. A shared capability is rendered as its
// cell and its rights instead.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

namespace info {

ErrorCode information_inspect(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace info
}  // namespace tuvo::vm
