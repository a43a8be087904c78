// The algebra of two-level states: the validity rule, normalisation from loose numbers, the
// two built-in transforms, measurement in three bases and three modes, mixing, attenuation and
// the trace distance. The pure functions take and give plain `BinaryState`s; the service
// entries at the end adapt them to the step's table.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/exec/frames.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// Finite numbers, 0 <= p <= 1, |d| <= 1, and no coherence when p is exactly 0 or 1.
bool valid_binary_state(const BinaryState& s);

// A state from loose numbers (p within 1e-12 of [0, 1], |d| within 1e-12 of 1): 1 otherwise.
Expected<BinaryState, ErrorCode> normalize_binary_state(double p, double d_re, double d_im);

// Transform 0 ("invert") or 1 ("neutralize"): 22 for another index, 1 for an invalid input,
// 21 when the transform fails or gives an invalid state.
Expected<BinaryState, ErrorCode> apply_binary_transform(uint32_t index, BinaryState in);

// What transform `index` (0 or 1) does to P(1).
double transform_probability(uint32_t index, double p);

// P(1) in basis 0 (Z), 1 (X) or 2 (Y): 11 for another basis, 1 for an invalid state.
Expected<double, ErrorCode> basis_probability(uint32_t basis, BinaryState s);

// Writes the measurement of probability q in mode 0 (number), 1 (distribution) or 2 (one
// PCG32 draw, a sample) into register `dest` of the top frame; 11 for another mode.
ErrorCode measure_by_mode(Vm& vm, uint32_t dest, uint32_t mode, double q);

// x s1 + (1 - x) s2 over p and the off-diagonal elements: 1 for an invalid state, 39 for a
// weight outside [0, 1].
Expected<BinaryState, ErrorCode> mix_states(BinaryState a, BinaryState b, double x);

// The coherence scaled by x in [0, 1] (39 otherwise): 1 for an invalid state.
Expected<BinaryState, ErrorCode> attenuate_state(BinaryState s, double x);

// The distance over p and the off-diagonal elements: 1 for an invalid state.
Expected<double, ErrorCode> state_trace_distance(BinaryState a, BinaryState b);

// Service entries over register values (the step has checked the kinds).
Expected<StateSnapshot, ErrorCode> mix_state_values(Vm& vm, const Slot& a, const Slot& b,
                                                    double x);
Expected<StateSnapshot, ErrorCode> attenuate_state_value(Vm& vm, const Slot& s, double x);
Expected<double, ErrorCode> trace_distance_values(Vm& vm, const Slot& a, const Slot& b);

}  // namespace tuvo::vm
