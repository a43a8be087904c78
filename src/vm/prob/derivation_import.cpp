// Derivation nodes imported from stored records, made here beside the record and its
// allocator.
#include "vm/prob/derivation_import.hpp"

#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"

namespace tuvo::vm {

Expected<Rc<Derivation>, ErrorCode> import_derivation(Vm& vm, Derivation description) {
  if (vm.cancel_flag->is_set()) return unexpected(ErrorCode::Cancelled);
  // Both refusals come before the count and the copies, so a refused import uses no instruction.
  // With a limit of 100, a count of 99 passes and becomes 100; the next import is refused.
  if (vm.instructions >= vm.instruction_limit) return unexpected(ErrorCode::Limit);
  ++vm.instructions;
  SnapshotContext ctx = new_snapshot_context();
  for (Rc<StringObject>* text : {&description.operation, &description.label, &description.function,
                                 &description.summary, &description.reason}) {
    auto copy = snapshot_copy_buffer(vm, *text, ctx);
    if (!copy) return unexpected(copy.error());
    *text = std::move(*copy);
  }
  // Replaces the identity that came with the description; its revision, inputs and line stay.
  // Taken after the copies, so a failed copy uses no serial.
  description.lineage = vm.lineage;
  description.serial = ++vm.last_derivation_id;
  return alloc_derivation(vm, std::move(description));
}

}  // namespace tuvo::vm
