// Two-argument calls of program functions.
#include "vm/tensor/call_pair.hpp"

#include <array>
#include <span>

#include "vm/exec/vm.hpp"

namespace tuvo::vm {

ErrorCode call_function_pair(Vm& vm, uint32_t function, const Slot& first, const Slot& second,
                             uint32_t return_register, Slot& out) {
  // The array owns both copies for the whole call, because the span handed to call_function only
  // points into it.
  std::array<Slot, 2> args = {clone_slot(first), clone_slot(second)};
  return call_function(vm, function, std::span<const Slot>(args), return_register, out);
}

}  // namespace tuvo::vm
