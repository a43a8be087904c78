// The record that tracked materialisation leaves for each row an operation drops.
#pragma once

#include <cstdint>
#include <string_view>

#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// The bytes each record is charged to the machine's heap while it is kept.
inline constexpr uint64_t kExclusionChargeBytes = 56;

struct DatasetExclusion {
  std::string_view operation;  // "filter", "limit" or "join" (fixed texts)
  std::string_view reason;     // "filter_false", "limit_excluded" or "no_matching_key"
  Rc<Derivation> input;        // the dropped row's node, never absent
  Rc<Derivation> predicate;    // filter: the predicate result's node, when it has one
  uint8_t predicate_value = 2;  // 0 false, 1 true, 2 none
  HeapCharge charge;
};

}  // namespace tuvo::vm
