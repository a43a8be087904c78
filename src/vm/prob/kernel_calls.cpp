// Kernel supports, identity kernels and kernel composition.
#include "vm/prob/kernel_calls.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

// Allow-list for support elements; a variant not named here, such as a function or a kernel, makes
// kernel_support return Type.
bool support_kind(const Slot& s) {
  switch (s.value.variant()) {
    case Variant::Null:
    case Variant::Number:
    case Variant::Bool:
    case Variant::String:
    case Variant::State:
    case Variant::Sample:
    case Variant::Array:
    case Variant::Map:
      return true;
    default:
      return false;
  }
}

// Callers divide the row by this sum once it passes, so the divisor is always within 1e-12 of 1
// and the division only removes rounding error.
bool row_sum_ok(double sum) { return std::isfinite(sum) && std::fabs(sum - 1) <= 1e-12; }

// Last step of all three kernel builders. `out` is assigned only after the allocation succeeds, so
// a failure leaves it untouched.
ErrorCode kernel_slot(Vm& vm, Kernel kernel, Slot& out) {
  ManagedContext ctx = managed_context(vm);
  auto k = alloc_kernel(ctx, std::move(kernel));
  if (!k) return k.error();
  out = Slot(Value::shared<Variant::Kernel>(std::move(*k)));
  return ErrorCode::Ok;
}

// One row of `core_kernel` from the function's result: 4 and 24 as that call documents.
ErrorCode read_row(const Slot& result, const std::vector<Slot>& outputs,
                   std::vector<double>& row) {
  if (!result.value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> items;
  {
    // The elements are copied out and the lock released before the loop below, which locks each
    // pair in turn and compares values. Holding it longer would lock the same array twice if the
    // result contained itself.
    SharedArray& a = *result.value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    items.assign(a.object.slots().begin(), a.object.slots().end());
  }
  if (items.size() != outputs.size()) return ErrorCode::InvalidDistribution;
  row.assign(outputs.size(), 0.0);
  double sum = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    if (!items[k].value.is(Variant::Array)) return ErrorCode::Type;
    Slot value, weight;
    {
      SharedArray& pair = *items[k].value.get<Variant::Array>();
      auto guard = pair.lock.lock("array lock poisoned");
      if (pair.object.size() != 2) return ErrorCode::Type;
      value = pair.object.slots()[0];
      weight = pair.object.slots()[1];
    }
    // Pairs must follow the order of the outputs, as the weight is stored by position. For outputs
    // 0,1 the result [[0, 0.25], [1, 0.75]] passes, while the same pairs swapped fail at the first
    // one.
    if (!value_eq(value, outputs[k])) return ErrorCode::InvalidDistribution;
    if (!weight.value.is_number()) return ErrorCode::Type;
    const double p = weight.value.as_number();
    if (!std::isfinite(p) || p < 0) return ErrorCode::InvalidDistribution;
    row[k] = p;
    sum += p;
  }
  if (!row_sum_ok(sum)) return ErrorCode::InvalidDistribution;
  for (double& p : row) p /= sum;
  return ErrorCode::Ok;
}

// Calls the function with `host_call_depth` raised, keeping the caller's `dest` register.
ErrorCode call_row_function(Vm& vm, uint32_t function, std::span<const Slot> args,
                            uint32_t dest, Slot& out) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  // The frame is remembered by index because the call can grow vm.frames, which could leave a
  // reference to it dangling.
  const size_t caller = vm.frames.size() - 1;
  Slot saved = vm.frames[caller].registers[dest];
  ++vm.host_call_depth;
  const ErrorCode code = call_function(vm, function, args, dest, out);
  // The depth is lowered and the register restored before the code is looked at, so a failing
  // function leaves both as they were.
  --vm.host_call_depth;
  vm.frames[caller].registers[dest] = std::move(saved);
  return code;
}

}  // namespace

// Checks every support, charges for the whole table, then calls the function once per row and
// stores its checked, normalised result. The kernel is allocated only after the last row, so an
// error on the way leaves no partial kernel in `out`.
ErrorCode core_kernel(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 3 || !args[2].value.is(Variant::Function)) return ErrorCode::Type;
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> input_values;
  {
    SharedArray& a = *args[0].value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    input_values.assign(a.object.slots().begin(), a.object.slots().end());
  }
  if (input_values.empty()) return ErrorCode::InvalidParameters;
  Kernel k;
  uint64_t rows = 1;
  for (const Slot& v : input_values) {
    auto support = kernel_support(vm, v);
    if (!support) return support.error();
    // Supports are never empty, so rows stays at least 1 and the modulo and division by a
    // support's size below cannot hit zero.
    if (__builtin_mul_overflow(rows, uint64_t{support->size()}, &rows)) return ErrorCode::Limit;
    k.inputs.push_back(std::move(*support));
  }
  auto outputs = kernel_support(vm, args[1]);
  if (!outputs) return outputs.error();
  k.outputs = std::move(*outputs);
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{k.outputs.size()}, &cells)) return ErrorCode::Limit;
  // Paid on top of the squares kernel_support has charged. Inputs of 2 and 3 values with 2 outputs
  // give 6 rows and 12 cells, so 12 units here after 4 + 9 + 4. Charging first also bounds the
  // reserve below by the units that were left.
  if (ErrorCode e = charge_kernel_units(vm, cells); e != ErrorCode::Ok) return e;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(cells, uint64_t{8}, &bytes)) return ErrorCode::Oom;
  // Read before the first call, so the loop does not go back to `args` once the function has
  // started running.
  const uint32_t function = args[2].value.as_function();
  k.rows.reserve(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
    std::vector<Slot> picked(k.inputs.size());
    SnapshotContext ctx = new_snapshot_context();
    uint64_t rest = r;
    // Decodes r as a mixed-radix number whose last digit is the last input. With sizes 2 and 3, r
    // = 4 gives 4 % 3 = 1 for the second input, then 4 / 3 = 1 and 1 % 2 = 1 for the first.
    for (size_t i = k.inputs.size(); i-- > 0;) {
      const uint64_t size = k.inputs[i].size();
      SlotResult c = transfer_value(vm, k.inputs[i][rest % size], ctx);
      if (!c.ok()) return c.error();
      picked[i] = std::move(c.slot);
      rest /= size;
    }
    SlotResult arg = new_array_value(vm, std::move(picked));
    if (!arg.ok()) return arg.error();
    Slot result;
    if (ErrorCode e = call_row_function(vm, function, std::span<const Slot>(&arg.slot, 1), dest,
                                        result);
        e != ErrorCode::Ok) {
      return e;
    }
    std::vector<double> row;
    if (ErrorCode e = read_row(result, k.outputs, row); e != ErrorCode::Ok) return e;
    k.rows.push_back(std::move(row));
  }
  return kernel_slot(vm, std::move(k), out);
}

ErrorCode charge_kernel_units(Vm& vm, uint64_t units) {
  // The comparison keeps the unsigned subtraction from wrapping when the count has already passed
  // the limit. With a limit of 1000 and a count of 990, 10 units are accepted, while 11 are
  // refused and the count stays 990.
  const uint64_t left =
      vm.instruction_limit > vm.instructions ? vm.instruction_limit - vm.instructions : 0;
  if (units > left) return ErrorCode::Limit;
  vm.instructions += units;
  return ErrorCode::Ok;
}

// Works on a copy of the array's slots in two passes: the first checks every element, the second
// captures them. Nothing is therefore captured from an array that turns out to hold a bad or
// repeated element.
Expected<std::vector<Slot>, ErrorCode> kernel_support(Vm& vm, const Slot& value) {
  if (!value.value.is(Variant::Array)) return unexpected(ErrorCode::Type);
  std::vector<Slot> items;
  {
    SharedArray& a = *value.value.get<Variant::Array>();
    auto guard = a.lock.lock("array lock poisoned");
    items.assign(a.object.slots().begin(), a.object.slots().end());
  }
  if (items.empty()) return unexpected(ErrorCode::InvalidParameters);
  uint64_t units = 0;
  if (__builtin_mul_overflow(uint64_t{items.size()}, uint64_t{items.size()}, &units)) {
    return unexpected(ErrorCode::Limit);
  }
  // Covers the duplicate search, which compares each element with those before it: 4 elements cost
  // 16 units for at most 6 comparisons.
  if (ErrorCode e = charge_kernel_units(vm, units); e != ErrorCode::Ok) return unexpected(e);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!support_kind(items[i])) return unexpected(ErrorCode::Type);
    // Comes before the comparisons, so value_eq only sees elements that passed isolation. The
    // budget is read afresh for each element.
    if (ErrorCode e =
            isolate_value(items[i], remaining_budget(vm), ErrorCode::UnresolvedValue, false);
        e != ErrorCode::Ok) {
      return unexpected(e);
    }
    for (size_t j = 0; j < i; ++j) {
      if (value_eq(items[i], items[j])) return unexpected(ErrorCode::InvalidParameters);
    }
  }
  SnapshotContext ctx = new_snapshot_context();
  for (Slot& s : items) {
    SlotResult r = transfer_value(vm, s, ctx);
    if (!r.ok()) return unexpected(r.error());
    s = std::move(r.slot);
  }
  return items;
}

// The matrix is charged separately from the support check, so a support of 3 values costs 9 + 9 =
// 18 units in total.
ErrorCode core_identity_kernel(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  auto support = kernel_support(vm, args[0]);
  if (!support) return support.error();
  const uint64_t n = support->size();
  uint64_t cells = 0;
  if (__builtin_mul_overflow(n, n, &cells)) return ErrorCode::Limit;
  if (ErrorCode e = charge_kernel_units(vm, cells); e != ErrorCode::Ok) return e;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(cells, uint64_t{8}, &bytes)) return ErrorCode::Oom;
  Kernel k;
  // The outputs must be copied before the next line moves the support into the inputs.
  k.outputs = *support;
  k.inputs.push_back(std::move(*support));
  k.rows.assign(n, std::vector<double>(n, 0.0));
  for (uint64_t i = 0; i < n; ++i) k.rows[i][i] = 1.0;
  return kernel_slot(vm, std::move(k), out);
}

// Multiplies the two probability tables, inner rows by outer rows, summing over the values they
// share. The result takes its inputs from inner and its outputs from outer; the shared middle
// values do not appear in it.
ErrorCode core_compose_kernels(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2 || !args[0].value.is(Variant::Kernel) || !args[1].value.is(Variant::Kernel)) {
    return ErrorCode::Type;
  }
  const Kernel& outer = *args[0].value.get<Variant::Kernel>();
  const Kernel& inner = *args[1].value.get<Variant::Kernel>();
  constexpr ErrorCode kBad = ErrorCode::InvalidParameters;
  if (outer.inputs.size() != 1) return kBad;
  const std::vector<Slot>& middle = outer.inputs[0];
  if (inner.outputs.empty() || inner.outputs.size() != middle.size()) return kBad;
  // The product matches inner column i with outer row i by position, so the same values in another
  // order are refused too.
  for (size_t i = 0; i < middle.size(); ++i) {
    if (!value_eq(inner.outputs[i], middle[i])) return kBad;
  }
  if (outer.outputs.empty() || outer.rows.size() != inner.outputs.size()) return kBad;
  // The two loops over rows make sure every row is as wide as its outputs, which the unchecked
  // indexing in the product relies on.
  for (const auto& row : inner.rows) {
    if (row.size() != inner.outputs.size()) return kBad;
  }
  for (const auto& row : outer.rows) {
    if (row.size() != outer.outputs.size()) return kBad;
  }
  const uint64_t m = inner.outputs.size();
  const uint64_t z = outer.outputs.size();
  uint64_t units = 0;
  // One unit per multiplication: 4 inner rows, 3 middle values and 2 outputs cost 24. The size
  // check further down leaves out the middle factor, since the stored result has only rows times
  // outputs.
  if (__builtin_mul_overflow(uint64_t{inner.rows.size()}, z, &units) ||
      __builtin_mul_overflow(units, m, &units)) {
    return ErrorCode::Limit;
  }
  if (ErrorCode e = charge_kernel_units(vm, units); e != ErrorCode::Ok) return e;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{inner.rows.size()}, z, &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t{8}, &bytes)) {
    return ErrorCode::Oom;
  }
  Kernel k;
  k.rows.reserve(inner.rows.size());
  for (const auto& in_row : inner.rows) {
    std::vector<double> row(z, 0.0);
    double total = 0;
    for (uint64_t j = 0; j < z; ++j) {
      double s = 0;
      // Chance of output j through every middle value q. An inner row 0.5, 0.5 with outer rows (1,
      // 0) and (0.2, 0.8) gives 0.5 + 0.1 = 0.6 and 0 + 0.4 = 0.4.
      for (uint64_t q = 0; q < m; ++q) s += in_row[q] * outer.rows[q][j];
      if (!std::isfinite(s)) return ErrorCode::InvalidDistribution;
      row[j] = s;
      total += s;
    }
    // Rows are checked again because rounding in the two factors can add up; one that drifts past
    // the tolerance is an error and is not rescaled.
    if (!row_sum_ok(total)) return ErrorCode::InvalidDistribution;
    for (double& p : row) p /= total;
    k.rows.push_back(std::move(row));
  }
  SnapshotContext ctx = new_snapshot_context();
  // Captures one list of values into the new kernel and stops at the first failure. It runs after
  // the arithmetic, so a rejected product captures nothing, and all lists go through the same
  // snapshot context.
  auto capture = [&](const std::vector<Slot>& from, std::vector<Slot>& to) {
    to.reserve(from.size());
    for (const Slot& s : from) {
      SlotResult r = transfer_value(vm, s, ctx);
      if (!r.ok()) return r.error();
      to.push_back(std::move(r.slot));
    }
    return ErrorCode::Ok;
  };
  k.inputs.resize(inner.inputs.size());
  for (size_t i = 0; i < inner.inputs.size(); ++i) {
    if (ErrorCode e = capture(inner.inputs[i], k.inputs[i]); e != ErrorCode::Ok) return e;
  }
  if (ErrorCode e = capture(outer.outputs, k.outputs); e != ErrorCode::Ok) return e;
  return kernel_slot(vm, std::move(k), out);
}

}  // namespace tuvo::vm
