// The capability test.
#include "vm/objects/capability.hpp"

#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// A name is granted when a shared cell's state is a string equal to it and that cell lists an
// unrevoked capability with the read right that points back to the same cell. Cells are locked one
// at a time.
bool has_capability(const std::vector<Rc<SharedCell>>& cells, std::string_view name) {
  for (const Rc<SharedCell>& cell : cells) {
    if (!cell) continue;
    auto guard = cell->lock.lock("shared cell lock poisoned");
    const Slot& state = shared_cell_state(*cell);
    if (!state.value.is_string() || state.value.string_view() != name) continue;
    for (const Rc<SharedCapability>& cap : cell->capabilities) {
      if (cap && cap->cell.get() == cell.get() && !cap->is_revoked() &&
          (cap->rights & kRightRead) != 0) {
        return true;
      }
    }
  }
  return false;
}

ErrorCode require_capability(const Vm& vm, std::string_view name) {
  if (has_capability(vm.shared_cells, name)) return ErrorCode::Ok;
  // The error depends on the name: kCapabilityFfi gives External, others Capability.
  return name == kCapabilityFfi ? ErrorCode::External : ErrorCode::Capability;
}

}  // namespace tuvo::vm
