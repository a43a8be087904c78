// Method calls on uncertain receivers: a pure method of a value type is run once for every
// possible receiver, and the results take the receiver's shape (a possibility of results for
// a possibility of receivers, paths for paths), with a "method" derivation node.
#include <vector>

#include "platform/fatal.hpp"
#include "vm/objects/class_instances.hpp"
#include "vm/objects/declared_types.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/objects/object_model.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

using bytecode::Descriptor;
using bytecode::Method;

// Runs a method of a value type on an uncertain receiver and rebuilds the receiver's shape around
// the results. `call_lifted_method` packs the arguments into an array and calls
// `lift_method_call`, which resolves the function index to its descriptor and method and checks
// that lifting is allowed. `lift_over_outcomes` then walks the receiver recursively and, at each
// value object, lets `call_method_now` run the function. Back in `call_lifted_method`, the result
// gets its derivation and is stored in the destination register as the last step.
constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr uint64_t kMaxLiftDepth = 64;

struct CallContext {
  // Both pointers are borrowed from the machine's `object_types` entry and must stay valid for the
  // whole walk.
  const Descriptor* descriptor = nullptr;
  const Method* method = nullptr;
  // The arguments without the receiver. One list serves all receivers, and `call_method_now`
  // copies it for each run.
  std::vector<Slot> args;
  uint32_t key = 0;
  // Position of the method in the descriptor's `methods`, while `key` is the descriptor's key in
  // `object_types`.
  uint32_t member = 0;
  uint32_t function = 0;
  uint32_t destination = 0;
};

// Runs the method for one receiver; the destination register and its history are set aside
// and put back whatever happens.
ErrorCode call_method_now(Vm& vm, const Slot& receiver, const CallContext& call, Slot& out) {
  std::vector<Slot> args;
  args.reserve(call.args.size() + 1);
  // The receiver takes the first place and the declared arguments follow, so a method with 2
  // parameters is called with 3 slots.
  args.push_back(receiver);
  args.insert(args.end(), call.args.begin(), call.args.end());
  Frame& caller = vm.top_frame();
  // Checked before anything is moved out, as the two moves below index the frame without a check
  // of their own.
  if (call.destination >= caller.registers.size()) return ErrorCode::Register;
  Slot saved = std::move(caller.registers[call.destination]);
  RegisterHistory saved_history = std::move(caller.histories[call.destination]);
  ErrorCode e = call_function(vm, call.function, args, call.destination, out,
                              MethodIdentity{1, call.key, call.member});
  // The frame is looked up again because the call may have changed the frame storage, so `caller`
  // is not used past it. This relies on the calling frame being on top again, after a failure too.
  Frame& back = vm.top_frame();
  back.registers[call.destination] = std::move(saved);
  back.histories[call.destination] = std::move(saved_history);
  return e;
}

ErrorCode lift_over_outcomes(Vm& vm, const Slot& x, Slot& out, uint64_t depth,
                             const CallContext& call) {
  // Bounds the native recursion: a receiver nested at depth 64 is refused.
  if (depth >= kMaxLiftDepth) return ErrorCode::Limit;
  if (vm.cancel_flag && vm.cancel_flag->is_set()) return ErrorCode::Cancelled;
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::Limit;
  // Pays one instruction for each visited value, apart from what the method itself uses. A
  // possibility of 2 objects costs 3 here.
  ++vm.instructions;
  const Value& v = x.value;
  if (v.is(Variant::Possibility)) {
    const Possibility& p = *v.get<Variant::Possibility>();
    Possibility result;
    result.weights = p.weights;
    result.id = p.id;
    for (const Slot& alt : p.alternatives) {
      Slot r;
      // The first failing alternative ends the walk and the results gathered so far are dropped.
      if (ErrorCode e = lift_over_outcomes(vm, alt, r, depth + 1, call); e != kOk) return e;
      result.alternatives.push_back(std::move(r));
    }
    ManagedContext ctx = managed_context(vm);
    auto made = alloc_possibility(ctx, std::move(result));
    if (!made) return made.error();
    out = Slot(Value::shared<Variant::Possibility>(std::move(*made)));
    return kOk;
  }
  if (v.is(Variant::Paths)) {
    const PathSet& p = *v.get<Variant::Paths>();
    PathSet result;
    result.id = p.id;
    for (const PathEntry& entry : p.entries) {
      PathEntry r;
      r.weight = entry.weight;
      r.branch = entry.branch;
      if (ErrorCode e = lift_over_outcomes(vm, entry.value, r.value, depth + 1, call); e != kOk) {
        return e;
      }
      result.entries.push_back(std::move(r));
    }
    ManagedContext ctx = managed_context(vm);
    auto made = alloc_paths(ctx, std::move(result));
    if (!made) return made.error();
    out = Slot(Value::shared<Variant::Paths>(std::move(*made)));
    return kOk;
  }
  if (v.is(Variant::ValueObject)) {
    const DescriptorRef& d = v.get<Variant::ValueObject>()->descriptor;
    // All alternatives must have the type the method was resolved on, since a single function
    // index is used for them. An object without a descriptor is refused as well.
    if (!d || !descriptor_equal(*d, *call.descriptor)) return ErrorCode::Type;
    for (size_t k = 0; k < call.args.size(); ++k) {
      // Indexing `parameter_types` by `k` is in range because `lift_method_call` has compared the
      // two sizes.
      if (ErrorCode e = check_declared_type(vm, call.args[k], call.method->parameter_types[k],
                                            *call.descriptor);
          e != kOk) {
        return e;
      }
    }
    return call_method_now(vm, x, call, out);
  }
  return ErrorCode::UnsupportedOperation;
}

}  // namespace

ErrorCode lift_method_call(Vm& vm, const Slot& receiver, const Slot& args, uint32_t function,
                           uint32_t destination, Slot& out) {
  // Joint states need their rows copied, which the joint-state code does not offer yet.
  if (receiver.value.is(Variant::JointState)) return ErrorCode::UnsupportedOperation;
  // Resolution goes from function index to a pair of type key and method position, then to the
  // descriptor, then to the method. A missing link in the first two steps is reported as `Format`.
  auto member = vm.member_functions.find(function);
  if (member == vm.member_functions.end() || !vm.object_types) return ErrorCode::Format;
  auto found = vm.object_types->find(member->second.first);
  if (found == vm.object_types->end()) return ErrorCode::Format;
  const Descriptor& d = *found->second;
  if (member->second.second >= d.methods.size()) return ErrorCode::UnsupportedOperation;
  const Method& m = d.methods[member->second.second];
  // The method runs once per possible receiver, so one with effects would repeat them for outcomes
  // that exclude each other. A static method has no receiver to lift over.
  if (d.kind != "value" || m.effect_mask != 0 || m.is_static) {
    return ErrorCode::UnsupportedOperation;
  }
  if (!args.value.is(Variant::Array)) return ErrorCode::Type;
  CallContext call;
  call.descriptor = &d;
  call.method = &m;
  call.key = member->second.first;
  call.member = member->second.second;
  call.function = function;
  call.destination = destination;
  {
    SharedArray& a = *args.value.get<Variant::Array>();
    // The arguments are copied inside this block, so the array's lock is released before any
    // method runs.
    auto guard = a.lock.lock("array lock poisoned");
    // The charge comes before the copy and covers one slot more than the array holds, so an empty
    // array still costs one slot.
    auto charge = heap_charge(vm.heap, kSlotChargeBytes * (a.object.size() + 1));
    if (!charge) return charge.error();
    for (uint64_t i = 0; i < a.object.size(); ++i) call.args.push_back(a.object.slots()[i]);
  }
  if (m.parameter_types.size() != call.args.size()) return ErrorCode::Type;
  return lift_over_outcomes(vm, receiver, out, 0, call);
}

ErrorCode call_lifted_method(Vm& vm, const bytecode::Instruction& ins, const Descriptor& d,
                             const Method& method, std::span<const Slot> arguments) {
  if (d.kind != "value" || method.effect_mask != 0) return ErrorCode::UnsupportedOperation;
  // `arguments` must hold at least the receiver at position 0; `subspan(1)` on an empty span is
  // undefined.
  SlotResult rest = new_array_value(vm, clone_slot_range(arguments.subspan(1)));
  if (!rest.ok()) return rest.error();
  if (ErrorCode e = check_object_value(vm, rest.slot); e != kOk) return e;
  if (!method.function_index) return ErrorCode::Format;
  const Slot& receiver = arguments[0];
  Slot result;
  // The walk gets the resolved receiver, while the derivation and `information` below are read
  // from the slot as it was passed.
  if (ErrorCode e = lift_method_call(vm, resolve_slot(receiver), rest.slot, *method.function_index,
                                     ins.a, result);
      e != kOk) {
    return e;
  }
  // The node has two inputs, the receiver and the packed argument array, not one per argument.
  const Rc<Derivation> inputs[] = {receiver.derivation, rest.slot.derivation};
  Rc<Derivation> node =
      new_provenance_value(vm, kDerivationOperation, "method", inputs, method.name, ins.line, "",
                           "none");
  if (!node) return ErrorCode::Oom;
  result.derivation = std::move(node);
  Slot final_value;
  // Without `information` on the receiver, the result goes through a snapshot transfer. With it,
  // `write_back_cells` handles the receiver and the arguments first and the result is moved on as
  // it is.
  if (!receiver.information) {
    SnapshotContext ctx = new_snapshot_context();
    ctx.snapshot = true;
    SlotResult copy = transfer_value(vm, result, ctx);
    if (!copy.ok()) return copy.error();
    final_value = std::move(copy.slot);
  } else {
    if (ErrorCode e = write_back_cells(vm, receiver, &rest.slot, 5, *method.function_index, result);
        e != kOk) {
      return e;
    }
    final_value = std::move(result);
  }
  // Comes after all steps that can fail, so an error above returns before the result is put in the
  // register.
  vm.top_frame().registers[ins.a] = std::move(final_value);
  return kOk;
}

}  // namespace tuvo::vm
