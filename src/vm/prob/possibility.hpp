// The payload of a `possibility` value: alternatives with optional weights. Without weights
// the value is a possibility, with them a distribution. Immutable and shared once allocated
// (`alloc_possibility`, collector kind 10).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Possibility {
  std::vector<Slot> alternatives;               // pairwise unequal by value_eq, in source order
  std::optional<std::vector<double>> weights;   // present: a distribution
  uint64_t id = 0;                              // source identity
};

}  // namespace tuvo::vm
