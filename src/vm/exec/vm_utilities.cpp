// The interpreter's small shared routines.
#include "vm/exec/vm_utilities.hpp"

#include <algorithm>

#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

// Thin routines over slot resolution, accounted lists, construction records and the heap's
// collector cells. They keep no state of their own, and the cell lookup takes its two locks one
// after the other.
Slot resolve_bound_slot(const Slot& source) { return resolve_slot(source); }

ErrorCode push_accounted_slot(AccountedVec<Slot>& list, Slot slot) {
  ErrorCode e = list.push(std::move(slot));
  return e == ErrorCode::Ok ? kSuccessAllBits : e;
}

void drop_accounted_slot_list(AccountedVec<Slot>& list) { AccountedVec<Slot> gone(std::move(list)); }

bool list_contains_pointer(const void* pointer, const std::vector<const void*>& list) {
  return std::find(list.begin(), list.end(), pointer) != list.end();
}

void truncate_construction_records(Vm& vm, uint64_t length) {
  // The size test keeps resize from growing a list that is already shorter.
  if (vm.construction_records.size() > length) vm.construction_records.resize(length);
}

std::optional<std::pair<ManagedKind, WeakAny>> cell_object_at(Heap& heap, uint64_t index) {
  // The strong reference keeps the cell alive once the heap lock is released, so the container
  // lock is never taken while the heap lock is held.
  Rc<CollectorCell> cell;
  {
    auto guard = heap.lock.lock("heap lock poisoned");
    if (index >= heap.cells.size()) return std::nullopt;
    cell = heap.cells[index].upgrade();
    if (!cell) return std::nullopt;
    heap_publish_locked(heap);
  }
  auto guard = cell->container_lock.lock("collector cell lock poisoned");
  if (cell->container_kind == ManagedKind::None || cell->container.empty()) return std::nullopt;
  return std::pair{cell->container_kind, cell->container};
}

}  // namespace tuvo::vm
