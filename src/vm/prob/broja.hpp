// The bivariate partial information decomposition host call: how the information that two
// sources X and Y of a joint state carry about a target T splits into a shared part, a part
// unique to each source and synergy. Among the joint laws q(t, x, y) that keep the pairwise
// marginals p(t, x) and p(t, y), the smallest I_q(T ; X, Y) (found by an optimiser) fixes the
// four parts; when no certified answer is found the result says so instead of guessing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/prob/broja_optimize.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;

// The marginal tables of T, X and Y, indexed by position in their supports (order of first
// appearance among the rows of nonzero weight): pTX[t × nx + x], pTY[t × ny + y].
struct BrojaMarginals {
  uint64_t nt = 0, nx = 0, ny = 0;
  std::vector<double> pT, pX, pY, pTX, pTY;
};

// Runs an optimiser on the marginals (both sources have at least two values).
using BrojaOptimiser = std::function<BrojaOutcome(Vm&, const BrojaMarginals&)>;

// The optimiser the sizes call for: two-by-two when both sources are two-valued, the
// two-valued one when exactly one is (the other source's table given as the many-valued one),
// else the general one.
BrojaOutcome broja_optimise(Vm& vm, const BrojaMarginals& m);

// `core_broja` with the optimiser given: (joint, target, x, y). The result is a map that says
// whether the decomposition converged, its error bound in bits, the input revision, the three
// names and either the four parts with the total or why it did not converge; it carries an
// operation node. 4 for a wrong argument count, a first argument that is no joint state or a
// name that is no string; 22 for a joint that is not a correlated table with rows; 39 for an
// unknown or repeated name, an infinite mutual information, information quantities or an
// accepted objective out of order, or an optimiser's final check; 24 for bad rows or weights;
// 17 and 16 for units, sizes and charges; any code of the entropies or the optimiser. `out` is
// written only on success, and every charge is given back on failure.
ErrorCode broja_decompose(Vm& vm, const Slot* args, uint64_t argc, Slot& out,
                          const BrojaOptimiser& optimise);

// The host call: `broja_decompose` with `broja_optimise`.
ErrorCode core_broja(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

}  // namespace tuvo::vm
