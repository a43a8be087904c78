// The hand-over of a machine's result value.
#include "vm/take_result.hpp"

#include "vm/vm.hpp"

namespace tuvo::vm {

SlotResult take_result_value(Vm& vm) { return SlotResult(clone_slot(vm.result)); }

}  // namespace tuvo::vm
