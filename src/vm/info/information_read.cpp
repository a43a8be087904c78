// Reading a slot through the information cell it is bound to (declared in exec/vm_step.hpp,
// defined here beside the cell's record).
#include "vm/exec/vm_step.hpp"
#include "vm/info/information_record.hpp"

namespace tuvo::vm {

Slot resolve_slot(const Slot& slot) {
  if (!slot.information) return slot;
  InformationRecord& cell = *slot.information;
  {
    auto guard = cell.lock.lock("information cell lock poisoned");
    if (!cell.state.current.is_empty()) return cell.state.current;
  }
  return slot;
}

}  // namespace tuvo::vm
