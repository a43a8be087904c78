// Exact inference over a network: every world the network allows is enumerated, weighted by
// the joint's weights and the nodes' kernel rows, kept when it agrees with the evidence, and
// the normalised law of the queried variables returned as a table joint. The worlds are paid
// for up front on the machine's heap and every step in its instruction count.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// (network, queries, evidence): the joint over the queried names in query order (dependency
// 1, flags 15, no derivation). 4 for bad arguments or a query that is no string; 39 for an
// empty, unknown or repeated query, an unknown evidence variable, an evidence value of an
// excluded kind or outside its support, or a parent value outside a kernel's support; 24 for
// a kernel row missing or of the wrong length or a weight product that is 0 or not finite; 29
// when the evidence has total weight 0; 17 when units run out or the world count overflows;
// 16 when the world charge or the result does not fit the heap.
ErrorCode core_infer(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
