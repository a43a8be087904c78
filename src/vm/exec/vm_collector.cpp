// The machine's side of its collector: the view of the Vm record that the collector's entries
// work on, and the collections the step asks for (the rule itself is collector_trigger.cpp).
#include "vm/collector/collector.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

// What releasing a machine's collector drops first: the machine's own references, while the
// owner is still attached (see vm_release_collector).
void release_machine_references(void* p) {
  Vm& vm = *static_cast<Vm*>(p);
  vm.frames.clear();
  vm.result = Slot();
  vm.construction_records.clear();
  vm.construction_stack.clear();
  vm.shared_cells.clear();
  vm.live_registry.clear();
}

}  // namespace

CollectorMachine collector_machine(Vm& vm) {
  CollectorMachine m;
  m.owner = &vm.collector_owner;
  m.heap = &vm.heap;
  m.identity = &vm.vm_identity_token;
  m.constructing = !vm.construction_records.empty();
  m.budget.instruction_count = &vm.instructions;
  m.budget.instruction_limit = vm.instruction_limit;
  m.budget.cancel = vm.cancel_flag ? &vm.cancel_flag->set : nullptr;
  m.instance_count = &vm.instance_count;
  m.reserved_bytes = vm.reserved_bytes;
  m.memory_limit = vm.memory_limit;
  m.release = CollectorAction{&vm, release_machine_references};
  return m;
}

ErrorCode run_collection_rule(Vm& vm, const bytecode::Instruction& ins) {
  return collect_before_step(vm, ins.opcode);
}

ErrorCode run_full_collection(Vm& vm) { return collect_garbage(vm); }

}  // namespace tuvo::vm
