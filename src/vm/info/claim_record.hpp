// The record in a slot's claim link: a proposition over a captured copy of the value
// (`alloc_claim`, collector kind 19, ManagedKind 17).
#pragma once

#include <cstdint>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct ClaimRecord {
  Slot claimed;
  Rc<StringObject> proposition;
  double tolerance = 0;
  uint32_t exactness = 0;
  uint8_t source_valid = 1;
};

}  // namespace tuvo::vm
