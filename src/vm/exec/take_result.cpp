// The hand-over of a machine's result value.
#include "vm/exec/take_result.hpp"

#include "vm/exec/vm.hpp"

namespace tuvo::vm {

RootedSlot take_result_value(Vm& vm) {
  return scan_task_roots(vm.collector_owner, clone_slot(vm.result));
}

}  // namespace tuvo::vm
