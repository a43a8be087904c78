// The task opcodes of the step: the checks made before the scheduler is called, where results
// go, the provenance attached to joined values, and the nesting of task groups.
#include <cmath>
#include <vector>

#include "vm/values/managed_objects.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

namespace {

// Checks the operands of the task opcodes, passes the work to the scheduler and stores what comes
// back. Destination registers are tested before a fork or a join, so no task is started or waited
// for without a place for its result, and they are looked up again by number afterwards. A joined
// value is stored first and its derivation attached second, with the derivations it arrived with
// as inputs. Group opcodes keep the current group id in `task_group` and the enclosing ids on a
// stack.
constexpr ErrorCode kOk = ErrorCode::Ok;
// From depth 0, 64 nested enters succeed and the 65th is refused.
constexpr uint64_t kMaxTaskGroupDepth = 64;

// The task held by register r of the top frame: 4 when it holds anything else.
ErrorCode task_in_register(Vm& vm, uint32_t r, Rc<TaskHandle>& out) {
  Slot* s = reg_at(vm.top_frame(), r);
  if (!s) return kRegisterFault;
  if (!s->value.is(Variant::Task)) return ErrorCode::Type;
  out = s->value.share<Variant::Task>();
  return kOk;
}

ErrorCode op_fork(Vm& vm, const Instruction& ins) {
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  {
    Frame& f = vm.top_frame();
    if (!reg_at(f, ins.a)) return kRegisterFault;
    for (uint32_t i = 0; i < ins.imm; ++i) {
      Slot* arg = reg_at(f, ins.c + i);
      if (!arg) return kRegisterFault;
      // Isolation is tried on a throwaway copy, so the forker's registers stay unchanged. One
      // argument that fails stops the opcode before a task exists.
      Slot copy = *arg;
      if (ErrorCode e = isolate_value(copy, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
          e != kOk) {
        return e;
      }
    }
  }
  auto task = fork_task(vm, ins.b, ins.imm, ins.c);
  if (!task) return task.error();
  *reg_at(vm.top_frame(), ins.a) = Slot(Value::shared<Variant::Task>(std::move(*task)));
  return kOk;
}

// Writes a joined value to register `dest` and attaches its derivation.
ErrorCode store_joined(Vm& vm, uint32_t dest, Slot value, const Instruction& ins,
                       std::string_view operation) {
  Slot* d = reg_at(vm.top_frame(), dest);
  if (!d) return kRegisterFault;
  // Taken before the move, which leaves nothing to read in `value`.
  Rc<Derivation> input = value.derivation;
  *d = std::move(value);
  return attach_exact_operation_derivation(vm, dest, operation, {&input, 1}, ins.line,
                                           "joined_task_result");
}

ErrorCode op_join(Vm& vm, const Instruction& ins) {
  Rc<TaskHandle> task;
  if (ErrorCode e = task_in_register(vm, ins.a, task); e != kOk) return e;
  if (!reg_at(vm.top_frame(), ins.b)) return kRegisterFault;
  // JOIN_TIMEOUT refuses negative seconds, so -1 cannot be mistaken for a timeout that a program
  // supplied.
  SlotResult r = join_task(vm, task, -1);
  if (!r.ok()) return r.error();
  return store_joined(vm, ins.b, std::move(r.slot), ins, "task_join");
}

ErrorCode op_join_timeout(Vm& vm, const Instruction& ins) {
  Rc<TaskHandle> task;
  if (ErrorCode e = task_in_register(vm, ins.a, task); e != kOk) return e;
  Slot* t = reg_at(vm.top_frame(), ins.b);
  if (!t || !reg_at(vm.top_frame(), ins.c)) return kRegisterFault;
  if (!t->value.is(Variant::Number)) return ErrorCode::Type;
  double seconds = t->value.as_number();
  // NaN needs its own test because `NaN < 0` is false. Zero is accepted.
  if (std::isnan(seconds) || seconds < 0) return ErrorCode::Type;
  // A deadline that cannot be represented is refused before waiting.
  if (std::isinf(seconds)) return ErrorCode::InvalidParameters;
  SlotResult r = join_task(vm, task, seconds);
  if (!r.ok()) return r.error();
  return store_joined(vm, ins.c, std::move(r.slot), ins, "task_join_timeout");
}

ErrorCode op_join_all(Vm& vm, const Instruction& ins) {
  Slot* src = reg_at(vm.top_frame(), ins.a);
  if (!src || !reg_at(vm.top_frame(), ins.b)) return kRegisterFault;
  if (!src->value.is(Variant::Array)) return ErrorCode::Type;
  // The copied value keeps the array alive while its elements are read, and the lock is released
  // before the first join, which may wait.
  Value array = src->value;
  std::vector<Slot> elements;
  {
    SharedArray* a = array.get<Variant::Array>();
    auto guard = a->lock.lock();
    elements.reserve(a->object.size());
    for (uint64_t i = 0; i < a->object.size(); ++i) elements.push_back(a->object.slots()[i]);
  }
  std::vector<Slot> results;
  results.reserve(elements.size());
  // Joins go in element order and the first failure ends them. For [task, 5] the task is joined
  // before the 5 is refused with 4.
  for (const Slot& e : elements) {
    if (!e.value.is(Variant::Task)) return ErrorCode::Type;
    SlotResult r = join_task(vm, e.value.share<Variant::Task>(), -1);
    if (!r.ok()) return r.error();
    results.push_back(std::move(r.slot));
  }
  std::vector<Rc<Derivation>> inputs;
  inputs.reserve(results.size());
  // Collected before the results are moved into the array. An empty array joins to an empty array
  // with no inputs.
  for (const Slot& r : results) inputs.push_back(r.derivation);
  SlotResult joined = new_array_value(vm, std::move(results));
  if (!joined.ok()) return joined.error();
  *reg_at(vm.top_frame(), ins.b) = std::move(joined.slot);
  return attach_exact_operation_derivation(vm, ins.b, "task_join_all", inputs, ins.line,
                                           "joined_task_results");
}

ErrorCode op_cancel(Vm& vm, const Instruction& ins) {
  Rc<TaskHandle> task;
  if (ErrorCode e = task_in_register(vm, ins.a, task); e != kOk) return e;
  // Only raises the flag: the opcode does not wait for the task to end, and the handle stays in
  // its register.
  task->cancel->raise();
  return kOk;
}

ErrorCode op_taskgroup_enter(Vm& vm) {
  if (vm.task_group_depth >= kMaxTaskGroupDepth) return ErrorCode::Limit;
  // With current group 0 and next id 7, the stack gains 0 and the group becomes 7. The matching
  // exit passes 7 to the scheduler and makes 0 current again.
  vm.task_group_stack.push_back(vm.task_group);
  vm.task_group = vm.next_task_group++;
  ++vm.task_group_depth;
  return kOk;
}

ErrorCode op_taskgroup_exit(Vm& vm) {
  if (vm.task_group_depth == 0) return ErrorCode::Task;
  --vm.task_group_depth;
  uint64_t group = vm.task_group;
  // The enclosing group is restored before the scheduler call, so the nesting is already unwound
  // if that call fails.
  if (!vm.task_group_stack.empty()) {
    vm.task_group = vm.task_group_stack.back();
    vm.task_group_stack.pop_back();
  }
  return taskgroup_exit(vm, group);
}

}  // namespace

ErrorCode execute_task_opcode(Vm& vm, const Instruction& ins) {
  switch (ins.opcode) {
    case Opcode::FORK: return op_fork(vm, ins);
    case Opcode::JOIN: return op_join(vm, ins);
    case Opcode::JOIN_TIMEOUT: return op_join_timeout(vm, ins);
    case Opcode::JOIN_ALL: return op_join_all(vm, ins);
    case Opcode::CANCEL: return op_cancel(vm, ins);
    case Opcode::TASKGROUP_ENTER: return op_taskgroup_enter(vm);
    case Opcode::TASKGROUP_EXIT: return op_taskgroup_exit(vm);
    default: return ErrorCode::UnsupportedOperation;
  }
}

}  // namespace tuvo::vm
