// Finding the collector cell of a registered record.
#include "vm/info/registered_cell.hpp"

#include "vm/vm.hpp"

namespace tuvo::vm {

namespace {
constexpr const char* kCellPoisoned = "collector cell lock poisoned";
}

Rc<CollectorCell> find_registered_cell(Vm& vm, const RcHeader* object) {
  if (!vm.collector_owner || object == nullptr) return {};
  CollectorOwner& owner = *vm.collector_owner;
  auto guard = owner.arena_lock.lock("class arena lock poisoned");
  if (!owner.retained_cells) return {};
  for (const Rc<CollectorCell>& cell : *owner.retained_cells) {
    if (!cell) continue;
    auto g = cell->container_lock.lock(kCellPoisoned);
    if (cell->container.header() == object) return cell;
  }
  return {};
}

ErrorCode recharge_registered_object(Vm& vm, const RcHeader* object, uint64_t bytes) {
  Rc<CollectorCell> cell = find_registered_cell(vm, object);
  if (!cell) return ErrorCode::Ok;
  auto g = cell->object_charge_lock.lock(kCellPoisoned);
  if (!cell->object_charge) return ErrorCode::Ok;
  return heap_recharge(cell->object_charge, bytes);
}

}  // namespace tuvo::vm
