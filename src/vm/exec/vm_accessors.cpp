// The managed-object context of a machine. The value builders it declares for joint states
// and possibilities are defined beside those records, in prob/prob_slots.cpp.
#include "vm/exec/vm_accessors.hpp"

#include "platform/fatal.hpp"
#include "vm/values/managed_alloc.hpp"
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

}  // namespace tuvo::vm
