// Building Bayesian networks: the supports of a joint state's variables as network roots
// (`collect_network_nodes`) and `core_network`, which checks named kernel nodes against their
// parents' supports and orders them. Every quadratic walk is paid for in the machine's
// instruction count before it runs (17 when the units left are too few).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct JointState;

// One support per variable of the joint, in its name order: the values taken with positive
// weight. 39 for a joint without variables; 22 for a table joint without rows, a component
// joint with the wrong component count, a weightless possibility component or a component of
// an excluded kind, or any other dependency; 24 for a row of the wrong length, weights that are
// negative, not finite, not as many as the alternatives or not summing to 1 within 1e-12; 4 for
// a table value of an excluded kind; 17 when the units are not left.
Expected<std::vector<std::vector<Slot>>, ErrorCode> collect_network_nodes(Vm& vm,
                                                                          const JointState& joint);

// (joint, nodes): the network over the joint's variables and the nodes, each a map with
// "name", "parents" and "kernel". 4 for arguments or fields of the wrong kind; 39 for an empty
// or incomplete node, an empty, repeated or joint name, an unknown or repeated parent, a parent
// count or support that does not match the kernel's inputs, or a cycle.
ErrorCode core_network(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
