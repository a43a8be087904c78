// The collector cell under which a managed object was registered, so that the growth of a
// record the machine already tracks is charged to that record's own charge.
#pragma once

#include "vm/collector_records.hpp"

namespace tuvo::vm {

struct Vm;

// The machine's retained cell naming `object` (by identity), or none when it is not there.
Rc<CollectorCell> find_registered_cell(Vm& vm, const RcHeader* object);

// Resizes the object charge of the cell under which `object` is registered to `bytes`; 16
// when the heap refuses (the charge is unchanged). An object with no registered cell or no
// charge of its own is charged nothing here.
[[nodiscard]] ErrorCode recharge_registered_object(Vm& vm, const RcHeader* object, uint64_t bytes);

}  // namespace tuvo::vm
