// The register and slot helpers that the step and the opcode families around it share, and
// the services of other subsystems that the step calls.
//
// Statuses: the helpers return `ErrorCode::Ok` for success, else the code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bytecode/chunk.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// ---- Register and slot helpers ---------------------------------------------------------------

// The register value of a constant; a String constant becomes a new heap string (16 when the
// heap refuses it).
SlotResult constant_to_slot(Vm& vm, const bytecode::Constant& constant);

// Validates the state, counts one state transition, writes it into register `index` of the top
// frame and records it in that register's history. 1 for an invalid state (nothing written).
ErrorCode write_state_register(Vm& vm, uint32_t index, BinaryState state, Rc<StateMetadata> metadata);

// A copy of the slot, or of the current value of the information cell it is bound to.
Slot resolve_slot(const Slot& slot);

// Whether the value may leave the machine (be printed, handed to a task or a host call):
// Ok, or `code` for values that may not, or 16 when the walk exceeds `budget` bytes.
ErrorCode isolate_value(const Slot& slot, uint64_t budget, ErrorCode code, bool strict);

// Before a map or array takes a new element: 22 when it is frozen or its lock is held
// elsewhere, 4 for any other kind.
ErrorCode check_container_store(Vm& vm, const Value& container, const Slot& value);

// The value operations of BINARY (mode 0), COMPARE (mode 1) and UNARY.
ErrorCode apply_value_operation(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                                uint32_t op, Slot& out);
ErrorCode apply_unary_value_operation(Vm& vm, const Slot& operand, uint32_t op, Slot& out);

// An array with room for `count` slots holding copies of the registers of the top frame from
// `first` on, up to the first empty slot; the allocator's code (normally 16) on failure.
SlotResult array_from_registers(Vm& vm, uint32_t first, uint32_t count);
// The same (ARRAY_NEW); on
// 16 a full collection runs once (unless an object is under construction) and it retries.
SlotResult new_array_from_registers(Vm& vm, uint32_t first, uint32_t count);
// An array value owning the slots (charged 88 + 104 per slot).
SlotResult new_array_value(Vm& vm, std::vector<Slot> slots);
// The two-element array [flag, slot].
SlotResult ok_value_pair(Vm& vm, bool flag, Slot slot);
std::vector<Slot> clone_slot_range(std::span<const Slot> slots);
// The text of a string slot (one more reference), else a new empty text.
Rc<StringObject> slot_string_or_empty(const Slot& slot);

// Writes the display text of a value and a line end to the captured output or to standard
// output (the effect of PRINT after its checks).
ErrorCode print_value(Vm& vm, const Slot& slot);

// ---- Services of other subsystems that the step calls -----------------------------------------
// Each is a single entry point; until its subsystem provides it, it refuses with 22.

// Lifting of an operator over possibilities, paths, tensors and uncertain tensors.
ErrorCode lift_binary_op(Vm& vm, const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                         Slot& out);
ErrorCode lift_unary_op(Vm& vm, const Slot& operand, Slot& out, uint32_t op);
// The write-back of an operation's result into the information cells of its operands.
ErrorCode write_back_cells(Vm& vm, const Slot& left, const Slot* right, uint32_t mode, uint32_t op,
                           Slot& out);
// Attaches an operation derivation ("binary", "compare", "unary") to the destination.
ErrorCode attach_operation_derivation(Vm& vm, const char* operation, const Slot& left,
                                      const Slot* right, uint32_t line, Slot& destination);
// Attaches an exact operation derivation over `inputs` to register `dest` of the top frame
// (the provenance of a joined task result).
ErrorCode attach_exact_operation_derivation(Vm& vm, uint32_t dest, std::string_view operation,
                                           std::span<const Rc<Derivation>> inputs,
                                           uint32_t line, std::string_view summary);
// Records BINARY of two tensors on the differentiation tape.
ErrorCode record_binary_tape(Vm& vm, uint32_t op, const Slot& left, const Slot& right, Slot& out);
// Whether a slot's derivation (null: none) stands for a value on the differentiation tape.
// Taken by handle, so that the step needs no complete derivation record.
bool derivation_on_tape(const Rc<Derivation>& derivation) noexcept;
// GET_FIELD of a training result (0 parameters, 1 steps) or a posterior (0 mean, 1 variance,
// 2 samples, 3 steps): 4 for any other field or value.
ErrorCode payload_field(const Slot& source, uint32_t field, Slot& out);
// HOST_CALL (vm/host/host_call.hpp).
ErrorCode step_host_call(Vm& vm, Frame& frame, const bytecode::Instruction& ins);
// Runs the opcodes whose families live elsewhere (probabilistic values, register history,
// tasks, generators, futures, algebraic data, the object model, lazy sequences).
ErrorCode execute_family_opcode(Vm& vm, const bytecode::Instruction& ins);

}  // namespace tuvo::vm
