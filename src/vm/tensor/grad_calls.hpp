// grad and vjp: derivatives of a program's own one-parameter functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Derivation;

// Runs `function` once under the tape on a copy of `input` that carries a fresh "input" leaf.
// 4 for a non-function, a non-tensor input, a complex input that is not a state tensor, or a
// function index out of range or of arity other than 1 (before the body runs); otherwise the
// call's own status. The recording flag is restored to its value before the call.
[[nodiscard]] ErrorCode record_under_tape(Vm& vm, const Slot& function, const Slot& input,
                                          uint32_t return_register, Rc<Derivation>& leaf,
                                          Slot& result);

// The leaf's accumulated gradient (zeros when it got none) as a fresh tensor value whose
// derivation is a `name` node over the leaf. 39 when an element is not finite.
[[nodiscard]] ErrorCode collect_gradients(Vm& vm, const Rc<Derivation>& leaf,
                                          std::string_view name, Slot& out);

// The dedicated routes: grad (function, x) and vjp (function, x, cotangent).
ErrorCode grad_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);
ErrorCode vjp_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);

}  // namespace tuvo::vm
