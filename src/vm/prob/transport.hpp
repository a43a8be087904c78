// A certified lower bound on the cheapest transportation plan: minimise Σ c(k, l) × f(k, l)
// over non-negative plans f whose row sums are the supplies a and whose column sums are the
// demands b. The plan is made optimal by cancelling negative cycles found with Bellman-Ford;
// the final node potentials then give a dual value, lowered by any remaining dual violation
// and by 1e-10, so that the bound never exceeds the true minimum.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"

namespace tuvo::vm {

struct Vm;

struct TransportOutcome {
  uint8_t status = 0;  // 0 no bound, 1 bound given, 2 failed with `code`
  ErrorCode code = ErrorCode::Ok;
  double bound = 0;
};

// The bound for supplies a (m rows), demands b (n columns) and costs c (m × n, row by row);
// the arrays are only read. Its working tables (8 × m × n + 64 × (m + n) bytes) are charged to
// the machine's heap for the call, and its work to the instruction count. Status 2: 17 when
// m × n overflows or the units do not fit, 16 for 2^61 cells or more or a refused charge, 19
// when the machine is cancelled. Status 0: supplies and demands that do not balance within
// 1e-10, a dual violation above 1e-9, a cycle that cannot be cancelled or walked, or 10,000
// cycles without reaching optimality.
TransportOutcome transport_lower_bound(Vm& vm, const double* a, uint64_t m, const double* b,
                                       uint64_t n, const double* c);

}  // namespace tuvo::vm
