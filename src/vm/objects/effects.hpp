// Instruction effects and capability checks.
//
// Version-6 methods declare the effects their code may have (`effect_mask`); the step
// enforces the declarations. An instruction's effects come from its opcode alone, except for
// HOST_CALL, whose effects are those of the named host call. Host calls that reach outside
// the program (inference, training, foreign libraries, the network) also need a capability
// that the program holds; `check_host_call_capability` is the one test they make first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bytecode/opcodes.hpp"
#include "platform/error_code.hpp"
#include "platform/expected.hpp"

namespace tuvo::vm {

struct Vm;

using EffectMask = uint32_t;

inline constexpr EffectMask kEffectObserve = 1;
inline constexpr EffectMask kEffectRandom = 2;
inline constexpr EffectMask kEffectIo = 4;
inline constexpr EffectMask kEffectMutation = 8;
inline constexpr EffectMask kEffectTasks = 16;
inline constexpr EffectMask kEffectOther = 32;

// The effects of one instruction: 22 for HALT and the byte 90; `host_call` is read only for
// HOST_CALL (an index above 221 is bit 32).
Expected<EffectMask, ErrorCode> instruction_effect(uint32_t host_call, uint8_t opcode);
inline Expected<EffectMask, ErrorCode> instruction_effect(uint32_t host_call,
                                                          bytecode::Opcode opcode) {
  return instruction_effect(host_call, bytecode::opcode_byte(opcode));
}

// The capability a host call needs before it acts ("infer", "train", "ffi" or "net"), or none.
std::optional<std::string_view> host_call_capability(uint32_t host_call);

// Ok when the host call needs no capability or the machine holds it; otherwise 46 for "ffi"
// and 32 for the others.
ErrorCode check_host_call_capability(const Vm& vm, uint32_t host_call);

}  // namespace tuvo::vm
