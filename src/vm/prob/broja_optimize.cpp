// The three decomposition optimisers: feasible starts, line searches, gaps and the final
// evaluation of each.
#include "vm/prob/broja_optimize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/prob/broja_sweeps.hpp"
#include "vm/prob/transport.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::vm {

namespace {

// Minimises, in bits, the information a joint law q(t, x, y) carries about t while its two
// pairwise marginals stay fixed, with one optimiser per shape of the two sources. Each optimiser
// charges for its tables, builds a start that meets the marginals, and hands a sweep and a gap
// closure to broja_sweep_loop. The closures share those tables by reference: the sweep moves mass
// in place by line searches whose moves keep the marginals, and the gap measures how far the
// current table can still be from the minimum. Only a loop that ends with status 1 leads to the
// final evaluation, which recomputes the objective and residuals from the cells. Status 2 carries
// an error code outward, and other endings become an outcome without a result.
constexpr int kBisections = 48;
// The shrink keeps trials off the ends of an interval, where some cell reaches zero and its
// logarithm has no finite value.
constexpr double kShrinkNarrow = 1e-14;   // two-by-two and two-valued line searches
constexpr double kShrinkGeneral = 1e-9;   // four-cell cycles
constexpr double kFeasible = 1e-12;       // slack of the two-by-two feasibility check
constexpr double kLeftover = 1e-9;        // mass the greedy fill may leave
constexpr double kNegativeCell = -1e-14;  // a general final cell below this is refused
// Rounding can push an objective that is really zero slightly below it: -5e-11 passes and is later
// clamped to 0, while -2e-10 is refused.
constexpr double kNegativeObjective = -1e-10;
constexpr uint32_t kSweeps2x2 = 128;
constexpr uint32_t kSweepsWide = 512;
// From 2^61 cells on, the byte count cells × 8 would no longer fit in 64 bits, so the limit has to
// be tested before that multiplication.
constexpr uint64_t kMaxCells = uint64_t{1} << 61;

BrojaOutcome failed(ErrorCode code) {
  BrojaOutcome o;
  o.status = 2;
  o.code = code;
  return o;
}
BrojaOutcome stopped() { return BrojaOutcome{}; }
// Called once the loop has ended with a status other than 1, so the code of a hard error is kept
// and whatever else remains counts as having no certified answer.
BrojaOutcome from_step(const BrojaStep& s) { return s.status == 2 ? failed(s.code) : stopped(); }
BrojaStep step_failed(ErrorCode code) { return {2, code, 0}; }
BrojaStep step_stopped() { return {0, ErrorCode::Ok, 0}; }

// Charges a × b work units: 17 when the product overflows.
ErrorCode charge_product(Vm& vm, uint64_t a, uint64_t b) {
  uint64_t units = 0;
  if (__builtin_mul_overflow(a, b, &units)) return ErrorCode::Limit;
  return charge_work(vm, units);
}

// The heap charge of working tables of 8-byte cells, their count the product of `factors`:
// 17 when the product overflows, 16 from 2^61 cells on, else the charge's own result.
Expected<HeapCharge, ErrorCode> charge_cells(Vm& vm, std::initializer_list<uint64_t> factors,
                                             uint64_t& cells) {
  cells = 1;
  for (uint64_t f : factors) {
    if (__builtin_mul_overflow(cells, f, &cells)) return unexpected(ErrorCode::Limit);
  }
  if (cells >= kMaxCells) return unexpected(ErrorCode::Oom);
  return heap_charge(vm.heap, cells * 8);
}

// n + k for a table factor, 17 when it overflows (reported through `ok`).
uint64_t plus(uint64_t n, uint64_t k, bool& ok) {
  uint64_t r = 0;
  // The flag is only ever cleared, so the caller must set it to true first; after an overflow the
  // returned sum has wrapped and must not be used.
  if (__builtin_add_overflow(n, k, &r)) ok = false;
  return r;
}

// Bisects [lo, hi], shrunk by `shrink` of its width at both ends, 48 times on the sign of the
// slope at the midpoint. Gives the final midpoint, or nothing when a slope has none.
template <class Slope>
std::optional<double> line_search(double lo, double hi, double shrink, Slope&& slope) {
  // The search relies on a slope that does not fall as the trial grows, which holds because the
  // objective is convex along each move. A positive slope puts the minimum to the left. If the
  // sign never changes, the result settles next to one shrunken end. After 48 halvings the bracket
  // is about 3.6e-15 of its first width, and the returned point itself has not been passed to the
  // slope.
  const double width = hi - lo;
  double low = lo + shrink * width, high = hi - shrink * width;
  for (int i = 0; i < kBisections; ++i) {
    const double mid = (low + high) / 2;
    const std::optional<double> s = slope(mid);
    if (!s) return std::nullopt;
    if (*s > 0) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return (low + high) / 2;
}

// q × log2(q / (column × pT)) for a positive cell, else 0.
double cell_term(double q, double column, double pt) {
  // Summed over a whole table this gives I_q(T ; X, Y). With q = 0.5, column = 0.5 and pT = 0.5 a
  // cell adds 0.5 × log2(2) = 0.5, so two such cells make one bit. The test for a positive cell
  // avoids 0 × log2(0), which would be NaN.
  return q > 0 ? q * std::log2(q / (column * pt)) : 0.0;
}

// The outcome of a final evaluation whose numbers passed their checks.
BrojaOutcome finished(double objective, double gap, double residual, double mass) {
  BrojaOutcome o;
  o.status = 1;
  // A tiny negative objective or gap is rounding and is reported as zero. The mass residual
  // compares against 1, so it presumes that the weights of T sum to 1.
  o.objective = std::max(objective, 0.0);
  o.gap = std::max(gap, 0.0);
  o.marginal_residual = residual;
  o.mass_residual = std::fabs(mass - 1);
  return o;
}

bool finite_numbers(double objective, double residual, double mass) {
  return std::isfinite(objective) && std::isfinite(residual) && std::isfinite(mass) &&
         objective >= kNegativeObjective;
}

// A key whose signed order is the IEEE total order of the doubles.
int64_t total_order_key(double d) {
  // For a negative double the shift yields a mask of the lower 63 bits, and flipping them makes
  // larger magnitudes sort lower. Positive values keep their bits. Thus -0.0 becomes -1 and sorts
  // just below +0.0, which is 0, and even NaNs have a fixed place, so the sort result is
  // deterministic.
  const auto i = std::bit_cast<int64_t>(d);
  return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
}

// ---- both sources two-valued ------------------------------------------------------------

struct Cells2x2 {
  double q00, q01, q10, q11;
};

// With the marginals fixed, one number per t decides all four cells: a is the mass at (x0, y0) and
// the rest follow by subtraction. For pT = 0.5, px = 0.3, py = 0.2 and a = 0.1 the cells are 0.1,
// 0.2, 0.1 and 0.1. Nothing is clamped here, so an a outside its bounds gives a negative cell.
Cells2x2 cells_2x2(const Broja2x2State& s, uint64_t t, double a) {
  const double px = s.pTX[2 * t], py = s.pTY[2 * t];
  return {a, px - a, py - a, s.pT[t] - px - py + a};
}

}  // namespace

// The derivative of the objective in the a of one t. Raising a adds mass to q00 and q11 and takes
// it from q01 and q10, hence the signs; the log2 pT terms and the constants cancel. The columns
// are summed again over every t, with the trial in place of the stored a for this t, so one call
// costs time proportional to nt.
std::optional<double> broja_slope_2x2(const Broja2x2State& s, uint64_t t, double trial) {
  const Cells2x2 q = cells_2x2(s, t, trial);
  double c00 = 0, c01 = 0, c10 = 0, c11 = 0;
  for (uint64_t u = 0; u < s.nt; ++u) {
    const Cells2x2 r = cells_2x2(s, u, u == t ? trial : s.a[u]);
    c00 += r.q00;
    c01 += r.q01;
    c10 += r.q10;
    c11 += r.q11;
  }
  // Written as a negated conjunction so that a NaN also ends here, because comparisons with NaN
  // are false.
  if (!(q.q00 > 0 && q.q01 > 0 && q.q10 > 0 && q.q11 > 0 && c00 > 0 && c01 > 0 && c10 > 0 &&
        c11 > 0)) {
    return std::nullopt;
  }
  return std::log2(q.q00 / c00) - std::log2(q.q01 / c01) - std::log2(q.q10 / c10) +
         std::log2(q.q11 / c11);
}

BrojaOutcome broja_optimize_2x2(Vm& vm, const double* pT, uint64_t nt, const double* pTX,
                                const double* pTY) {
  uint64_t cells = 0;
  auto charge = charge_cells(vm, {nt, 7}, cells);
  if (!charge) return failed(charge.error());
  // a, lo, hi, then the four final cells of every t.
  std::vector<double> work(cells, 0.0);
  // a, lo and hi are views into one buffer, so the sweep's writes to s.a are what the gap and the
  // final evaluation read.
  Broja2x2State s{nt, pT, pTX, pTY, work.data(), work.data() + nt, work.data() + 2 * nt};
  double* final_cells = work.data() + 3 * nt;

  for (uint64_t t = 0; t < nt; ++t) {
    const double px = pTX[2 * t], py = pTY[2 * t];
    // q11 = pT - px - py + a must not be negative, which gives the lower bound; q01 and q10 give
    // the upper one. For pT = 0.5, px = 0.3 and py = 0.4 the range is 0.2 to 0.3 and the start is
    // 0.25, with cells 0.25, 0.05, 0.15 and 0.05.
    const double lo = std::max(px + py - pT[t], 0.0);
    const double m = std::min(px, py);
    if (lo > m + kFeasible) return failed(ErrorCode::InvalidDistribution);
    s.lo[t] = lo;
    // When rounding leaves lo a hair above m, the interval collapses to zero width instead of
    // being inverted, and the sweep and the gap then pass over this t.
    s.hi[t] = std::max(m, lo);
    s.a[t] = (s.lo[t] + s.hi[t]) / 2;
  }

  auto sweep = [&]() -> BrojaStep {
    for (uint64_t t = 0; t < nt; ++t) {
      // A t without room has some cell at zero, where the slope does not exist; evaluating it
      // would stop the whole run although there is nothing to optimise.
      if (!(s.hi[t] - s.lo[t] > 0)) continue;
      // Each of the 48 slope evaluations visits four cells for every t. The charge comes before
      // the work, so a refused charge leaves this a unchanged.
      if (ErrorCode e = charge_product(vm, 4 * kBisections, nt); e != ErrorCode::Ok) {
        return step_failed(e);
      }
      auto a = line_search(s.lo[t], s.hi[t], kShrinkNarrow,
                           [&](double trial) { return broja_slope_2x2(s, t, trial); });
      if (!a) return step_stopped();
      // Stored at once, so the searches for later t in the same sweep already see the new columns.
      s.a[t] = *a;
    }
    return {};
  };
  // An upper bound on the distance to the minimum. Since the objective is convex, it cannot drop
  // by more than its linear model does when each a moves to the better end of its interval: lo for
  // a positive slope, hi for a negative one. A slope of 0.5 with a lying 0.02 above lo adds 0.01
  // bits. The a values are not changed meanwhile, so the slopes belong to one table.
  auto gap = [&]() -> BrojaStep {
    double g = 0;
    for (uint64_t t = 0; t < nt; ++t) {
      if (s.hi[t] == s.lo[t]) continue;
      if (ErrorCode e = charge_product(vm, 4, nt); e != ErrorCode::Ok) return step_failed(e);
      const std::optional<double> slope = broja_slope_2x2(s, t, s.a[t]);
      if (!slope) return step_stopped();
      g += *slope >= 0 ? *slope * (s.a[t] - s.lo[t]) : -*slope * (s.hi[t] - s.a[t]);
    }
    return {1, ErrorCode::Ok, g};
  };
  const BrojaStep end = broja_sweep_loop(vm, kSweeps2x2, false, sweep, gap);
  if (end.status != 1) return from_step(end);

  // Final evaluation: the cells of every t (x0y0, x0y1, x1y0, x1y1) and their column sums.
  if (ErrorCode e = charge_product(vm, 4, nt); e != ErrorCode::Ok) return failed(e);
  double column[4] = {0, 0, 0, 0};
  for (uint64_t t = 0; t < nt; ++t) {
    const Cells2x2 q = cells_2x2(s, t, s.a[t]);
    const double four[4] = {q.q00, q.q01, q.q10, q.q11};
    for (int k = 0; k < 4; ++k) {
      // A negative cell is not repaired, since clamping it would break the marginals; the run ends
      // without a result.
      if (four[k] < 0) return stopped();
      final_cells[4 * t + k] = four[k];
      column[k] += four[k];
    }
  }
  if (ErrorCode e = charge_product(vm, 4, nt); e != ErrorCode::Ok) return failed(e);
  // A second pass is needed because each term divides by a column sum that is complete only after
  // the first pass has seen every t.
  double objective = 0, residual = 0, mass = 0;
  for (uint64_t t = 0; t < nt; ++t) {
    const double* q = final_cells + 4 * t;
    for (int k = 0; k < 4; ++k) {
      objective += cell_term(q[k], column[k], pT[t]);
      mass += q[k];
    }
    // Keeps the largest deviation of any of the four recomputed marginals over every t.
    residual = std::max({residual, std::fabs(q[0] + q[1] - pTX[2 * t]),
                         std::fabs(q[2] + q[3] - pTX[2 * t + 1]),
                         std::fabs(q[0] + q[2] - pTY[2 * t]),
                         std::fabs(q[1] + q[3] - pTY[2 * t + 1])});
  }
  if (!finite_numbers(objective, residual, mass)) return failed(ErrorCode::InvalidParameters);
  return finished(objective, end.value, residual, mass);
}

// ---- one source two-valued --------------------------------------------------------------

BrojaOutcome broja_optimize_two_valued(Vm& vm, const double* pT, uint64_t nt,
                                       const double* st, uint64_t n, const double* bt) {
  bool sizes = true;
  // One layer of n cells per t for q, plus four more for column_p, column_q, slope and order.
  const uint64_t layers = plus(nt, 4, sizes);
  if (!sizes) return failed(ErrorCode::Limit);
  uint64_t cells = 0;
  auto charge = charge_cells(vm, {n, layers}, cells);
  if (!charge) return failed(charge.error());
  // q(t, s, b0) for every (t, s), then P, Q0, the gap slopes and the sort order.
  std::vector<double> q(nt * n), column_p(n, 0.0), column_q(n, 0.0), slope(n, 0.0);
  std::vector<uint64_t> order(n);

  if (ErrorCode e = charge_work(vm, nt * n); e != ErrorCode::Ok) return failed(e);
  for (uint64_t t = 0; t < nt; ++t) {
    for (uint64_t v = 0; v < n; ++v) {
      const double entry = st[t * n + v];
      if (!std::isfinite(entry) || entry < 0) return failed(ErrorCode::InvalidDistribution);
      // The start treats the two sources as independent given t. An entry of 0.3 with b0 mass 0.2
      // and pT 0.5 gives 0.12, and the b0 row then sums to its marginal. Where both b values have
      // mass, each positive entry is split into two positive cells, as the slopes require.
      q[t * n + v] = pT[t] > 0 ? entry * bt[2 * t] / pT[t] : 0.0;
      // These sums stay fixed for the whole run, since moves shift mass between b0 and b1 inside
      // an entry without changing it; the b1 column is therefore always column_p minus the b0
      // column.
      column_p[v] += entry;
    }
  }
  // Q0(v) over every t in order, leaving out t = `skip` when it names one.
  auto sum_column = [&](uint64_t v, uint64_t skip = ~uint64_t{0}) {
    // Summed afresh in a fixed order instead of being updated after each move, so rounding does
    // not build up. The default skip value matches no t, since nt + 4 did not overflow.
    double sum = 0;
    for (uint64_t t = 0; t < nt; ++t) {
      if (t != skip) sum += q[t * n + v];
    }
    return sum;
  };
  // Both cells of (t, v) with q(t, v, b0) at `cell` and Q0(v) at `column`, and their column
  // sums, must be positive for the slope log2(q0 / Q0) − log2(q1 / Q1).
  auto side_slope = [&](uint64_t t, uint64_t v, double cell, double column) -> std::optional<double> {
    const double other = st[t * n + v] - cell, other_column = column_p[v] - column;
    if (!(cell > 0 && other > 0 && column > 0 && other_column > 0)) return std::nullopt;
    return std::log2(cell / column) - std::log2(other / other_column);
  };
  // If b0 holds none or all of t's mass, its cells are pinned and one side is zero, so there is no
  // freedom and no finite slope.
  auto free_t = [&](uint64_t t) { return 0 < bt[2 * t] && bt[2 * t] < pT[t]; };

  // For each pair of values j and l, moves an amount d of b0 mass from l to j and the same amount
  // of b1 mass back. This keeps both the entries st and the b0 and b1 totals of t, so a step never
  // leaves the feasible set.
  auto sweep = [&]() -> BrojaStep {
    for (uint64_t t = 0; t < nt; ++t) {
      if (!free_t(t)) continue;
      for (uint64_t j = 0; j < n; ++j) {
        const double sj = st[t * n + j];
        if (sj == 0) continue;
        for (uint64_t l = j + 1; l < n; ++l) {
          const double sl = st[t * n + l];
          if (sl == 0) continue;
          const double qj = q[t * n + j], ql = q[t * n + l];
          // The bounds keep both b0 cells between zero and their entries. With sj = 0.3, qj =
          // 0.12, sl = 0.2 and ql = 0.08, d may run from -0.12, where j is empty and l full, to
          // 0.08, where l is empty.
          const double lo = std::max(-qj, ql - sl), hi = std::min(sj - qj, ql);
          if (!(lo < hi)) continue;
          if (ErrorCode e = charge_product(vm, 2 * kBisections, nt); e != ErrorCode::Ok) {
            return step_failed(e);
          }
          // The two columns without t's cells, so a trial only adds its own.
          const double rest_j = sum_column(j, t), rest_l = sum_column(l, t);
          auto d = line_search(lo, hi, kShrinkNarrow, [&](double trial) -> std::optional<double> {
            const double cj = qj + trial, cl = ql - trial;
            auto gj = side_slope(t, j, cj, rest_j + cj);
            auto gl = side_slope(t, l, cl, rest_l + cl);
            if (!gj || !gl) return std::nullopt;
            // j gains what l loses, so the derivative in d is the difference of the two side
            // slopes.
            return *gj - *gl;
          });
          if (!d) return step_stopped();
          q[t * n + j] = qj + *d;
          q[t * n + l] = ql - *d;
        }
      }
    }
    return {};
  };
  auto gap = [&]() -> BrojaStep {
    // The columns are refreshed once before the slopes are taken, so the bound refers to a single
    // table, the one the sweep left behind.
    for (uint64_t v = 0; v < n; ++v) column_q[v] = sum_column(v);
    double g = 0;
    for (uint64_t t = 0; t < nt; ++t) {
      if (!free_t(t)) continue;
      for (uint64_t v = 0; v < n; ++v) {
        if (ErrorCode e = charge_work(vm, nt); e != ErrorCode::Ok) return step_failed(e);
        // The buffer still holds the previous t's slopes. A value with a zero entry keeps slope 0
        // and later adds nothing, as both its cell and its fill are zero.
        slope[v] = 0;
        if (st[t * n + v] == 0) continue;
        auto sv = side_slope(t, v, q[t * n + v], column_q[v]);
        if (!sv || !std::isfinite(*sv)) return step_stopped();
        slope[v] = *sv;
      }
      if (ErrorCode e = charge_product(vm, n, n); e != ErrorCode::Ok) return step_failed(e);
      // Insertion sort: stable, so equal slopes keep the smaller value first.
      for (uint64_t v = 0; v < n; ++v) {
        uint64_t i = v;
        for (; i > 0 && total_order_key(slope[order[i - 1]]) > total_order_key(slope[v]); --i) {
          order[i] = order[i - 1];
        }
        order[i] = v;
      }
      // The cheapest way to place t's b0 mass at these slopes, against where it is now.
      double remaining = bt[2 * t];
      // Filling the lowest slopes first, each up to its entry, solves the linear problem exactly.
      // With b0 mass 0.2, slopes -1 and 0.5, entries 0.15 and 0.35 and current cells 0.06 and
      // 0.14, the fills are 0.15 and 0.05, and the gap grows by 0.09 + 0.045 = 0.135.
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t v = order[i];
        const double fill = std::max(std::min(remaining, st[t * n + v]), 0.0);
        g += slope[v] * (q[t * n + v] - fill);
        remaining -= fill;
      }
      // Mass that finds no room means the entries of t cannot hold its b0 total, so the sum would
      // not be a valid bound.
      if (std::fabs(remaining) > kLeftover) return step_stopped();
    }
    return {1, ErrorCode::Ok, g};
  };
  const BrojaStep end = broja_sweep_loop(vm, kSweepsWide, true, sweep, gap);
  if (end.status != 1) return from_step(end);

  if (ErrorCode e = charge_product(vm, 2 * nt, n); e != ErrorCode::Ok) return failed(e);
  for (uint64_t v = 0; v < n; ++v) column_q[v] = 0;
  for (uint64_t t = 0; t < nt; ++t) {
    for (uint64_t v = 0; v < n; ++v) {
      const double c0 = q[t * n + v], c1 = st[t * n + v] - c0;
      // Both halves are tested, because c1 is derived by subtraction and turns negative when c0
      // exceeds its entry.
      if (c0 < 0 || c1 < 0) return stopped();
      column_q[v] += c0;
    }
  }
  double objective = 0, residual = 0, mass = 0;
  for (uint64_t t = 0; t < nt; ++t) {
    double row0 = 0, row1 = 0;
    for (uint64_t v = 0; v < n; ++v) {
      const double c0 = q[t * n + v], c1 = st[t * n + v] - c0;
      objective += cell_term(c0, column_q[v], pT[t]);
      objective += cell_term(c1, column_p[v] - column_q[v], pT[t]);
      mass += c0;
      mass += c1;
      row0 += c0;
      row1 += c1;
      residual = std::max(residual, std::fabs(c0 + c1 - st[t * n + v]));
    }
    residual = std::max({residual, std::fabs(row0 - bt[2 * t]), std::fabs(row1 - bt[2 * t + 1])});
  }
  if (!finite_numbers(objective, residual, mass)) return failed(ErrorCode::InvalidParameters);
  return finished(objective, end.value, residual, mass);
}

// ---- both sources many-valued -----------------------------------------------------------

BrojaOutcome broja_optimize_general(Vm& vm, const double* pT, uint64_t nt, const double* pTX,
                                    uint64_t nx, const double* pTY, uint64_t ny) {
  bool sizes = true;
  // nt planes hold q, and two more hold the column sums and the slope table.
  const uint64_t layers = plus(nt, 2, sizes);
  if (!sizes) return failed(ErrorCode::Limit);
  uint64_t cells = 0;
  auto charge = charge_cells(vm, {nx, ny, layers}, cells);
  if (!charge) return failed(charge.error());
  const uint64_t plane = nx * ny, total = nt * plane;
  // q(t, x, y) for every t, then Q(x, y) and the slope table of one t.
  std::vector<double> q(total), column(plane, 0.0), slope(plane);

  if (ErrorCode e = charge_work(vm, total); e != ErrorCode::Ok) return failed(e);
  for (uint64_t t = 0; t < nt; ++t) {
    for (uint64_t x = 0; x < nx; ++x) {
      for (uint64_t y = 0; y < ny; ++y) {
        // The product start makes X and Y independent given t: 0.3 × 0.2 / 0.5 = 0.12. It meets
        // both marginals and is positive wherever both are, so the first searches have finite
        // slopes.
        const double cell = pT[t] > 0 ? pTX[t * nx + x] * pTY[t * ny + y] / pT[t] : 0.0;
        q[t * plane + x * ny + y] = cell;
        column[x * ny + y] += cell;
      }
    }
  }
  // The sweep adjusts the columns step by step and so gathers rounding; the gap and the final
  // evaluation call this first to work from sums that match q.
  auto recompute_columns = [&]() {
    std::fill(column.begin(), column.end(), 0.0);
    for (uint64_t t = 0; t < nt; ++t) {
      for (uint64_t k = 0; k < plane; ++k) column[k] += q[t * plane + k];
    }
  };

  // Moves mass around rectangles: d is added at (x1, y1) and (x2, y2) and taken from the other two
  // corners. Each row and column of the plane gains and loses the same d, so p(t, x) and p(t, y)
  // are kept.
  auto sweep = [&]() -> BrojaStep {
    for (uint64_t t = 0; t < nt; ++t) {
      const double* px = pTX + t * nx;
      const double* py = pTY + t * ny;
      double* qt = q.data() + t * plane;
      for (uint64_t x1 = 0; x1 < nx; ++x1) {
        if (px[x1] == 0) continue;
        for (uint64_t x2 = x1 + 1; x2 < nx; ++x2) {
          if (px[x2] == 0) continue;
          for (uint64_t y1 = 0; y1 < ny; ++y1) {
            if (py[y1] == 0) continue;
            for (uint64_t y2 = y1 + 1; y2 < ny; ++y2) {
              if (py[y2] == 0) continue;
              const uint64_t k11 = x1 * ny + y1, k22 = x2 * ny + y2;
              const uint64_t k12 = x1 * ny + y2, k21 = x2 * ny + y1;
              const double q11 = qt[k11], q22 = qt[k22], q12 = qt[k12], q21 = qt[k21];
              // No corner may become negative. With q11 = q22 = 0.12, q12 = 0.18 and q21 = 0.08, d
              // lies between -0.12 and 0.08. A zero on each diagonal leaves no room, and the
              // rectangle is skipped.
              const double lo = -std::min(q11, q22), hi = std::min(q12, q21);
              if (!(lo < hi)) continue;
              if (ErrorCode e = charge_work(vm, 4 * kBisections); e != ErrorCode::Ok) {
                return step_failed(e);
              }
              // A trial shifts each column by the same d as its cell, so no sum over t is needed
              // and the charge above is independent of nt.
              const double c11 = column[k11], c22 = column[k22];
              const double c12 = column[k12], c21 = column[k21];
              auto d = line_search(lo, hi, kShrinkGeneral, [&](double d) -> std::optional<double> {
                const double a11 = q11 + d, a22 = q22 + d, a12 = q12 - d, a21 = q21 - d;
                const double b11 = c11 + d, b22 = c22 + d, b12 = c12 - d, b21 = c21 - d;
                if (!(a11 > 0 && a22 > 0 && a12 > 0 && a21 > 0 && b11 > 0 && b22 > 0 &&
                      b12 > 0 && b21 > 0)) {
                  return std::nullopt;
                }
                return std::log2(a11 / b11) + std::log2(a22 / b22) - std::log2(a12 / b12) -
                       std::log2(a21 / b21);
              });
              if (!d) return step_stopped();
              qt[k11] = q11 + *d;
              qt[k22] = q22 + *d;
              qt[k12] = q12 - *d;
              qt[k21] = q21 - *d;
              // The columns must change together with the cells, because later rectangles and
              // later t in this sweep read them.
              column[k11] = c11 + *d;
              column[k22] = c22 + *d;
              column[k12] = c12 - *d;
              column[k21] = c21 - *d;
            }
          }
        }
      }
    }
    return {};
  };
  auto gap = [&]() -> BrojaStep {
    if (ErrorCode e = charge_work(vm, total); e != ErrorCode::Ok) return step_failed(e);
    recompute_columns();
    double g = 0;
    for (uint64_t t = 0; t < nt; ++t) {
      if (ErrorCode e = charge_work(vm, plane); e != ErrorCode::Ok) return step_failed(e);
      const double* qt = q.data() + t * plane;
      double linear = 0;
      for (uint64_t x = 0; x < nx; ++x) {
        for (uint64_t y = 0; y < ny; ++y) {
          const uint64_t k = x * ny + y;
          slope[k] = 0;
          if (qt[k] > 0) {
            // The log2 pT part of the true derivative is left out: it is the same for every cell
            // of t, and the current plan and the compared one place the same mass, so it cancels
            // in the difference.
            slope[k] = std::log2(qt[k] / column[k]);
            if (!std::isfinite(slope[k])) return step_stopped();
          } else if (pTX[t * nx + x] > 0 && pTY[t * ny + y] > 0) {
            // An empty cell that the marginals allow to be filled has a slope of minus infinity,
            // so no finite bound exists. A cell with a zero marginal can hold no mass in any
            // feasible plan and keeps slope 0.
            return step_stopped();
          }
        }
      }
      for (uint64_t k = 0; k < plane; ++k) {
        if (qt[k] > 0) linear += qt[k] * slope[k];
      }
      const TransportOutcome bound =
          transport_lower_bound(vm, pTX + t * nx, nx, pTY + t * ny, ny, slope.data());
      if (bound.status == 2) return step_failed(bound.code);
      if (bound.status != 1) return step_stopped();
      // linear is the cost of the current plan at these slopes. Subtracting a lower bound on the
      // cheapest plan can only overstate the possible gain, so g stays an upper bound on the
      // distance to the minimum.
      g += linear - bound.bound;
    }
    return {1, ErrorCode::Ok, g};
  };
  const BrojaStep end = broja_sweep_loop(vm, kSweepsWide, true, sweep, gap);
  if (end.status != 1) return from_step(end);

  if (ErrorCode e = charge_work(vm, total); e != ErrorCode::Ok) return failed(e);
  for (double cell : q) {
    // Slightly negative cells, down to -1e-14, pass as rounding. They add nothing to the objective
    // but still count in the mass and the residuals.
    if (cell < kNegativeCell) return stopped();
  }
  recompute_columns();
  double objective = 0, residual = 0, mass = 0;
  for (uint64_t t = 0; t < nt; ++t) {
    const double* qt = q.data() + t * plane;
    for (uint64_t k = 0; k < plane; ++k) {
      objective += cell_term(qt[k], column[k], pT[t]);
      mass += qt[k];
    }
    for (uint64_t x = 0; x < nx; ++x) {
      double row = 0;
      for (uint64_t y = 0; y < ny; ++y) row += qt[x * ny + y];
      residual = std::max(residual, std::fabs(row - pTX[t * nx + x]));
    }
    for (uint64_t y = 0; y < ny; ++y) {
      double col = 0;
      for (uint64_t x = 0; x < nx; ++x) col += qt[x * ny + y];
      residual = std::max(residual, std::fabs(col - pTY[t * ny + y]));
    }
  }
  // Here a failed number check ends as no result, whereas the other two optimisers turn it into an
  // error code.
  if (!finite_numbers(objective, residual, mass)) return stopped();
  return finished(objective, end.value, residual, mass);
}

}  // namespace tuvo::vm
