// The payload of a `network` value: a Bayesian network over the variables of a joint state
// and named kernel nodes (`alloc_network`, collector kind 9).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct NetworkNode {
  std::vector<uint64_t> parents;  // variable indices
  std::string name;
  Rc<Kernel> kernel;
};

struct Network {
  Rc<JointState> joint;
  std::vector<NetworkNode> nodes;  // declaration order
  std::vector<uint64_t> order;     // a topological order of node positions
};

}  // namespace tuvo::vm
