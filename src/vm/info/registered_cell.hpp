// The collector cell under which a managed object was registered, so that the growth of a
// record the machine already tracks is charged to that record's own charge, and the
// collector capacity its new references need is reserved before they exist.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vm/values/collector_records.hpp"

namespace tuvo::vm {

struct Vm;

// The machine's retained cell naming `object` (by identity), or none when it is not there.
Rc<CollectorCell> registered_cell_of(Vm& vm, const RcHeader* object);

// The same for many distinct objects in one pass over the retained cells: entry i names the
// cell of objects[i], or none.
std::vector<Rc<CollectorCell>> registered_cells_of(Vm& vm, std::span<const RcHeader* const> objects);

// Prepares a found cell for its object's growth: its reservation of collector edges grows to
// at least 5 × `count`, then its object charge grows by `extra_bytes` (an object registered
// without a charge of its own pays nothing). 16 when the heap refuses, with the reservation
// as it was; the collector's own refusal (22 while it holds its locks) likewise.
[[nodiscard]] ErrorCode reserve_cell_growth(CollectorCell& cell, uint64_t count,
                                            uint64_t extra_bytes);

// Both: 18 (TUVO_ERR_TASK) when the object has no registered cell.
[[nodiscard]] ErrorCode find_registered_cell(Vm& vm, const RcHeader* object, uint64_t count,
                                             uint64_t extra_bytes);

}  // namespace tuvo::vm
