// The payload of a `kernel` value: a finite conditional probability table
// (`alloc_kernel`, collector kind 8).
#pragma once

#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Kernel {
  std::vector<std::vector<Slot>> inputs;   // one support per input variable
  std::vector<Slot> outputs;               // the output values
  std::vector<std::vector<double>> rows;   // one probability row per input combination
};

}  // namespace tuvo::vm
