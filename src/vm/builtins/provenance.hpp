// The evidence node a built-in call attaches to a value it brings in from outside: kind
// evidence, exact, successful, no inputs, line 0, summary "root", reason "none".
#pragma once

#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {
struct Vm;
struct Derivation;
}  // namespace tuvo::vm

namespace tuvo::vm::builtins {

Expected<Rc<Derivation>, ErrorCode> new_provenance_value(Vm& vm, std::string_view operation,
                                                         std::string_view label);

}  // namespace tuvo::vm::builtins
