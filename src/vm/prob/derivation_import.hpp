// Derivation descriptions decoded from stored records, imported as derivation nodes of a
// running machine (the runtime's dataset rows bring them back this way).
#pragma once

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/prob/derivation.hpp"

namespace tuvo::vm {

struct Vm;

// A derivation node of this machine from a decoded description (whose five texts may belong
// to another heap): 19 when cancelled, 17 at the instruction limit (one unit otherwise), the
// texts copied into this heap, stamped with the machine's lineage and the next serial.
Expected<Rc<Derivation>, ErrorCode> import_derivation(Vm& vm, Derivation description);

}  // namespace tuvo::vm
