// The services of other subsystems that the step calls, as single entry points. Until the
// subsystem that owns one provides it, its entry answers as this build can: operations on
// values this build cannot make yet are refused with 22 (TUVO_ERR_UNSUPPORTED_OPERATION)
// through the normal error path.
#include "vm/exec/calls_lazy.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {
constexpr ErrorCode kUnsupported = ErrorCode::UnsupportedOperation;
}

ErrorCode execute_family_opcode(Vm& vm, const bytecode::Instruction& ins) {
  using bytecode::Opcode;
  switch (ins.opcode) {
    case Opcode::RETURN: return return_from_special_frame(vm, ins);
    case Opcode::LAZY: return op_lazy(vm, ins);
    case Opcode::FORCE: return op_force(vm, ins);
    case Opcode::BOOTSTRAP: return op_bootstrap(vm, ins);
    case Opcode::GENERATOR: return op_generator(vm, ins);
    case Opcode::NEXT: return op_next(vm, ins);
    case Opcode::YIELD: return op_yield(vm, ins);
    case Opcode::ASYNC: return op_async(vm, ins);
    case Opcode::AWAIT: return op_await(vm, ins);
    case Opcode::RUN_ASYNC: return op_run_async(vm, ins);
    case Opcode::VALUE_NEW:
    case Opcode::OO_GET:
    case Opcode::OBJECT_NEW:
    case Opcode::OO_SET:
    case Opcode::OO_CALL:
    case Opcode::OO_STATIC_CALL:
    case Opcode::OO_AS_INTERFACE: return execute_object_opcode(vm, ins);
    case Opcode::ADT_BUILD:
    case Opcode::ADT_CASE:
    case Opcode::ADT_GET: return execute_adt_opcode(vm, ins);
    case Opcode::HISTORY_CONFIG:
    case Opcode::PREVIOUS:
    case Opcode::CHANGE:
    case Opcode::VELOCITY: return execute_history_opcode(vm, ins);
    case Opcode::FORK:
    case Opcode::JOIN:
    case Opcode::JOIN_TIMEOUT:
    case Opcode::JOIN_ALL:
    case Opcode::CANCEL:
    case Opcode::TASKGROUP_ENTER:
    case Opcode::TASKGROUP_EXIT: return execute_task_opcode(vm, ins);
    default:
      if (is_probabilistic_opcode(ins.opcode)) return execute_probabilistic_opcode(vm, ins);
      return kUnsupported;
  }
}

}  // namespace tuvo::vm
