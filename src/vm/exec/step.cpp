// The step: one instruction on a machine. The order of work is fixed: the collection rule,
// the member checks of version-6 chunks, the restricted-mode filter, then the opcode's case.
// The plain opcodes (constants, moves, state metadata, arithmetic and comparison, jumps,
// arrays, printing, halting) and calls and returns are carried out here; the other families
// are handed to their owners.
#include <cmath>

#include "platform/fatal.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// An opcode missing from this list is refused, so a new one stays unavailable to plan functions
// until it is added here. Arrays can be built and read, but ARRAY_SET, SET_INDEX and PRINT fall to
// the default.
bool restricted_allows(Opcode op) {
  switch (op) {
    case Opcode::NOP:
    case Opcode::LOAD_CONST:
    case Opcode::MOVE:
    case Opcode::GET_FIELD:
    case Opcode::GET_INDEX:
    case Opcode::BINARY:
    case Opcode::UNARY:
    case Opcode::COMPARE:
    case Opcode::JUMP:
    case Opcode::JUMP_IF_TRUE:
    case Opcode::JUMP_IF_FALSE:
    case Opcode::ARRAY_NEW:
    case Opcode::ARRAY_GET:
    case Opcode::CALL:
    case Opcode::RETURN:
    case Opcode::ADT_BUILD:
    case Opcode::ADT_CASE:
    case Opcode::ADT_GET:
    case Opcode::LOAD_FUNCTION:
    case Opcode::VALUE_NEW:
    case Opcode::OO_GET:
    case Opcode::OO_CALL:
    case Opcode::OO_STATIC_CALL:
    case Opcode::HOST_CALL:
      return true;
    default:
      return false;
  }
}

// ---- Plain opcodes ---------------------------------------------------------------------------

ErrorCode op_load_const(Vm& vm, Frame& f, const Instruction& ins) {
  Slot* dest = reg_at(f, ins.a);
  if (!dest) return kRegisterFault;
  if (ins.imm >= vm.chunk->constants.size()) fatal("constant index out of range");
  // The constant is turned into a slot of its own first, so a failed conversion leaves the
  // register as it was.
  SlotResult r = constant_to_slot(vm, vm.chunk->constants[ins.imm]);
  if (!r.ok()) return r.error();
  *dest = std::move(r.slot);
  return kOk;
}

ErrorCode op_move(Vm& vm, Frame& f, const Instruction& ins) {
  if (ins.a >= f.registers.size() || ins.b >= f.registers.size()) return kRegisterFault;
  if (ins.a != ins.b) {
    // Copying the history is the step that can be refused for memory, so it goes first: on refusal
    // register a keeps both its value and its history. A move onto itself skips the copy but still
    // has its bounds checked.
    if (ErrorCode e = copy_register_history(vm, f.histories[ins.a], f.histories[ins.b]); e != kOk) {
      return e;
    }
    f.registers[ins.a] = f.registers[ins.b];
  }
  return kOk;
}

ErrorCode op_get_field(Frame& f, const Instruction& ins) {
  Slot* src = reg_at(f, ins.a);
  Slot* dest = reg_at(f, ins.b);
  if (!src || !dest) return kRegisterFault;
  // This is a reference into the source register. The result is collected in a local and stored
  // last, so a and b may name the same register, and an unknown field leaves the destination
  // alone.
  const Value& v = src->value;
  Slot result;
  switch (v.variant()) {
    case Variant::State: {
      BinaryState s = v.as_state();
      if (ins.c == 0) result = Slot(Value::number(s.p));
      else if (ins.c == 1) result = Slot(Value::number(s.d_re));
      else if (ins.c == 2) result = Slot(Value::number(s.d_im));
      else return ErrorCode::Type;
      break;
    }
    case Variant::Distribution:
      if (ins.c == 0) result = Slot(Value::number(v.distribution_p0()));
      else if (ins.c == 1) result = Slot(Value::number(v.distribution_p1()));
      else return ErrorCode::Type;
      break;
    case Variant::TrainingResult:
    case Variant::Posterior:
      if (ErrorCode e = payload_field(*src, ins.c, result); e != kOk) return e;
      break;
    default:
      return ErrorCode::Type;
  }
  *dest = std::move(result);
  return kOk;
}

ErrorCode op_get_index(Frame& f, const Instruction& ins) {
  Slot* src = reg_at(f, ins.a);
  Slot* dest = reg_at(f, ins.b);
  if (!src || !dest) return kRegisterFault;
  if (!src->value.is(Variant::State)) return ErrorCode::Type;
  const StateMetadata* m = src->value.state_metadata();
  Slot result;
  // A field that is not set gives a default slot and no error, and so does a field number above 3.
  // That bound is tested before the shift. For c = 2 the bit tested is 1 << 2 = 4.
  if (m && ins.c <= 3 && (m->present & (1u << ins.c)) != 0) {
    switch (ins.c) {
      case 0: result = Slot(Value::number(m->timestamp)); break;
      case 1: result = Slot(Value::string(m->source)); break;
      case 2: result = Slot(Value::number(m->weight)); break;
      case 3: result = Slot(Value::number(m->confidence)); break;
    }
  }
  *dest = std::move(result);
  return kOk;
}

ErrorCode op_set_index(Vm& vm, Frame& f, const Instruction& ins) {
  Slot* target = reg_at(f, ins.a);
  Slot* value = reg_at(f, ins.c);
  if (!target || !value) return kRegisterFault;
  if (!target->value.is(Variant::State) || ins.b > 3) return ErrorCode::Type;
  const Value& v = value->value;
  StateMetadata meta;
  // Starting from a copy of the old metadata keeps the other fields. The old object is not
  // modified; a new one is made at the end, so other holders of the old one see no change.
  if (const StateMetadata* old = target->value.state_metadata()) meta = *old;
  switch (ins.b) {
    case 0:
      if (!v.is_number()) return ErrorCode::Type;
      meta.timestamp = v.as_number();
      break;
    case 1:
      if (!v.is_string()) return ErrorCode::Type;
      meta.source = v.share<Variant::String>();
      break;
    case 2:
      // Written as a negated comparison so that NaN is refused along with negative weights. The
      // confidence test below works the same way and accepts both 0 and 1.
      if (!v.is_number() || !(v.as_number() >= 0)) return ErrorCode::Type;
      meta.weight = v.as_number();
      break;
    case 3:
      if (!v.is_number() || !(v.as_number() >= 0 && v.as_number() <= 1)) return ErrorCode::Type;
      meta.confidence = v.as_number();
      break;
  }
  // Adds this field's bit and keeps the rest: with present = 1 (timestamp only) and b = 2, the
  // result is 1 | 4 = 5.
  meta.present = static_cast<uint8_t>(meta.present | (1u << ins.b));
  // The state is copied out because the call below rewrites the register it comes from. Going
  // through write_state_register, and not assigning directly, leaves the register write to the
  // shared routine.
  BinaryState state = target->value.as_state();
  return write_state_register(vm, ins.a, state, make_rc<StateMetadata>(std::move(meta)));
}

ErrorCode op_jump_if(Vm& vm, Frame& f, const Instruction& ins, bool when) {
  Slot* cond = reg_at(f, ins.a);
  if (!cond) return kRegisterFault;
  // Only a real boolean decides a jump; numbers and empty slots are a type error, whichever way
  // the jump goes. A jump not taken leaves vm.pc as it stands.
  if (!cond->value.is_bool()) return ErrorCode::Type;
  if (cond->value.as_bool() == when) vm.pc = ins.imm;
  return kOk;
}

ErrorCode op_array_new(Vm& vm, Frame& f, const Instruction& ins) {
  if (ins.a >= f.registers.size()) return kRegisterFault;
  // The sum is made in 64 bits so that a large b cannot wrap past the check. With b = 3 and c = 2
  // the frame needs at least 5 registers. For an empty array b is not looked at.
  if (ins.c != 0 && (uint64_t{ins.b} + ins.c > f.registers.size())) return kRegisterFault;
  SlotResult r = new_array_from_registers(vm, ins.b, ins.c);
  if (!r.ok()) return r.error();
  vm.top_frame().registers[ins.a] = std::move(r.slot);
  return kOk;
}

// The element index of ARRAY_GET and ARRAY_SET: a number at least 0 without a fraction.
bool array_index(const Value& v, uint64_t* out) {
  if (!v.is_number()) return false;
  double d = v.as_number();
  // The negated test also catches NaN. 2.5 fails because truncation changes it, while infinity
  // passes both tests and is handled next.
  if (!(d >= 0) || std::trunc(d) != d) return false;
  // From 2^64 upwards the cast would be undefined, so the index saturates at the largest value.
  // Such an index then fails the size check with Limit, as one that is too large, and not with
  // Type.
  if (d >= 18446744073709551616.0) {
    *out = ~uint64_t{0};
    return true;
  }
  *out = static_cast<uint64_t>(d);
  return true;
}

ErrorCode op_array_get(Frame& f, const Instruction& ins) {
  Slot* arr = reg_at(f, ins.a);
  Slot* idx = reg_at(f, ins.b);
  Slot* dest = reg_at(f, ins.c);
  if (!arr || !idx || !dest) return kRegisterFault;
  uint64_t i = 0;
  if (!arr->value.is(Variant::Array) || !array_index(idx->value, &i)) return ErrorCode::Type;
  SharedArray* a = arr->value.get<Variant::Array>();
  // The element is copied out under the lock and stored after it is released. If the destination
  // is the array's own register, the store may drop the last reference to the array, which must
  // not happen while its lock is held.
  Slot element;
  {
    auto guard = a->lock.lock();
    if (i >= a->object.size()) return ErrorCode::Limit;
    element = a->object.element(i);
  }
  *dest = std::move(element);
  return kOk;
}

ErrorCode op_array_set(Vm& vm, Frame& f, const Instruction& ins) {
  // Tested before the operands, so with several live paths this code is returned even for a bad
  // register.
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  Slot* arr = reg_at(f, ins.a);
  Slot* idx = reg_at(f, ins.b);
  Slot* val = reg_at(f, ins.c);
  if (!arr || !idx || !val) return kRegisterFault;
  uint64_t i = 0;
  if (!arr->value.is(Variant::Array) || !array_index(idx->value, &i)) return ErrorCode::Type;
  Value array = arr->value;  // keeps the array alive across the checks
  Slot stored = *val;
  SharedArray* a = array.get<Variant::Array>();
  {
    auto guard = a->lock.lock();
    // The bounds are checked twice because the lock is dropped around check_container_store, and
    // the array may change in between. This first test lets a bad index be reported ahead of a
    // refused store; the second one is what protects the replacement.
    if (i >= a->object.size()) return ErrorCode::Limit;
  }
  if (ErrorCode e = check_container_store(vm, array, stored); e != kOk) return e;
  Slot old;
  {
    auto guard = a->lock.lock();
    if (i >= a->object.size()) return ErrorCode::Limit;
    if (a->object.frozen) return ErrorCode::UnsupportedOperation;
    // The barrier runs before the replacement, while the old element is still in the array, and
    // under the same lock. It applies only to arrays that have a collector cell.
    if (a->object.cell) collector_write_barrier_of(a->object.cell);
    old = a->object.replace(i, std::move(stored));
  }
  return kOk;  // the old element is released outside the lock
}

ErrorCode op_print(Vm& vm, Frame& f, const Instruction& ins) {
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  Slot* src = reg_at(f, ins.a);
  if (!src) return kRegisterFault;
  // isolate_value works on a copy, so printing does not change what the register holds.
  Slot copy = *src;
  if (ErrorCode e = isolate_value(copy, remaining_budget(vm), ErrorCode::UnresolvedValue, false);
      e != kOk) {
    return e;
  }
  return print_value(vm, copy);
}

// While differentiating, arithmetic with a plain number on a value that depends on the
// tape's input would silently cut the gradient; it is refused instead, pointing to the
// recorded tensor form.
bool on_tape(const Slot& s) { return derivation_on_tape(s.derivation); }
// b is null for a unary operation. Outside recording nothing is refused, whatever the operands
// depend on.
bool refuses_untaped_arithmetic(const Vm& vm, const Slot& a, const Slot* b) {
  return vm.recording && (on_tape(a) || (b && on_tape(*b)));
}
[[gnu::noinline]] ErrorCode refuse_untaped_arithmetic(Vm& vm) {
  vm.assert_message =
      "arithmetic with a number is not recorded for differentiation; use tensor_add, "
      "tensor_sub, tensor_mul or tensor_div with tensor(number)";
  return ErrorCode::UnsupportedOperation;
}

ErrorCode op_binary_family(Vm& vm, Frame& f, const Instruction& ins) {
  if (ins.opcode == Opcode::UNARY) {
    Slot* src = reg_at(f, ins.a);
    if (!src || ins.b >= f.registers.size()) return kRegisterFault;
    // The operand is copied because the destination may be the same register, and the derivation
    // step still needs the operand after the result has been written. The two-operand form below
    // copies both sides for the same reason.
    Slot operand = *src;
    if (ins.imm == 0 && refuses_untaped_arithmetic(vm, operand, nullptr)) {
      return refuse_untaped_arithmetic(vm);
    }
    Slot out;
    if (ErrorCode e = apply_unary_value_operation(vm, operand, ins.imm, out); e != kOk) return e;
    Slot& dest = vm.top_frame().registers[ins.b];
    dest = std::move(out);
    if (operand.derivation) {
      return attach_operation_derivation(vm, "unary", operand, nullptr, ins.line, dest);
    }
    return kOk;
  }
  Slot* l = reg_at(f, ins.a);
  Slot* r = reg_at(f, ins.b);
  if (!l || !r || ins.c >= f.registers.size()) return kRegisterFault;
  Slot left = *l;
  Slot right = *r;
  const bool binary = ins.opcode == Opcode::BINARY;
  // Comparisons and binary operations above 3 are not refused here. A pair of tensors is let
  // through because record_binary_tape handles it further down; a tensor with a plain number on
  // the tape is stopped.
  if (binary && ins.imm <= 3 &&
      !(left.value.is(Variant::Tensor) && right.value.is(Variant::Tensor)) &&
      refuses_untaped_arithmetic(vm, left, &right)) {
    return refuse_untaped_arithmetic(vm);
  }
  Slot out;
  if (ErrorCode e = apply_value_operation(vm, left, right, binary ? 0 : 1, ins.imm, out); e != kOk) {
    return e;
  }
  // This path returns before attach_operation_derivation, leaving the derivation of the result to
  // record_binary_tape. The register is written only after the recording has succeeded.
  if (binary && vm.recording && left.value.is(Variant::Tensor) && right.value.is(Variant::Tensor)) {
    if (ErrorCode e = record_binary_tape(vm, ins.imm, left, right, out); e != kOk) return e;
    vm.top_frame().registers[ins.c] = std::move(out);
    return kOk;
  }
  Slot& dest = vm.top_frame().registers[ins.c];
  dest = std::move(out);
  if (left.derivation || right.derivation) {
    return attach_operation_derivation(vm, binary ? "binary" : "compare", left, &right, ins.line,
                                       dest);
  }
  return kOk;
}

// ---- Calls and returns ------------------------------------------------------------------------

ErrorCode op_call(Vm& vm, const Instruction& ins) {
  const bytecode::Chunk& chunk = *vm.chunk;
  if (ins.b >= chunk.functions.size()) fatal("CALL names a function beyond the function list");
  const bytecode::FunctionInfo& fn = chunk.functions[ins.b];
  if (ins.imm != fn.arity) return ErrorCode::Type;
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  // The argument loop below writes the callee's registers without a bounds check of its own, so
  // the callee must have at least as many registers as arguments. The caller's range is checked
  // likewise: c = 6 with 3 arguments needs 9 registers.
  if (vm.register_counts[ins.b] < ins.imm) return ErrorCode::Format;
  Frame& caller = vm.top_frame();
  if (ins.a >= caller.registers.size()) return kRegisterFault;
  if (ins.imm != 0 && uint64_t{ins.c} + ins.imm > caller.registers.size()) return kRegisterFault;
  if (!vm.construction_stack.empty()) {
    if (ErrorCode e = check_call_arguments_under_construction(vm, ins); e != kOk) return e;
  }
  // vm.pc and register a are stored in the new frame as the place to resume and the register for
  // the result; op_return reads them back. This has to happen before vm.pc is overwritten below.
  if (ErrorCode e = push_call_frame(vm, ins.b, vm.pc, ins.a, MethodIdentity{}); e != kOk) return e;
  // The frame vector never reallocates (its capacity covers the frame limit), so `caller`
  // stays valid across the push.
  Frame& callee = vm.frames.back();
  for (uint32_t i = 0; i < ins.imm; ++i) {
    // With c = 4 and two arguments, caller registers 4 and 5 become callee registers 0 and 1.
    callee.registers[i] = caller.registers[ins.c + i];
    const RegisterHistory& h = caller.histories[ins.c + i];
    // A history without snapshots still passes on its mode and parameter, so the settings follow
    // the argument into the callee. Nothing is charged for that, and it cannot fail.
    if (h.snapshots.empty()) {
      callee.histories[i].mode = h.mode;
      callee.histories[i].parameter = h.parameter;
    } else if (ErrorCode e = copy_register_history(vm, callee.histories[i], h); e != kOk) {
      pop_frame(vm);  // the copied snapshots are charged afresh; a refusal undoes the call
      return e;
    }
  }
  // Set last, so a call refused at any earlier step leaves vm.pc where it was.
  vm.pc = fn.entry;
  return kOk;
}

ErrorCode op_return(Vm& vm, const Instruction& ins) {
  Frame& top = vm.top_frame();
  Slot* src = reg_at(top, ins.a);
  if (!src) return kRegisterFault;
  // Frames of methods, generators and async bodies need more than a plain return, and so does a
  // frame belonging to the newest construction record: a record at depth 2 matches when three
  // frames are on the stack. The decision is made before the pop because it reads the frame and
  // the stack size.
  if (top.method.present || top.generator_body || top.async_body ||
      (!vm.construction_records.empty() &&
       vm.construction_records.back().frame_depth + 1 == vm.frames.size())) {
    return execute_family_opcode(vm, ins);
  }
  Slot value = *src;
  // The last frame is not popped. The machine stops with its result set and still has the one
  // frame that execute_instruction insists on.
  if (vm.frames.size() == 1) {
    vm.result = std::move(value);
    vm.running = false;
    return kOk;
  }
  // These are read out, like the value above, because `top` refers to the frame that pop_frame
  // removes.
  uint32_t rr = top.return_register;
  uint64_t rpc = top.return_pc;
  pop_frame(vm);
  Frame& caller = vm.frames.back();
  if (rr >= caller.registers.size()) return kRegisterFault;
  caller.registers[rr] = std::move(value);
  vm.pc = rpc;
  return kOk;
}

ErrorCode op_load_function(Frame& f, const Instruction& ins) {
  Slot* dest = reg_at(f, ins.a);
  if (!dest) return kRegisterFault;
  *dest = Slot(Value::function(ins.b));
  return kOk;
}

}  // namespace

ErrorCode execute_instruction(Vm& vm, const Instruction& ins) {
  if (ErrorCode e = run_collection_rule(vm, ins); e != kOk) return e;
  if (vm.chunk->version == 6) {
    if (ErrorCode e = check_member_context(vm, ins); e != kOk) return e;
  }
  // The refusal comes before the opcode's case, so a forbidden instruction does none of its own
  // work. The depth is raised by call_function_for_host, and functions called from the plan
  // function stay under the same filter.
  if (vm.host_call_depth > 0 && !restricted_allows(ins.opcode)) {
    return ErrorCode::UnsupportedOperation;
  }
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  Frame& f = vm.frames.back();
  switch (ins.opcode) {
    case Opcode::NOP: return kOk;
    case Opcode::LOAD_CONST: return op_load_const(vm, f, ins);
    case Opcode::MOVE: return op_move(vm, f, ins);
    case Opcode::GET_FIELD: return op_get_field(f, ins);
    case Opcode::GET_INDEX: return op_get_index(f, ins);
    case Opcode::SET_INDEX: return op_set_index(vm, f, ins);
    case Opcode::BINARY:
    case Opcode::UNARY:
    case Opcode::COMPARE: return op_binary_family(vm, f, ins);
    case Opcode::JUMP: vm.pc = ins.imm; return kOk;
    case Opcode::JUMP_IF_TRUE: return op_jump_if(vm, f, ins, true);
    case Opcode::JUMP_IF_FALSE: return op_jump_if(vm, f, ins, false);
    case Opcode::ARRAY_NEW: return op_array_new(vm, f, ins);
    case Opcode::ARRAY_GET: return op_array_get(f, ins);
    case Opcode::ARRAY_SET: return op_array_set(vm, f, ins);
    case Opcode::PRINT: return op_print(vm, f, ins);
    // HALT leaves vm.result untouched, unlike a RETURN from the last frame, which sets it.
    case Opcode::HALT: vm.running = false; return kOk;
    case Opcode::CALL: return op_call(vm, ins);
    case Opcode::RETURN: return op_return(vm, ins);
    case Opcode::LOAD_FUNCTION: return op_load_function(f, ins);
    case Opcode::HOST_CALL: return step_host_call(vm, f, ins);
    // Listed so that it is refused here and does not fall through to the family handlers.
    case Opcode::COUNT: return ErrorCode::UnsupportedOperation;
    default: return execute_family_opcode(vm, ins);
  }
}

}  // namespace tuvo::vm
