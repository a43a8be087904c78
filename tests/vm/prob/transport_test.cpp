// The transportation lower bound: the bound it certifies on small problems whose optimum is
// known, the problems it refuses, and its sizes, charges and cancel flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vm/prob/transport.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::transport_test {
namespace {

using namespace tuvo::vm::prob_testing;

class Transport : public ProbValues {
 protected:
  TransportOutcome bound(const std::vector<double>& a, const std::vector<double>& b,
                         const std::vector<double>& c) {
    return transport_lower_bound(*vm_, a.data(), a.size(), b.data(), b.size(), c.data());
  }
};

// The cheapest plan of a 3 × 3 problem, by solving every basis of five cells (m + n − 1) and
// keeping the feasible ones: an optimum of a linear programme lies on a vertex.
double vertex_optimum(const double* a, const double* b, const double* c) {
  double best = std::numeric_limits<double>::infinity();
  for (int mask = 0; mask < 512; ++mask) {
    if (__builtin_popcount(mask) != 5) continue;
    int cells[5], k = 0;
    for (int i = 0; i < 9; ++i) {
      if (mask & (1 << i)) cells[k++] = i;
    }
    // Rows 0..2 and columns 0..1 (the last column follows from the totals).
    double m[5][6] = {};
    for (int e = 0; e < 3; ++e) m[e][5] = a[e];
    for (int e = 0; e < 2; ++e) m[3 + e][5] = b[e];
    for (int j = 0; j < 5; ++j) {
      m[cells[j] / 3][j] = 1;
      if (cells[j] % 3 < 2) m[3 + cells[j] % 3][j] = 1;
    }
    bool singular = false;
    for (int col = 0; col < 5 && !singular; ++col) {
      int pivot = col;
      for (int r = col; r < 5; ++r) {
        if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
      }
      if (std::fabs(m[pivot][col]) < 1e-12) {
        singular = true;
        break;
      }
      std::swap(m[col], m[pivot]);
      for (int r = 0; r < 5; ++r) {
        if (r == col) continue;
        const double f = m[r][col] / m[col][col];
        for (int j = col; j < 6; ++j) m[r][j] -= f * m[col][j];
      }
    }
    if (singular) continue;
    double cost = 0;
    bool feasible = true;
    for (int j = 0; j < 5; ++j) {
      const double x = m[j][5] / m[j][j];
      if (x < -1e-12) feasible = false;
      cost += c[cells[j]] * x;
    }
    if (feasible) best = std::min(best, cost);
  }
  return best;
}

TEST_F(Transport, KnownOptima) {
  // One cell carrying everything: one relaxation settles the potentials.
  TransportOutcome one = bound({0.7}, {0.7}, {2});
  ASSERT_EQ(one.status, 1);
  EXPECT_NEAR(one.bound, 1.4 - 1e-10, 1e-15);
  // The start plan is the diagonal; cancelling moves it onto the free anti-diagonal.
  TransportOutcome swap = bound({1, 1}, {1, 1}, {1, 0, 0, 1});
  ASSERT_EQ(swap.status, 1);
  EXPECT_NEAR(swap.bound, -1e-10, 1e-12);
  // Negative costs and an uneven plan.
  TransportOutcome uneven = bound({0.5, 0.5}, {0.2, 0.8}, {-1, 3, 2, -0.5});
  ASSERT_EQ(uneven.status, 1);
  // Optimum: row 0 sends 0.2 to column 0 and 0.3 to column 1, row 1 sends 0.5 to column 1.
  EXPECT_NEAR(uneven.bound, 0.2 * -1 + 0.3 * 3 + 0.5 * -0.5 - 1e-10, 1e-12);
}

TEST_F(Transport, NeverAboveTheOptimum) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.01, 1), cost(-1, 1);
  for (int i = 0; i < 1000; ++i) {
    double a[3], b[3], c[9], sa = 0, sb = 0;
    for (double& v : a) sa += v = unit(rng);
    for (double& v : b) sb += v = unit(rng);
    for (double& v : a) v /= sa;
    for (double& v : b) v /= sb;
    for (double& v : c) v = cost(rng);
    const TransportOutcome o = transport_lower_bound(*vm_, a, 3, b, 3, c);
    const double optimum = vertex_optimum(a, b, c);
    ASSERT_EQ(o.status, 1) << "problem " << i;
    ASSERT_LE(o.bound, optimum) << "problem " << i;
    ASSERT_GE(o.bound, optimum - 1e-9) << "problem " << i;
  }
}

TEST_F(Transport, Refusals) {
  // Totals that differ by more than 1e-10 leave supply behind: no bound.
  EXPECT_EQ(bound({0.5, 0.5}, {0.5, 0.5 + 2e-10}, {1, 1, 1, 1}).status, 0);
  EXPECT_EQ(bound({0.5, 0.5}, {0.5, 0.5 + 5e-11}, {1, 1, 1, 1}).status, 1);

  const double none[1] = {0};
  struct Case {
    const char* name;
    uint64_t m, n;
    ErrorCode code;
  } sizes[] = {
      {"product overflows", uint64_t{1} << 33, uint64_t{1} << 31, ErrorCode::Limit},
      {"2^61 cells", uint64_t{1} << 31, uint64_t{1} << 30, ErrorCode::Oom},
      {"over the heap", uint64_t{1} << 20, uint64_t{1} << 20, ErrorCode::Oom},
  };
  const uint64_t used = vm_->heap->used;
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.name);
    const TransportOutcome o = transport_lower_bound(*vm_, none, c.m, none, c.n, none);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(vm_->heap->used, used);
  }

  // Work beyond the instruction limit, and the cancel flag.
  vm_->instruction_limit = vm_->instructions + 3;
  TransportOutcome limited = bound({1, 1}, {1, 1}, {1, 0, 0, 1});
  EXPECT_EQ(limited.status, 2);
  EXPECT_EQ(limited.code, ErrorCode::Limit);
  vm_->instruction_limit = ~uint64_t{0};
  vm_->cancel_flag = make_rc<CancelFlag>();
  vm_->cancel_flag->raise();
  TransportOutcome cancelled = bound({1, 1}, {1, 1}, {1, 0, 0, 1});
  EXPECT_EQ(cancelled.status, 2);
  EXPECT_EQ(cancelled.code, ErrorCode::Cancelled);
  EXPECT_EQ(vm_->heap->used, used);
}

}  // namespace
}  // namespace tuvo::vm::transport_test
