// The machine's services as the runtime's code names them, where the machine's own name
// differs: a thin layer over the value and machine modules, adding no behaviour of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error_code.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

// Appends a slot to an array (with the array's lock held): 22 when the array is frozen, 16
// when its growth is refused.
[[nodiscard]] inline ErrorCode array_push_value(vm::ArrayObject& array, vm::Slot slot) {
  if (array.frozen) return ErrorCode::UnsupportedOperation;
  return vm::push_value(array.slots(), std::move(slot));
}

// The row budget of a dataset query: set only while `call_function_for_host` runs a plan
// function.
inline std::optional<uint64_t> dataset_row_budget(const vm::Vm& vm) { return vm.dataset_row_budget; }

}  // namespace tuvo::runtime
