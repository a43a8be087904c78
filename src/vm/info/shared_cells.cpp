// Making shared cells, granting and revoking their capabilities.
#include "vm/info/shared_cells.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include "platform/wake_word.hpp"
#include "vm/collector/collector.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Builds cells that several holders reach through capabilities, and controls what each holder may
// do. A host call captures a value into a new cell and lists that cell with the machine; grants
// add capabilities to the cell's own list, and revocation flags a capability without taking it
// off. A cell and its listed capabilities hold references to each other, so release_shared_cells
// has to break that loop. Grants and revocations change a cell under its lock.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr const char* kCellPoisoned = "shared cell lock poisoned";

std::atomic<uint64_t> g_cell_counter{1};
std::atomic<uint64_t> g_revision_counter{1};

SharedCapability& capability_of(const Slot& s) { return *s.value.get<Variant::SharedCapability>(); }

Slot capability_slot(Rc<SharedCapability> cap) {
  return Slot(Value::shared<Variant::SharedCapability>(std::move(cap)));
}

// The right words of shared_grant and of grant; 0 for a word the call refuses.
uint32_t shared_grant_right(std::string_view word) {
  if (word == "read") return kRightRead;
  if (word == "observe") return kRightObserve;
  if (word == "admin") return kRightAdmin;
  return 0;
}
// "use" gives the same right that "read" gives above, and "observe" is not a word here, so it
// yields 0.
uint32_t grant_right(std::string_view word) {
  if (word == "use") return kRightRead;
  if (word == "admin") return kRightAdmin;
  return 0;
}

// Revokes `target` with the cell's lock held.
void revoke_locked(SharedCell& cell, SharedCapability& target) {
  target.revoked.store(1, std::memory_order_release);
  ++cell.access_epoch;
  platform::wake_word_bump(cell.wait_word, true);
}

ErrorCode grant_by_word(const Slot* args, uint32_t (*table)(std::string_view), Slot& out) {
  if (!args[1].value.is_string()) return ErrorCode::Type;
  const uint32_t rights = table(args[1].value.string_view());
  if (rights == 0) return ErrorCode::Type;
  auto made = grant_capability(capability_of(args[0]), rights);
  if (!made) return made.error();
  out = capability_slot(std::move(*made));
  return kOk;
}

}  // namespace

// Relaxed order is enough: each fetch_add hands out a distinct number and no other data is
// published through the counter.
uint64_t take_shared_cell_id() { return g_cell_counter.fetch_add(1, std::memory_order_relaxed); }
uint64_t take_shared_revision() {
  return g_revision_counter.fetch_add(1, std::memory_order_relaxed);
}

Rc<SharedCapability> new_runtime_cell() { return new_runtime_cell(take_shared_cell_id()); }

// The capability holds the cell but the cell does not hold it back, so this pair forms no loop and
// needs no help to be freed.
Rc<SharedCapability> new_runtime_cell(uint64_t cell_id) {
  Rc<SharedCell> cell = make_rc<SharedCell>();
  cell->next_capability_id = 0;
  cell->next_observation_sequence = 0;
  cell->cell_id = cell_id;
  return make_rc<SharedCapability>(std::move(cell), cell_id, kRightAdmin);
}

Expected<Rc<SharedCapability>, ErrorCode> grant_capability(const SharedCapability& cap,
                                                           uint32_t rights) {
  // Only the three low bits may be set: 7 passes and 8 does not. 0 passes as well, but makes a
  // capability that capability_valid refuses for each right.
  if (rights >= 8) return unexpected(ErrorCode::Format);
  if (!cap.cell) return unexpected(ErrorCode::Capability);
  SharedCell& cell = *cap.cell;
  auto guard = cell.lock.lock(kCellPoisoned);
  // Tested under the lock that revoke_locked also needs, so a revocation through it cannot slip in
  // between this test and the push.
  if (!capability_valid(cap, cell, kRightAdmin)) return unexpected(ErrorCode::Capability);
  Rc<SharedCapability> made = make_rc<SharedCapability>(cap.cell, cell.next_capability_id, rights);
  try {
    cell.capabilities.push_back(made);
  } catch (const std::bad_alloc&) {
    return unexpected(ErrorCode::Oom);
  }
  // Advanced only after the push, so a failed push leaves the next id and the epoch as they were.
  ++cell.next_capability_id;
  ++cell.access_epoch;
  return made;
}

void revoke_capability(SharedCapability& target) {
  if (!target.cell) {
    target.revoked.store(1, std::memory_order_release);
    return;
  }
  SharedCell& cell = *target.cell;
  auto guard = cell.lock.lock(kCellPoisoned);
  revoke_locked(cell, target);
}

void release_shared_cells(std::vector<Rc<SharedCell>>& cells) {
  std::vector<Rc<SharedCell>> reached;
  for (Rc<SharedCell>& cell : cells) {
    if (!cell) continue;
    std::vector<Rc<SharedCapability>> loose;
    {
      auto guard = cell->lock.lock(kCellPoisoned);
      // Nothing else reaches the cell when every reference to it is this entry or one of its
      // listed capabilities, and each of those is held by the list alone. Nothing can then
      // take a new reference either.
      bool unreached = cell.strong_count() == 1 + cell->capabilities.size();
      // With two listed capabilities the cell's count must be 3: this entry and one from each. If
      // a slot also holds one of them, that capability's count is 2 and the cell stays.
      for (const Rc<SharedCapability>& cap : cell->capabilities) {
        if (cap.strong_count() != 1 || cap->cell.get() != cell.get()) unreached = false;
      }
      // Swapped out so that the capabilities are destroyed after the guard is gone; this entry's
      // own reference keeps the cell alive until the reset below.
      if (unreached) loose.swap(cell->capabilities);
    }
    if (loose.empty()) {
      reached.push_back(std::move(cell));
      continue;
    }
    loose.clear();
    cell.reset();
  }
  cells.swap(reached);
}

namespace info {

ErrorCode shared_information(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  const uint64_t id = take_shared_cell_id();
  Slot captured;
  {
    SnapshotContext ctx = new_snapshot_context();
    capture_value(captured, vm, args[0], ctx);
  }
  // A failed capture shows as an empty slot carrying its code. If that code is Ok, Oom is
  // returned, so the call never reports success without a result.
  if (captured.is_empty()) {
    const ErrorCode e = captured.empty_code();
    return e == kOk ? ErrorCode::Oom : e;
  }
  Slot base;
  if (captured.information) {
    base = std::move(captured);
  } else if (ErrorCode e = information_new(vm, &captured, 1, base); e != kOk) {
    return e;
  }
  if (ErrorCode e = trace_reachable(vm, base); e != kOk) return e;

  Rc<SharedCell> cell = make_rc<SharedCell>();
  cell->history.emplace();
  cell->cell_id = id;
  cell->base_value = std::move(base);
  Rc<SharedCapability> root = make_rc<SharedCapability>(cell, 1, kRightAdmin);
  try {
    {
      auto guard = cell->lock.lock(kCellPoisoned);
      cell->capabilities.push_back(root);
    }
    vm.shared_cells.push_back(cell);
  } catch (const std::bad_alloc&) {
    // The list may already hold `root`, which holds the cell; emptying it breaks the loop so both
    // can be freed on return.
    cell->capabilities.clear();
    return ErrorCode::Oom;
  }
  out = capability_slot(std::move(root));
  return kOk;
}

ErrorCode shared_grant(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  return grant_by_word(args, shared_grant_right, out);
}

ErrorCode grant(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is(Variant::SharedCapability)) return ErrorCode::Type;
  return grant_by_word(args, grant_right, out);
}

ErrorCode shared_revoke(Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (argc != 2) return ErrorCode::Type;
  SharedCapability& admin = capability_of(args[0]);
  SharedCapability& target = capability_of(args[1]);
  // The null test comes first because two capabilities without a cell would otherwise compare
  // equal.
  if (!admin.cell || admin.cell.get() != target.cell.get()) return ErrorCode::Capability;
  SharedCell& cell = *admin.cell;
  auto guard = cell.lock.lock(kCellPoisoned);
  // `admin` and `target` may be the same capability; it then revokes itself and fails this test
  // from the next call on.
  if (!capability_valid(admin, cell, kRightAdmin)) return ErrorCode::Capability;
  revoke_locked(cell, target);
  return kOk;
}

ErrorCode revoke(Vm&, const Slot* args, uint64_t argc, Slot&) {
  if (argc != 1) return ErrorCode::Type;
  revoke_capability(capability_of(args[0]));
  return kOk;
}

ErrorCode shared_identity(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  const SharedCapability& cap = capability_of(args[0]);
  const uint64_t id = cap.cell ? cap.cell->cell_id : 0;
  // A double keeps ids distinct up to 2^53. 0 stands for a capability without a cell, which the
  // cell counter never hands out because it starts at 1.
  out = Slot(Value::number(static_cast<double>(id)));
  return kOk;
}

}  // namespace info
}  // namespace tuvo::vm
