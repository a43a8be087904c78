// The sweep loop the decomposition optimisers share: read the cancel flag, run one sweep,
// measure the gap, and stop when it is small, bad or the sweep limit is reached.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// The result of one step of an optimiser: status 1 to go on, 0 to stop without an answer,
// 2 to fail with `code`; `value` is the step's number (the gap of a gap step).
struct BrojaStep {
  uint8_t status = 1;
  ErrorCode code = ErrorCode::Ok;
  double value = 0;
};

inline constexpr double kBrojaGapDone = 1e-6;       // a gap this small ends the sweeps
inline constexpr double kBrojaGapNegative = -1e-8;  // a gap below this is a numerical failure

// Runs up to `limit` sweeps. Status 1 with the last gap when the gap fell to 1e-6 or the limit
// was reached; 0 for a non-finite gap or, when `refuse_negative`, one below -1e-8; 2 with 19
// when the cancel flag is set before a sweep; the sweep's or gap's own stop or failure.
template <class Sweep, class Gap>
BrojaStep broja_sweep_loop(Vm& vm, uint32_t limit, bool refuse_negative, Sweep&& sweep,
                           Gap&& gap) {
  double last = 0;
  for (uint32_t s = 0; s < limit; ++s) {
    if (vm.cancel_flag && vm.cancel_flag->is_set()) return {2, ErrorCode::Cancelled, 0};
    if (BrojaStep r = sweep(); r.status != 1) return r;
    BrojaStep g = gap();
    if (g.status != 1) return g;
    last = g.value;
    if (!std::isfinite(last) || (refuse_negative && last < kBrojaGapNegative)) return {0};
    if (last <= kBrojaGapDone) break;
  }
  return {1, ErrorCode::Ok, last};
}

}  // namespace tuvo::vm
