// Screening candidate splits of variance and boosted trees without partitioning each one. A
// split's gain is fixed as the list-order computation gives it; sums accumulated in another
// order (sorted prefix sums) differ from it by a bounded amount, so each candidate gets an
// upper bound on that exact gain. Only candidates whose bound reaches the best exact gain so
// far need the exact computation, and the chosen split is the one the literal rule chooses.
//
// The bounds: every list-order sum lies within a radius of any other-order sum of the same
// terms (a multiple of (m + 8) × 2^-53 times the sum of the terms' magnitudes over the node),
// and every later step of the score and gain is a single correctly rounded operation that is
// monotone in its operands, so evaluating the same formula at the ends of those ranges, in
// the same double arithmetic, encloses its result.
#pragma once

#include <cstdint>
#include <vector>

namespace tuvo::runtime::learned::trees {

// A side's sums over its samples, in any order: the count and the two summands' sums.
struct SideSums {
  uint64_t count = 0;
  double a = 0;
  double b = 0;
};

class GainScreen {
 public:
  enum class Kind : uint8_t { Variance, Boosted };

  // Prepares a node of m samples (training indices in list order) with the parent score P as
  // the literal computation gives it. Variance: `first` holds the targets y by training index;
  // boosted: `first` the gradients and `second` the hessians. False when a magnitude is too
  // large for the bounds to exclude an overflow; the node is then evaluated literally.
  // `n` is the number of training examples.
  bool prepare(Kind kind, const double* first, const double* second, uint64_t n,
               const uint32_t* samples, uint64_t m, double parent);

  // The summands of training example i, one of the node's samples: variance (z, z²) with
  // z = y − c for the node's centre c; boosted (g, h).
  double a(uint64_t i) const { return a_[i]; }
  double b(uint64_t i) const { return b_[i]; }

  // An upper bound on the exact gain of a split into these sides (each at least one sample);
  // +infinity when no finite bound results.
  double gain_upper(const SideSums& left, const SideSums& right) const;

 private:
  struct Range {
    double lo, hi;
  };
  Range variance_score(const SideSums& s) const;
  Range boosted_score(const SideSums& s) const;

  Kind kind_ = Kind::Variance;
  double parent_ = 0;
  double m_ = 0;
  double gamma_ = 0;   // the sums' radius per unit of magnitude
  double centre_ = 0;  // variance: c
  double abs_a_ = 0;   // Σ |a| over the node
  double abs_b_ = 0;   // Σ |b| over the node
  double abs_y_ = 0;   // variance: Σ |y| over the node
  std::vector<double> a_, b_;
};

}  // namespace tuvo::runtime::learned::trees
