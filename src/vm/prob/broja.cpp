// The decomposition host call: argument checks, the information quantities that bound the
// minimum, the marginal tables, the optimiser's answer and the result record.
#include "vm/prob/broja.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/info_measures.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::vm {

namespace {

constexpr double kMargin = 1e-10;        // added to every error bound; slack of the order checks
constexpr double kResidualLimit = 1e-9;  // largest residual of an accepted or converged answer
constexpr double kBoundLimit = 1e-6;     // largest error bound of a converged answer
constexpr double kSumTolerance = 1e-12;
constexpr uint64_t kSupportBytes = 312;  // one slot per row in each of the three supports
constexpr uint64_t kMaxCells = uint64_t{1} << 61;
constexpr uint32_t kCorrelated = 1;

// The column of a name argument: 4 when it is no string, 39 when no variable has it.
Expected<uint64_t, ErrorCode> named_column(const JointState& joint, const Slot& arg) {
  if (!arg.value.is_string()) return unexpected(ErrorCode::Type);
  auto column = variable_column(joint.names, arg.value.string_view());
  if (!column) return unexpected(ErrorCode::InvalidParameters);
  return *column;
}

// The distinct values of one variable, in order of first appearance.
struct Support {
  std::vector<Slot> values;
  uint64_t seen = 0;  // entries met again by the second walk

  void add(const Slot& v) {
    for (const Slot& s : values) {
      if (value_eq(s, v)) return;
    }
    values.push_back(v);
  }
  // The position the first walk gave the value: the first equal entry among those met so far,
  // or the next entry when there is none (a value unequal to itself, such as NaN, opened its
  // own entry).
  uint64_t position(const Slot& v) {
    for (uint64_t i = 0; i < seen; ++i) {
      if (value_eq(values[i], v)) return i;
    }
    if (seen == values.size()) fatal("support walk met a value the first walk did not add");
    return seen++;
  }
};

// The seven entropies and what follows from them.
struct Information {
  double tx = 0, ty = 0, txy = 0;  // I(T;X), I(T;Y), I(T;X,Y)
  double floor = 0;                // U = max(I(T;X), I(T;Y))
};

Expected<Information, ErrorCode> information_of(Vm& vm, const JointState& joint, uint64_t t,
                                                uint64_t x, uint64_t y) {
  double h[7];
  const std::initializer_list<uint64_t> sets[7] = {{t},    {x},    {y},      {t, x},
                                                   {t, y}, {x, y}, {t, x, y}};
  for (int i = 0; i < 7; ++i) {
    std::vector<uint64_t> columns(sets[i]);
    std::sort(columns.begin(), columns.end());
    auto e = marginal_entropy(vm, joint, columns);
    if (!e) return unexpected(e.error());
    h[i] = *e;
  }
  Information info;
  info.tx = std::max(h[0] + h[1] - h[3], 0.0);
  info.ty = std::max(h[0] + h[2] - h[4], 0.0);
  info.txy = std::max(h[0] + h[5] - h[6], 0.0);
  for (double v : {info.tx, info.ty, info.txy}) {
    if (std::isinf(v)) return unexpected(ErrorCode::InvalidParameters);
  }
  info.floor = std::max(info.tx, info.ty);
  if (info.txy < info.floor - kMargin) return unexpected(ErrorCode::InvalidParameters);
  return info;
}

// What the decomposition settles on: the minimum v, the error bound E on it and the two
// residuals of the answer it came from.
struct Answer {
  double v = 0, bound = 0, marginal = 0, mass = 0;
};

// The supports and marginal tables of the rows, with their charges held for the caller.
struct Tables {
  Support t, x, y;
  BrojaMarginals m;
  HeapCharge support_charge, table_charge;
  double sum = 0;
};

ErrorCode build_tables(Vm& vm, const JointState& joint, uint64_t ct, uint64_t cx, uint64_t cy,
                       Tables& out) {
  const std::vector<JointRow>& rows = joint.rows;
  const uint64_t r = rows.size();
  uint64_t units = 0, bytes = 0;
  if (__builtin_mul_overflow(r, r, &units) || __builtin_mul_overflow(units, 3, &units)) {
    return ErrorCode::Limit;
  }
  if (ErrorCode e = charge_work(vm, units); e != ErrorCode::Ok) return e;
  if (__builtin_mul_overflow(r, kSupportBytes, &bytes)) return ErrorCode::Oom;
  auto charge = heap_charge(vm.heap, bytes);
  if (!charge) return charge.error();
  out.support_charge = std::move(*charge);
  try {
    out.t.values.reserve(r);
    out.x.values.reserve(r);
    out.y.values.reserve(r);
  } catch (const std::bad_alloc&) {
    return ErrorCode::Oom;
  }

  const uint64_t vars = joint.names.size();
  double sum = 0;
  for (const JointRow& row : rows) {
    const double w = row.weight;
    if (row.values.size() != vars || !std::isfinite(w) || w < 0) {
      return ErrorCode::InvalidDistribution;  // -0 passes
    }
    if (w != 0) {
      out.t.add(row.values[ct]);
      out.x.add(row.values[cx]);
      out.y.add(row.values[cy]);
    }
    sum += w;
  }
  if (!std::isfinite(sum) || std::fabs(sum - 1) > kSumTolerance) {
    return ErrorCode::InvalidDistribution;
  }
  out.sum = sum;

  BrojaMarginals& m = out.m;
  m.nt = out.t.values.size();
  m.nx = out.x.values.size();
  m.ny = out.y.values.size();
  uint64_t ntx = 0, nty = 0, cells = 0;
  if (__builtin_mul_overflow(m.nt, m.nx, &ntx) || __builtin_mul_overflow(m.nt, m.ny, &nty) ||
      __builtin_add_overflow(m.nt + m.nx + m.ny, ntx, &cells) ||
      __builtin_add_overflow(cells, nty, &cells)) {
    return ErrorCode::Limit;
  }
  if (cells >= kMaxCells) return ErrorCode::Oom;
  auto tables = heap_charge(vm.heap, cells * 8);
  if (!tables) return tables.error();
  out.table_charge = std::move(*tables);
  m.pT.assign(m.nt, 0.0);
  m.pX.assign(m.nx, 0.0);
  m.pY.assign(m.ny, 0.0);
  m.pTX.assign(ntx, 0.0);
  m.pTY.assign(nty, 0.0);

  const uint64_t per_row = m.nt + m.nx + m.ny;
  for (const JointRow& row : rows) {
    if (ErrorCode e = charge_work(vm, per_row); e != ErrorCode::Ok) return e;
    const double w = row.weight;
    if (w == 0) continue;
    const uint64_t t = out.t.position(row.values[ct]);
    const uint64_t x = out.x.position(row.values[cx]);
    const uint64_t y = out.y.position(row.values[cy]);
    m.pT[t] += w;
    m.pX[x] += w;
    m.pY[y] += w;
    m.pTX[t * m.nx + x] += w;
    m.pTY[t * m.ny + y] += w;
  }
  return ErrorCode::Ok;
}

// Whether T is independent of X and of Y cell by cell, exactly, with weights summing to 1.
Expected<bool, ErrorCode> independent(Vm& vm, const Tables& tables) {
  const BrojaMarginals& m = tables.m;
  bool flag = tables.sum == 1;
  if (ErrorCode e = charge_work(vm, m.pTX.size()); e != ErrorCode::Ok) return unexpected(e);
  for (uint64_t t = 0; t < m.nt; ++t) {
    for (uint64_t x = 0; x < m.nx; ++x) {
      if (m.pTX[t * m.nx + x] - m.pT[t] * m.pX[x] != 0) flag = false;
    }
  }
  if (ErrorCode e = charge_work(vm, m.pTY.size()); e != ErrorCode::Ok) return unexpected(e);
  for (uint64_t t = 0; t < m.nt; ++t) {
    for (uint64_t y = 0; y < m.ny; ++y) {
      if (m.pTY[t * m.ny + y] - m.pT[t] * m.pY[y] != 0) flag = false;
    }
  }
  return flag;
}

// The minimum and its bound: exact under independence; otherwise I(T;X,Y) with the distance
// to U as the bound, improved by an optimiser's answer when it is certified and below it.
Expected<Answer, ErrorCode> settle(Vm& vm, const Tables& tables, const Information& info,
                                   const BrojaOptimiser& optimise) {
  Answer answer;
  answer.mass = std::fabs(tables.sum - 1);
  auto flag = independent(vm, tables);
  if (!flag) return unexpected(flag.error());
  if (*flag) {
    answer.bound = kMargin;
    return answer;
  }
  answer.v = info.txy;
  answer.bound = std::max(info.txy - info.floor, 0.0) + kMargin;
  const BrojaMarginals& m = tables.m;
  if (m.nx < 2 || m.ny < 2) return answer;
  const BrojaOutcome o = optimise(vm, m);
  if (o.status == 2) return unexpected(o.code);
  if (o.status == 1 && o.marginal_residual <= kResidualLimit &&
      o.mass_residual <= kResidualLimit && info.txy > o.objective) {
    if (o.objective < info.floor - kMargin) return unexpected(ErrorCode::InvalidParameters);
    answer.v = o.objective;
    answer.marginal = o.marginal_residual;
    answer.mass = o.mass_residual;
    answer.bound = std::min(o.gap, std::max(o.objective - info.floor, 0.0)) + kMargin;
  }
  return answer;
}

SlotResult result_map(Vm& vm, const JointState& joint, uint64_t ct, uint64_t cx, uint64_t cy,
                      const Information& info, const Answer& answer, uint64_t revision) {
  const bool converged = answer.bound <= kBoundLimit && answer.marginal <= kResidualLimit &&
                         answer.mass <= kResidualLimit;
  auto map = new_map(vm.heap, converged ? 11 : 9);
  if (!map) return map.error();
  auto text = [&](std::string_view s) -> SlotResult {
    auto str = new_string(*vm.heap, s);
    if (!str) return str.error();
    return Slot(Value::string(std::move(*str)));
  };
  auto number = [](double d) { return SlotResult(Slot(Value::number(d))); };
  auto name = [&](uint64_t c) { return SlotResult(Slot(Value::string(joint.names[c]))); };
  const double v = answer.v;
  std::pair<std::string_view, SlotResult> entries[] = {
      {"status", text(converged ? "converged" : "unconverged")},
      {"error_bound_bits", number(answer.bound)},
      {"input_revision", number(static_cast<double>(revision))},
      {"target", name(ct)},
      {"x", name(cx)},
      {"y", name(cy)},
      {converged ? "shared" : "reason",
       converged ? number(std::max(info.tx + info.ty - v, 0.0)) : text("objective_gap")},
      {converged ? "unique_x" : "marginal_residual",
       number(converged ? std::max(v - info.ty, 0.0) : answer.marginal)},
      {converged ? "unique_y" : "mass_residual",
       number(converged ? std::max(v - info.tx, 0.0) : answer.mass)},
      {"synergy", number(std::max(info.txy - v, 0.0))},
      {"total", number(info.txy)},
  };
  for (auto& [key, slot] : std::span(entries, converged ? 11 : 9)) {
    if (!slot.ok()) return slot.error();
    if (ErrorCode e = map_insert(*map, key, std::move(slot.slot), false); e != ErrorCode::Ok) {
      return e;
    }
  }
  return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
}

}  // namespace

BrojaOutcome broja_optimise(Vm& vm, const BrojaMarginals& m) {
  if (m.nx == 2 && m.ny == 2) {
    return broja_optimize_2x2(vm, m.pT.data(), m.nt, m.pTX.data(), m.pTY.data());
  }
  if (m.nx == 2) {
    return broja_optimize_two_valued(vm, m.pT.data(), m.nt, m.pTY.data(), m.ny, m.pTX.data());
  }
  if (m.ny == 2) {
    return broja_optimize_two_valued(vm, m.pT.data(), m.nt, m.pTX.data(), m.nx, m.pTY.data());
  }
  return broja_optimize_general(vm, m.pT.data(), m.nt, m.pTX.data(), m.nx, m.pTY.data(), m.ny);
}

ErrorCode broja_decompose(Vm& vm, const Slot* args, uint64_t argc, Slot& out,
                          const BrojaOptimiser& optimise) {
  if (argc != 4) return ErrorCode::Type;
  const Slot input = resolve_slot(args[0]);
  if (!input.value.is(Variant::JointState)) return ErrorCode::Type;
  const JointState& joint = *input.value.get<Variant::JointState>();
  if (joint.dependency != kCorrelated || joint.rows.empty()) {
    return ErrorCode::UnsupportedOperation;
  }
  auto ct = named_column(joint, args[1]);
  if (!ct) return ct.error();
  auto cx = named_column(joint, args[2]);
  if (!cx) return cx.error();
  if (*cx == *ct) return ErrorCode::InvalidParameters;
  auto cy = named_column(joint, args[3]);
  if (!cy) return cy.error();
  if (*cy == *ct || *cy == *cx) return ErrorCode::InvalidParameters;

  auto info = information_of(vm, joint, *ct, *cx, *cy);
  if (!info) return info.error();
  Answer answer;
  {
    Tables tables;
    if (ErrorCode e = build_tables(vm, joint, *ct, *cx, *cy, tables); e != ErrorCode::Ok) {
      return e;
    }
    auto settled = settle(vm, tables, *info, optimise);
    if (!settled) return settled.error();
    answer = *settled;
  }  // the supports, the tables and their charges go here

  const uint64_t revision = input_revision(vm, args[0]);
  SlotResult map = result_map(vm, joint, *ct, *cx, *cy, *info, answer, revision);
  if (!map.ok()) return map.error();
  const std::string summary = "target=" + std::string(joint.names[*ct]->view()) +
                              "; x=" + std::string(joint.names[*cx]->view()) +
                              "; y=" + std::string(joint.names[*cy]->view()) +
                              "; input_revision=" + std::to_string(revision);
  const Rc<Derivation> inputs[1] = {args[0].derivation};
  auto node = new_derivation(vm, kDerivationOperation, "broja", inputs, "", 0, kExact, summary,
                             kOutcomeSuccess, "none");
  if (!node) return ErrorCode::Oom;
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  Slot result = std::move(map.slot);
  result.derivation = std::move(*link);
  out = std::move(result);
  return ErrorCode::Ok;
}

ErrorCode core_broja(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  return broja_decompose(vm, args, argc, out, broja_optimise);
}

}  // namespace tuvo::vm
