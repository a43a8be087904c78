// The array host calls.
#include "vm/builtins/arrays.hpp"

#include "vm/builtins/host_args.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::builtins {

namespace {

SlotResult null_array(Vm& vm, uint64_t count) {
  AccountedVec<PackedScalar> uncharged;
  if (start_uncharged_values(uncharged, count)) {
    // Charged together with its cell.
    for (uint64_t i = 0; i < count; ++i) (void)uncharged.push(PackedScalar{kPackedNull});
    auto array = new_array_object_charging(vm.heap, std::move(uncharged));
    if (!array) return array.error();
    return array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
  }
  auto values = new_accounted_vec<PackedScalar>(vm.heap, count, kArrayBaseBytes);
  if (!values) return values.error();
  for (uint64_t i = 0; i < count; ++i) (void)values->push(PackedScalar{kPackedNull});  // within capacity
  auto array = new_array_object(std::move(*values));
  if (!array) return array.error();
  return array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
}

}  // namespace

ErrorCode array_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != ErrorCode::Ok) return e;
  uint64_t count;
  if (ErrorCode e = index_argument(args[0], &count); e != ErrorCode::Ok) return e;
  if (count > kArrayNewMaxCount) return ErrorCode::Type;
  SlotResult made = null_array(vm, count);
  if (!made.ok() && made.error() == ErrorCode::Oom && vm.construction_records.empty()) {
    if (ErrorCode e = collect_garbage(vm); e != ErrorCode::Ok) return e;
    made = null_array(vm, count);
  }
  if (!made.ok()) return made.error();
  out = std::move(made.slot);
  return ErrorCode::Ok;
}

namespace {

// One append of `args[1]` to the array `args[0]`, with the checks of the call.
ErrorCode push_once(Vm& vm, const Slot* args) {
  // Refuses a frozen array or one locked by another mutation, and traces the new value
  // while a collection marks.
  if (ErrorCode e = check_container_store(vm, args[0].value, args[1]); e != ErrorCode::Ok) {
    return e;
  }
  SharedArray& array = *args[0].value.get<Variant::Array>();
  auto guard = array.lock.try_lock();
  if (!guard) return ErrorCode::UnsupportedOperation;
  if (array.object.frozen) return ErrorCode::UnsupportedOperation;
  return array.object.push(clone_slot(args[1]));
}

}  // namespace

ErrorCode array_push(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 2); e != ErrorCode::Ok) return e;
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  ErrorCode pushed = push_once(vm, args);
  // Growth that finds the heap full collects once and tries again, as array_new does: a
  // loop that fills arrays and drops them changes a container on every step, so the
  // incremental passes may never catch up with what it leaves behind.
  if (pushed == ErrorCode::Oom && vm.construction_records.empty()) {
    if (ErrorCode e = collect_garbage(vm); e != ErrorCode::Ok) return e;
    pushed = push_once(vm, args);
  }
  if (pushed != ErrorCode::Ok) return pushed;
  out = clone_slot(args[0]);
  return ErrorCode::Ok;
}

ErrorCode array_length(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (ErrorCode e = check_arg_count(argc, 1); e != ErrorCode::Ok) return e;
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  SharedArray& array = *args[0].value.get<Variant::Array>();
  uint64_t n;
  {
    auto guard = array.lock.lock("array lock poisoned");
    n = array.object.size();
  }
  out = Slot(Value::number(static_cast<double>(n)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm::builtins
