// The payload of a `paths` value: the values a register took on the branches of a split,
// each with the branch's probability (`alloc_paths`, collector kind 11; immutable).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct PathEntry {
  static constexpr uint64_t kAccountedBytes = 120;
  Slot value;
  double weight = 0;
  std::optional<bool> branch;  // the branch outcome; the join of a split always sets it
};

struct PathSet {
  std::vector<PathEntry> entries;
  uint64_t id = 0;  // source identity of the splitting possibility or distribution
};

}  // namespace tuvo::vm
