// The payload of a `joint_state` value: named variables with one component each (component
// joint) or a table of weighted rows (table joint). Immutable once allocated
// (`alloc_joint_state`, collector kind 7).
#pragma once

#include <cstdint>
#include <vector>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct JointRow {
  std::vector<Slot> values;  // one per variable, in `names` order
  double weight = 0;
};

struct JointState {
  std::vector<Rc<StringObject>> names;  // unique, sorted by bytes
  std::vector<uint8_t> kinds;           // ValueKind code per variable
  std::vector<Slot> components;         // component joint: one per name; table joint: empty
  std::vector<JointRow> rows;           // table joint: the rows
  uint32_t dependency = 0;              // 0 independent, 1 correlated, 2 conditional, 3 projection
  uint8_t flags = 0;                    // 1 projection, 2 conditioning, 4 sampling, 8 resolution
};

}  // namespace tuvo::vm
