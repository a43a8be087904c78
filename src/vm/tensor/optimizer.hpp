// The payload of an `optimizer` value: how training moves parameters. Immutable; not
// registered with the collector.
#pragma once

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Optimizer {
  Rc<StringObject> name;  // "sgd" or "adam"
  double learning_rate = 0;
  double momentum = 0;
  double beta1 = 0;
  double beta2 = 0;
  double epsilon = 0;
};

}  // namespace tuvo::vm
