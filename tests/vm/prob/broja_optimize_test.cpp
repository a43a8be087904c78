// The decomposition optimisers: fixed cells, infeasible marginals, the sweep loop's stopping
// rules, sizes and charges, and the certificate of their answers on random tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vm/prob/broja_optimize.hpp"
#include "vm/prob/broja_sweeps.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "prob_values_support.hpp"

namespace tuvo::vm::broja_optimize_test {
namespace {

using namespace tuvo::vm::prob_testing;

// A joint table p[t][x][y] and its marginals in the optimisers' layout.
struct Table {
  // Flat arrays with t outermost: cell (t, x, y) of p is at (t * nx + x) * ny + y, the pair (t, x)
  // of pTX at t * nx + x, and (t, y) of pTY at t * ny + y. The optimisers take the marginals in
  // this same layout.
  uint64_t nt, nx, ny;
  std::vector<double> p, pT, pTX, pTY;

  // Expects t * x * y cells and adds each of them to one entry of all three marginals, which makes
  // the marginals consistent with each other up to rounding. Nothing is normalised here.
  Table(uint64_t t, uint64_t x, uint64_t y, std::vector<double> cells)
      : nt(t), nx(x), ny(y), p(std::move(cells)), pT(t, 0), pTX(t * x, 0), pTY(t * y, 0) {
    for (uint64_t a = 0; a < nt; ++a) {
      for (uint64_t b = 0; b < nx; ++b) {
        for (uint64_t c = 0; c < ny; ++c) {
          const double w = p[(a * nx + b) * ny + c];
          pT[a] += w;
          pTX[a * nx + b] += w;
          pTY[a * ny + c] += w;
        }
      }
    }
  }
  // I_q(T ; X, Y) of a table laid out like p.
  double objective(const std::vector<double>& q) const {
    // Sums out t to get q(x, y). The target marginal is taken from this table's pT, so the result
    // is right only for a q that keeps the same mass in each t layer.
    std::vector<double> column(nx * ny, 0);
    for (uint64_t a = 0; a < nt; ++a) {
      for (uint64_t k = 0; k < nx * ny; ++k) column[k] += q[a * nx * ny + k];
    }
    double sum = 0;
    for (uint64_t a = 0; a < nt; ++a) {
      for (uint64_t k = 0; k < nx * ny; ++k) {
        const double v = q[a * nx * ny + k];
        // A zero cell contributes nothing to the information and must be skipped, since 0 *
        // log2(0) is NaN.
        if (v > 0) sum += v * std::log2(v / (column[k] * pT[a]));
      }
    }
    return sum;
  }
  // max(I(T;X), I(T;Y)): no law with these pair marginals has less.
  double floor() const {
    // Mutual information in bits between T and one source, computed from the pair table alone. n
    // is the number of values of that source, and px is the source's own marginal.
    auto mi = [&](const std::vector<double>& pair, uint64_t n) {
      std::vector<double> px(n, 0);
      for (uint64_t a = 0; a < nt; ++a) {
        for (uint64_t b = 0; b < n; ++b) px[b] += pair[a * n + b];
      }
      double s = 0;
      for (uint64_t a = 0; a < nt; ++a) {
        for (uint64_t b = 0; b < n; ++b) {
          const double v = pair[a * n + b];
          if (v > 0) s += v * std::log2(v / (pT[a] * px[b]));
        }
      }
      return s;
    };
    return std::max(mi(pTX, nx), mi(pTY, ny));
  }
};

Table random_table(std::mt19937_64& rng, uint64_t nt, uint64_t nx, uint64_t ny) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> cells(nt * nx * ny);
  double sum = 0;
  // About one cell in five is set to zero, which puts some tables on the edge of the feasible
  // region. The other cells take a second draw, so the number of draws per table varies, and
  // reordering these calls changes each later table of the same seed.
  for (double& c : cells) sum += c = u(rng) < 0.2 ? 0 : u(rng);
  for (double& c : cells) c /= sum;
  return Table(nt, nx, ny, std::move(cells));
}

class BrojaOptimize : public ProbValues {
 protected:
  // Picks the optimiser by shape. The 2x2 test must come first, because such a table also
  // satisfies the next condition. In the two-valued form the many-valued source is passed first
  // with its size and the two-valued one last.
  BrojaOutcome run(const Table& t) {
    if (t.nx == 2 && t.ny == 2) {
      return broja_optimize_2x2(*vm_, t.pT.data(), t.nt, t.pTX.data(), t.pTY.data());
    }
    if (t.nx == 2) {
      return broja_optimize_two_valued(*vm_, t.pT.data(), t.nt, t.pTY.data(), t.ny,
                                       t.pTX.data());
    }
    // Here Y is the two-valued source, so X and Y change places in the argument list.
    if (t.ny == 2) {
      return broja_optimize_two_valued(*vm_, t.pT.data(), t.nt, t.pTX.data(), t.nx,
                                       t.pTY.data());
    }
    return broja_optimize_general(*vm_, t.pT.data(), t.nt, t.pTX.data(), t.nx, t.pTY.data(),
                                  t.ny);
  }
};

TEST_F(BrojaOptimize, FixedCellsNeedNoSearch) {
  // T = X: every t has lo = hi, the first gap is 0 and the objective is I(T;X,Y) itself.
  Table copy(2, 2, 2, {0.25, 0.125, 0, 0, 0, 0, 0.375, 0.25});
  const uint64_t before = vm_->instructions;
  // For t = 0 the X masses are (0.375, 0) and the Y masses (0.25, 0.125), so cell (0, 0) has to
  // lie between 0.375 + 0.25 - 0.375 = 0.25 and min(0.375, 0.25) = 0.25. For t = 1 the same cell
  // is held at 0, since x = 0 has no mass there.
  BrojaOutcome o = run(copy);
  ASSERT_EQ(o.status, 1);
  EXPECT_EQ(o.gap, 0);
  EXPECT_DOUBLE_EQ(o.objective, copy.objective(copy.p));
  EXPECT_EQ(o.marginal_residual, 0);
  // Only the final evaluation charged: 4 + 4 units per t.
  EXPECT_EQ(vm_->instructions - before, 16u);
}

TEST_F(BrojaOptimize, TwoByTwoAgainstAGrid) {
  // T three-valued, X and Y two-valued; the minimum lies in a corner (found by a fine grid
  // over the two free cells): 0.15563906222956642 bits.
  Table t(3, 2, 2, {0.25, 0, 0, 0.25, 0, 0.25, 0.125, 0, 0, 0, 0.125, 0});
  // The layers t = 0 and t = 1 have one free cell each, with ranges 0 to 0.25 and 0 to 0.125. The
  // layer t = 2 has its mass in a single cell and cannot move.
  BrojaOutcome o = run(t);
  ASSERT_EQ(o.status, 1);
  EXPECT_LE(o.gap, 1e-6);
  EXPECT_NEAR(o.objective, 0.15563906222956642, 1e-6);
  // The answer belongs to a law with the given marginals, so it may lie above the minimum by the
  // gap but below it only by rounding.
  EXPECT_GE(o.objective + 1e-12, 0.15563906222956642);
  EXPECT_LE(o.marginal_residual, 1e-12);
  EXPECT_LE(o.mass_residual, 1e-12);
}

TEST_F(BrojaOptimize, InfeasibleTwoByTwoMarginals) {
  // pTX[0, 0] above pT[0] by more than 1e-12.
  const double pT[1] = {0.5}, pTX[2] = {0.5 + 2e-12, 0}, pTY[2] = {0.25, 0.25};
  // The optimiser is called directly because Table derives its marginals from cells and could not
  // produce a contradiction.
  BrojaOutcome o = broja_optimize_2x2(*vm_, pT, 1, pTX, pTY);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.code, ErrorCode::InvalidDistribution);
  const double close[2] = {0.5 + 5e-13, 0};
  // An excess of 5e-13 is within the tolerance. The check rules out this one error code and says
  // nothing about the answer itself.
  EXPECT_NE(broja_optimize_2x2(*vm_, pT, 1, close, pTY).code, ErrorCode::InvalidDistribution);
  // A negative entry of the many-valued table.
  const double s[3] = {0.5, -0.1, 0.1}, b[2] = {0.25, 0.25};
  // The entries 0.5, -0.1 and 0.1 still add up to pT = 0.5, so the sign is the one thing wrong and
  // a check of sums would miss it.
  o = broja_optimize_two_valued(*vm_, pT, 1, s, 3, b);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.code, ErrorCode::InvalidDistribution);
}

TEST_F(BrojaOptimize, SweepLoopStops) {
  struct Case {
    const char* name;
    // When set, a gap below the small tolerance for rounding ends the loop without an answer:
    // -1e-9 is accepted and -2e-8 is not. When clear, -2e-8 is accepted too, but NaN still ends
    // with status 0.
    bool refuse_negative;
    std::vector<double> gaps;  // one per sweep, the last repeated
    uint8_t status;
    // Compared just for rows that end with status 1; the others carry a placeholder 0.
    double gap;
    int sweeps;
  } cases[] = {
      {"small gap", true, {1, 1e-3, 5e-7}, 1, 5e-7, 3},
      {"slightly negative", true, {-1e-9}, 1, -1e-9, 1},
      {"too negative", true, {1, -2e-8}, 0, 0, 2},
      {"negative allowed", false, {-2e-8}, 1, -2e-8, 1},
      {"not finite", false, {1, NAN}, 0, 0, 2},
      {"limit", true, {2e-6}, 1, 2e-6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sweeps = 0;
    // The two callbacks stand in for a real sweep and its gap evaluation, and the limit is 5
    // sweeps. In the row "limit" the gap stays at 2e-6, above the 1e-6 that would end the loop
    // early, so all five sweeps run and the last gap is still returned with status 1.
    BrojaStep end = broja_sweep_loop(
        *vm_, 5, c.refuse_negative,
        [&] {
          ++sweeps;
          return BrojaStep{};
        },
        [&] {
          // The gap is asked for after the sweep has been counted, hence the - 1: the third sweep
          // reads gaps[2] = 5e-7. The minimum repeats the last entry once the list runs out.
          const size_t i = std::min<size_t>(sweeps, c.gaps.size()) - 1;
          return BrojaStep{1, ErrorCode::Ok, c.gaps[i]};
        });
    EXPECT_EQ(end.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(end.value, c.gap);
    }
    EXPECT_EQ(sweeps, c.sweeps);
  }
  // The cancel flag is read before every sweep.
  vm_->cancel_flag = make_rc<CancelFlag>();
  vm_->cancel_flag->raise();
  int sweeps = 0;
  BrojaStep end = broja_sweep_loop(
      *vm_, 5, true, [&] { return ++sweeps, BrojaStep{}; }, [] { return BrojaStep{}; });
  // Status 2 means an error whose code is in the outcome, in contrast to status 0, which stops
  // without an answer.
  EXPECT_EQ(end.status, 2);
  EXPECT_EQ(end.code, ErrorCode::Cancelled);
  EXPECT_EQ(sweeps, 0);
}

TEST_F(BrojaOptimize, CertifiedOnRandomTables) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  // The first two shapes reach the 2x2 optimiser, {2, 3, 2} and {3, 2, 4} the two-valued one from
  // either side, and the last three the general one.
  const uint64_t shapes[][3] = {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}, {3, 2, 4}, {2, 3, 3},
                                {3, 3, 4}, {4, 4, 3}};
  for (const auto& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      Table t = random_table(rng, shape[0], shape[1], shape[2]);
      SCOPED_TRACE(::testing::Message() << shape[0] << "x" << shape[1] << "x" << shape[2] << " #"
                                      << round);
      // Lifts the work limit, so that a run is not ended by the charges that earlier rounds have
      // added to the same VM.
      vm_->instruction_limit = ~uint64_t{0};
      BrojaOutcome o = run(t);
      ASSERT_EQ(o.status, 1) << static_cast<int>(o.code);
      EXPECT_LE(o.marginal_residual, 1e-12);
      EXPECT_LE(o.mass_residual, 1e-12);
      // Sweeps may end at their limit with a larger gap; the gap still certifies.
      EXPECT_LE(o.gap, 1e-2);
      EXPECT_GE(o.objective, t.floor() - 1e-10);
      // The input table satisfies its own marginals, so it is a candidate too and the answer must
      // not be worse than it.
      EXPECT_LE(o.objective, t.objective(t.p) + 1e-12);
      // No feasible law is below objective − gap: try the input moved along random cycles.
      for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> q = t.p;
        for (uint64_t a = 0; a < t.nt; ++a) {
          // Adding 1 modulo the size gives a second value that differs from the first, because
          // each source has at least two values here.
          const uint64_t x1 = rng() % t.nx, x2 = (x1 + 1) % t.nx;
          const uint64_t y1 = rng() % t.ny, y2 = (y1 + 1) % t.ny;
          double* qt = q.data() + a * t.nx * t.ny;
          // Moving d along the cycle adds it to two diagonal cells and takes it from the other
          // two, which leaves all row and column sums of the layer unchanged. The bounds keep the
          // four cells non-negative: with 0.1 and 0.3 gaining and 0.2 and 0.05 losing, d may run
          // from -0.1 to 0.05.
          const double lo = -std::min(qt[x1 * t.ny + y1], qt[x2 * t.ny + y2]);
          const double hi = std::min(qt[x1 * t.ny + y2], qt[x2 * t.ny + y1]);
          const double d = lo + (hi - lo) * u(rng);
          qt[x1 * t.ny + y1] += d;
          qt[x2 * t.ny + y2] += d;
          qt[x1 * t.ny + y2] -= d;
          qt[x2 * t.ny + y1] -= d;
        }
        EXPECT_GE(t.objective(q), o.objective - o.gap - 1e-12);
      }
    }
  }
}

TEST_F(BrojaOptimize, SymmetricInTheSources) {
  std::mt19937_64 rng(5);
  Table t = random_table(rng, 3, 4, 3);
  // The same law with X and Y exchanged.
  std::vector<double> swapped(t.p.size());
  for (uint64_t a = 0; a < 3; ++a) {
    for (uint64_t x = 0; x < 4; ++x) {
      // In the new table Y has the middle position with 3 values and X the last with 4, so the
      // strides 3 and 4 trade places between the two index expressions.
      for (uint64_t y = 0; y < 3; ++y) swapped[(a * 3 + y) * 4 + x] = t.p[(a * 4 + x) * 3 + y];
    }
  }
  BrojaOutcome o1 = run(t), o2 = run(Table(3, 3, 4, swapped));
  ASSERT_EQ(o1.status, 1);
  ASSERT_EQ(o2.status, 1);
  // Both orders go through the general optimiser but may stop at different points near the
  // minimum, so the objectives are compared with a tolerance.
  EXPECT_NEAR(o1.objective, o2.objective, 2e-6);
}

TEST_F(BrojaOptimize, GeneralCaseStopsWhereOthersFail) {
  // A target value of NaN mass: the general case stops with status 0, never error 39.
  const double pT[2] = {NAN, 0.5};
  std::vector<double> pTX = {0.1, 0.2, 0.2, 0.2, 0.2, 0.1};
  std::vector<double> pTY = {0.2, 0.2, 0.1, 0.1, 0.2, 0.2};
  // The second layer is consistent, with both sources adding up to 0.5, so the NaN in pT[0] is
  // what stops the run.
  BrojaOutcome o = broja_optimize_general(*vm_, pT, 2, pTX.data(), 3, pTY.data(), 3);
  EXPECT_EQ(o.status, 0);
}

TEST_F(BrojaOptimize, SizesAndCharges) {
  // One element stands for tables of enormous claimed size, so these calls must be refused on the
  // sizes alone, before any entry is read.
  const double none[1] = {0};
  const uint64_t big = uint64_t{1} << 62;
  struct Case {
    const char* name;
    // The calls run while this array is being built; the loop below just compares. Limit is
    // expected where a product of sizes leaves uint64_t, as 2^32 * 2^32 does. Oom is expected
    // where the cell count fits but 2^61 doubles of 8 bytes would need 2^64 bytes. The last row
    // asks for 2^20 * 64 cells, which is 512 MiB, and that exceeds the VM's heap.
    BrojaOutcome outcome;
    ErrorCode code;
  } cases[] = {
      {"2x2 product overflows", broja_optimize_2x2(*vm_, none, big, none, none), ErrorCode::Limit},
      {"2x2 2^61 cells", broja_optimize_2x2(*vm_, none, (uint64_t{1} << 61) / 7 + 1, none, none),
       ErrorCode::Oom},
      {"two-valued overflows", broja_optimize_two_valued(*vm_, none, big, none, 8, none),
       ErrorCode::Limit},
      {"two-valued 2^61 cells",
       broja_optimize_two_valued(*vm_, none, (uint64_t{1} << 58) - 4, none, 8, none),
       ErrorCode::Oom},
      {"general overflows",
       broja_optimize_general(*vm_, none, 1, none, uint64_t{1} << 32, none, uint64_t{1} << 32),
       ErrorCode::Limit},
      {"general layers overflow", broja_optimize_general(*vm_, none, ~uint64_t{0}, none, 3, none, 3),
       ErrorCode::Limit},
      {"general 2^61 cells",
       broja_optimize_general(*vm_, none, (uint64_t{1} << 55) - 2, none, 8, none, 8),
       ErrorCode::Oom},
      {"over the heap", broja_optimize_general(*vm_, none, 1 << 20, none, 8, none, 8),
       ErrorCode::Oom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.status, 2);
    EXPECT_EQ(c.outcome.code, c.code);
  }
  const uint64_t used = vm_->heap->used;
  std::mt19937_64 rng(3);
  // One shape for each optimiser: 2x2, two-valued and general.
  for (const auto& shape : {std::vector<uint64_t>{3, 2, 2}, {3, 3, 2}, {3, 3, 3}}) {
    Table t = random_table(rng, shape[0], shape[1], shape[2]);
    // Forty more units are too few for any of these runs, so each ends in Limit, and whatever it
    // reserved must be given back by then.
    vm_->instruction_limit = vm_->instructions + 40;
    BrojaOutcome o = run(t);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.code, ErrorCode::Limit);
    EXPECT_EQ(vm_->heap->used, used);
  }
  // With the work limit lifted, the raised flag is the one remaining reason for the run to stop.
  vm_->instruction_limit = ~uint64_t{0};
  vm_->cancel_flag = make_rc<CancelFlag>();
  vm_->cancel_flag->raise();
  Table t = random_table(rng, 3, 3, 3);
  BrojaOutcome o = run(t);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.code, ErrorCode::Cancelled);
  EXPECT_EQ(vm_->heap->used, used);
}

}  // namespace
}  // namespace tuvo::vm::broja_optimize_test
