// Gain bounds for screening candidate splits. Every quantity here is a double computed with
// each operation rounded on its own (this file builds without contraction): the enclosures
// rest on that, and on round-to-nearest being monotone.
#include "runtime/learned/trees_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tuvo::runtime::learned::trees {

namespace {

constexpr double kUnit = 0x1p-53;           // the unit roundoff of binary64
constexpr double kSafety = 2.0;             // headroom over the derived radii
constexpr double kLargest = 1e140;          // beyond this a square of sums may overflow
constexpr double kUnderflow = 0x1p-1070;    // room for subnormal rounding, per term
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

bool GainScreen::prepare(Kind kind, const double* first, const double* second, uint64_t n,
                         const uint32_t* samples, uint64_t m, double parent) {
  kind_ = kind;
  parent_ = parent;
  m_ = static_cast<double>(m);
  // γ(m + 8) with room to spare: every sum below has at most m + 8 roundings in a row.
  gamma_ = (m_ + 8.0) * kUnit * 1.01;
  a_.resize(n);
  b_.resize(n);
  abs_a_ = abs_b_ = abs_y_ = 0;
  if (kind == Kind::Boosted) {
    for (uint64_t j = 0; j < m; ++j) {
      const uint32_t i = samples[j];
      const double g = first[i], h = second[i];
      if (!(std::fabs(g) < kLargest) || !(h >= 0 && h < kLargest)) return false;
      a_[i] = g;
      b_[i] = h;
      abs_a_ += std::fabs(g);
      abs_b_ += h;
    }
    return std::isfinite(abs_a_) && std::isfinite(abs_b_);
  }
  double sum = 0;
  for (uint64_t j = 0; j < m; ++j) {
    const double y = first[samples[j]];
    if (!(std::fabs(y) < kLargest)) return false;
    sum += y;
    abs_y_ += std::fabs(y);
  }
  centre_ = sum / m_;
  for (uint64_t j = 0; j < m; ++j) {
    const uint32_t i = samples[j];
    const double z = first[i] - centre_;
    a_[i] = z;
    b_[i] = z * z;
    abs_a_ += std::fabs(z);
    abs_b_ += b_[i];
  }
  return std::isfinite(abs_a_) && std::isfinite(abs_b_) && std::isfinite(abs_y_);
}

// The list-order score of one side: the mean μ = fl(Σy ÷ k), the sum of fl(fl(y − μ)²) and
// its quotient by k. With w = y − c, the real Σ (y − μ)² is V + k (ȳ − μ)², V = Σw² − (Σw)²
// ÷ k; the z = fl(y − c) are within a unit of w, and every sum of z, z² or |y| over a side is
// within the radius of its other-order value.
GainScreen::Range GainScreen::variance_score(const SideSums& s) const {
  const double k = static_cast<double>(s.count);
  const double e1 = kSafety * 5.0 * gamma_ * abs_a_;
  const double e2 = kSafety * 5.0 * gamma_ * abs_b_;
  const double z1 = std::fabs(s.a);
  const double z2 = std::max(s.b, 0.0);
  const double a1_hi = z1 + e1;
  const double a1_lo = std::max(z1 - e1, 0.0);
  const double square_hi = a1_hi * a1_hi / k;
  const double slack = kSafety * 8.0 * kUnit * (z2 + e2 + square_hi);
  const double v_hi = z2 + e2 - a1_lo * a1_lo / k + slack;
  const double v_lo = std::max(z2 - e2 - square_hi - slack, 0.0);
  // |μ − ȳ|: the list-order sum of y within γ Σ|y| of the real one, then the division.
  const double shift = gamma_ * abs_y_ / k;
  const double mu_err =
      kSafety * (shift + 1.01 * kUnit * (std::fabs(centre_) + a1_hi / k + shift));
  const double q_hi = (v_hi + k * mu_err * mu_err) * (1.0 + 16.0 * kUnit);
  const double q_lo = v_lo * (1.0 - 16.0 * kUnit);
  // Each term fl(fl(y − μ)²) is within 3 units of (y − μ)², the sum of them within γ.
  const double sq_hi = q_hi * (1.0 + kSafety * gamma_) + k * kUnderflow;
  const double sq_lo = std::max(q_lo * (1.0 - kSafety * gamma_) - k * kUnderflow, 0.0);
  return {sq_lo / k, sq_hi / k};
}

// G² ÷ (H + 1) with G and H the list-order sums.
GainScreen::Range GainScreen::boosted_score(const SideSums& s) const {
  const double eg = kSafety * 5.0 * gamma_ * abs_a_;
  const double eh = kSafety * 5.0 * gamma_ * abs_b_;
  const double g_lo = s.a - eg, g_hi = s.a + eg;
  double sq_lo, sq_hi;
  if (g_lo > 0) {
    sq_lo = g_lo * g_lo;
    sq_hi = g_hi * g_hi;
  } else if (g_hi < 0) {
    sq_lo = g_hi * g_hi;
    sq_hi = g_lo * g_lo;
  } else {
    sq_lo = 0;
    sq_hi = std::max(g_lo * g_lo, g_hi * g_hi);
  }
  const double h_lo = std::max(s.b - eh, 0.0), h_hi = s.b + eh;
  return {sq_lo / (h_hi + 1.0), sq_hi / (h_lo + 1.0)};
}

double GainScreen::gain_upper(const SideSums& left, const SideSums& right) const {
  double hi;
  if (kind_ == Kind::Boosted) {
    const Range l = boosted_score(left), r = boosted_score(right);
    hi = l.hi + r.hi - parent_;
  } else {
    const Range l = variance_score(left), r = variance_score(right);
    const double weighted =
        l.lo * static_cast<double>(left.count) + r.lo * static_cast<double>(right.count);
    hi = parent_ - weighted / m_;
  }
  return std::isfinite(hi) ? hi : kInfinity;
}

}  // namespace tuvo::runtime::learned::trees
