// The provenance node in a slot's first side-data link (`alloc_derivation`, collector kind
// 19). Immutable after creation except for the gradient cell of tape nodes. A node refers
// only to older nodes, tensors and strings, so nodes never form cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/values/managed_lock.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// The gradient cell of a tape node.
struct GradientCell {
  PoisonLock lock;
  Rc<Tensor> gradient;  // null until the backward pass fills it
};

struct Derivation {
  std::vector<Rc<Derivation>> inputs;
  Rc<StringObject> operation;
  Rc<StringObject> label;
  Rc<StringObject> function;
  Rc<StringObject> summary;
  Rc<StringObject> reason;
  Rc<GradientCell> gradient;
  uint64_t lineage = 0;
  uint64_t serial = 0;
  uint64_t revision = 0;
  Rc<Tensor> tape_lhs;
  Rc<Tensor> tape_rhs;
  Rc<Derivation> tape_lhs_node;
  Rc<Derivation> tape_rhs_node;
  uint32_t exactness = 0;  // 0 exact, 1 sample, 2 approximate
  uint32_t outcome = 0;    // 0 success, 1 unresolved, 2 unsupported, 3 error
  uint32_t kind = 0;       // 0 evidence .. 7 resolution
  uint32_t line = 0;
  uint32_t tape_op = ~uint32_t{0};
  uint32_t tape_arg = ~uint32_t{0};
  // The node's own bytes when it is not registered with the collector (tape nodes, which
  // live only as long as the values computed from them); empty for registered nodes, whose
  // cell holds their charge.
  HeapCharge charge;
};

}  // namespace tuvo::vm
