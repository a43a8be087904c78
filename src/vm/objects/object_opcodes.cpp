// The handlers of the object-model opcodes, construction records and member frames.
#include <algorithm>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/objects/class_instances.hpp"
#include "vm/objects/declared_types.hpp"
#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/objects/object_model.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

using bytecode::Descriptor;
using bytecode::Instruction;
using bytecode::Method;
using bytecode::Opcode;

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kRefused = ErrorCode::UnsupportedOperation;

// The descriptor of key `c`, or none (13 to the caller).
const bytecode::DescriptorMap::mapped_type* descriptor_of(const Vm& vm, uint32_t key) {
  // The table can also map a key to an empty reference, so callers test both this pointer and what
  // it points at.
  if (!vm.object_types) return nullptr;
  auto it = vm.object_types->find(key);
  return it == vm.object_types->end() ? nullptr : &it->second;
}

// Access to non-public members rests on the key stored when the running frame was pushed. A frame
// whose `present` is 0 never qualifies, whatever its class_id holds.
bool in_member_frame_of(const Vm& vm, uint32_t key) {
  const MethodIdentity& id = vm.top_frame().method;
  return id.present != 0 && id.class_id == key;
}

// OBJECT_NEW, OO_SET and calls of methods with a non-zero effect mask are refused while this
// holds.
bool path_or_restricted(const Vm& vm) { return vm.live_paths > 1 || vm.host_call_depth > 0; }

// The result points into `d.methods` itself, and `continue_construction` relies on that when it
// subtracts `d.methods.data()` to get the member index. A copy would break that arithmetic.
const Method* constructor_of(const Descriptor& d) {
  for (const Method& m : d.methods) {
    if (m.is_init) return &m;
  }
  return nullptr;
}

Slot class_slot(const Rc<ClassHandle>& handle) {
  return Slot(Value::shared<Variant::Class>(Rc<ClassHandle>(handle)));
}

// Pushes a member frame running `function` with `args` in registers 0, 1, ...
ErrorCode push_member_frame(Vm& vm, uint32_t function, std::span<const Slot> args,
                            uint32_t key, uint32_t member, uint64_t return_pc,
                            uint32_t return_register) {
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  if (function >= vm.chunk->functions.size()) return ErrorCode::Format;
  // The copy loop below writes registers 0 to args.size() - 1 without a bound check, so a function
  // that declares fewer registers is refused before its frame exists.
  if (vm.register_counts[function] < args.size()) return ErrorCode::Format;
  if (ErrorCode e = push_call_frame(vm, function, return_pc, return_register,
                                    MethodIdentity{1, key, member});
      e != kOk) {
    return e;
  }
  Frame& frame = vm.frames.back();
  for (size_t i = 0; i < args.size(); ++i) frame.registers[i] = args[i];
  vm.pc = vm.chunk->functions[function].entry;
  return kOk;
}

// ---- VALUE_NEW and OO_GET ---------------------------------------------------------------------

ErrorCode op_value_new(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  // Fields are given by position and all at once: a descriptor with three fields needs imm == 3,
  // with the values in registers b, b + 1 and b + 2.
  if (d->kind != "value" || ins.imm != d->fields.size()) return ErrorCode::Type;
  // Building a value fills the non-public fields too, so outside the type's own member frames it
  // is allowed only when there are none.
  if (!in_member_frame_of(vm, ins.c) && !bytecode::all_fields_public(*d)) return ErrorCode::Type;
  std::vector<Slot> fields;
  fields.reserve(ins.imm);
  // A value object never changes once built: its fields are snapshots, whose arrays and maps,
  // nested ones included, are frozen copies.
  SnapshotContext ctx = new_snapshot_context();
  ctx.snapshot = true;
  for (uint32_t j = 0; j < ins.imm; ++j) {
    Slot value = vm.top_frame().registers[ins.b + j];
    if (ErrorCode e = check_object_value(vm, value); e != kOk) return e;
    if (ErrorCode e = check_value_type(vm, value, d->fields[j].type, *d, 0); e != kOk) return e;
    SlotResult copy = transfer_value(vm, value, ctx);
    if (!copy.ok()) return copy.error();
    fields.push_back(std::move(copy.slot));
  }
  ManagedContext mctx = managed_context(vm);
  auto object = alloc_value_object(mctx, ValueObject{d, std::move(fields)});
  if (!object) return object.error();
  // The destination is written last, so a failed check, copy or allocation leaves register a as it
  // was.
  vm.top_frame().registers[ins.a] = Slot(Value::shared<Variant::ValueObject>(std::move(*object)));
  return kOk;
}

ErrorCode op_oo_get(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  const Slot& object = vm.top_frame().registers[ins.b];
  if (object.information) return ErrorCode::UnresolvedValue;
  // The index is checked against the descriptor here, before it is used to look up the visibility,
  // and again below against the field list the object really holds.
  if (ins.imm >= d->fields.size()) return ErrorCode::Format;
  if (d->fields[ins.imm].visibility != "public" && !in_member_frame_of(vm, ins.c)) return kRefused;
  Slot result;
  if (object.value.is(Variant::ValueObject)) {
    const ValueObject& v = *object.value.get<Variant::ValueObject>();
    if (!v.descriptor || !descriptor_equal(*v.descriptor, *d)) return ErrorCode::Type;
    if (ins.imm >= v.fields.size()) return ErrorCode::Format;
    result = v.fields[ins.imm];
  } else if (object.value.is(Variant::Class)) {
    const ClassHandle& h = *object.value.get<Variant::Class>();
    if (!h.klass || !descriptor_equal(*h.klass, *d)) return ErrorCode::Type;
    auto entry = upgrade_same_object(vm.vm_identity_token, h.vm_identity, h.entry);
    if (!entry) return entry.error();
    // An unfinished instance can be read only while it is the innermost construction. If A's
    // constructor starts building a B, the top of the stack is B, and reads of A's fields are
    // refused until B is complete.
    if ((*entry)->complete.load(std::memory_order_acquire) == 0 &&
        (vm.construction_stack.empty() ||
         vm.construction_stack.back()->entry.address() != entry->get())) {
      return kRefused;
    }
    auto guard = (*entry)->lock.lock("class instance lock poisoned");
    // An empty slot is a field that nothing has assigned yet, which can be met while the instance
    // is still being built. It is reported as a type error and never reaches a register.
    if (ins.imm >= (*entry)->fields.size() || (*entry)->fields[ins.imm].is_empty()) {
      return ErrorCode::Type;
    }
    result = (*entry)->fields[ins.imm];
  } else {
    return ErrorCode::Type;
  }
  // Register a may be the same as register b, and `object` refers into that register, so the field
  // is first copied to a local and stored only when the object is no longer needed.
  vm.top_frame().registers[ins.a] = std::move(result);
  return kOk;
}

// ---- OBJECT_NEW and OO_SET ----------------------------------------------------------------------

ErrorCode op_object_new(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  if (d->kind != "class") return ErrorCode::Type;
  const Method* init = constructor_of(*d);
  // A class without a constructor takes no arguments, which also means `init` is not null whenever
  // the argument loop below runs.
  if (init != nullptr) {
    if (ins.imm != init->parameter_types.size()) return ErrorCode::Type;
    if (init->visibility != "public" && !in_member_frame_of(vm, ins.c)) return ErrorCode::Type;
  } else if (ins.imm != 0) {
    return ErrorCode::Type;
  }
  // One slot more than the arguments is charged and reserved, for the receiver that
  // `continue_construction` later puts in front. Two arguments are charged as three slots.
  auto charge = heap_charge(vm.heap, kSlotChargeBytes * ins.imm + kSlotChargeBytes);
  if (!charge) return charge.error();
  ConstructionRecord record;
  record.arguments_charge = std::move(*charge);
  record.arguments.reserve(ins.imm + 1);
  for (uint32_t j = 0; j < ins.imm; ++j) {
    Slot value = vm.top_frame().registers[ins.b + j];
    if (ErrorCode e = check_reachable_objects(vm, value); e != kOk) return e;
    if (ErrorCode e = check_declared_type(vm, value, init->parameter_types[j], *d); e != kOk) {
      return e;
    }
    record.arguments.push_back(std::move(value));
  }
  // The instance is allocated after the arguments have passed their checks, so a bad argument
  // leaves both construction stacks untouched.
  auto handle = alloc_class_instance(vm, d);
  if (!handle) return handle.error();
  record.instruction = ins;
  // The depth identifies the frame that receives the instance, frames[frame_depth - 1], and lets a
  // return recognise the member frames of this construction. Started with 3 frames, the
  // construction has its member frames run as the 4th.
  record.frame_depth = vm.frames.size();
  record.return_pc = vm.pc;
  // The two stacks grow and shrink together: the last handle and the last record describe the same
  // construction, and `continue_construction` pairs them by position alone.
  vm.construction_stack.push_back(std::move(*handle));
  vm.construction_records.push_back(std::move(record));
  return continue_construction(vm, Slot::empty());
}

// Which writes are allowed depends on whether a construction is running. With none, the instance
// must be complete and the field mutable. During one, only the innermost instance can be written,
// and its immutable fields only while they are still empty.
ErrorCode op_oo_set(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  if (d->kind != "class") return ErrorCode::Type;
  const Slot& object = vm.top_frame().registers[ins.a];
  if (object.information) return ErrorCode::UnresolvedValue;
  if (!object.value.is(Variant::Class)) return ErrorCode::Type;
  Rc<ClassHandle> handle = object.value.share<Variant::Class>();
  if (!handle->klass || !descriptor_equal(*handle->klass, *d)) return ErrorCode::Type;
  auto entry = upgrade_same_object(vm.vm_identity_token, handle->vm_identity, handle->entry);
  if (!entry) return entry.error();
  if (ins.imm >= d->fields.size()) return ErrorCode::Format;
  const bytecode::Field& field = d->fields[ins.imm];
  if (field.visibility != "public" && !in_member_frame_of(vm, ins.c)) return kRefused;
  ArenaEntry& e = **entry;
  const bool complete = e.complete.load(std::memory_order_acquire) != 0;
  if (!vm.construction_stack.empty()) {
    if (vm.construction_stack.back()->entry.address() != &e) return kRefused;
    if (complete && !field.is_mutable) return kRefused;
    if (!complete && !field.is_mutable) {
      auto guard = e.lock.lock("class instance lock poisoned");
      // An immutable field is assigned once. Defaults are stored before the constructor runs, so a
      // constructor cannot replace the default of an immutable field, but it can fill one that has
      // no default.
      if (!e.fields[ins.imm].is_empty()) return kRefused;
    }
  } else if (!complete || !field.is_mutable) {
    return kRefused;
  }
  Slot value = vm.top_frame().registers[ins.b];
  if (ErrorCode r = check_declared_type(vm, value, field.type, *d); r != kOk) return r;
  if (vm.construction_stack.empty()) {
    if (ErrorCode r = check_reachable_objects(vm, value); r != kOk) return r;
  }
  // In this phase the objects reachable from the new value are traced before the store, and a
  // failure returns with the field unchanged.
  if (e.phase.load(std::memory_order_acquire) == 2) {
    if (ErrorCode r = trace_reachable(vm, value); r != kOk) return r;
  }
  set_instance_field(e, ins.imm, std::move(value));
  return kOk;
}

// ---- OO_CALL, OO_STATIC_CALL and interface dispatch ----------------------------------------------

// The elements of an argument array, copied under its lock.
std::vector<Slot> array_elements(const Slot& array) {
  // The slot must already be known to hold an array, as both callers check. Working on a copy
  // means that later changes to the array do not affect the checks or the arguments passed on.
  SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  std::vector<Slot> out;
  out.reserve(a.object.size());
  for (uint64_t i = 0; i < a.object.size(); ++i) out.push_back(a.object.slots()[i]);
  return out;
}

// Finds the receiver's class, looks up the matching method there and runs the instruction again
// with the class key and method index in place of the interface's. If interface method 0 is method
// 3 of the class with key 7, the second run has c = 7 and imm = 3. Visibility, effects, argument
// count and argument types are checked in that second run, against the class's own method.
ErrorCode op_interface_call(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  const Slot& array = vm.top_frame().registers[ins.b];
  if (array.information) return ErrorCode::UnresolvedValue;
  if (!array.value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> args = array_elements(array);
  if (args.empty()) return ErrorCode::Type;
  if (args[0].information) return ErrorCode::UnresolvedValue;
  auto klass = implements_interface(vm, args[0], d->qualified_name);
  if (!klass) return klass.error();
  if (ins.imm >= d->methods.size()) return ErrorCode::Format;
  auto n = find_method((*klass)->methods, d->methods[ins.imm]);
  if (!n) return ErrorCode::Type;
  // The class is known here by its descriptor, but member frames and access checks work with keys,
  // so a key has to be found. The first one whose descriptor is equal is taken.
  for (const auto& [key, candidate] : *vm.object_types) {
    if (candidate && descriptor_equal(*candidate, **klass)) {
      // The opcode is kept. `find_method` returns non-static methods only, so an OO_STATIC_CALL
      // through an interface is refused in the second run.
      Instruction again = ins;
      again.c = key;
      again.imm = *n;
      return execute_object_opcode(vm, again);
    }
  }
  return ErrorCode::Type;
}

ErrorCode op_oo_call(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  if (d->kind == "interface") return op_interface_call(vm, ins, d);
  const bool instance_call = ins.opcode == Opcode::OO_CALL;
  if (ins.imm >= d->methods.size()) return ErrorCode::Format;
  const Method& m = d->methods[ins.imm];
  // The opcode must suit the method: OO_CALL refuses a static one and OO_STATIC_CALL a non-static
  // one. Constructors cannot be called by either, since they run only as part of a construction.
  if (m.is_init || m.is_static == instance_call) return kRefused;
  if (m.visibility != "public" && !in_member_frame_of(vm, ins.c)) return kRefused;
  if (m.effect_mask != 0 && path_or_restricted(vm)) return kRefused;
  const Slot& array = vm.top_frame().registers[ins.b];
  if (array.information) return ErrorCode::UnresolvedValue;
  if (!array.value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> args = array_elements(array);
  // The receiver counts as an element: a method with two parameters needs three elements for
  // OO_CALL and two for OO_STATIC_CALL.
  if (args.size() != m.parameter_types.size() + (instance_call ? 1 : 0)) return ErrorCode::Type;
  // This comes after the visibility, effect and count checks, so they hold for lifted calls too.
  // The receiver and parameter type checks below do not run for them.
  if (instance_call && is_uncertain(args[0])) return call_lifted_method(vm, ins, *d, m, args);
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  if (!m.function_index) return ErrorCode::Format;
  for (size_t k = 0; k < args.size(); ++k) {
    if (ErrorCode e = check_reachable_objects(vm, args[k]); e != kOk) return e;
    if (instance_call && k == 0) {
      const Value& r = args[0].value;
      const DescriptorRef* rd = r.is(Variant::ValueObject) ? &r.get<Variant::ValueObject>()->descriptor
                                : r.is(Variant::Class)     ? &r.get<Variant::Class>()->klass
                                                           : nullptr;
      // The receiver has no entry in `parameter_types`, so its descriptor is compared instead. For
      // an instance call the parameters are therefore shifted by one: element 2 is checked against
      // parameter_types[1].
      if (rd == nullptr || !*rd || !descriptor_equal(**rd, *d)) return ErrorCode::Type;
      continue;
    }
    const std::string& type = m.parameter_types[instance_call ? k - 1 : k];
    if (ErrorCode e = check_declared_type(vm, args[k], type, *d); e != kOk) return e;
  }
  // The key and method index stay with the frame, and `return_from_member_frame` uses them to find
  // the declared result type.
  return push_member_frame(vm, *m.function_index, args, ins.c, ins.imm, vm.pc, ins.a);
}

ErrorCode op_as_interface(Vm& vm, const Instruction& ins, const DescriptorRef& d) {
  Slot source = vm.top_frame().registers[ins.b];
  if (source.information) return ErrorCode::UnresolvedValue;
  if (ErrorCode e = check_reachable_objects(vm, source); e != kOk) return e;
  auto klass = implements_interface(vm, source, d->qualified_name);
  if (!klass) return klass.error();
  // The register receives the value itself with no wrapper around it, so an interface call later
  // has to work out the class from the value again.
  vm.top_frame().registers[ins.a] = std::move(source);
  return kOk;
}

}  // namespace

// Visibility, effects and `is_init` play no part in the match. An interface call still meets those
// rules when it is dispatched again on the class.
std::optional<uint32_t> find_method(const std::vector<Method>& methods, const Method& wanted) {
  for (uint32_t i = 0; i < methods.size(); ++i) {
    const Method& m = methods[i];
    if (m.name == wanted.name && !m.is_static && m.parameter_types == wanted.parameter_types &&
        m.result_type == wanted.result_type) {
      return i;
    }
  }
  return std::nullopt;
}

ErrorCode execute_object_opcode(Vm& vm, const Instruction& ins) {
  if ((ins.opcode == Opcode::OBJECT_NEW || ins.opcode == Opcode::OO_SET) && path_or_restricted(vm)) {
    return kRefused;
  }
  const auto* found = descriptor_of(vm, ins.c);
  if (found == nullptr || !*found) return ErrorCode::Format;
  const DescriptorRef d = *found;
  switch (ins.opcode) {
    case Opcode::VALUE_NEW: return op_value_new(vm, ins, d);
    case Opcode::OO_GET: return op_oo_get(vm, ins, d);
    case Opcode::OBJECT_NEW: return op_object_new(vm, ins, d);
    case Opcode::OO_SET: return op_oo_set(vm, ins, d);
    case Opcode::OO_CALL:
    case Opcode::OO_STATIC_CALL: return op_oo_call(vm, ins, d);
    case Opcode::OO_AS_INTERFACE: return op_as_interface(vm, ins, d);
    default: fatal("not an object-model opcode");
  }
}

// Each call stores what came back, then either pushes one more member frame or finishes. With
// fields x and z having defaults, y having none, and a constructor, OBJECT_NEW pushes x's default,
// its return pushes z's, that return pushes the constructor, and the constructor's return
// completes the instance.
ErrorCode continue_construction(Vm& vm, const Slot& returned) {
  if (vm.construction_stack.empty() || vm.construction_records.empty()) return ErrorCode::Format;
  // The handle is copied because the stack entry is popped before the handle is written to the
  // destination register.
  const Rc<ClassHandle> handle = vm.construction_stack.back();
  auto entry = upgrade_same_object(vm.vm_identity_token, handle->vm_identity, handle->entry);
  if (!entry) return entry.error();
  ConstructionRecord& record = vm.construction_records.back();
  const Descriptor& d = *handle->klass;
  // Only a field default delivers a value to store. A constructor's result is not looked at here,
  // as `return_from_member_frame` has already required it to be null.
  if (record.default_pending) {
    if (returned.is_empty()) return ErrorCode::Format;
    const bytecode::Field& field = d.fields[record.pending_field];
    if (ErrorCode e = check_declared_type(vm, returned, field.type, d); e != kOk) return e;
    if (ErrorCode e = check_reachable_objects(vm, returned); e != kOk) return e;
    set_instance_field(**entry, record.pending_field, returned);
    record.default_pending = false;
  }
  const auto methods = static_cast<uint32_t>(d.methods.size());
  while (record.next_field < d.fields.size()) {
    // The counter moves on before the frame is pushed, so the next call resumes at the following
    // field and does not run this default again.
    const uint64_t i = record.next_field++;
    if (const auto& fn = d.fields[i].default_function) {
      record.default_pending = true;
      record.pending_field = i;
      // Member numbers from the method count upwards mean field defaults. With 3 methods, the
      // default of field 1 is member 4, and the return handler gets back 4 - 3 = 1. The return
      // register 0 is not used, because the result goes to this function.
      return push_member_frame(vm, *fn, {}, record.instruction.c,
                               methods + static_cast<uint32_t>(i), record.return_pc, 0);
    }
  }
  if (!record.constructor_called) {
    record.constructor_called = true;
    if (const Method* init = constructor_of(d)) {
      // The new instance becomes register 0 and the constructor's parameters start at register 1,
      // the same layout as an OO_CALL.
      record.arguments.insert(record.arguments.begin(), class_slot(handle));
      if (!init->function_index) return ErrorCode::Format;
      const auto index = static_cast<uint32_t>(init - d.methods.data());
      return push_member_frame(vm, *init->function_index, record.arguments, record.instruction.c,
                               index, record.return_pc, 0);
    }
  }
  {
    auto guard = (*entry)->lock.lock("class instance lock poisoned");
    // Neither defaults nor the constructor have to assign every field, so this is where a field
    // left empty is caught, before the instance is marked complete.
    for (const Slot& f : (*entry)->fields) {
      if (f.is_empty()) return ErrorCode::Type;
    }
  }
  (*entry)->complete.store(1, std::memory_order_release);
  // `record` refers into the vector that is popped next, so what is still needed from it is copied
  // first.
  const Instruction ins = record.instruction;
  const uint64_t return_pc = record.return_pc;
  const uint64_t depth = record.frame_depth;
  vm.construction_records.pop_back();
  vm.construction_stack.pop_back();
  if (depth == 0 || depth > vm.frames.size()) fatal("construction outlived its frame");
  Frame& frame = vm.frames[depth - 1];
  if (ins.a >= frame.registers.size()) return kRegisterFault;
  frame.registers[ins.a] = class_slot(handle);
  // A return into a construction does not restore the program counter, so it is done here, once
  // the last member frame is gone.
  vm.pc = return_pc;
  return kOk;
}

ErrorCode return_from_member_frame(Vm& vm, const Instruction& ins) {
  Frame& top = vm.top_frame();
  if (ins.a >= top.registers.size()) return kRegisterFault;
  // The result is copied out of the frame because each path that pops the frame still needs it
  // afterwards.
  Slot value = top.registers[ins.a];
  if (top.method.present != 0) {
    const auto* found = descriptor_of(vm, top.method.class_id);
    if (found == nullptr || !*found) return ErrorCode::Format;
    const Descriptor& d = **found;
    const uint32_t member = top.method.method;
    const std::string* declared = nullptr;
    if (member < d.methods.size()) {
      const Method& m = d.methods[member];
      if (m.is_init) {
        if (!value.value.is_null()) return ErrorCode::Type;
      } else if (!m.result_type) {
        return ErrorCode::Format;
      } else {
        declared = &*m.result_type;
      }
    } else if (member - d.methods.size() < d.fields.size()) {
      // The branch above took the member numbers below the method count, so this subtraction
      // cannot wrap round.
      declared = &d.fields[member - d.methods.size()].type;
    } else {
      return ErrorCode::Format;
    }
    if (declared != nullptr) {
      if (ErrorCode e = check_reachable_objects(vm, value); e != kOk) return e;
      if (ErrorCode e = check_declared_type(vm, value, *declared, d); e != kOk) return e;
    }
  }
  // The depth tells a construction's own frames from calls made inside them. For a construction
  // started at depth 2, the constructor is frame 3 and a method it calls is frame 4; the method's
  // return fails 2 + 1 == 4 and goes to its caller as usual.
  if (!vm.construction_records.empty() &&
      vm.construction_records.back().frame_depth + 1 == vm.frames.size()) {
    // The frame goes first, because the construction may push its next member frame at the same
    // depth or write to the frame below.
    pop_frame(vm);
    return continue_construction(vm, value);
  }
  if (vm.frames.size() == 1) {
    vm.result = std::move(value);
    vm.running = false;
    return kOk;
  }
  // `top` refers to the frame about to be popped, so the return register and address are read
  // before that.
  const uint32_t rr = top.return_register;
  const uint64_t rpc = top.return_pc;
  pop_frame(vm);
  Frame& caller = vm.frames.back();
  if (rr >= caller.registers.size()) return kRegisterFault;
  caller.registers[rr] = std::move(value);
  vm.pc = rpc;
  return kOk;
}

}  // namespace tuvo::vm
