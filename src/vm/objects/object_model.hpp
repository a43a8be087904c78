// The object-model opcodes of version-6 bytecode: VALUE_NEW builds a value object,
// OBJECT_NEW constructs a class instance, OO_GET and OO_SET read and write fields, OO_CALL
// and OO_STATIC_CALL call methods (lifted over uncertain receivers), OO_AS_INTERFACE vouches
// for a value as an implementation of an interface.
//
// Construction is not one instruction's work: field defaults and the constructor are
// bytecode functions running in member frames of their own, so OBJECT_NEW starts a
// construction that `continue_construction` carries on each time one of them returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bytecode/chunk.hpp"
#include "bytecode/objects.hpp"
#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Runs one of the opcodes VALUE_NEW .. OO_AS_INTERFACE.
ErrorCode execute_object_opcode(Vm& vm, const bytecode::Instruction& ins);

// The construction driver: given the slot a field default or constructor returned (the
// empty slot from OBJECT_NEW), pushes the next member frame or completes the instance.
ErrorCode continue_construction(Vm& vm, const Slot& returned);

// RETURN from a member frame or from a frame that a construction pushed: checks the result
// against the member's declaration, then hands it to the construction or to the caller.
ErrorCode return_from_member_frame(Vm& vm, const bytecode::Instruction& ins);

// The first non-static method of `methods` with the interface method's name, parameter
// types and result type.
std::optional<uint32_t> find_method(const std::vector<bytecode::Method>& methods,
                                    const bytecode::Method& wanted);

// The lifted call of a pure value-type method over an uncertain receiver (resolved), with the
// argument array `args`, the method body `function` and the OO_CALL destination register.
ErrorCode lift_method_call(Vm& vm, const Slot& receiver, const Slot& args, uint32_t function,
                           uint32_t destination, Slot& out);

// The OO_CALL branch for an uncertain receiver: `arguments` is the OO_CALL argument array,
// receiver first.
ErrorCode call_lifted_method(Vm& vm, const bytecode::Instruction& ins,
                             const bytecode::Descriptor& d, const bytecode::Method& method,
                             std::span<const Slot> arguments);

}  // namespace tuvo::vm
