// The instruction loop and `run_vm`.
//
// Before each instruction the loop checks, in this order: nested-run completion, the memory
// limit, the cancel flag, the instruction budget and the instruction pointer; then it stops
// at the breakpoint line, advances the pointer, counts the opcode and runs the step. Every
// check is a plain field test (two of them atomic loads) and nothing here allocates.
//
// The most frequent plain opcodes on plain numbers and booleans are carried out right here
// when nothing can make their step differ from the general one: not a version-6 chunk (whose
// steps run member checks), not a restricted run, and a collection rule that has nothing to
// do. Everything else goes through `execute_instruction`.
#include <cmath>
#include <cstddef>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytecode/verifier.hpp"
#include "platform/fatal.hpp"
#include "vm/collector_records.hpp"
#include "vm/vm.hpp"
#include "vm/vm_step.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

namespace {

// A value that holds no reference (null, number, bool): overwriting it releases nothing.
[[gnu::always_inline]] inline bool holds_no_reference(const Value& v) {
  return static_cast<uint8_t>(v.variant()) <= static_cast<uint8_t>(Variant::Bool);
}

// Whether a slot carries none of its four side-data links. The links are the slot's first
// 32 bytes, four pointers that are null when absent, so one vector test covers them all.
static_assert(sizeof(Rc<Derivation>) == 8 && offsetof(Slot, derivation) == 0 &&
                  offsetof(Slot, information) == 8 && offsetof(Slot, claim) == 16 &&
                  offsetof(Slot, planned_effect) == 24,
              "the links of a slot are its first four words");
[[gnu::always_inline]] inline bool plain(const Slot& s) {
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const __m128i*>(&s);
  __m128i any = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
  return !s.has_links();
#endif
}
// Both slots carry no links.
[[gnu::always_inline]] inline bool plain2(const Slot& a, const Slot& b) {
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const __m128i*>(&a);
  const auto* q = reinterpret_cast<const __m128i*>(&b);
  __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
  return !a.has_links() && !b.has_links();
#endif
}

// Replaces a register that holds links or references: the general assignment.
[[gnu::noinline]] void assign_register(Slot& dest, Value v) { dest = Slot(std::move(v)); }

[[gnu::noinline]] void copy_register(Slot& dest, const Slot& src) { dest = src; }
[[gnu::noinline]] void move_register(Slot& dest, Slot& src) { dest = std::move(src); }

// Writes a number or boolean into a register. A register that holds a plain value without
// references and without links has nothing to release, so the new value is built right in
// its place.
[[gnu::always_inline]] inline void store_number(Slot& dest, double z) {
  if (plain(dest) && holds_no_reference(dest.value)) [[likely]] {
    ::new (static_cast<void*>(&dest.value)) Value(Value::number(z));
  } else {
    assign_register(dest, Value::number(z));
  }
}
[[gnu::always_inline]] inline void store_bool(Slot& dest, bool b) {
  if (plain(dest) && holds_no_reference(dest.value)) [[likely]] {
    ::new (static_cast<void*>(&dest.value)) Value(Value::boolean(b));
  } else {
    assign_register(dest, Value::boolean(b));
  }
}

// The failure of an instruction: the message a host call left, else the code's name.
[[gnu::noinline]] ErrorCode fail_instruction(Vm& vm, ErrorCode code, const Instruction& ins) {
  std::string message;
  if (vm.assert_message) {
    message = std::move(*vm.assert_message);
    vm.assert_message.reset();
  } else {
    message = std::string(error_code_name(code));
  }
  const uint8_t op = bytecode::opcode_byte(ins.opcode);
  return record_instruction_error(vm, code, vm.pc - 1, op, ins.line, bytecode::opcode_name(op),
                                  std::move(message));
}

[[gnu::noinline]] ErrorCode fail_loop(Vm& vm, ErrorCode code, std::string_view message) {
  return record_loop_error(vm, code, vm.pc, message);
}

// Whether the fast forms may run: not a version-6 chunk (whose steps run member checks), not
// a restricted run, not a single step, and a collection rule that certainly does nothing (no
// pass running and few new class instances; the memory in use, at most half the limit, is
// tested per instruction).
// The smallest published heap use at which `reserved + used > limit`: 0 when the reserved
// bytes alone pass the limit.
inline uint64_t memory_failure_bound(uint64_t limit, uint64_t reserved) {
  if (reserved > limit) return 0;
  uint64_t room = limit - reserved;
  return room == UINT64_MAX ? UINT64_MAX : room + 1;
}

bool fast_forms_allowed(const Vm& vm, bool single_step) {
  const CollectorOwner* owner = vm.collector_owner.get();
  bool collector_idle =
      owner == nullptr || owner->collector_state.load(std::memory_order_acquire) == 0;
  return !single_step && vm.chunk->version != 6 && vm.host_call_depth == 0 &&
         vm.instance_count < 64 && collector_idle && !vm.frames.empty();
}

}  // namespace

// The loop keeps in locals what only the general step can change (the instruction pointer
// and counter, the limits, the top frame's registers, the breakpoint) and writes the pointer
// and the counter back before every general step and every return. The checks themselves run
// before every instruction, in their order; the memory in use and the cancel flag are read
// afresh each time, since other threads change them.
//
// Dispatch is threaded: every fast form ends with its own copy of the checks and its own
// indirect jump to the next instruction's form.
[[gnu::flatten]] ErrorCode interpret_loop(Vm& vm, bool single_step) {
  if (!vm.running) return ErrorCode::Ok;
  const Instruction* const code = vm.code;
  const uint64_t size = vm.code_size;
  const bytecode::Chunk& chunk = *vm.chunk;
  const uint64_t nconstants = chunk.constants.size();
  const uint64_t nfunctions = chunk.functions.size();

#define TUVO_FAST_OPCODES(X) \
  X(NOP) X(JUMP) X(JUMP_IF_TRUE) X(JUMP_IF_FALSE) X(LOAD_CONST) X(MOVE) X(BINARY) X(COMPARE) \
  X(CALL) X(RETURN)
  // One entry per opcode byte 0..90: the general step for all but the fast forms.
  const void* fast_table[bytecode::kOpcodeCount + 1];
  for (const void*& entry : fast_table) entry = &&general;
#define TUVO_SET_FAST(op) fast_table[bytecode::opcode_byte(Opcode::op)] = &&fast_##op;
  TUVO_FAST_OPCODES(TUVO_SET_FAST)
#undef TUVO_SET_FAST

  // ---- Locals that only the general step changes ------------------------------------------
  uint64_t pc;
  uint64_t count;
  uint64_t limit;
  // The memory check `reserved + used > memory_limit` as `used >= memory_fail_at`, and the
  // fast forms' condition (allowed, and `reserved + used` at most half the limit) as
  // `used < fast_below`; both bounds are fixed while only fast forms run.
  uint64_t memory_fail_at;
  uint64_t fast_below;
  const Heap* heap;
  const CancelFlag* cancel;
  Slot* regs;
  uint64_t nregs;
  uint64_t breakpoint_key;  // the breakpoint line, or 2^32 (no line) when none is set
  const Instruction* ins;

#define TUVO_LOAD_FRAME()                \
  do {                                   \
    Frame& top = vm.frames.back();       \
    regs = top.registers.data();         \
    nregs = top.registers.size();        \
  } while (0)

#define TUVO_LOAD_STATE()                                                                 \
  do {                                                                                    \
    pc = vm.pc;                                                                           \
    count = vm.instructions;                                                              \
    limit = vm.instruction_limit;                                                         \
    memory_fail_at = memory_failure_bound(vm.memory_limit, vm.reserved_bytes);            \
    fast_below = fast_forms_allowed(vm, single_step)                                      \
                     ? memory_failure_bound(vm.memory_limit >> 1, vm.reserved_bytes)      \
                     : 0;                                                                 \
    heap = vm.heap.get();                                                                 \
    cancel = vm.cancel_flag.get();                                                        \
    breakpoint_key = vm.breakpoint ? uint64_t{*vm.breakpoint} : (uint64_t{1} << 32);      \
    if (!vm.frames.empty()) {                                                             \
      TUVO_LOAD_FRAME();                                                                  \
    } else {                                                                              \
      regs = nullptr;                                                                     \
      nregs = 0;                                                                          \
    }                                                                                     \
  } while (0)

#define TUVO_SAVE_STATE() \
  do {                    \
    vm.pc = pc;           \
    vm.instructions = count; \
  } while (0)

  // The checks before an instruction, in their order, then the dispatch to its form.
#define TUVO_NEXT()                                                                       \
  do {                                                                                    \
    if (vm.nested && vm.frames.size() <= vm.nested_base) {                                \
      TUVO_SAVE_STATE();                                                                  \
      vm.nested = false;                                                                  \
      return ErrorCode::Ok;                                                               \
    }                                                                                     \
    const uint64_t used = heap->used_mirror.load(std::memory_order_acquire);              \
    if (used >= memory_fail_at) [[unlikely]] {                                            \
      TUVO_SAVE_STATE();                                                                  \
      return fail_loop(vm, ErrorCode::Oom, kMsgMemoryLimit);                              \
    }                                                                                     \
    if (cancel->set.load(std::memory_order_acquire)) [[unlikely]] {                       \
      TUVO_SAVE_STATE();                                                                  \
      return fail_loop(vm, ErrorCode::Cancelled, kMsgCancelled);                          \
    }                                                                                     \
    if (count++ >= limit) [[unlikely]] {                                                  \
      TUVO_SAVE_STATE();                                                                  \
      return fail_loop(vm, ErrorCode::Limit, kMsgInstructionLimit);                       \
    }                                                                                     \
    if (pc >= size) [[unlikely]] {                                                        \
      TUVO_SAVE_STATE();                                                                  \
      return fail_loop(vm, ErrorCode::Jump, kMsgPcOutOfRange);                            \
    }                                                                                     \
    /* The chunk never changes while a machine uses it: the instruction is read in place. */ \
    ins = &code[pc];                                                                      \
    if (uint64_t{ins->line} == breakpoint_key) [[unlikely]] {                             \
      TUVO_SAVE_STATE();                                                                  \
      vm.running = false;                                                                 \
      vm.breakpoint_hit = true;                                                           \
      return ErrorCode::Ok;                                                               \
    }                                                                                     \
    ++pc;                                                                                 \
    const uint8_t op = bytecode::opcode_byte(ins->opcode);                                \
    ++vm.opcode_counts[op];                                                               \
    if (used < fast_below) goto* fast_table[op];                                          \
    goto general;                                                                         \
  } while (0)

  TUVO_LOAD_STATE();
  TUVO_NEXT();

  // ---- Fast forms ------------------------------------------------------------------------------
  // Each one completes the instruction exactly as the general step would, or leaves it to the
  // general step untouched.
fast_NOP:
  TUVO_NEXT();
fast_JUMP:
  pc = ins->imm;
  TUVO_NEXT();
fast_JUMP_IF_TRUE:
fast_JUMP_IF_FALSE: {
  if (ins->a >= nregs) goto general;
  const Value& v = regs[ins->a].value;
  if (!v.is_bool()) goto general;
  if (v.as_bool() == (ins->opcode == Opcode::JUMP_IF_TRUE)) pc = ins->imm;
  TUVO_NEXT();
}
fast_LOAD_CONST: {
  if (ins->a >= nregs || ins->imm >= nconstants) goto general;
  const bytecode::Constant& k = chunk.constants[ins->imm];
  if (k.is_number()) {
    store_number(regs[ins->a], k.as_number());
  } else if (k.is_bool()) {
    store_bool(regs[ins->a], k.as_bool());
  } else {
    goto general;
  }
  TUVO_NEXT();
}
fast_MOVE: {
  if (ins->a >= nregs || ins->b >= nregs) goto general;
  if (ins->a != ins->b) {
    Slot& dest = regs[ins->a];
    const Slot& src = regs[ins->b];
    if (plain2(dest, src) && holds_no_reference(dest.value) &&
        holds_no_reference(src.value)) [[likely]] {
      ::new (static_cast<void*>(&dest.value)) Value(src.value);
    } else {
      copy_register(dest, src);
    }
    RegisterHistory* hist = vm.frames.back().histories.data();
    RegisterHistory& hd = hist[ins->a];
    const RegisterHistory& hs = hist[ins->b];
    if (hd.snapshots.empty() && hs.snapshots.empty()) {
      hd.mode = hs.mode;
      hd.parameter = hs.parameter;
    } else {
      hd = hs;
    }
  }
  TUVO_NEXT();
}
fast_BINARY: {
  if (ins->a >= nregs || ins->b >= nregs || ins->c >= nregs) goto general;
  const Slot& l = regs[ins->a];
  const Slot& r = regs[ins->b];
  if (!l.value.is_number() || !r.value.is_number() || !plain2(l, r)) goto general;
  const double x = l.value.as_number();
  const double y = r.value.as_number();
  double z;
  switch (ins->imm) {
    case 0: z = x + y; break;
    case 1: z = x - y; break;
    case 2: z = x * y; break;
    case 3:
      if (y == 0) goto general;  // the general step reports the division by zero
      z = x / y;
      break;
    default: goto general;
  }
  store_number(regs[ins->c], z);
  TUVO_NEXT();
}
fast_COMPARE: {
  if (ins->a >= nregs || ins->b >= nregs || ins->c >= nregs) goto general;
  const Slot& l = regs[ins->a];
  const Slot& r = regs[ins->b];
  if (!l.value.is_number() || !r.value.is_number() || !plain2(l, r)) goto general;
  const double x = l.value.as_number();
  const double y = r.value.as_number();
  bool z;
  switch (ins->imm) {
    case 2: z = x < y; break;
    case 3: z = x <= y; break;
    case 4: z = x > y; break;
    case 5: z = x >= y; break;
    default: goto general;
  }
  store_bool(regs[ins->c], z);
  TUVO_NEXT();
}

fast_CALL: {
  const uint32_t fn = ins->b;
  const uint32_t argc = ins->imm;
  if (fn >= nfunctions) goto general;
  const bytecode::FunctionInfo& info = chunk.functions[fn];
  if (argc != info.arity || vm.frames.size() >= kMaxFrames || vm.register_counts[fn] < argc ||
      ins->a >= nregs || (argc != 0 && uint64_t{ins->c} + argc > nregs) ||
      !vm.objects_under_construction.empty()) {
    goto general;  // the general step reports what is wrong
  }
  // Frames never move while others are pushed, so the caller's files stay where they are.
  const RegisterHistory* hist = vm.frames.back().histories.data();
  Frame& callee = vm.frames.push_recycled(static_cast<uint32_t>(vm.register_counts[fn]));
  callee.return_pc = pc;
  callee.return_register = ins->a;
  callee.function = fn;
  for (uint32_t i = 0; i < argc; ++i) {
    Slot& dest = callee.registers[i];
    const Slot& src = regs[ins->c + i];
    if (plain(src) && holds_no_reference(src.value)) [[likely]] {
      ::new (static_cast<void*>(&dest.value)) Value(src.value);  // dest is a fresh null
    } else {
      copy_register(dest, src);
    }
    const RegisterHistory& hs = hist[ins->c + i];
    if (!hs.snapshots.empty() || hs.mode != 0 || hs.parameter != 0) callee.histories[i] = hs;
  }
  pc = info.entry;
  TUVO_LOAD_FRAME();
  TUVO_NEXT();
}
fast_RETURN: {
  if (ins->a >= nregs || vm.frames.size() < 2 || !vm.pending_initialisers.empty()) goto general;
  Frame& top = vm.frames.back();
  if (top.method.present || top.generator_body || top.async_body) goto general;
  Frame& caller = vm.frames[vm.frames.size() - 2];
  const uint32_t rr = top.return_register;
  if (rr >= caller.registers.size()) goto general;
  const uint64_t return_pc = top.return_pc;
  Slot& src = regs[ins->a];
  Slot& dest = caller.registers[rr];
  if (plain2(src, dest) && holds_no_reference(src.value) &&
      holds_no_reference(dest.value)) [[likely]] {
    ::new (static_cast<void*>(&dest.value)) Value(src.value);
  } else {
    move_register(dest, src);
  }
  vm.frames.pop_back();
  pc = return_pc;
  TUVO_LOAD_FRAME();
  TUVO_NEXT();
}

  // ---- The general step ------------------------------------------------------------------------
general:
  TUVO_SAVE_STATE();
  if (ErrorCode rc = execute_instruction(vm, *ins); rc != ErrorCode::Ok) [[unlikely]] {
    return fail_instruction(vm, rc, *ins);
  }
  if (single_step) [[unlikely]] {
    vm.running = false;
    return ErrorCode::Ok;
  }
  if (!vm.running) return ErrorCode::Ok;
  TUVO_LOAD_STATE();
  TUVO_NEXT();

#undef TUVO_NEXT
#undef TUVO_SAVE_STATE
#undef TUVO_LOAD_STATE
#undef TUVO_LOAD_FRAME
#undef TUVO_FAST_OPCODES
}

ErrorCode run_vm(Vm& vm) {
  if (auto error = bytecode::verify_chunk(vm.chunk)) {
    return record_instruction_error(vm, error->code, error->instruction, error->opcode, error->line,
                                    "execute", error->message);
  }
  if (!vm.workers_enabled) return interpret_loop(vm, false);
  // The run's work queue, shared by every task forked in it.
  vm.work_queue = make_rc<WorkQueue>();
  vm.work_signal = make_rc<WorkSignal>();
  ErrorCode result = interpret_loop(vm, false);
  {
    auto guard = vm.work_queue->lock.lock("work queue lock poisoned");
    vm.work_queue->shutdown = true;
  }
  vm.work_signal->word.fetch_add(1, std::memory_order_acq_rel);
  vm.work_queue.reset();
  vm.work_signal.reset();
  return result;
}

}  // namespace tuvo::vm
