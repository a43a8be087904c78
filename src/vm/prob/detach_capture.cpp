// Detached captures of cell-bound values.
#include "vm/prob/detach_capture.hpp"

#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

void detach_and_capture(Slot& out, Vm& vm, const Slot& slot, SnapshotContext& ctx) {
  // Read first, because the cell link cleared below is what leads to the value. `read` is a local
  // copy, so the caller's `slot` keeps its links.
  Slot read = resolve_slot(slot);
  read.information.reset();
  read.claim.reset();
  read.planned_effect.reset();
  capture_value(out, vm, read, ctx);
}

void detached_copy(Slot& out, Vm& vm, const Slot& source) {
  SnapshotContext ctx = new_snapshot_context();
  detach_and_capture(out, vm, source, ctx);
}

}  // namespace tuvo::vm
