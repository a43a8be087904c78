// The payload of a `dataset` value: one immutable node of a lazy dataset query plan
// (`alloc_dataset`, collector kind 17).
#pragma once

#include <cstdint>

#include "vm/values/value.hpp"

namespace tuvo::vm {

enum class PlanKind : uint8_t {
  Source = 0, Filter = 1, Map = 2, Select = 3, Limit = 4, Sort = 5, GroupBy = 6,
  Aggregate = 7, Join = 8,
};

struct DatasetPlan {
  Slot input;
  Slot columns;
  Slot key;
  Slot limit;
  Slot right;
  Slot aggregate;
  int32_t function = 0;
  PlanKind kind = PlanKind::Source;
};

}  // namespace tuvo::vm
