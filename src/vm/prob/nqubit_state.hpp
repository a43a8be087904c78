// The payloads of the quantum kinds: a multi-qubit density matrix and the measurement,
// operation and observable values over it. Each holds one shared complex tensor.
#pragma once

#include "vm/tensor/tensor.hpp"

namespace tuvo::vm {

struct NqubitState {
  Rc<Tensor> tensor;  // [n, n]
};
struct Povm {
  Rc<Tensor> tensor;  // [m, n, n]: the effect matrices
};
struct Channel {
  Rc<Tensor> tensor;  // [m, n, n]: the Kraus operators
};
struct Observable {
  Rc<Tensor> tensor;  // [n, n]
};

}  // namespace tuvo::vm
