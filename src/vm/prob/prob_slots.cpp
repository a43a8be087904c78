// The machine's builders of joint-state and possibility slots (declared in
// exec/vm_accessors.hpp), defined beside the records they make.
#include "vm/exec/vm_accessors.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/managed_alloc.hpp"

namespace tuvo::vm {

SlotResult joint_state_slot(Vm& vm, JointState parts) {
  ManagedContext ctx = managed_context(vm);
  auto joint = alloc_joint_state(ctx, std::move(parts));
  if (!joint) return joint.error();
  return Slot(Value::shared<Variant::JointState>(std::move(*joint)));
}

SlotResult possibility_slot(Vm& vm, Possibility parts) {
  ManagedContext ctx = managed_context(vm);
  auto possibility = alloc_possibility(ctx, std::move(parts));
  if (!possibility) return possibility.error();
  return Slot(Value::shared<Variant::Possibility>(std::move(*possibility)));
}

}  // namespace tuvo::vm
