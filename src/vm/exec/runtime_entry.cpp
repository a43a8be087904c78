// Plan functions run for the runtime. Imported derivations are made beside the derivation
// record, in prob/derivation_import.cpp.
#include "vm/exec/runtime_entry.hpp"

#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// 4 unless the value is an array of at most `kPlanRowLimit` maps (17 beyond).
ErrorCode check_plan_rows(const Value& result) {
  if (!result.is(Variant::Array)) return ErrorCode::Type;
  SharedArray& rows = *result.get<Variant::Array>();
  // The lock is held over both the size test and the scan, so the rows checked are the rows
  // counted. Testing the size first bounds the scan.
  auto guard = rows.lock.lock("array lock poisoned");
  if (rows.object.size() > kPlanRowLimit) return ErrorCode::Limit;
  for (const Slot& row : rows.object.slots()) {
    if (!row.value.is(Variant::Map)) return ErrorCode::Type;
  }
  return ErrorCode::Ok;
}

}  // namespace

void call_function_for_host(Slot& out, Vm& vm, std::string_view name, const Slot* args,
                            uint64_t argc) {
  vm.exclusions.clear();
  const auto& functions = vm.chunk->functions;
  uint32_t index = 0;
  while (index < functions.size() && functions[index].name != name) ++index;
  if (index == functions.size()) {
    out = Slot::empty(ErrorCode::NotFound);
    return;
  }
  if (argc != functions[index].arity) {
    out = Slot::empty(ErrorCode::Type);
    return;
  }
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  // The caller is kept as an index, so register 0 is restored in this very frame after the call.
  const size_t caller = vm.frames.size() - 1;
  Slot saved = vm.frames[caller].registers[0];
  const std::optional<uint64_t> saved_budget = vm.dataset_row_budget;
  vm.dataset_row_budget = kHostPlanBudget;
  // A counter and not a flag: if host calls nest, the opcode filter in execute_instruction stays
  // on until the outermost one returns.
  ++vm.host_call_depth;

  Slot result;
  ErrorCode code = call_function(vm, index, std::span<const Slot>(args, argc), 0, result);

  // The restore comes before the code is looked at, so success and failure share it. A result
  // refused by check_plan_rows then takes the same cleanup path as a failed call.
  vm.dataset_row_budget = saved_budget;
  --vm.host_call_depth;
  vm.frames[caller].registers[0] = std::move(saved);
  if (code == ErrorCode::Ok) code = check_plan_rows(result.value);
  if (code != ErrorCode::Ok) {
    vm.exclusions.clear();
    out = Slot::empty(code);
    return;
  }
  out = std::move(result);
}

}  // namespace tuvo::vm
