// The managed-object context of a machine and the runtime's value builders.
#include "vm/exec/vm_accessors.hpp"

#include "platform/fatal.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

ManagedContext managed_context(Vm& vm) {
  ManagedContext ctx;
  ctx.heap = vm.heap;
  if (vm.collector_owner) {
    CollectorOwner& owner = *vm.collector_owner;
    auto guard = owner.arena_lock.lock("class arena lock poisoned");
    if (!owner.retained_cells) {
      auto cells = new_accounted_vec<Rc<CollectorCell>>(vm.heap, 0, 0);
      if (!cells) fatal("empty retained cell list");  // a 0-byte charge always succeeds
      owner.retained_cells = std::move(*cells);
    }
    ctx.retained_cells = &*owner.retained_cells;
  }
  ctx.budget.instruction_count = &vm.instructions;
  ctx.budget.instruction_limit = vm.instruction_limit;
  ctx.budget.cancel = &vm.cancel_flag->set;
  return ctx;
}

SlotResult joint_state_slot(Vm& vm, JointState parts) {
  ManagedContext ctx = managed_context(vm);
  auto joint = alloc_joint_state(ctx, std::move(parts));
  if (!joint) return joint.error();
  return Slot(Value::shared<Variant::JointState>(std::move(*joint)));
}

SlotResult possibility_slot(Vm& vm, Possibility parts) {
  ManagedContext ctx = managed_context(vm);
  auto possibility = alloc_possibility(ctx, std::move(parts));
  if (!possibility) return possibility.error();
  return Slot(Value::shared<Variant::Possibility>(std::move(*possibility)));
}

}  // namespace tuvo::vm
