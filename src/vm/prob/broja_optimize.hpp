// The optimisers behind the partial information decomposition: each finds the smallest
// I_q(T ; X, Y) over the joint laws q(t, x, y) that keep the pairwise marginals p(t, x) and
// p(t, y), by Gauss-Seidel sweeps of exact line searches along moves that leave both marginals
// unchanged, with a certified gap measured after every sweep.
//
// Three shapes of sources get their own moves: both sources two-valued (one free cell per t),
// exactly one two-valued (mass moved between two values of the other source), and both with
// three or more values (cycles of four cells, the gap bounded through a transportation
// problem per t). Tables are laid out row by row per t: pTX[t × nx + x].
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

struct BrojaOutcome {
  uint8_t status = 0;  // 0 stopped without an answer, 1 finished, 2 failed with `code`
  ErrorCode code = ErrorCode::Ok;
  double objective = 0;          // bits, at least 0
  double gap = 0;                // certified distance of the objective above the minimum, ≥ 0
  double marginal_residual = 0;  // largest distance of a marginal of q from the input's
  double mass_residual = 0;      // |Σ q − 1|
};

// The state of the two-by-two optimiser: the inputs, and per t the free cell a = q(t, x0, y0)
// with the interval [lo, hi] that keeps the other three cells non-negative.
struct Broja2x2State {
  uint64_t nt = 0;
  const double* pT = nullptr;   // nt
  const double* pTX = nullptr;  // nt × 2
  const double* pTY = nullptr;  // nt × 2
  double* a = nullptr;          // nt each
  double* lo = nullptr;
  double* hi = nullptr;
};

// The slope of the objective along a[t] with a[t] set to `trial` (the other coordinates at
// their current values), or nothing when a cell of t or a column sum it needs is not positive.
std::optional<double> broja_slope_2x2(const Broja2x2State& state, uint64_t t, double trial);

// Both sources two-valued. Status 2 with 24 when a pair marginal exceeds pT[t] so that no
// feasible cell exists, with 39 when the final numbers are not finite or the objective is
// below -1e-10, with 16, 17 or 19 for sizes, charges and the cancel flag.
BrojaOutcome broja_optimize_2x2(Vm& vm, const double* pT, uint64_t nt, const double* pTX,
                                const double* pTY);

// One many-valued source S (table nt × n) and one two-valued source B (table nt × 2). Status 2
// with 24 for an S entry that is NaN, infinite or negative, otherwise as the two-by-two case.
BrojaOutcome broja_optimize_two_valued(Vm& vm, const double* pT, uint64_t nt,
                                       const double* s_table, uint64_t n, const double* b_table);

// Both sources with more than two values. Bad final numbers stop it with status 0; status 2
// only for sizes, charges and the cancel flag.
BrojaOutcome broja_optimize_general(Vm& vm, const double* pT, uint64_t nt, const double* pTX,
                                    uint64_t nx, const double* pTY, uint64_t ny);

}  // namespace tuvo::vm
