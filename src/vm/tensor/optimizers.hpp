// The optimisers: the `sgd` and `adam` constructors, the state training keeps beside the
// parameters, and the per-element update rules the training step applies once per batch.
//
// A complex parameter tensor counts as twice as many real parameters, in the order element 0
// real, element 0 imaginary, element 1 real ...; every rule runs over that sequence, so the
// working and state tensors of complex parameters are complex too.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error_code.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/optimizer.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// sgd([learning_rate [, momentum]]) and adam([learning_rate [, beta1 [, beta2 [, epsilon]]]]).
// 4 for too many arguments or a non-number (all kinds before any value), 39 for a value out
// of its domain, 16 when the machine cannot book the record's 56 bytes; `out` is untouched
// on failure.
ErrorCode host_sgd(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_adam(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// Adam when the name is exactly "adam"; every other optimizer is SGD.
bool optimizer_is_adam(const Optimizer& o) noexcept;
// SGD keeps a velocity unless its momentum is zero (either sign).
bool optimizer_has_velocity(const Optimizer& o) noexcept;

// The state of one run: a velocity (SGD with momentum), or m, v and the update count t (Adam).
struct OptimizerState {
  std::optional<Tensor> velocity;
  std::optional<Tensor> m;
  std::optional<Tensor> v;
  uint64_t t = 0;
};

// The real parameters a tensor holds: its element count, doubled for complex elements.
uint64_t real_parameter_count(const Tensor& t) noexcept;
// Real parameter k of a row-major tensor from offset 0 (an imaginary part for odd k of a
// complex tensor), and its write.
double real_parameter(const Tensor& t, uint64_t k) noexcept;
void set_real_parameter(Tensor& t, uint64_t k, double value) noexcept;

// Fresh zero state with the shape of `like` in element type `type`; 16 when refused.
[[nodiscard]] ErrorCode fresh_optimizer_state(const Rc<Heap>& heap, const Optimizer& o,
                                              const Tensor& like, DType type,
                                              OptimizerState& state);

// Reads the state back from a step record's "optimizer_state" map: contiguous copies of the
// tensors, t as a whole count (fraction dropped, negative or NaN 0, saturating). 4 when an
// entry is missing, of the wrong kind, or its tensor does not hold `like`'s parameters.
[[nodiscard]] ErrorCode read_optimizer_state(const Rc<Heap>& heap, const Optimizer& o,
                                             const Slot& state_map, const Tensor& like,
                                             OptimizerState& state);

// One update: p′ = rule(p, g, state), written into `next` (a fresh tensor of p's shape that
// the caller owns alone); the state tensors are updated in place.
void apply_optimizer(const Optimizer& o, OptimizerState& state, const Tensor& g, const Tensor& p,
                     Tensor& next) noexcept;

// The "optimizer_state" map of a step record: copies of the state tensors and t.
[[nodiscard]] ErrorCode optimizer_state_map(const Rc<Heap>& heap, const OptimizerState& state,
                                            Slot& out);
// The same on the machine's heap with its shared key strings (one per key for all records).
[[nodiscard]] ErrorCode optimizer_state_map(Vm& vm, const OptimizerState& state, Slot& out);

}  // namespace tuvo::vm
