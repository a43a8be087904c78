// The payload of an `adt` value: a variant tag and a fixed list of field slots, never changed
// after it is built (`alloc_adt`, ManagedKind 12).
#pragma once

#include <cstdint>
#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct AdtObject {
  std::vector<Slot> fields;
  uint32_t tag = 0;
};

}  // namespace tuvo::vm
