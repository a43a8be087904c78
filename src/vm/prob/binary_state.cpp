/*
 * Computes with two-level states held as a probability p and a complex factor d, where the
 * off-diagonal element is sqrt(p(1 - p)) d. Inputs are held to the exact rule of
 * `valid_binary_state`, while results that may have drifted through rounding go through
 * `normalize_binary_state`, which forgives 1e-12 and brings them back within the rule. For a
 * measurement, `basis_probability` gives the probability q that `measure_by_mode` takes and writes
 * to a register. The functions on slots at the end unwrap the states and pass them to the plain
 * ones.
 */
#include "vm/prob/binary_state.hpp"

#include <cmath>

#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

constexpr double kTolerance = 1e-12;

// Clamped to [0, 1], -0 becoming 0.
double clamp_unit(double x) {
  if (x <= 0) return 0;
  return x > 1 ? 1 : x;
}

bool near_unit(double x) { return std::isfinite(x) && x >= -kTolerance && x <= 1 + kTolerance; }

struct OffDiagonal {
  double re, im;
};
// At p = 0.5 the factor r is 0.5, so d = (0.6, 0) gives an off-diagonal element of 0.3.
OffDiagonal off_diagonal(const BinaryState& s) {
  const double r = std::sqrt(s.p * (1 - s.p));
  return {r * s.d_re, r * s.d_im};
}

}  // namespace

bool valid_binary_state(const BinaryState& s) {
  if (!std::isfinite(s.p) || !std::isfinite(s.d_re) || !std::isfinite(s.d_im)) return false;
  if (s.p < 0 || s.p > 1) return false;
  const double m2 = s.d_re * s.d_re + s.d_im * s.d_im;
  if (!std::isfinite(m2) || m2 > 1) return false;
  // At these ends sqrt(p(1 - p)) is 0 and d would have no effect, so requiring d = 0 leaves a
  // single form for each such state.
  if ((s.p == 0 || s.p == 1) && (s.d_re != 0 || s.d_im != 0)) return false;
  return true;
}

Expected<BinaryState, ErrorCode> normalize_binary_state(double p, double d_re, double d_im) {
  if (!std::isfinite(d_re) || !std::isfinite(d_im) || !near_unit(p)) {
    return unexpected(ErrorCode::InvalidState);
  }
  const double m = std::sqrt(d_re * d_re + d_im * d_im);
  if (!std::isfinite(m) || m > 1 + kTolerance) return unexpected(ErrorCode::InvalidState);
  if (m > 1) {
    d_re /= m;
    d_im /= m;
  }
  p = clamp_unit(p);
  // This follows the clamp on purpose: p = -1e-13 has just become 0, and its d must go as well.
  if (p == 0 || p == 1) d_re = d_im = 0;
  if (d_re * d_re + d_im * d_im > 1) return unexpected(ErrorCode::InvalidState);
  return BinaryState{p, d_re, d_im};
}

Expected<BinaryState, ErrorCode> apply_binary_transform(uint32_t index, BinaryState in) {
  if (index > 1) return unexpected(ErrorCode::UnsupportedOperation);
  if (!valid_binary_state(in)) return unexpected(ErrorCode::InvalidState);
  Expected<BinaryState, ErrorCode> out = BinaryState{};
  if (index == 0) {
    // The two outcomes swap and d is conjugated: p = 0.25 with d = (0.5, 0.5) becomes p = 0.75
    // with d = (0.5, -0.5).
    out = normalize_binary_state(1 - in.p, in.d_re, -in.d_im);
  } else if (near_unit(in.p)) {
    out = BinaryState{clamp_unit(in.p), 0, 0};
  } else {
    out = unexpected(ErrorCode::InvalidTransformResult);
  }
  if (!out || !valid_binary_state(*out)) return unexpected(ErrorCode::InvalidTransformResult);
  return out;
}

double transform_probability(uint32_t index, double p) { return index == 0 ? 1 - p : p; }

Expected<double, ErrorCode> basis_probability(uint32_t basis, BinaryState s) {
  if (!valid_binary_state(s)) return unexpected(ErrorCode::InvalidState);
  double q = 0;
  const double r = std::sqrt(s.p * (1 - s.p));
  switch (basis) {
    case 0: q = s.p; break;
    // For p = 0.5 and d = (1, 0), r is 0.5, so basis 1 gives q = 0 and basis 2 gives q = 0.5.
    case 1: q = 0.5 - r * s.d_re; break;
    case 2: q = 0.5 + r * s.d_im; break;
    default: return unexpected(ErrorCode::Measure);
  }
  if (!near_unit(q)) return unexpected(ErrorCode::InvalidState);
  return clamp_unit(q);
}

ErrorCode measure_by_mode(Vm& vm, uint32_t dest, uint32_t mode, double q) {
  Value v;
  switch (mode) {
    case 0: v = Value::number(q); break;
    case 1: v = Value::distribution(1 - q, q); break;
    case 2: {
      // The draw lies in [0, 1), so q = 0 never yields 1 and q = 1 always does. The other modes
      // leave the generator alone.
      const double u = static_cast<double>(next_u32(vm)) * 0x1p-32;
      v = Value::sample(u < q ? 1 : 0);
      break;
    }
    default: return ErrorCode::Measure;
  }
  vm.top_frame().registers[dest] = Slot(std::move(v));
  return ErrorCode::Ok;
}

Expected<BinaryState, ErrorCode> mix_states(BinaryState a, BinaryState b, double x) {
  if (!valid_binary_state(a) || !valid_binary_state(b)) return unexpected(ErrorCode::InvalidState);
  if (!std::isfinite(x) || x < 0 || x > 1) return unexpected(ErrorCode::InvalidParameters);
  const double p = x * a.p + (1 - x) * b.p;
  // The division by r below would be by zero here.
  if (p == 0 || p == 1) {
    if (!near_unit(p)) return unexpected(ErrorCode::InvalidState);
    return BinaryState{clamp_unit(p), 0, 0};
  }
  const OffDiagonal oa = off_diagonal(a), ob = off_diagonal(b);
  const double r = std::sqrt(p * (1 - p));
  // Each d is scaled by its own state's p, so the off-diagonal elements are mixed and then divided
  // by the new r. Equal parts of p = 0.5, d = (1, 0) and p = 1 give p = 0.75, a mixed element of
  // 0.25 and d of about 0.577.
  return normalize_binary_state(p, (x * oa.re + (1 - x) * ob.re) / r,
                                (x * oa.im + (1 - x) * ob.im) / r);
}

Expected<BinaryState, ErrorCode> attenuate_state(BinaryState s, double x) {
  if (!valid_binary_state(s)) return unexpected(ErrorCode::InvalidState);
  if (!std::isfinite(x) || x < 0 || x > 1) return unexpected(ErrorCode::InvalidParameters);
  return normalize_binary_state(s.p, x * s.d_re, x * s.d_im);
}

Expected<double, ErrorCode> state_trace_distance(BinaryState a, BinaryState b) {
  if (!valid_binary_state(a) || !valid_binary_state(b)) return unexpected(ErrorCode::InvalidState);
  const OffDiagonal oa = off_diagonal(a), ob = off_diagonal(b);
  const double dp = a.p - b.p, dr = oa.re - ob.re, di = oa.im - ob.im;
  return std::sqrt(dp * dp + dr * dr + di * di);
}

Expected<StateSnapshot, ErrorCode> mix_state_values(Vm&, const Slot& a, const Slot& b, double x) {
  auto s = mix_states(a.value.as_state(), b.value.as_state(), x);
  if (!s) return unexpected(s.error());
  return StateSnapshot{*s, {}};
}

Expected<StateSnapshot, ErrorCode> attenuate_state_value(Vm&, const Slot& s, double x) {
  auto r = attenuate_state(s.value.as_state(), x);
  if (!r) return unexpected(r.error());
  // The result keeps the metadata of its single source, whereas a mixture of two states starts
  // with none.
  return StateSnapshot{*r, s.value.share_state_metadata()};
}

Expected<double, ErrorCode> trace_distance_values(Vm&, const Slot& a, const Slot& b) {
  return state_trace_distance(a.value.as_state(), b.value.as_state());
}

}  // namespace tuvo::vm
