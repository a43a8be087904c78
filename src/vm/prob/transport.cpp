// Negative-cycle cancelling on the residual graph of a transportation plan, and the dual
// bound read from the final potentials.
#include "vm/prob/transport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::vm {

namespace {

constexpr double kBalance = 1e-10;    // leftover supply or demand of the start plan
constexpr double kSlack = 1e-12;      // an edge relaxes only when it gains more than this
constexpr double kCarried = 1e-15;    // a cell carries flow (has a backward edge) above this
constexpr double kViolation = 1e-9;   // the largest dual violation a bound is read through
constexpr double kMargin = 1e-10;     // taken off every bound
constexpr uint64_t kMaxCycles = 10000;
constexpr uint64_t kMaxCells = uint64_t{1} << 61;
constexpr uint64_t kNone = ~uint64_t{0};

// The edge by which a node's potential was last lowered: from `prev` through plan cell `cell`,
// along the cell (row to column, adding flow) or against it (column to row, removing flow).
struct Edge {
  uint64_t prev = kNone;
  uint64_t cell = 0;
  bool backward = false;
};

TransportOutcome failed(ErrorCode code) { return {2, code, 0}; }
TransportOutcome no_bound() { return {0, ErrorCode::Ok, 0}; }

}  // namespace

TransportOutcome transport_lower_bound(Vm& vm, const double* a, uint64_t m, const double* b,
                                       uint64_t n, const double* c) {
  uint64_t cells = 0;
  if (__builtin_mul_overflow(m, n, &cells)) return failed(ErrorCode::Limit);
  if (cells >= kMaxCells) return failed(ErrorCode::Oom);
  uint64_t bytes = 0, side = 0;
  if (__builtin_add_overflow(m, n, &side) || __builtin_mul_overflow(side, 64, &side) ||
      __builtin_add_overflow(cells * 8, side, &bytes)) {
    return failed(ErrorCode::Oom);
  }
  auto charge = heap_charge(vm.heap, bytes);
  if (!charge) return failed(charge.error());
  const uint64_t nodes = m + n;

  // The start plan by the north-west rule, consuming copies of the supplies and demands.
  if (ErrorCode e = charge_work(vm, cells); e != ErrorCode::Ok) return failed(e);
  std::vector<double> f(cells, 0.0);
  std::vector<double> left(a, a + m);
  left.insert(left.end(), b, b + n);  // rows 0 .. m-1, then columns
  for (uint64_t k = 0; k < m; ++k) {
    for (uint64_t l = 0; l < n; ++l) {
      const double moved = std::max(std::min(left[k], left[m + l]), 0.0);
      f[k * n + l] = moved;
      left[k] -= moved;
      left[m + l] -= moved;
    }
  }
  for (double rest : left) {
    if (!(std::fabs(rest) <= kBalance)) return no_bound();
  }

  std::vector<double> potential(nodes);  // u for rows, then v for columns
  double* u = potential.data();
  double* v = potential.data() + m;
  std::vector<Edge> pred(nodes);
  std::vector<Edge> cycle;
  cycle.reserve(nodes + 2);

  for (uint64_t cancelled = 0;;) {
    if (vm.cancel_flag && vm.cancel_flag->is_set()) return failed(ErrorCode::Cancelled);
    std::fill(potential.begin(), potential.end(), 0.0);
    std::fill(pred.begin(), pred.end(), Edge{});
    uint64_t last = kNone;
    bool changed = true;
    for (uint64_t pass = 0; changed && pass < nodes; ++pass) {
      if (ErrorCode e = charge_work(vm, 2 * cells); e != ErrorCode::Ok) return failed(e);
      changed = false;
      for (uint64_t k = 0; k < m; ++k) {
        for (uint64_t l = 0; l < n; ++l) {
          const uint64_t cell = k * n + l;
          const double cost = c[cell];
          if (v[l] > u[k] + cost + kSlack) {
            v[l] = u[k] + cost;
            pred[m + l] = {k, cell, false};
            last = m + l;
            changed = true;
          }
          if (f[cell] > kCarried && u[k] > v[l] - cost + kSlack) {
            u[k] = v[l] - cost;
            pred[k] = {m + l, cell, true};
            last = k;
            changed = true;
          }
        }
      }
    }

    if (!changed) {
      // Optimal: the potentials are dual feasible up to the violation V.
      double dual_b = 0, dual_a = 0, mass = 0;
      for (uint64_t l = 0; l < n; ++l) dual_b += b[l] * v[l];
      for (uint64_t k = 0; k < m; ++k) dual_a += a[k] * u[k];
      for (uint64_t k = 0; k < m; ++k) mass += a[k];
      if (ErrorCode e = charge_work(vm, cells); e != ErrorCode::Ok) return failed(e);
      double violation = 0;
      for (uint64_t k = 0; k < m; ++k) {
        for (uint64_t l = 0; l < n; ++l) {
          violation = std::max(violation, v[l] - u[k] - c[k * n + l]);
        }
      }
      if (violation > kViolation) return no_bound();
      return {1, ErrorCode::Ok, dual_b - dual_a - mass * violation - kMargin};
    }

    // A negative cycle: walk back far enough to stand on it, then list it.
    if (ErrorCode e = charge_work(vm, nodes); e != ErrorCode::Ok) return failed(e);
    uint64_t node = last;
    for (uint64_t i = 0; i < nodes; ++i) {
      if (pred[node].prev == kNone) return no_bound();
      node = pred[node].prev;
    }
    const uint64_t start = node;
    cycle.clear();
    do {
      if (cycle.size() > nodes + 1 || pred[node].prev == kNone) break;
      cycle.push_back(pred[node]);
      node = pred[node].prev;
    } while (node != start);
    if (ErrorCode e = charge_work(vm, cycle.size()); e != ErrorCode::Ok) return failed(e);
    if (node != start || cycle.size() > nodes + 1) return no_bound();
    double push = std::numeric_limits<double>::infinity();
    for (const Edge& e : cycle) {
      if (e.backward) push = std::min(push, f[e.cell]);
    }
    if (!std::isfinite(push) || push <= kCarried) return no_bound();
    if (ErrorCode e = charge_work(vm, cycle.size()); e != ErrorCode::Ok) return failed(e);
    for (const Edge& e : cycle) f[e.cell] += e.backward ? -push : push;
    if (++cancelled == kMaxCycles) return no_bound();
  }
}

}  // namespace tuvo::vm
