// Charging work done outside the instruction loop to a machine's instruction count, so a long
// host computation (a model fit, a walk-forward run) spends the program's budget and stops
// when the task is cancelled. Both forms read the cancel flag first.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// One unit: 19 when cancelled, 17 when the count has reached the limit, else the count grows
// by one.
[[nodiscard]] inline ErrorCode charge_work_unit(Vm& vm) {
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::Limit;
  ++vm.instructions;
  return ErrorCode::Ok;
}

// A whole amount: 19 when cancelled, 17 with nothing charged when the amount exceeds the
// remaining allowance (0 once the count has reached the limit), else the count grows by it.
[[nodiscard]] inline ErrorCode charge_work(Vm& vm, uint64_t amount) {
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
  const uint64_t left =
      vm.instruction_limit > vm.instructions ? vm.instruction_limit - vm.instructions : 0;
  if (amount > left) return ErrorCode::Limit;
  vm.instructions += amount;
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
