// The services of other subsystems that the step calls, as single entry points. Until the
// subsystem that owns one provides it, its entry answers as this build can: the collection
// rule lets every instruction run, and operations on values this build cannot make yet are
// refused with 22 (TUVO_ERR_UNSUPPORTED_OPERATION) through the normal error path.
#include "vm/vm_step.hpp"
#include "vm/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {
constexpr ErrorCode kUnsupported = ErrorCode::UnsupportedOperation;
}

ErrorCode run_collection_rule(Vm&, const bytecode::Instruction&) { return ErrorCode::Ok; }

ErrorCode run_full_collection(Vm&) { return ErrorCode::Ok; }

ErrorCode check_member_context(Vm&, const bytecode::Instruction&) { return ErrorCode::Ok; }

ErrorCode check_call_arguments_under_construction(Vm&, const bytecode::Instruction&) {
  return kUnsupported;
}

ErrorCode lift_binary_op(Vm&, const Slot&, const Slot&, uint32_t, uint32_t, Slot&) {
  return kUnsupported;
}

ErrorCode lift_unary_op(Vm&, const Slot&, Slot&, uint32_t) { return kUnsupported; }

ErrorCode attach_operation_derivation(Vm&, const char*, const Slot&, const Slot*, uint32_t, Slot&) {
  return kUnsupported;
}

ErrorCode execute_family_opcode(Vm&, const bytecode::Instruction&) { return kUnsupported; }

}  // namespace tuvo::vm
