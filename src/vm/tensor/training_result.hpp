// The payload of a `training_result` value (`alloc_training_result`, collector kind 15).
#pragma once

#include <cstdint>

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct TrainingResult {
  uint64_t batch_size = 0;
  Rc<Tensor> parameters;
  Rc<SharedArray> steps;  // step records, oldest first, under the array's lock
  Rc<Optimizer> optimizer;
  Slot data;              // the training data, keeping only its derivation link
  uint32_t model_function = 0;
  uint32_t loss_function = 0;
};

}  // namespace tuvo::vm
