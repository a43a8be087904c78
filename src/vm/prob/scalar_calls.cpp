// The bound of a lazy sequence and the surprisal of a probability.
#include "vm/prob/scalar_calls.hpp"

#include <cmath>

namespace tuvo::vm {

ErrorCode lazy_bound(Vm&, const Slot* args, uint64_t, Slot& out) {
  out = Slot(Value::number(static_cast<double>(args[0].value.as_lazy().bound)));
  return ErrorCode::Ok;
}

ErrorCode surprisal(Vm&, const Slot* args, uint64_t, Slot& out) {
  const double p = args[0].value.as_number();
  if (p < 0) return ErrorCode::InvalidParameters;
  const double ln = std::log(p);
  // p = 1 gives ln p = +0, whose negation would be −0.
  out = Slot(Value::number(ln == 0 ? 0.0 : -ln));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
