// The payload of a `shared_capability` value: a capability over a shared cell. The cell and
// the capability's rights belong to the shared-information code; values only count it.
#pragma once

#include <cstdint>

#include "vm/value.hpp"

namespace tuvo::vm {

struct SharedCell;

struct SharedCapability {
  Rc<SharedCell> cell;
  uint64_t id = 0;
  uint32_t rights = 0;
  bool revoked = false;
};

}  // namespace tuvo::vm
