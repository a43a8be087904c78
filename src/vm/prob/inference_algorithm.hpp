// The payload of an `inference_algorithm` value: which algorithm `infer` runs, with its
// counts. Immutable; not registered with the collector.
#pragma once

#include "vm/values/value.hpp"

namespace tuvo::vm {

struct InferenceAlgorithm {
  Rc<StringObject> name;    // "mcmc", "vi" or "smc"
  Rc<StringObject> family;  // "vi" only; null when absent
  double count = 0;         // samples (mcmc) or particles (smc)
  double burn_in = 0;
  double iterations = 0;
};

}  // namespace tuvo::vm
