// The payload of a `posterior` value: the result of `infer` (`alloc_posterior`, collector
// kind 16).
#pragma once

#include <cstdint>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Posterior {
  Rc<Tensor> mean;
  Rc<Tensor> variance;
  Rc<SharedArray> steps;  // step records in step order, under the array's lock
  Rc<Tensor> samples;     // null when the algorithm keeps none
  uint64_t seed = 0;
};

}  // namespace tuvo::vm
