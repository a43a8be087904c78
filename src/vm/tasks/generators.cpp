// Generators (GENERATOR, NEXT, YIELD), asynchronous functions (ASYNC, AWAIT, RUN_ASYNC) and
// RETURN from the frames they run. A running body's frame holds its generator or future in
// `body_owner`; YIELD, AWAIT and RETURN act only on that frame's own one, so an ordinary
// frame is never saved into an object or popped without writing its caller's register.
#include <algorithm>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/exec/calls_lazy.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/objects/object_model.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

namespace {

// Switches between a caller's frame and a resumable body's frame, keeping the body's registers in
// its object in between. GENERATOR and ASYNC only build the saved registers and run nothing. NEXT
// pushes a frame filled from them, and YIELD writes them back, pops the frame and hands the caller
// a pair. AWAIT saves in the same way but hands over no pair; the futures queue later pushes a
// fresh frame for the body. RETURN marks the object finished or done, and both NEXT and AWAIT test
// that state before anything is resumed.
constexpr ErrorCode kOk = ErrorCode::Ok;

// The saved registers of a new generator or future: `count` nulls with the arguments of the
// instruction in registers 1 to imm. 4 for an arity mismatch, 13 when the count leaves no
// room for the last argument.
ErrorCode body_registers(Vm& vm, const bytecode::Instruction& ins, uint64_t count,
                         std::vector<Slot>& out) {
  const bytecode::Chunk& chunk = *vm.chunk;
  if (ins.b >= chunk.functions.size()) fatal("a function operand beyond the function list");
  if (ins.imm != chunk.functions[ins.b].arity) return ErrorCode::Type;
  // Register 0 is reserved for the object, so two arguments need a count of at least 3; a count of
  // 2 is refused.
  if (count <= ins.imm) return ErrorCode::Format;
  Frame& f = vm.top_frame();
  // Checked here for both creating opcodes, which later write register `a` without a test of their
  // own.
  if (ins.a >= f.registers.size()) return kRegisterFault;
  // The sum is made in 64 bits so that a large `c` cannot wrap past the check. With no arguments
  // `c` is not looked at.
  if (ins.imm != 0 && uint64_t{ins.c} + ins.imm > f.registers.size()) return kRegisterFault;
  out.assign(count, Slot());
  for (uint32_t i = 0; i < ins.imm; ++i) out[i + 1] = f.registers[ins.c + i];
  return kOk;
}

bool owns(const Frame& f, const GeneratorObject* g) {
  return f.generator_body && f.body_owner.is(Variant::Generator) &&
         f.body_owner.get<Variant::Generator>() == g;
}

// Stricter than the generator form: register 0 must still hold the future. A body that overwrote
// it gets 4 from a RETURN, or from an AWAIT that would suspend.
bool owns(const Frame& f, const FutureRecord* future) {
  return f.async_body && f.body_owner.is(Variant::Future) &&
         f.body_owner.get<Variant::Future>() == future && !f.registers.empty() &&
         f.registers[0].value.is(Variant::Future) &&
         f.registers[0].value.get<Variant::Future>() == future;
}

// The pair [false, "exhausted"].
SlotResult exhausted_pair(Vm& vm) {
  auto text = new_string(*vm.heap, "exhausted");
  if (!text) return text.error();
  return ok_value_pair(vm, false, Slot(Value::string(std::move(*text))));
}

}  // namespace

ErrorCode return_from_special_frame(Vm& vm, const bytecode::Instruction& ins) {
  Frame& top = vm.top_frame();
  Slot* src = reg_at(top, ins.a);
  if (!src) return kRegisterFault;
  // Member results and construction hand-offs belong to the object model.
  if (top.method.present ||
      (!vm.construction_records.empty() &&
       vm.construction_records.back().frame_depth + 1 == vm.frames.size())) {
    return return_from_member_frame(vm, ins);
  }
  if (top.async_body) {
    if (!top.body_owner.is(Variant::Future)) return ErrorCode::Type;
    Rc<FutureRecord> future = top.body_owner.share<Variant::Future>();
    if (!owns(top, future.get())) return ErrorCode::Type;
    // Copied before the pop, because `src` points into the frame being removed. `future` is
    // likewise a reference of its own, so the record outlives the frame.
    Slot value = *src;
    pop_frame(vm);
    complete_future(vm, future, std::move(value));
    return kOk;
  }
  if (top.generator_body) {
    if (vm.frames.size() == 1 || !top.body_owner.is(Variant::Generator)) return ErrorCode::Type;
    Frame& caller = vm.frames[vm.frames.size() - 2];
    if (top.return_register >= caller.registers.size()) return kRegisterFault;
    // The pair is built before anything changes, so a refused allocation leaves the generator
    // unfinished and its frame in place.
    SlotResult pair = exhausted_pair(vm);
    if (!pair.ok()) return pair.error();
    GeneratorObject& g = *top.body_owner.get<Variant::Generator>();
    {
      auto lock = g.lock.lock("generator lock poisoned");
      g.state.finished = true;
    }
    // Both return fields are read before `pop_frame`, since `top` refers to the frame that goes
    // away.
    const uint32_t rr = top.return_register;
    const uint64_t rpc = top.return_pc;
    pop_frame(vm);
    vm.frames.back().registers[rr] = std::move(pair.slot);
    vm.pc = rpc;
    return kOk;
  }
  fatal("RETURN handed over a plain frame");
}

// ---- Generators --------------------------------------------------------------------------------

ErrorCode op_generator(Vm& vm, const bytecode::Instruction& ins) {
  std::vector<Slot> saved;
  // The fallback of 0 only avoids reading past the list; `body_registers` stops on the same index
  // before the count matters.
  const uint32_t declared =
      ins.b < vm.chunk->functions.size() ? vm.chunk->functions[ins.b].registers : 0;
  if (ErrorCode e = body_registers(vm, ins, declared, saved); e != kOk) return e;
  Rc<GeneratorObject> g = make_rc<GeneratorObject>();
  g->state.saved_registers = std::move(saved);
  // The first NEXT resumes like any later one: it starts at the function's entry, with the
  // arguments as the saved registers.
  g->state.resume_pc = vm.chunk->functions[ins.b].entry;
  g->state.function = ins.b;
  ManagedContext ctx = managed_context(vm);
  if (ErrorCode e = register_managed(ctx, ManagedKind::Generator, weak_any(g)); e != kOk) return e;
  vm.top_frame().registers[ins.a] = Slot(Value::shared<Variant::Generator>(std::move(g)));
  return kOk;
}

ErrorCode op_next(Vm& vm, const bytecode::Instruction& ins) {
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  Frame& f = vm.top_frame();
  Slot* src = reg_at(f, ins.a);
  if (!src || ins.b >= f.registers.size()) return kRegisterFault;
  if (!src->value.is(Variant::Generator)) return ErrorCode::Type;
  const Value generator = src->value;
  GeneratorObject& g = *generator.get<Variant::Generator>();
  std::vector<Slot> saved;
  uint64_t resume_pc;
  uint32_t function;
  bool finished;
  {
    auto lock = g.lock.lock("generator lock poisoned");
    // Copied and not moved out: YIELD saves only as many registers as this vector has, so an
    // emptied one would lose the body's state.
    saved = g.state.saved_registers;
    resume_pc = g.state.resume_pc;
    function = g.state.function;
    finished = g.state.finished;
  }
  if (finished) {
    SlotResult pair = exhausted_pair(vm);
    if (!pair.ok()) return pair.error();
    f.registers[ins.b] = std::move(pair.slot);
    return kOk;
  }
  if (vm.frames.size() >= kMaxFrames) return ErrorCode::Limit;
  if (function >= vm.register_counts.size()) return ErrorCode::Type;
  const auto n = static_cast<uint32_t>(std::max<uint64_t>(vm.register_counts[function], 1));
  // The current `pc` and register `b` become the frame's return point, which YIELD and RETURN read
  // back to deliver their pair.
  Frame& frame = vm.frames.push_call(n, vm.pc, ins.b, function);
  // The saved count and the frame's size come from different places, so the smaller one bounds the
  // copy: 5 saved slots and 4 registers restore registers 1 to 3.
  const size_t fit = std::min<size_t>(saved.size(), n);
  for (size_t i = 1; i < fit; ++i) frame.registers[i] = std::move(saved[i]);
  frame.registers[0] = Slot(generator);
  frame.generator_body = true;
  frame.body_owner = generator;
  vm.pc = resume_pc;
  return kOk;
}

ErrorCode op_yield(Vm& vm, const bytecode::Instruction& ins) {
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  Frame& top = vm.top_frame();
  Slot* src = reg_at(top, ins.a);
  Slot* value = reg_at(top, ins.b);
  if (!src || !value) return kRegisterFault;
  if (!src->value.is(Variant::Generator)) return ErrorCode::Type;
  GeneratorObject* g = src->value.get<Variant::Generator>();
  // A generator body on the only frame has no caller to receive the pair, so it is refused like a
  // frame that does not own the generator.
  if (!owns(top, g) || vm.frames.size() == 1) return ErrorCode::Type;
  Frame& caller = vm.frames[vm.frames.size() - 2];
  if (top.return_register >= caller.registers.size()) return kRegisterFault;
  // Made before the state is saved, so that a failure here leaves both the generator and the
  // running frame as they were.
  SlotResult pair = ok_value_pair(vm, true, *value);
  if (!pair.ok()) return pair.error();
  {
    auto lock = g->lock.lock("generator lock poisoned");
    std::vector<Slot>& saved = g->state.saved_registers;
    // `pc` already points past the YIELD, so the next NEXT goes on with the instruction after it.
    g->state.resume_pc = vm.pc;
    const size_t fit = std::min(saved.size(), top.registers.size());
    for (size_t i = 1; i < fit; ++i) saved[i] = top.registers[i];
    // Register 0 holds the generator itself; saving it would make the object keep a reference to
    // itself.
    if (!saved.empty()) saved[0] = Slot();
  }
  const uint32_t rr = top.return_register;
  const uint64_t rpc = top.return_pc;
  pop_frame(vm);
  vm.frames.back().registers[rr] = std::move(pair.slot);
  vm.pc = rpc;
  return kOk;
}

// ---- Asynchronous functions ----------------------------------------------------------------

ErrorCode op_async(Vm& vm, const bytecode::Instruction& ins) {
  FutureState state;
  // A function without a register count gets 0, which `body_registers` refuses with 13, as 0 is
  // never above the argument count.
  const uint64_t count = ins.b < vm.register_counts.size() ? vm.register_counts[ins.b] : 0;
  if (ErrorCode e = body_registers(vm, ins, count, state.slots); e != kOk) return e;
  state.resume_pc = vm.chunk->functions[ins.b].entry;
  state.function = ins.b;
  auto future = new_future(vm, std::move(state));
  // The future is registered but not queued, so the body does not start until something awaits,
  // combines or runs it.
  if (!future) return future.error();
  vm.top_frame().registers[ins.a] = Slot(Value::shared<Variant::Future>(std::move(*future)));
  return kOk;
}

ErrorCode op_await(Vm& vm, const bytecode::Instruction& ins) {
  if (vm.live_paths > 1) return ErrorCode::UnsupportedOperation;
  Frame& top = vm.top_frame();
  Slot* src = reg_at(top, ins.a);
  if (!src || ins.b >= top.registers.size()) return kRegisterFault;
  if (!src->value.is(Variant::Future)) return ErrorCode::Type;
  Rc<FutureRecord> awaited = src->value.share<Variant::Future>();
  {
    auto lock = awaited->lock.lock("future lock poisoned");
    // A done future is read in place, with no suspension, so this path works in any frame. It is
    // also how a resumed AWAIT gets its result.
    if (awaited->state.done) {
      Slot result = awaited->state.slots.empty() ? Slot() : awaited->state.slots[0];
      top.registers[ins.b] = std::move(result);
      return kOk;
    }
  }
  if (!top.async_body || !top.body_owner.is(Variant::Future)) return ErrorCode::Type;
  Rc<FutureRecord> self = top.body_owner.share<Variant::Future>();
  if (!owns(top, self.get())) return ErrorCode::Type;
  {
    auto lock = self->lock.lock("future lock poisoned");
    FutureState& s = self->state;
    // For an AWAIT at 20, `pc` is 21 and 20 is saved. The second execution finds the awaited
    // future done and fills register `b`, which this first one leaves alone.
    s.resume_pc = vm.pc - 1;  // the AWAIT runs again on resumption
    const size_t fit = std::min(s.slots.size(), top.registers.size());
    for (size_t i = 1; i < fit; ++i) s.slots[i] = top.registers[i];
    s.ready = false;
  }
  // `self` and `awaited` are references of their own, so they stay valid after the pop clears the
  // registers they came from. Queuing the awaited future starts it if nothing has yet; if it is
  // already queued, the call does nothing.
  add_future_waiter(vm, *awaited, std::move(self));
  pop_frame(vm);
  enqueue_future(vm, std::move(awaited));
  return kOk;
}

ErrorCode op_run_async(Vm& vm, const bytecode::Instruction& ins) {
  Frame& f = vm.top_frame();
  Slot* src = reg_at(f, ins.a);
  if (!src || ins.b >= f.registers.size()) return kRegisterFault;
  if (!src->value.is(Variant::Future)) return ErrorCode::Type;
  Rc<FutureRecord> future = src->value.share<Variant::Future>();
  Slot out;
  if (ErrorCode e = run_future_to_result(vm, future, out); e != kOk) return e;
  // The top frame is looked up again instead of reusing `f`, because the nested run pushes and
  // pops frames in between.
  vm.top_frame().registers[ins.b] = std::move(out);
  return kOk;
}

}  // namespace tuvo::vm
