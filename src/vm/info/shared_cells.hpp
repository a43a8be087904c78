// Shared cells: making them, granting and revoking capabilities over them, and the checks
// every operation on a cell makes. The records live in vm/shared_capability.hpp; copying
// values into and out of a cell is vm/info/shared_copy.hpp; observing, reading and waiting
// are vm/info/shared_observation.hpp.
//
// Cell ids and revisions are unique within the process, so both come from process-wide
// counters rather than from the machine: two machines on two threads may reach one cell.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The process-wide counters (from 1; each use takes the value, then advances it).
uint64_t take_shared_cell_id();
uint64_t take_shared_revision();

// The cell's revision: 0 without a history (lock held).
inline uint64_t shared_cell_revision(const SharedCell& cell) {
  return cell.history ? cell.history->revision : 0;
}

// Whether `cap` may use `right` on `cell` (the cell's lock held): it names that cell, is not
// revoked and carries the right.
inline bool capability_valid(const SharedCapability& cap, const SharedCell& cell, uint32_t right) {
  return cap.cell.get() == &cell && !cap.is_revoked() && (cap.rights & right) != 0;
}

// A cell the runtime host makes for its own purposes: no history, a null base value, next
// capability id and next observation sequence 0, an id from the cell counter; its one admin
// capability (with the cell's id) is not on the cell's list.
Rc<SharedCapability> new_runtime_cell();
// The same with the id the caller drew from a counter of its own.
Rc<SharedCapability> new_runtime_cell(uint64_t cell_id);

// A new capability over `cap`'s cell with exactly `rights`: 13 for rights of 8 or more, 32
// unless `cap` is valid for admin. Grants advance the access epoch but wake no waiter.
Expected<Rc<SharedCapability>, ErrorCode> grant_capability(const SharedCapability& cap,
                                                           uint32_t rights);

// Flags `target` revoked, advances the access epoch and wakes every waiter of its cell.
void revoke_capability(SharedCapability& target);

// Lets go of the cells of a machine's list that nothing else reaches any more. Such a cell
// is held only by its own capabilities, which it holds in turn; that loop is broken here so
// the cell is freed. Cells still reached stay on the list.
void release_shared_cells(std::vector<Rc<SharedCell>>& cells);

namespace info {

// Host calls: shared_information, shared_grant, shared_revoke, shared_identity, grant,
// revoke.
ErrorCode shared_information(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_grant(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_revoke(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode shared_identity(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode grant(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode revoke(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace info
}  // namespace tuvo::vm
