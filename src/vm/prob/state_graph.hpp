// State graphs: building append, transform and attenuate nodes, and the two walks over them
// (the exact probability of outcome 1 and the collapse to one drawn state), both on an
// explicit stack with a depth limit and charging the machine's instruction budget; the
// sampled estimate of a measurement; the support of an exact graph.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/exec/frames.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct StateDist;

// The deepest stack a walk builds: pushing onto a stack that already holds more frames fails.
inline constexpr size_t kStateWalkMaxFrames = 1024;

// The precomputed numbers of an append of two inline states.
struct AppendedState {
  double p = 0, d_re = 0, d_im = 0, sigma = 0;
};
// 1 when either state is invalid.
Expected<AppendedState, ErrorCode> append_states(BinaryState a, BinaryState b);

// A state from an append's numbers, jittering the coherence by `sigma` with polar draws from
// the machine's generator (one budget unit per attempt): 1 for a p outside tolerance, 25 when
// the budget runs out first.
Expected<BinaryState, ErrorCode> state_from_jittered(Vm& vm, double p, double d_re, double d_im,
                                                     double sigma);

// Graph builders over register values (a state or a state_dist where the step allows).
SlotResult append_to_state_dist(Vm& vm, const Slot& left, const Slot& right);
SlotResult append_redundancy(Vm& vm, const Slot& left, const Slot& right, uint32_t mode,
                             double strength);
SlotResult transform_state_dist(Vm& vm, uint32_t index, const Slot& dist);
SlotResult attenuate_state_dist(Vm& vm, const Slot& dist, double factor);

// The walks over the graph of a state_dist register value.
Expected<double, ErrorCode> state_dist_probability(Vm& vm, const Slot& dist);
Expected<StateSnapshot, ErrorCode> collapse_state_dist(Vm& vm, const Slot& dist);
Expected<double, ErrorCode> state_dist_node_probability(Vm& vm, const StateDist& root);
Expected<StateSnapshot, ErrorCode> collapse_state_dist_node(Vm& vm, const StateDist& root);

// The mean P(1) in `basis` over `count` collapses: 13 for count 0, 25 when the budget runs out.
Expected<double, ErrorCode> estimate_measure_mean(Vm& vm, const StateDist& root, uint32_t basis,
                                                  uint32_t count);
Expected<double, ErrorCode> estimate_measure_probability(Vm& vm, const Slot& dist, uint32_t basis,
                                                         uint32_t count);

// The one state an exact graph stands for: 24 for limit 0 or an invalid stored state, 22 for
// an append that needs sampling.
Expected<StateSnapshot, ErrorCode> state_dist_support(const StateDist& root, uint32_t limit);
SlotResult state_dist_support_value(Vm& vm, const Slot& dist, uint32_t limit);

}  // namespace tuvo::vm
