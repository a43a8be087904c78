// Finding the collector cell of a registered record and preparing it for growth.
#include "vm/info/registered_cell.hpp"

#include <unordered_map>

#include "vm/values/accounted_vec.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {
// Looks up the collector cell that tracks a managed object and grows that cell's charges. Both
// lookups scan the owner's retained cells under the arena lock, holding one container lock at a
// time, and hand back a counted reference that stays usable after the locks are released. The
// growth step then works on the cell's two charges alone, edges first and bytes second.
constexpr const char* kCellPoisoned = "collector cell lock poisoned";
}

Rc<CollectorCell> registered_cell_of(Vm& vm, const RcHeader* object) {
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

std::vector<Rc<CollectorCell>> registered_cells_of(Vm& vm,
                                                   std::span<const RcHeader* const> objects) {
  std::vector<Rc<CollectorCell>> found(objects.size());
  if (!vm.collector_owner || objects.empty()) return found;
  std::unordered_map<const RcHeader*, size_t> wanted;
  wanted.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // Null entries are left out and emplace keeps the first index of a repeated pointer, so for
    // {a, null, a} only entry 0 can be filled.
    if (objects[i]) wanted.emplace(objects[i], i);
  }
  CollectorOwner& owner = *vm.collector_owner;
  auto guard = owner.arena_lock.lock("class arena lock poisoned");
  if (!owner.retained_cells) return found;
  for (const Rc<CollectorCell>& cell : *owner.retained_cells) {
    if (!cell) continue;
    const RcHeader* object;
    {
      auto g = cell->container_lock.lock(kCellPoisoned);
      object = cell->container.header();
    }
    auto at = wanted.find(object);
    if (at != wanted.end() && !found[at->second]) found[at->second] = cell;
  }
  return found;
}

ErrorCode reserve_cell_growth(CollectorCell& cell, uint64_t count, uint64_t extra_bytes) {
  uint64_t need = 0;
  // For a count of 3, need is 15: a cell with 10 reserved edges takes 5 more, while one with 20
  // keeps its 20.
  if (!checked_mul(count, 5, &need)) return ErrorCode::Oom;
  // Held until the function returns, so `had` is still the figure to go back to if undo runs.
  auto g = cell.charge_lock.lock(kCellPoisoned);
  const uint64_t had = cell.charge.reserved_edges;
  if (need > had) {
    if (ErrorCode e = collector_reserve(cell.charge, 0, need - had); e != ErrorCode::Ok) return e;
    cell.charge.reserved_edges = need;
  }
  // Gives back exactly the edges taken above, and does nothing when the old reservation was
  // already large enough.
  auto undo = [&] {
    if (need > had) {
      collector_release(cell.charge, 0, need - had);
      cell.charge.reserved_edges = had;
    }
  };
  if (extra_bytes != 0) {
    auto og = cell.object_charge_lock.lock(kCellPoisoned);
    if (cell.object_charge.heap) {
      uint64_t bytes = 0;
      if (!checked_add(cell.object_charge.bytes, extra_bytes, &bytes)) {
        undo();
        return ErrorCode::Oom;
      }
      if (ErrorCode e = heap_recharge(cell.object_charge, bytes); e != ErrorCode::Ok) {
        undo();
        return e;
      }
    }
  }
  return ErrorCode::Ok;
}

ErrorCode find_registered_cell(Vm& vm, const RcHeader* object, uint64_t count,
                               uint64_t extra_bytes) {
  Rc<CollectorCell> cell = registered_cell_of(vm, object);
  if (!cell) return ErrorCode::Task;
  return reserve_cell_growth(*cell, count, extra_bytes);
}

}  // namespace tuvo::vm
