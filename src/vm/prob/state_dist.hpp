// The payload of a `state_dist` value: one node of an immutable state graph (a dirac node
// holding a state, or an append, transform or attenuate node over children). Nodes are
// shared by reference count (`alloc_state_dist`, collector kind 18).
#pragma once

#include <cstdint>

#include "vm/values/value.hpp"

namespace tuvo::vm {

// A child of an append node: an inline state or a node.
struct StateDistChild {
  Value state;          // a `state` value when `node` is null
  Rc<StateDist> node;
};

struct StateDist {
  enum Kind : uint8_t { kDirac = 0, kAppend = 1, kTransform = 2, kAttenuate = 3 };
  uint8_t kind = kDirac;
  Value state;  // dirac: the state with its carried fields
  // append
  bool precomputed = false;
  double p = 0, d_re = 0, d_im = 0, sigma = 0;
  StateDistChild left, right;
  // transform
  uint32_t transform = 0;
  // attenuate
  double factor = 0;
  // transform and attenuate
  Rc<StateDist> child;
};

}  // namespace tuvo::vm
