// The instruction loop and `run_vm`.
//
// Before each instruction the loop checks, in this order: the end of a nested run, the
// memory limit, the cancel flag, the instruction budget and the instruction pointer; then it
// stops at the breakpoint line, advances the pointer, counts the opcode and runs the step.
// Every check is a plain field test (the memory in use and the cancel flag are atomic loads,
// since other threads change them) and nothing here allocates.
//
// The hottest plain opcodes on plain numbers and booleans, and calls and returns between
// plain frames, have fast forms here that do exactly what the general step
// (`execute_instruction`) does; anything they do not cover goes to the general step
// untouched. The loop keeps in locals what only the general step can change (the instruction
// pointer and counter, the limits, the top frame's registers) and writes the pointer and
// the counter back before every general step and every return. The fast forms read their
// operands from FastInstruction, registers as byte offsets; the pointer check is the
// PastEnd entry after the last instruction, which fails as the check would (the watched
// form and the checked path still test the pointer themselves).
//
// A compare followed by a conditional jump on its result, and a BINARY followed by a JUMP,
// run in one dispatch (see TUVO_FUSED_COMPARE), as does a number constant's load with the
// operation after it that reads it (TUVO_LOAD_THEN), and, in the form for chunks without
// links, an index_get with the two moves before it (f_move_move_index_get) or the one move
// of its key (f_move_index_get), and a read through two indexes (f_index_chain). In the form
// for chunks without links,
// the dispatch after a fast form leaves out the memory check (nothing but a general step can
// change its outcome there, and the one fast form that charges the heap, a string's load, is
// followed by the check) and, after a fast form that went on to the next instruction or
// returned, the cancel check (see TUVO_NEXT_STRAIGHT). While no slot the machine can reach can carry
// a link (a chunk of plain opcodes over registers without links), the fast forms skip their
// link tests, and their history work too (such a chunk switches no history on, and the form
// is taken only while every history is off).
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytecode/verifier.hpp"
#include "platform/fatal.hpp"
#include "platform/thread.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_scheduler.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_step_internal.hpp"

namespace tuvo::vm {

using bytecode::Instruction;
using bytecode::Opcode;

// The stack of a worker thread. Sanitizer builds give every frame a large red zone, so they
// get more room for the same program.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kWorkerStackBytes = uint64_t{16} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint64_t kWorkerStackBytes = uint64_t{16} << 20;
#else
constexpr uint64_t kWorkerStackBytes = uint64_t{2} << 20;
#endif
#else
constexpr uint64_t kWorkerStackBytes = uint64_t{2} << 20;
#endif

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

// Copies a value that holds no reference (null, number, boolean) over one that holds none:
// there is no count to raise or lower, so its bytes are copied as they are. The payload
// words past the first are zero in both (see Value::overwrite_inline_number), so the first
// 16 bytes (tag, auxiliary word, first payload word) are all that differ.
[[gnu::always_inline]] inline void copy_inline_value(Value& dest, const Value& src) {
  static_assert(sizeof(Value) == 40 && std::is_standard_layout_v<Value>);
  std::memcpy(static_cast<void*>(&dest), static_cast<const void*>(&src), 16);
}

// Entry to an array form: in the unlinked form nothing is tested (see TUVO_ARRAY_GET); in a
// chunk whose arrays no other thread can reach (FastForms::private_arrays) the lock is only
// read, and one held by a step of this thread or poisoned leaves the instruction to the
// general step as before; otherwise the lock is tried and taken.
[[gnu::always_inline]] inline bool enter_array(bool unlinked, bool lockless, PoisonLock& lock) {
  if (unlinked) return true;
  if (lockless) return lock.observed_free();
  return lock.try_lock_raw();
}

// The element at `i` of an array whose index was checked, as a value of its own.
[[gnu::always_inline]] inline Value element_of(const ArrayObject& o, uint64_t i) {
  return o.is_packed() ? unpack_scalar(o.packed_values()[i].bits) : o.slots()[i].value;
}

// Puts an element read from an array into a register's value: its bytes when neither holds a
// reference, else the element moved in, the register's old value released after.
[[gnu::always_inline]] inline void put_element(Value& dest, Value& element) {
  if (holds_no_reference(dest) && holds_no_reference(element)) [[likely]] {
    copy_inline_value(dest, element);
  } else {
    Value old(std::move(dest));
    ::new (static_cast<void*>(&dest)) Value(std::move(element));
  }
}

// The register at a byte offset into the register file (FastInstruction's operands).
[[gnu::always_inline]] inline Slot& at(Slot* regs, uint32_t offset) {
  return *reinterpret_cast<Slot*>(reinterpret_cast<char*>(regs) + offset);
}

// The general register assignments, kept out of the fast forms.
// A register without links takes the new value in place of its old one, which is released
// after (it may be what held the new value's referent).
[[gnu::noinline]] void assign_register(Slot& dest, Value v) {
  if (!dest.has_links()) [[likely]] {
    Value old(std::move(dest.value));
    ::new (static_cast<void*>(&dest.value)) Value(std::move(v));
    return;
  }
  dest = Slot(std::move(v));
}
// A register that holds the same slot already (the same links, kind, word and payload) is
// left as it is: the copy would raise and then lower the same counts.
[[gnu::noinline]] void copy_register(Slot& dest, const Slot& src) {
  static_assert(offsetof(Slot, value) == 32 && sizeof(Value) == 40 && sizeof(Slot) == 72);
  const auto* d = reinterpret_cast<const unsigned char*>(&dest);
  const auto* s = reinterpret_cast<const unsigned char*>(&src);
  // Bytes 33 to 35 are the value's padding, which a copy need not carry.
  if (std::memcmp(d, s, 33) == 0 && std::memcmp(d + 36, s + 36, 36) == 0) return;
  // Neither side carries a link (nearly every copy): only the value is copied, the old one
  // released after the new one is counted.
  if (!dest.has_links() && !src.has_links()) [[likely]] {
    Value old(std::move(dest.value));
    ::new (static_cast<void*>(&dest.value)) Value(src.value);
    return;
  }
  dest = src;
}
[[gnu::noinline]] void move_register(Slot& dest, Slot& src) { dest = std::move(src); }
[[gnu::noinline]] void copy_registers(Slot* dest, const Slot* src, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dest[i] = src[i];
}

// The link tests of the fast forms. `unlinked` is set while no slot the machine can reach
// carries a link (see `links_impossible`): every slot then passes them.
[[gnu::always_inline]] inline bool plain(bool unlinked, const Slot& s) {
  return unlinked || plain(s);
}
[[gnu::always_inline]] inline bool plain2(bool unlinked, const Slot& a, const Slot& b) {
  return unlinked || plain2(a, b);
}

// Writes a number or boolean into a register. A register that holds a plain value without
// references and without links has nothing to release, so the new value is built right in
// its place.
[[gnu::always_inline]] inline void store_number(bool unlinked, Slot& dest, double z) {
  if (plain(unlinked, dest) && holds_no_reference(dest.value)) [[likely]] {
    dest.value.overwrite_inline_number(z);
  } else {
    assign_register(dest, Value::number(z));
  }
}
[[gnu::always_inline]] inline void store_bool(bool unlinked, Slot& dest, bool b) {
  if (plain(unlinked, dest) && holds_no_reference(dest.value)) [[likely]] {
    dest.value.overwrite_inline_bool(b);
  } else {
    assign_register(dest, Value::boolean(b));
  }
}
[[gnu::always_inline]] inline void store_null(bool unlinked, Slot& dest) {
  if (plain(unlinked, dest) && holds_no_reference(dest.value)) [[likely]] {
    null_inline_value(dest.value);
  } else {
    assign_register(dest, Value());
  }
}
// Copies a register: in place when neither side holds references or links.
[[gnu::always_inline]] inline void copy_slot(bool unlinked, Slot& dest, const Slot& src) {
  if (plain2(unlinked, dest, src) && holds_no_reference(dest.value) &&
      holds_no_reference(src.value)) [[likely]] {
    copy_inline_value(dest.value, src.value);
  } else {
    copy_register(dest, src);
  }
}
// The history travels with the copied register.
[[gnu::always_inline]] inline void copy_history(RegisterHistory& dest, const RegisterHistory& src) {
  if (dest.snapshots.empty() && src.snapshots.empty()) [[likely]] {
    dest.mode = src.mode;
    dest.parameter = src.parameter;
  } else {
    dest = src;
  }
}

// The element index of ARRAY_GET and ARRAY_SET when it is a whole number (every other index
// is left to the general step): false otherwise. A negative whole number comes out as an
// index of 2^63 and above, and one of 2^63 and above (or beyond the conversion's range) as
// one that is not whole: the forms compare the index with the array's length, which is far
// smaller, so every index that is not a whole number below the length goes to the general
// step, as before.
[[gnu::always_inline]] inline bool whole_array_index(const Value& v, uint64_t* out) {
  if (!v.is_number()) return false;
  const double d = v.as_number();
#if defined(__SSE2__)
  // The processor's conversion: defined for every input (the integer indefinite value,
  // -2^63, for NaN and everything out of range), unlike a C++ cast.
  const int64_t i = _mm_cvttsd_si64(_mm_set_sd(d));
#else
  if (!(d >= 0) || !(d < 9007199254740992.0)) return false;
  const auto i = static_cast<int64_t>(d);
#endif
  if (static_cast<double>(i) != d) return false;  // NaN, fractions, and out of range
  *out = static_cast<uint64_t>(i);
  return true;
}

// The element reads and writes that copy references or links. Each is entered with the
// array's lock held (when `held`) and releases it; the register's or element's old contents
// are released after the lock, as the general step does.
[[gnu::noinline]] void load_element(Slot& dest, const Slot& element, PoisonLock& lock,
                                    bool held) {
  Slot copy = element;
  if (held) lock.unlock_raw();
  dest = std::move(copy);
}
[[gnu::noinline]] void store_element(Slot& element, const Slot& value, PoisonLock& lock,
                                     bool held) {
  Slot stored = value;
  Slot old = std::move(element);
  element = std::move(stored);
  if (held) lock.unlock_raw();
}

// array_push's append (ArrayObject::push of a copy of the value: the packed store or the
// slots, the growth rule, the heap charge and the write barrier), entered with the array's
// lock held (when `held`) and releasing it.
[[gnu::noinline]] ErrorCode push_element(ArrayObject& o, const Slot& value, PoisonLock& lock,
                                         bool held) {
  ErrorCode e = o.push(Slot(value));
  if (held) lock.unlock_raw();
  return e;
}

// An element of a packed array into a register that holds no reference and no links: the
// value is built in place, as the register's old one has nothing to release.
[[gnu::always_inline]] inline void load_packed(Value& dest, uint64_t bits) {
  if ((bits & kPackedReservedMask) != kPackedNull) [[likely]] {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    dest.overwrite_inline_number(d);
  } else if (bits == kPackedNull) {
    dest = Value();
  } else {
    dest.overwrite_inline_bool(bits == kPackedTrue);
  }
}
// A store into a packed array of anything but a number: packed when it can be, else the
// array switches to slots. Entered with the lock held (when `held`); the old element is
// released after the lock.
[[gnu::noinline]] void store_into_array(ArrayObject& o, uint64_t i, const Slot& value,
                                        PoisonLock& lock, bool held) {
  Slot old = o.replace(i, Slot(value));
  if (held) lock.unlock_raw();
}

// A LOAD_CONST of a string into a register without links: the new string replaces the
// register's value, whose old one is released after. False when the heap refuses the string
// (nothing changed).
[[gnu::noinline]] bool load_string(Heap& heap, Value& dest, std::string_view text) {
  RcHeader* s = new_string_header(heap, text);
  if (!s) [[unlikely]] return false;
  Value old(std::move(dest));
  ::new (static_cast<void*>(&dest)) Value(Value::string(Rc<StringObject>::adopt(s)));
  return true;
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

// The smallest published heap use at which `reserved + used > limit`: 0 when the reserved
// bytes alone pass the limit.
inline uint64_t memory_failure_bound(uint64_t limit, uint64_t reserved) {
  if (reserved > limit) return 0;
  uint64_t room = limit - reserved;
  return room == UINT64_MAX ? UINT64_MAX : room + 1;
}

// Whether the fast forms may run: not a version-6 chunk (whose steps run member checks), not
// a restricted run, not a single step, no object under construction (calls and returns then
// have checks of their own), and a collection rule that certainly does nothing (no pass
// running and few new class instances; the memory in use, at most `fast_memory_bound`, is
// tested per instruction).
bool fast_forms_allowed(const Vm& vm, bool single_step) {
  const CollectorOwner* owner = vm.collector_owner.get();
  bool collector_idle =
      owner == nullptr || owner->collector_state.load(std::memory_order_acquire) == 0;
  return !single_step && vm.chunk->version != 6 && vm.host_call_depth == 0 &&
         vm.instance_count < 64 && collector_idle && !vm.frames.empty() &&
         vm.construction_stack.empty() && vm.construction_records.empty();
}

// The memory in use up to which the collection rule certainly does nothing while the fast
// forms may run: half the limit, or three quarters of it while the machine has made no class
// instance since the last collection (between the two, the rule's count test needs one, or
// an OBJECT_NEW, and its memory test needs more than three quarters).
uint64_t fast_memory_bound(const Vm& vm) {
  const uint64_t limit = vm.memory_limit;
  return vm.instance_count == 0 ? limit - limit / 4 : limit / 2;
}

// Whether no slot the machine can reach carries a link, for as long as it runs this chunk:
// the chunk runs only opcodes that never make a link from slots without links (see
// FastForms::unlinked_opcodes), and every register holds a value without links that reaches
// no other slot (null, a number, a boolean, a string or a function). Such a chunk configures
// no history either (HISTORY_CONFIG is none of its opcodes), so when every history is off,
// empty and without a parameter, every history stays so: the fast forms then leave them alone.
bool links_impossible(const Vm& vm) {
  if (!vm.fast_forms->unlinked_opcodes) return false;
  for (const Frame& f : vm.frames) {
    for (const RegisterHistory& h : f.histories) {
      if (h.mode != 0 || h.parameter != 0 || !h.snapshots.empty()) return false;
    }
    for (const Slot& s : f.registers) {
      if (!plain(s)) return false;
      switch (s.value.variant()) {
        case Variant::Null:
        case Variant::Number:
        case Variant::Bool:
        case Variant::String:
        case Variant::Function: break;
        default: return false;
      }
    }
  }
  return true;
}

// Whether every frame of the machine holds the registers of every fast form, for as long as
// it runs this chunk in the unlinked form: its frames do now, and so does a frame of any of
// its functions. There the only frames made are those of calls (fast or general), of the
// function's register count, so each frame has all the registers any form touches.
bool registers_always_fit(const Vm& vm) {
  const uint64_t widest = vm.fast_forms->widest_need;
  // The general step's calls size their frames by the machine's counts, the fast form's by
  // the forms' own.
  for (uint64_t n : vm.register_counts) {
    if (n * sizeof(Slot) < widest) return false;
  }
  for (const FastCallee& c : vm.fast_forms->callees) {
    if (uint64_t{c.registers} * sizeof(Slot) < widest) return false;
  }
  for (const Frame& f : vm.frames) {
    if (uint64_t{f.register_count()} * sizeof(Slot) < widest) return false;
  }
  // The returns of the form then need no tests of their own either: each frame's return
  // register is one of its caller's registers and its return address at most the PastEnd
  // entry. That holds for the frames there are now (tested here) and for every frame the
  // form pushes, which only CALL does there: the fast form within its register test, the
  // general step after testing the register, and both with the address of the instruction
  // after the call. A frame's register file never changes size while the frame is active.
  for (size_t i = 1; i < vm.frames.size(); ++i) {
    const Frame& f = vm.frames[i];
    if (f.return_register >= vm.frames[i - 1].register_count() || f.return_pc > vm.code_size) {
      return false;
    }
  }
  // Nor do they test for a register charge: only the general step's calls in version-6
  // chunks charge a frame, and the fast forms never run in those (fast_forms_allowed).
  for (const Frame& f : vm.frames) {
    if (f.register_charge) return false;
  }
  return true;
}

// A nested run or a breakpoint needs a test of its own before every instruction; the loop
// runs in one of two forms, with those tests (`Watch::On`) or without them.
enum class Watch { Off, On };

inline Watch watch_needed(const Vm& vm) {
  return (vm.nested || vm.breakpoint) ? Watch::On : Watch::Off;
}

// What a loop form returns when the machine now needs the other form.
constexpr uint32_t kSwitchForm = 0xFFFFFFFFu;

struct LoopResult {
  uint32_t code;  // an ErrorCode, or kSwitchForm
};

// One form of the loop. Every helper is inlined into it (`flatten`), and every fast form keeps
// its own copy of the checks and its own jump to the next form (`no-crossjumping` stops the
// compiler from merging them back into one shared dispatch).
// `kUnlinked` is set while no slot the machine can reach can carry a link (links_impossible,
// tested when the form starts): the fast forms then skip their link tests. The general step,
// which the opcodes of such a chunk run otherwise, makes no link either, so this holds for
// the whole form. Each value is a form of its own, so neither pays for the other's tests.
// `kCount` keeps the opcode counts in the fast forms (off only for a machine whose counts
// nobody reads, see Vm::count_opcodes; the general step counts in every form). `kFits` (only
// with kUnlinked) is set while every frame the machine can have holds every register any
// instruction names (registers_always_fit): the fast forms then skip their register tests,
// and the returns their tests of the return register and address.
// Clang has no `optimize` attribute; under its AddressSanitizer, where the loop's speed is
// not the point, flattening is left out too, since it makes this file the slowest of the build.
#if defined(__clang__)
#if __has_feature(address_sanitizer)
#define TUVO_LOOP_FORM
#else
#define TUVO_LOOP_FORM [[gnu::flatten]]
#endif
#else
#define TUVO_LOOP_FORM [[gnu::flatten, gnu::optimize("no-crossjumping")]]
#endif
template <Watch kWatch, bool kUnlinked, bool kCount, bool kFits = false>
TUVO_LOOP_FORM LoopResult run_loop(Vm& vm, bool single_step) {
  constexpr bool watch = kWatch == Watch::On;
  const uint64_t size = vm.code_size;
  const FastInstruction* const code = vm.fast_forms->code.data();
  // The instruction pointer is kept as the address of the instruction (an integer, so that a
  // pointer a general step left beyond the PastEnd entry is still well defined): `code_at`
  // is the address of instruction 0, `code_end` that of the PastEnd entry. A step sets the
  // pointer to a 32-bit operand, a function's entry or a return address, far below the
  // 2^59 at which the address would wrap.
  const uintptr_t code_at = reinterpret_cast<uintptr_t>(code);
  const uintptr_t code_end = code_at + size * sizeof(FastInstruction);
  // The chunk's own instructions, for the general step, the error records and breakpoints.
  const Instruction* const chunk_code = vm.chunk->instructions.data();
  const double* const numbers = vm.fast_forms->numbers.data();
  const std::string_view* const texts = vm.fast_forms->texts.data();
  const FastCallee* const callees = vm.fast_forms->callees.data();
  constexpr bool unlinked = kUnlinked;
  // The array forms take no lock (see enter_array).
  const bool lockless = unlinked || vm.fast_forms->private_arrays;

  // One entry per form.
  static_assert(static_cast<uint32_t>(FastForm::Count) == 63);
  const void* const form_table[] = {
      &&general,    &&f_nop,   &&f_jump,     &&f_jump_if_true, &&f_jump_if_false,
      &&f_load_number, &&f_load_true, &&f_load_false, &&f_move,
      &&f_add,      &&f_sub,   &&f_mul,      &&f_div,
      &&f_lt,       &&f_le,    &&f_gt,       &&f_ge,
      &&f_call,     &&f_return, &&f_array_get, &&f_array_set, &&f_past_end,
      &&f_lt_if_false, &&f_le_if_false, &&f_gt_if_false, &&f_ge_if_false,
      &&f_lt_if_true,  &&f_le_if_true,  &&f_gt_if_true,  &&f_ge_if_true,
      &&k_add,      &&k_sub,   &&k_mul,      &&k_div,
      &&k_lt,       &&k_le,    &&k_gt,       &&k_ge,
      &&k_lt_if_false, &&k_le_if_false, &&k_gt_if_false, &&k_ge_if_false,
      &&k_lt_if_true,  &&k_le_if_true,  &&k_gt_if_true,  &&k_ge_if_true,
      &&f_index_get, &&f_index_set, &&f_array_push,
      &&f_eq,       &&f_ne,    &&f_eq_if_false, &&f_ne_if_false, &&f_eq_if_true, &&f_ne_if_true,
      &&f_move_move_index_get, &&f_move_index_get, &&f_index_chain, &&f_load_null,
      &&f_string_byte_at, &&f_negate, &&f_not, &&f_load_string,
  };

  // ---- Locals that only the general step changes ------------------------------------------
  // The address of the instruction pointer's instruction (see `code_at`).
  uintptr_t ip;
  // The instruction counter as the budget left: `remaining` instructions may still start,
  // and the counter is `count_at_zero - remaining` (the counter that the first refused
  // instruction finds).
  uint64_t remaining;
  uint64_t count_at_zero;
  // The memory check `reserved + used > memory_limit` as `used >= memory_fail_at`, and the
  // fast forms' condition (allowed, and `reserved + used` at most `fast_memory_bound`) as
  // `used < fast_below`.
  uint64_t memory_fail_at;
  uint64_t fast_below;
  const Heap* heap;
  const CancelFlag* cancel;
  Frame* top_frame;  // the top frame (null when there is none)
  Slot* regs;
  uint64_t nregs_bytes;  // the top frame's register file in bytes
  uint64_t breakpoint_key;  // the breakpoint line, or 2^32 (no line) when none is set
  const FastInstruction* fi;  // the instruction being run
  uint32_t word;              // its form word

#define TUVO_LOAD_FRAME() TUVO_LOAD_FRAME_OF(vm.frames.back())
  // The same for a frame the form has at hand, which must be the top frame.
#define TUVO_LOAD_FRAME_OF(frame)                                              \
  do {                                                                         \
    Frame& top = (frame);                                                      \
    top_frame = &top;                                                          \
    regs = top.registers.data();                                               \
    nregs_bytes = static_cast<uint64_t>(reinterpret_cast<const char*>(std::to_address(top.registers.end())) - \
                                        reinterpret_cast<const char*>(regs));                                \
  } while (0)

#define TUVO_LOAD_STATE()                                                                     \
  do {                                                                                        \
    ip = code_at + vm.pc * sizeof(FastInstruction);                                           \
    count_at_zero = vm.instructions > vm.instruction_limit ? vm.instructions                  \
                                                            : vm.instruction_limit;           \
    remaining = count_at_zero - vm.instructions;                                              \
    memory_fail_at = memory_failure_bound(vm.memory_limit, vm.reserved_bytes);                \
    fast_below = fast_forms_allowed(vm, single_step)                                          \
                     ? memory_failure_bound(fast_memory_bound(vm), vm.reserved_bytes)         \
                     : 0;                                                                     \
    heap = vm.heap.get();                                                                     \
    cancel = vm.cancel_flag.get();                                                            \
    breakpoint_key = vm.breakpoint ? uint64_t{*vm.breakpoint} : (uint64_t{1} << 32);          \
    /* A pointer beyond the PastEnd entry (set by a general step): the checked path, which */ \
    /* tests it. */                                                                           \
    if (vm.pc > size) fast_below = 0;                                                         \
    if (!vm.frames.empty()) {                                                                 \
      TUVO_LOAD_FRAME();                                                                      \
    } else {                                                                                  \
      top_frame = nullptr;                                                                    \
      regs = nullptr;                                                                         \
      nregs_bytes = 0;                                                                        \
    }                                                                                         \
  } while (0)

#define TUVO_PC() ((ip - code_at) / sizeof(FastInstruction))
#define TUVO_SAVE_STATE()                          \
  do {                                             \
    vm.pc = TUVO_PC();                             \
    vm.instructions = count_at_zero - remaining;   \
  } while (0)

  // The checks before an instruction, in their order (memory, cancellation, budget,
  // instruction pointer: not the inner call's order, see calls.cpp), then the dispatch to
  // its form. While
  // the fast forms may run, the heap use is below `fast_below`, which is at most
  // `memory_fail_at`: the memory check then passes without a comparison of its own, and only
  // a use at or above `fast_below` takes the path that tests it (and ends in the general
  // step).
  // `taken`: the instruction's budget was taken already, by the form before it (see
  // TUVO_NEXT_TAKEN); a check that fails gives it back first, so the counter is what the
  // check would find otherwise.
#define TUVO_CHECK_REST(test_pc, check_cancel, taken)                                         \
  if ((check_cancel) && cancel->set.load(std::memory_order_acquire)) [[unlikely]] {           \
    if (taken) ++remaining;                                                                   \
    TUVO_SAVE_STATE();                                                                        \
    return {to_u32(fail_loop(vm, ErrorCode::Cancelled, kMsgCancelled))};                      \
  }                                                                                           \
  /* One subtraction tests and takes the budget (it borrows when none is left). */           \
  if (!(taken) && __builtin_sub_overflow(remaining, 1, &remaining)) [[unlikely]] {            \
    vm.pc = TUVO_PC();                                                                        \
    vm.instructions = count_at_zero + 1;                                                      \
    return {to_u32(fail_loop(vm, ErrorCode::Limit, kMsgInstructionLimit))};                   \
  }                                                                                           \
  if ((test_pc) && ip >= code_end) [[unlikely]] {                                            \
    if (taken) ++remaining;                                                                   \
    TUVO_SAVE_STATE();                                                                        \
    return {to_u32(fail_loop(vm, ErrorCode::Jump, kMsgPcOutOfRange))};                        \
  }                                                                                           \
  /* The chunk never changes while a machine uses it: the instruction is read in place. */   \
  fi = reinterpret_cast<const FastInstruction*>(ip);                                          \
  if (watch && uint64_t{chunk_code[fi - code].line} == breakpoint_key) [[unlikely]] {         \
    if (taken) ++remaining;                                                                   \
    TUVO_SAVE_STATE();                                                                        \
    vm.running = false;                                                                       \
    vm.breakpoint_hit = true;                                                                 \
    return {to_u32(ErrorCode::Ok)};                                                           \
  }

#define TUVO_DISPATCH(check_memory, check_cancel, taken)                                      \
  do {                                                                                        \
    if (watch && vm.nested && vm.frames.size() <= vm.nested_base) {                           \
      if (taken) ++remaining;                                                                 \
      TUVO_SAVE_STATE();                                                                      \
      vm.nested = false;                                                                      \
      return {to_u32(ErrorCode::Ok)};                                                         \
    }                                                                                         \
    if (check_memory) {                                                                       \
      const uint64_t used = heap->used_mirror.load(std::memory_order_acquire);                \
      if (used >= fast_below) [[unlikely]] {                                                  \
        if (taken) ++remaining;                                                               \
        goto checked_general;                                                                 \
      }                                                                                       \
    }                                                                                         \
    /* Below `fast_below` the pointer is at most the PastEnd entry's (see TUVO_LOAD_STATE), */ \
    /* which fails as the test would; the watched form tests it before the breakpoint. */      \
    TUVO_CHECK_REST(watch, check_cancel, taken);                                              \
    word = fi->word;                                                                          \
    ip += sizeof(FastInstruction);                                                            \
    goto* form_table[word & 0xFF];                                                            \
  } while (0)
  // The dispatch after a general step (and at the start): every check.
#define TUVO_NEXT_CHECKED() TUVO_DISPATCH(true, true, false)
  // The dispatch after a fast form. In the unlinked form the memory check finds what it found
  // before that form: only this thread charges the machine's heap there (the chunk forks no
  // task and makes no host call but the array calls, which run on this thread), a fast form
  // charges nothing (it may only release, which lowers the use; array_push's form, which may
  // grow an array, is followed by the checked dispatch, and a string's load by the memory
  // check, TUVO_NEXT_CHARGED), and the limits and the fast forms'
  // condition change only in a general step, which is followed by the checked dispatch. So
  // the check is made there only.
#define TUVO_NEXT() TUVO_DISPATCH(watch || !unlinked, true, false)
  // The same after a fused form that took the next instruction's budget together with its
  // own second instruction's (one test for two): not in the watched form.
#define TUVO_NEXT_TAKEN() TUVO_DISPATCH(watch || !unlinked, true, true)
  // The dispatch after a fast form that went on to the next instruction (no jump or call),
  // and after a return. In the unlinked form it leaves out the cancel check too: nothing the
  // machine does there raises the flag (no host call runs but the array calls, which raise
  // none, and a general step is followed by the checked dispatch), so only another thread does, at a moment of its own, and a flag
  // raised before such a dispatch is found at the next jump, call or general step, as if it
  // had been raised that many instructions later. Every instruction that can be reached
  // again without one of those is a jump, call or return, and between two calls there are
  // at most as many returns as frames, so the flag is tested at least once per pass over any
  // loop or recursion, and a run between two tests is at most the chunk's length once per
  // frame.
#define TUVO_NEXT_STRAIGHT() TUVO_DISPATCH(watch || !unlinked, watch || !unlinked, false)
  // The same after a fast form that charged the heap (a string's load): the memory check is
  // made in every form, as after a general step.
#define TUVO_NEXT_CHARGED() TUVO_DISPATCH(true, watch || !unlinked, false)

  // When `taken`, a jump to the target of the jump instruction `jump`. As a branch, never a
  // conditional move (the empty statement keeps the compiler from making one): the next
  // instruction's address must not wait for the condition, which waits for the registers,
  // or every dispatch after it would wait too.
#define TUVO_JUMP_IF(taken, jump)                                                       \
  do {                                                                                  \
    if (taken) {                                                                        \
      ip = code_at + (jump)->imm;                                                       \
      asm volatile("" : "+r"(ip));                                                      \
    }                                                                                   \
  } while (0)
  // The jump at `ip` (the instruction after a fused one): to its target when `taken`, else
  // on to the instruction after it.
#define TUVO_BRANCH(taken)                                                              \
  do {                                                                                  \
    const FastInstruction* jump = reinterpret_cast<const FastInstruction*>(ip);         \
    ip += sizeof(FastInstruction);                                                      \
    TUVO_JUMP_IF(taken, jump);                                                          \
  } while (0)

  // After a BINARY that carries kFormThenJump, the JUMP that follows it, in the same way.
  // With budget for the jump and the instruction after it, both are taken at once.
#define TUVO_JUMP_NEXT()                                                     \
  do {                                                                       \
    if (!watch && (word & kFormThenJump) && remaining > 1) [[likely]] {      \
      remaining -= 2;                                                        \
      TUVO_COUNT(JUMP);                                                      \
      ip = code_at + reinterpret_cast<const FastInstruction*>(ip)->imm;      \
      TUVO_NEXT_TAKEN();                                                     \
    }                                                                        \
    if (!watch && (word & kFormThenJump) && remaining != 0) {                \
      --remaining;                                                           \
      TUVO_COUNT(JUMP);                                                      \
      ip = code_at + reinterpret_cast<const FastInstruction*>(ip)->imm;      \
      TUVO_NEXT();                                                           \
    }                                                                        \
    if (word & kFormThenJump) TUVO_NEXT();                                   \
    TUVO_NEXT_STRAIGHT();                                                    \
  } while (0)

  // The registers the form touches must exist in the top frame.
#define TUVO_NEED_REGISTERS()                                     \
  do {                                                            \
    if (!kFits && fi->need > nregs_bytes) goto run_general;       \
  } while (0)

  TUVO_LOAD_STATE();
  TUVO_NEXT_CHECKED();

  // ---- Fast forms ------------------------------------------------------------------------------
  // Each one completes the instruction exactly as the general step would, or leaves it to the
  // general step untouched.
#define TUVO_COUNT(op)                                               \
  do {                                                               \
    if constexpr (kCount) ++vm.opcode_counts[bytecode::opcode_byte(Opcode::op)]; \
  } while (0)
f_nop:
  TUVO_COUNT(NOP);
  TUVO_NEXT_STRAIGHT();
f_jump:
  TUVO_COUNT(JUMP);
  ip = code_at + fi->imm;
  TUVO_NEXT();
f_jump_if_true: {
  TUVO_COUNT(JUMP_IF_TRUE);
  TUVO_NEED_REGISTERS();
  const Value& v = at(regs, fi->oa).value;
  if (!v.is_bool()) goto run_general;
  TUVO_JUMP_IF(v.as_bool(), fi);
  TUVO_NEXT();
}
f_jump_if_false: {
  TUVO_COUNT(JUMP_IF_FALSE);
  TUVO_NEED_REGISTERS();
  const Value& v = at(regs, fi->oa).value;
  if (!v.is_bool()) goto run_general;
  TUVO_JUMP_IF(!v.as_bool(), fi);
  TUVO_NEXT();
}
f_load_number:
  TUVO_COUNT(LOAD_CONST);
  TUVO_NEED_REGISTERS();
  store_number(unlinked, at(regs, fi->oa), numbers[fi->imm]);
  TUVO_NEXT_STRAIGHT();
f_load_true:
  TUVO_COUNT(LOAD_CONST);
  TUVO_NEED_REGISTERS();
  store_bool(unlinked, at(regs, fi->oa), true);
  TUVO_NEXT_STRAIGHT();
f_load_false:
  TUVO_COUNT(LOAD_CONST);
  TUVO_NEED_REGISTERS();
  store_bool(unlinked, at(regs, fi->oa), false);
  TUVO_NEXT_STRAIGHT();
f_load_null:
  TUVO_COUNT(LOAD_CONST);
  TUVO_NEED_REGISTERS();
  store_null(unlinked, at(regs, fi->oa));
  TUVO_NEXT_STRAIGHT();
f_load_string: {
  TUVO_COUNT(LOAD_CONST);
  TUVO_NEED_REGISTERS();
  Slot& dest = at(regs, fi->oa);
  if (!plain(unlinked, dest)) goto run_general;
  if (!load_string(*vm.heap, dest.value, texts[fi->imm])) goto run_general;
  TUVO_NEXT_CHARGED();
}
  // UNARY on a plain number or boolean. The lifting rule visits the operand: the cancel flag
  // is read again and the value counts one instruction; with no budget left for it, or a
  // raised flag, the general step reports the failure.
#define TUVO_UNARY_FORM(is_kind, store)                                                      \
  do {                                                                                       \
    TUVO_COUNT(UNARY);                                                                       \
    TUVO_NEED_REGISTERS();                                                                   \
    const Value& v = at(regs, fi->oa).value;                                                 \
    if (!v.is_kind() || !plain(unlinked, at(regs, fi->oa)) || remaining == 0) {              \
      goto run_general;                                                                      \
    }                                                                                        \
    if (cancel && cancel->set.load(std::memory_order_acquire)) goto run_general;             \
    --remaining;                                                                             \
    store;                                                                                   \
    TUVO_NEXT_STRAIGHT();                                                                    \
  } while (0)
f_negate:
  TUVO_UNARY_FORM(is_number, store_number(unlinked, at(regs, fi->ob), -v.as_number()));
f_not:
  TUVO_UNARY_FORM(is_bool, store_bool(unlinked, at(regs, fi->ob), !v.as_bool()));
f_move:
  TUVO_COUNT(MOVE);
  TUVO_NEED_REGISTERS();
  if (fi->a != fi->b) {
    if constexpr (unlinked) {
      // Every history is off and empty (links_impossible): only the value is copied.
      copy_slot(unlinked, at(regs, fi->oa), at(regs, fi->ob));
    } else {
      RegisterHistory* hist = top_frame->histories.data();
      // Kept snapshots are charged afresh for the copy, which may fail: the general step.
      if (!hist[fi->a].snapshots.empty() || !hist[fi->b].snapshots.empty()) [[unlikely]] {
        goto run_general;
      }
      copy_slot(unlinked, at(regs, fi->oa), at(regs, fi->ob));
      copy_history(hist[fi->a], hist[fi->b]);
    }
  }
  TUVO_NEXT_STRAIGHT();

  // MOVE R <- Y, MOVE R+1 <- Z and index_get R R+1 into D in one dispatch (see
  // FastForm::MoveMoveIndexGet), in the form for chunks without links only: there the two
  // dispatches it leaves out would make neither the memory nor the cancel check (see
  // TUVO_NEXT_STRAIGHT), so only their budget is taken, and every history is off, so the
  // moves copy values alone. The element is copied first; then R and R+1 get their copies,
  // but not when D is one of them (the result replaces it), then D the element. Y holds the
  // array throughout (no write of the three is Y's but D's, which comes last, after R got
  // its copy unless D is R). Anything else runs the MOVE as its own form.
f_move_move_index_get: {
  if (watch || !unlinked || remaining < 2) goto f_move;
  if (!kFits && fi->need > nregs_bytes) goto f_move;  // where the MOVE takes its own test
  const FastInstruction* second = fi + 1;
  const FastInstruction* call = fi + 2;
  const Value& av = at(regs, fi->ob).value;
  uint64_t i;
  if (!av.is(Variant::Array) || !whole_array_index(at(regs, second->ob).value, &i)) goto f_move;
  ArrayObject& o = av.get<Variant::Array>()->object;
  if (i >= o.size()) goto f_move;  // the host call reports it
  TUVO_COUNT(MOVE);
  TUVO_COUNT(MOVE);
  TUVO_COUNT(HOST_CALL);
  remaining -= 2;
  ip += 2 * sizeof(FastInstruction);
  {
    // In a block of its own: the dispatch leaves no value with a destructor in scope.
    Value element = element_of(o, i);
    if (call->oc != fi->oa) copy_slot(unlinked, at(regs, fi->oa), at(regs, fi->ob));
    if (call->oc != second->oa) copy_slot(unlinked, at(regs, second->oa), at(regs, second->ob));
    Slot& dest = at(regs, call->oc);
    put_element(dest.value, element);
  }
  TUVO_NEXT();
}

  // The five instructions of a read through two indexes in one dispatch (see
  // FastForm::IndexChain): only R+1's last copy and R's last value are made, which are what
  // the five leave (nothing else is written, and Y, Z and W are read before either). A row
  // or element the form does not take runs the first MOVE as MoveMoveIndexGet does.
f_index_chain: {
  if (watch || !unlinked || remaining < 4) goto f_move_move_index_get;
  if (!kFits && fi->need > nregs_bytes) goto f_move;  // where the MOVE takes its own test
  const FastInstruction* second = fi + 1;
  const FastInstruction* third = fi + 3;
  const Value& av = at(regs, fi->ob).value;
  uint64_t i;
  uint64_t j;
  if (!av.is(Variant::Array) || !whole_array_index(at(regs, second->ob).value, &i)) {
    goto f_move_move_index_get;
  }
  const ArrayObject& o = av.get<Variant::Array>()->object;
  if (o.is_packed() || i >= o.size()) goto f_move_move_index_get;
  const Value& rv = o.slots()[i].value;
  if (!rv.is(Variant::Array) || !whole_array_index(at(regs, third->ob).value, &j)) {
    goto f_move_move_index_get;
  }
  const ArrayObject& row = rv.get<Variant::Array>()->object;
  if (j >= row.size()) goto f_move_move_index_get;
  TUVO_COUNT(MOVE);
  TUVO_COUNT(MOVE);
  TUVO_COUNT(HOST_CALL);
  TUVO_COUNT(MOVE);
  TUVO_COUNT(HOST_CALL);
  remaining -= 4;
  ip += 4 * sizeof(FastInstruction);
  {
    // In a block of its own: the dispatch leaves no value with a destructor in scope.
    Value element = element_of(row, j);
    copy_slot(unlinked, at(regs, third->oa), at(regs, third->ob));
    Slot& dest = at(regs, fi->oa);
    put_element(dest.value, element);
  }
  TUVO_NEXT();
}

  // MOVE R+1 <- Z and index_get R R+1 into D in one dispatch (see FastForm::MoveIndexGet),
  // as f_move_move_index_get runs its three: the element is copied first, then R+1 gets its
  // copy unless D is R+1, then D the element. R holds the array throughout (D is written
  // last). Anything else runs the MOVE as its own form.
f_move_index_get: {
  if (watch || !unlinked || remaining < 1) goto f_move;
  if (!kFits && fi->need > nregs_bytes) goto f_move;  // where the MOVE takes its own test
  const FastInstruction* call = fi + 1;
  const Value& av = at(regs, call->oa).value;
  uint64_t i;
  if (!av.is(Variant::Array) || !whole_array_index(at(regs, fi->ob).value, &i)) goto f_move;
  ArrayObject& o = av.get<Variant::Array>()->object;
  if (i >= o.size()) goto f_move;  // the host call reports it
  TUVO_COUNT(MOVE);
  TUVO_COUNT(HOST_CALL);
  remaining -= 1;
  ip += sizeof(FastInstruction);
  {
    // In a block of its own: the dispatch leaves no value with a destructor in scope.
    Value element = element_of(o, i);
    if (call->oc != fi->oa) copy_slot(unlinked, at(regs, fi->oa), at(regs, fi->ob));
    Slot& dest = at(regs, call->oc);
    put_element(dest.value, element);
  }
  TUVO_NEXT();
}

  // BINARY and COMPARE on two plain numbers.
#define TUVO_NUMBER_OPERANDS()                                                              \
  TUVO_NEED_REGISTERS();                                                                    \
  const Slot& l = at(regs, fi->oa);                                                         \
  const Slot& r = at(regs, fi->ob);                                                         \
  if (!l.value.is_number() || !r.value.is_number() || !plain2(unlinked, l, r)) {           \
    goto run_general;                                                                       \
  }                                                                                         \
  const double x = l.value.as_number();                                                     \
  const double y = r.value.as_number()

f_add: {
  TUVO_COUNT(BINARY);
  TUVO_NUMBER_OPERANDS();
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_number(x + y);
  } else {
    store_number(unlinked, at(regs, fi->oc), x + y);
  }
  TUVO_JUMP_NEXT();
}
f_sub: {
  TUVO_COUNT(BINARY);
  TUVO_NUMBER_OPERANDS();
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_number(x - y);
  } else {
    store_number(unlinked, at(regs, fi->oc), x - y);
  }
  TUVO_JUMP_NEXT();
}
f_mul: {
  TUVO_COUNT(BINARY);
  TUVO_NUMBER_OPERANDS();
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_number(x * y);
  } else {
    store_number(unlinked, at(regs, fi->oc), x * y);
  }
  TUVO_JUMP_NEXT();
}
f_div: {
  TUVO_COUNT(BINARY);
  TUVO_NUMBER_OPERANDS();
  if (y == 0) goto run_general;  // the general step reports the division by zero
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_number(x / y);
  } else {
    store_number(unlinked, at(regs, fi->oc), x / y);
  }
  TUVO_JUMP_NEXT();
}
f_lt: {
  TUVO_COUNT(COMPARE);
  TUVO_NUMBER_OPERANDS();
  const bool z = x < y;
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_bool(z);
  } else {
    store_bool(unlinked, at(regs, fi->oc), z);
  }
  TUVO_NEXT_STRAIGHT();
}
f_le: {
  TUVO_COUNT(COMPARE);
  TUVO_NUMBER_OPERANDS();
  const bool z = x <= y;
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_bool(z);
  } else {
    store_bool(unlinked, at(regs, fi->oc), z);
  }
  TUVO_NEXT_STRAIGHT();
}
f_gt: {
  TUVO_COUNT(COMPARE);
  TUVO_NUMBER_OPERANDS();
  const bool z = x > y;
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_bool(z);
  } else {
    store_bool(unlinked, at(regs, fi->oc), z);
  }
  TUVO_NEXT_STRAIGHT();
}
f_ge: {
  TUVO_COUNT(COMPARE);
  TUVO_NUMBER_OPERANDS();
  const bool z = x >= y;
  if (word & kFormDestinationIsOperand) {
    at(regs, fi->oc).value.overwrite_inline_bool(z);
  } else {
    store_bool(unlinked, at(regs, fi->oc), z);
  }
  TUVO_NEXT_STRAIGHT();
}
  // A compare fused with the conditional jump after it (kFormFusedBranch; the form says
  // which jump, so nothing is tested for the jump but the budget). The jump (at `ip`, on the
  // register just written with a boolean) runs in the same dispatch while budget is left; its
  // pointer is in range (it follows the compare). Of its other checks, the memory check would
  // find the use it found before the compare (which allocates nothing, and only this thread
  // charges this machine's heap), and the cancel flag, raised by other threads at a moment
  // of their own, is read at the next dispatch, as if it had been raised an instruction
  // later. Without budget, the jump is dispatched on its own, with every check. Not in the
  // watched form, which has checks of its own.
// The compare's result stored, then its conditional jump taken with the budget rule above;
// shared by the fused compare and the constant load fused with one.
#define TUVO_COMPARE_THEN_JUMP(OP, JUMP_OPCODE, taken)                                        \
  const bool z = x OP y;                                                                      \
  TUVO_STORE_THEN_JUMP(JUMP_OPCODE, taken)
  // The same with the result `z` already computed.
#define TUVO_STORE_THEN_JUMP(JUMP_OPCODE, taken)                                              \
  if (word & kFormDestinationIsOperand) {                                                     \
    at(regs, fi->oc).value.overwrite_inline_bool(z);                                          \
  } else {                                                                                    \
    store_bool(unlinked, at(regs, fi->oc), z);                                                \
  }                                                                                           \
  if (!watch && remaining > 1) [[likely]] {                                                   \
    remaining -= 2; /* the jump's budget and the next instruction's */                        \
    TUVO_COUNT(JUMP_OPCODE);                                                                  \
    TUVO_BRANCH(taken);                                                                       \
    TUVO_NEXT_TAKEN();                                                                        \
  }                                                                                           \
  if (!watch && remaining != 0) {                                                             \
    --remaining;                                                                              \
    TUVO_COUNT(JUMP_OPCODE);                                                                  \
    TUVO_BRANCH(taken);                                                                       \
    TUVO_NEXT();                                                                              \
  }                                                                                           \
  TUVO_NEXT()
#define TUVO_FUSED_COMPARE(label, OP, JUMP_OPCODE, taken)                                     \
  label: {                                                                                    \
    TUVO_COUNT(COMPARE);                                                                      \
    TUVO_NUMBER_OPERANDS();                                                                   \
    TUVO_COMPARE_THEN_JUMP(OP, JUMP_OPCODE, taken);                                           \
  }
  TUVO_FUSED_COMPARE(f_lt_if_false, <, JUMP_IF_FALSE, !z)
  TUVO_FUSED_COMPARE(f_le_if_false, <=, JUMP_IF_FALSE, !z)
  TUVO_FUSED_COMPARE(f_gt_if_false, >, JUMP_IF_FALSE, !z)
  TUVO_FUSED_COMPARE(f_ge_if_false, >=, JUMP_IF_FALSE, !z)
  TUVO_FUSED_COMPARE(f_lt_if_true, <, JUMP_IF_TRUE, z)
  TUVO_FUSED_COMPARE(f_le_if_true, <=, JUMP_IF_TRUE, z)
  TUVO_FUSED_COMPARE(f_gt_if_true, >, JUMP_IF_TRUE, z)
  TUVO_FUSED_COMPARE(f_ge_if_true, >=, JUMP_IF_TRUE, z)
#undef TUVO_FUSED_COMPARE

  // COMPARE == and != on two slots without links: null, numbers and booleans by kind and
  // value (NaN equal to nothing), two strings by their bytes, as the strict equality compares
  // them; any other pair is the general step's. `same` is the equality.
#define TUVO_EQUALITY_OPERANDS()                                                              \
  TUVO_NEED_REGISTERS();                                                                      \
  const Slot& l = at(regs, fi->oa);                                                           \
  const Slot& r = at(regs, fi->ob);                                                           \
  if (!plain2(unlinked, l, r)) goto run_general;                                              \
  bool same;                                                                                  \
  if (holds_no_reference(l.value) && holds_no_reference(r.value)) {                           \
    if (l.value.variant() != r.value.variant()) {                                             \
      same = false;                                                                           \
    } else if (l.value.is_number()) {                                                         \
      same = l.value.as_number() == r.value.as_number();                                      \
    } else if (l.value.is_bool()) {                                                           \
      same = l.value.as_bool() == r.value.as_bool();                                          \
    } else {                                                                                  \
      same = true; /* two nulls */                                                            \
    }                                                                                         \
  } else if (l.value.is_string() && r.value.is_string()) {                                    \
    same = l.value.string_view() == r.value.string_view();                                    \
  } else {                                                                                    \
    goto run_general;                                                                         \
  }
f_eq: {
  TUVO_COUNT(COMPARE);
  TUVO_EQUALITY_OPERANDS();
  store_bool(unlinked, at(regs, fi->oc), same);
  TUVO_NEXT_STRAIGHT();
}
f_ne: {
  TUVO_COUNT(COMPARE);
  TUVO_EQUALITY_OPERANDS();
  store_bool(unlinked, at(regs, fi->oc), !same);
  TUVO_NEXT_STRAIGHT();
}
#define TUVO_FUSED_EQUALITY(label, EQUAL, JUMP_OPCODE, taken)                                 \
  label: {                                                                                    \
    TUVO_COUNT(COMPARE);                                                                      \
    TUVO_EQUALITY_OPERANDS();                                                                 \
    const bool z = same == (EQUAL);                                                           \
    TUVO_STORE_THEN_JUMP(JUMP_OPCODE, taken);                                                 \
  }
  TUVO_FUSED_EQUALITY(f_eq_if_false, true, JUMP_IF_FALSE, !z)
  TUVO_FUSED_EQUALITY(f_ne_if_false, false, JUMP_IF_FALSE, !z)
  TUVO_FUSED_EQUALITY(f_eq_if_true, true, JUMP_IF_TRUE, z)
  TUVO_FUSED_EQUALITY(f_ne_if_true, false, JUMP_IF_TRUE, z)
#undef TUVO_FUSED_EQUALITY
#undef TUVO_EQUALITY_OPERANDS

  // A LOAD_CONST of a number fused with the BINARY or COMPARE after it, which reads the
  // loaded register as its right operand and another as its left (the LoadThen forms). The
  // constant is loaded as f_load_number does; then, in the unlinked form without watch, the
  // second instruction starts right away if budget is left: its other checks find what the
  // dispatch after f_load_number would (no memory check there, no cancel check after an
  // instruction that goes on to the next, the pointer in range), so only the budget is
  // taken. It runs as its own form would with the right operand known to be the plain number
  // just loaded; its register test and anything it does not cover go to the general step with
  // the second instruction current, as from its own form. Otherwise the second instruction is
  // dispatched on its own.
#define TUVO_LOAD_THEN(second)                                                                \
  TUVO_COUNT(LOAD_CONST);                                                                     \
  TUVO_NEED_REGISTERS();                                                                      \
  const double y = numbers[fi->imm];                                                          \
  store_number(unlinked, at(regs, fi->oa), y);                                                \
  if (watch || !unlinked || remaining == 0) [[unlikely]] TUVO_NEXT_STRAIGHT();                \
  --remaining;                                                                                \
  fi = reinterpret_cast<const FastInstruction*>(ip);                                          \
  word = fi->word;                                                                            \
  ip += sizeof(FastInstruction);                                                              \
  TUVO_COUNT(second);                                                                         \
  TUVO_NEED_REGISTERS();                                                                      \
  const Slot& l = at(regs, fi->oa);                                                           \
  if (!l.value.is_number() || !plain(unlinked, l)) goto run_general;                          \
  const double x = l.value.as_number()

#define TUVO_LOAD_THEN_BINARY(label, OP, check)                                               \
  label: {                                                                                    \
    TUVO_LOAD_THEN(BINARY);                                                                   \
    check;                                                                                    \
    if (word & kFormDestinationIsOperand) {                                                   \
      at(regs, fi->oc).value.overwrite_inline_number(x OP y);                                 \
    } else {                                                                                  \
      store_number(unlinked, at(regs, fi->oc), x OP y);                                       \
    }                                                                                         \
    TUVO_JUMP_NEXT();                                                                         \
  }
  TUVO_LOAD_THEN_BINARY(k_add, +, (void)0)
  TUVO_LOAD_THEN_BINARY(k_sub, -, (void)0)
  TUVO_LOAD_THEN_BINARY(k_mul, *, (void)0)
  // The general step reports the division by zero.
  TUVO_LOAD_THEN_BINARY(k_div, /, if (y == 0) goto run_general)
#undef TUVO_LOAD_THEN_BINARY

#define TUVO_LOAD_THEN_COMPARE(label, OP)                                                     \
  label: {                                                                                    \
    TUVO_LOAD_THEN(COMPARE);                                                                  \
    const bool z = x OP y;                                                                    \
    if (word & kFormDestinationIsOperand) {                                                   \
      at(regs, fi->oc).value.overwrite_inline_bool(z);                                        \
    } else {                                                                                  \
      store_bool(unlinked, at(regs, fi->oc), z);                                              \
    }                                                                                         \
    TUVO_NEXT_STRAIGHT();                                                                     \
  }
  TUVO_LOAD_THEN_COMPARE(k_lt, <)
  TUVO_LOAD_THEN_COMPARE(k_le, <=)
  TUVO_LOAD_THEN_COMPARE(k_gt, >)
  TUVO_LOAD_THEN_COMPARE(k_ge, >=)
#undef TUVO_LOAD_THEN_COMPARE

  // The same with the compare fused with its conditional jump, as TUVO_FUSED_COMPARE runs it.
#define TUVO_LOAD_THEN_FUSED(label, OP, JUMP_OPCODE, taken)                                   \
  label: {                                                                                    \
    TUVO_LOAD_THEN(COMPARE);                                                                  \
    TUVO_COMPARE_THEN_JUMP(OP, JUMP_OPCODE, taken);                                           \
  }
  TUVO_LOAD_THEN_FUSED(k_lt_if_false, <, JUMP_IF_FALSE, !z)
  TUVO_LOAD_THEN_FUSED(k_le_if_false, <=, JUMP_IF_FALSE, !z)
  TUVO_LOAD_THEN_FUSED(k_gt_if_false, >, JUMP_IF_FALSE, !z)
  TUVO_LOAD_THEN_FUSED(k_ge_if_false, >=, JUMP_IF_FALSE, !z)
  TUVO_LOAD_THEN_FUSED(k_lt_if_true, <, JUMP_IF_TRUE, z)
  TUVO_LOAD_THEN_FUSED(k_le_if_true, <=, JUMP_IF_TRUE, z)
  TUVO_LOAD_THEN_FUSED(k_gt_if_true, >, JUMP_IF_TRUE, z)
  TUVO_LOAD_THEN_FUSED(k_ge_if_true, >=, JUMP_IF_TRUE, z)
#undef TUVO_LOAD_THEN_FUSED
#undef TUVO_LOAD_THEN
#undef TUVO_COMPARE_THEN_JUMP
#undef TUVO_STORE_THEN_JUMP
f_call: {
  // The form is given only to calls whose function exists, whose argument count is its
  // arity and whose register count covers the arguments (see fast_forms_for).
  TUVO_COUNT(CALL);
  TUVO_NEED_REGISTERS();
  if (vm.frames.size() >= kMaxFrames) goto run_general;  // the general step reports it
  const uint32_t fn = fi->b;
  // Read before the frame's stores, which the compiler cannot tell apart from it.
  const FastCallee& target = callees[fn];
  const uint64_t entry_at = target.entry_at;
  // Frames never move while others are pushed, so the caller's files stay where they are.
  const RegisterHistory* arg_histories =
      top_frame->histories.data() + fi->oc / sizeof(Slot);
  Frame& callee = vm.frames.push_call_sized(target.registers, target.register_bytes,
                                            target.history_bytes, TUVO_PC(), fi->a, fn);
  const Slot* args = &at(regs, fi->oc);
  Slot* params = callee.registers.data();
  if constexpr (unlinked) {
    // Every history is off and empty (links_impossible), the argument's as well as the
    // parameter's, and the pushed frame's registers are null (push_call): plain values are
    // copied as they are, and from the first argument that holds a reference on, the rest
    // out of line (so the loop makes no call that would make it save registers).
    uint32_t i = 0;
    const uint32_t argc = fi->imm;
    if (argc == 1 && holds_no_reference(args[0].value)) [[likely]] {
      // The commonest call, one plain argument, without the loop.
      copy_inline_value(params[0].value, args[0].value);
      i = 1;
    } else {
      for (; i < argc && holds_no_reference(args[i].value); ++i) {
        copy_inline_value(params[i].value, args[i].value);
      }
    }
    if (i != argc) [[unlikely]] copy_registers(params + i, args + i, argc - i);
  } else for (uint32_t i = 0, argc = fi->imm; i < argc; ++i) {
    if constexpr (!unlinked) {
      if (!arg_histories[i].snapshots.empty()) [[unlikely]] {
        // Kept snapshots are charged afresh for the copy, which may fail: the general step.
        vm.frames.pop_back();
        goto run_general;
      }
    }
    // A pushed frame's registers are null without links and its histories empty and off
    // (push_call), so only the argument is tested and the history needs no test of its own.
    Slot& dest = params[i];
    if (plain(unlinked, args[i]) && holds_no_reference(args[i].value)) [[likely]] {
      copy_inline_value(dest.value, args[i].value);
    } else {
      copy_register(dest, args[i]);
    }
    // In the unlinked form every history is off and empty (links_impossible), the
    // argument's as well as the parameter's.
    if constexpr (!unlinked) {
      callee.histories[i].mode = arg_histories[i].mode;
      callee.histories[i].parameter = arg_histories[i].parameter;
    }
  }
  ip = code_at + entry_at;
  TUVO_LOAD_FRAME_OF(callee);
  TUVO_NEXT();
}
f_return: {
  TUVO_COUNT(RETURN);
  TUVO_NEED_REGISTERS();
  if (vm.frames.size() < 2) goto run_general;
  Frame& top = *top_frame;
  if (top.special_body() != 0) goto run_general;  // a method, generator or future body
  Frame& caller = *(&top - 1);  // the frames are contiguous
  const uint32_t rr = top.return_register;
  const uint64_t return_pc = top.return_pc;
  // Both hold throughout the form with kFits (see registers_always_fit).
  if (!kFits &&
      caller.registers.data() + rr >= std::to_address(caller.registers.end())) goto run_general;
  if (!kFits && return_pc > size) goto run_general;  // past the PastEnd entry
  Slot& src = at(regs, fi->oa);
  Slot& dest = caller.registers[rr];
  if (plain2(unlinked, src, dest) && holds_no_reference(src.value) && holds_no_reference(dest.value))
      [[likely]] {
    copy_inline_value(dest.value, src.value);
  } else {
    move_register(dest, src);  // the popped frame's register is released anyway
  }
  vm.frames.pop_plain_body<unlinked, kFits>(top);
  ip = code_at + return_pc * sizeof(FastInstruction);
  TUVO_LOAD_FRAME_OF(caller);
  TUVO_NEXT_STRAIGHT();  // the cancel flag is tested at calls (see TUVO_NEXT_STRAIGHT)
}

  // ARRAY_GET and ARRAY_SET on an array with a whole-number index below its length; the lock
  // is only tried, and a lock held elsewhere leaves the instruction to the general step. In
  // the unlinked form no lock is taken: every array the machine reaches there was made by
  // this thread in this form (the registers it started from hold none), and a chunk of plain
  // opcodes hands no reference to another thread (no fork, no host call but the array calls,
  // which hand none). In a chunk whose arrays are private (no fork, task, shared cell or
  // callback, see FastForms::private_arrays) the lock is read but not taken.
#define TUVO_ARRAY_GET(OPCODE)                                                                \
  TUVO_COUNT(OPCODE);                                                                         \
  TUVO_NEED_REGISTERS();                                                                      \
  const Value& av = at(regs, fi->oa).value;                                                   \
  uint64_t i;                                                                                 \
  if (!av.is(Variant::Array) || !whole_array_index(at(regs, fi->ob).value, &i)) goto run_general; \
  SharedArray* a = av.get<Variant::Array>();                                                  \
  if (!enter_array(unlinked, lockless, a->lock)) goto run_general;                                 \
  if (i >= a->object.size()) [[unlikely]] {                                                   \
    if (!lockless) a->lock.unlock_raw();                                                      \
    goto run_general; /* the general step reports it */                                       \
  }                                                                                           \
  if (a->object.is_packed()) [[likely]] {                                                     \
    const uint64_t bits = a->object.packed_values()[i].bits;                                  \
    if (!lockless) a->lock.unlock_raw();                                                      \
    Slot& dest = at(regs, fi->oc);                                                            \
    if (plain(unlinked, dest) && holds_no_reference(dest.value)) [[likely]] {                 \
      load_packed(dest.value, bits);                                                          \
    } else {                                                                                  \
      assign_register(dest, unpack_scalar(bits));                                             \
    }                                                                                         \
    TUVO_NEXT();                                                                              \
  }                                                                                           \
  const Slot& element = a->object.slots()[i];                                                 \
  Slot& dest = at(regs, fi->oc);                                                              \
  if (plain2(unlinked, dest, element) && holds_no_reference(dest.value) &&                    \
      holds_no_reference(element.value)) [[likely]] {                                         \
    copy_inline_value(dest.value, element.value);                                             \
    if (!lockless) a->lock.unlock_raw();                                                      \
  } else if (plain2(unlinked, dest, element)) {                                               \
    /* A reference without links (a row of a matrix): the element is copied in place of */   \
    /* the register's old value, which is released after the lock (and after the copy, as */ \
    /* the array may be what the register held). */                                         \
    Value old(std::move(dest.value));                                                         \
    ::new (static_cast<void*>(&dest.value)) Value(element.value);                             \
    if (!lockless) a->lock.unlock_raw();                                                      \
  } else {                                                                                    \
    load_element(dest, element, a->lock, !lockless);                                          \
  }                                                                                           \
  TUVO_NEXT()
f_array_get: {
  TUVO_ARRAY_GET(ARRAY_GET);
}
  // index_get on an array, which reads the element as ARRAY_GET does: every other case,
  // and every failure, is the host call's own in the general step.
f_index_get: {
  TUVO_ARRAY_GET(HOST_CALL);
}
#undef TUVO_ARRAY_GET
  // ARRAY_SET's store; `then` runs once it is made, before the next instruction.
#define TUVO_ARRAY_SET(OPCODE, then)                                                          \
  TUVO_COUNT(OPCODE);                                                                         \
  TUVO_NEED_REGISTERS();                                                                      \
  if (vm.live_paths > 1) goto run_general;                                                    \
  const Value& av = at(regs, fi->oa).value;                                                   \
  uint64_t i;                                                                                 \
  if (!av.is(Variant::Array) || !whole_array_index(at(regs, fi->ob).value, &i)) goto run_general; \
  SharedArray* a = av.get<Variant::Array>();                                                  \
  if (!enter_array(unlinked, lockless, a->lock)) goto run_general;                                 \
  ArrayObject& o = a->object;                                                                 \
  /* Out of range, frozen, or a collection tracing the array (the stored value is then */    \
  /* traced too): the general step. */                                                       \
  CollectorCell* cell = o.cell.get();                                                         \
  const uint8_t phase = cell ? cell->phase.load(std::memory_order_acquire) : 0;               \
  if (i >= o.size() || o.frozen || phase == 2) [[unlikely]] {                                 \
    if (!lockless) a->lock.unlock_raw();                                                      \
    goto run_general;                                                                         \
  }                                                                                           \
  /* The write barrier, whose work is only for a cell a collection watches (phase 1, or a */ \
  /* collection holding it); its phase was read just above. */                               \
  if (cell && (phase == 1 || cell->in_collection.load(std::memory_order_acquire) != 0))       \
      [[unlikely]] {                                                                          \
    collector_write_barrier(*cell);                                                           \
  }                                                                                           \
  const Slot& value = at(regs, fi->oc);                                                       \
  if (o.is_packed()) [[likely]] {                                                             \
    uint64_t bits;                                                                            \
    if (plain(unlinked, value) && value.value.is_number()) [[likely]] {                       \
      const double d = value.value.as_number();                                               \
      std::memcpy(&bits, &d, sizeof bits);                                                    \
      if ((bits & kPackedReservedMask) != kPackedNull) [[likely]] {                           \
        o.packed_values()[i].bits = bits;                                                     \
        if (!lockless) a->lock.unlock_raw();                                                  \
        then;                                                                                 \
        TUVO_NEXT();                                                                          \
      }                                                                                       \
    }                                                                                         \
    store_into_array(o, i, value, a->lock, !lockless);                                        \
    then;                                                                                     \
    TUVO_NEXT();                                                                              \
  }                                                                                           \
  Slot& element = o.slots()[i];                                                               \
  if (plain2(unlinked, element, value) && holds_no_reference(element.value) &&                \
      holds_no_reference(value.value)) [[likely]] {                                           \
    copy_inline_value(element.value, value.value);                                            \
    if (!lockless) a->lock.unlock_raw();                                                      \
  } else {                                                                                    \
    store_element(element, value, a->lock, !lockless);                                        \
  }                                                                                           \
  then;                                                                                       \
  TUVO_NEXT()
f_array_set: {
  TUVO_ARRAY_SET(ARRAY_SET, (void)0);
}
  // index_set on an array: ARRAY_SET's store, then the stored value is the call's result
  // (in its destination, which may be any register, the value's own among them). Every
  // other case, and every failure, is the host call's own in the general step.
f_index_set: {
  TUVO_ARRAY_SET(HOST_CALL, {
    Slot& result = at(regs, fi->a * static_cast<uint32_t>(sizeof(Slot)));
    if (&result != &value) copy_slot(unlinked, result, value);
  });
}
#undef TUVO_ARRAY_SET

  // array_push on an array: the checks of the call (not frozen, the lock free, no collection
  // tracing the array) made before anything changes, then the call's own append, with its
  // growth, charge and failure (reported as the general step reports it), and the receiver
  // copied to the destination. Every other case, and a full heap, is the host call's own in
  // the general step.
f_array_push: {
  TUVO_COUNT(HOST_CALL);
  TUVO_NEED_REGISTERS();
  if (vm.live_paths > 1) goto run_general;
  const Slot& receiver = at(regs, fi->oa);
  if (!receiver.value.is(Variant::Array)) goto run_general;
  SharedArray* a = receiver.value.get<Variant::Array>();
  if (!enter_array(unlinked, lockless, a->lock)) goto run_general;
  ArrayObject& o = a->object;
  CollectorCell* cell = o.cell.get();
  const uint8_t phase = cell ? cell->phase.load(std::memory_order_acquire) : 0;
  if (o.frozen || phase == 2) [[unlikely]] {
    if (!lockless) a->lock.unlock_raw();
    goto run_general;
  }
  if (ErrorCode rc = push_element(o, at(regs, fi->ob), a->lock, !lockless); rc != ErrorCode::Ok)
      [[unlikely]] {
    // A full heap: the host call collects and tries again. Nothing has changed yet.
    if (rc == ErrorCode::Oom && vm.construction_records.empty()) goto run_general;
    TUVO_SAVE_STATE();
    return {to_u32(fail_instruction(vm, rc, chunk_code[fi - code]))};
  }
  // The result is the receiver; a destination that is the receiver's register holds it.
  if (fi->oc != fi->oa) copy_slot(unlinked, at(regs, fi->oc), receiver);
  // The append may have charged the heap: the next dispatch makes the memory check, in the
  // unlinked form too.
  TUVO_NEXT_CHECKED();
}

  // string_byte_at on a string and a whole-number index below its length: the byte, as the
  // call gives it. Every other case, and every failure, is the host call's in the general
  // step.
f_string_byte_at: {
  TUVO_COUNT(HOST_CALL);
  TUVO_NEED_REGISTERS();
  if (vm.live_paths > 1) goto run_general;
  const Slot& text = at(regs, fi->oa);
  const Slot& key = at(regs, fi->ob);
  uint64_t i;
  if (!plain2(unlinked, text, key) || !text.value.is_string() || !whole_array_index(key.value, &i))
    goto run_general;
  const std::string_view bytes = text.value.string_view();
  if (i >= bytes.size()) goto run_general;
  store_number(unlinked, at(regs, fi->oc), static_cast<double>(static_cast<unsigned char>(bytes[i])));
  TUVO_NEXT();
}

  // The pointer ran off the end (the entry after the last instruction): the failure of the
  // pointer check, with the pointer and the budget as that check finds them.
f_past_end:
  ip -= sizeof(FastInstruction);
  TUVO_SAVE_STATE();
  return {to_u32(fail_loop(vm, ErrorCode::Jump, kMsgPcOutOfRange))};

  // ---- The general step ------------------------------------------------------------------------
  // From the header when the fast forms may not run: the memory check, then the others.
checked_general: {
  const uint64_t used = heap->used_mirror.load(std::memory_order_acquire);
  if (used >= memory_fail_at) [[unlikely]] {
    TUVO_SAVE_STATE();
    return {to_u32(fail_loop(vm, ErrorCode::Oom, kMsgMemoryLimit))};
  }
  TUVO_CHECK_REST(true, true, false);
  ip += sizeof(FastInstruction);
  goto general;
}
  // The general form (the instruction is not counted yet), and the fast forms that leave
  // their instruction to the general step (they have counted it).
general:
  ++vm.opcode_counts[bytecode::opcode_byte(chunk_code[fi - code].opcode)];
run_general:
  TUVO_SAVE_STATE();
  if (ErrorCode rc = execute_instruction(vm, chunk_code[fi - code]); rc != ErrorCode::Ok)
      [[unlikely]] {
    return {to_u32(fail_instruction(vm, rc, chunk_code[fi - code]))};
  }
  if (single_step) [[unlikely]] {
    vm.running = false;
    return {to_u32(ErrorCode::Ok)};
  }
  if (!vm.running) return {to_u32(ErrorCode::Ok)};
  if (watch_needed(vm) != kWatch) return {kSwitchForm};
  TUVO_LOAD_STATE();
  TUVO_NEXT_CHECKED();

#undef TUVO_COUNT
#undef TUVO_BRANCH
#undef TUVO_JUMP_IF
#undef TUVO_JUMP_NEXT
#undef TUVO_CHECK_REST
#undef TUVO_NUMBER_OPERANDS
#undef TUVO_UNARY_FORM
#undef TUVO_NEED_REGISTERS
#undef TUVO_NEXT
#undef TUVO_NEXT_CHECKED
#undef TUVO_NEXT_STRAIGHT
#undef TUVO_NEXT_CHARGED
#undef TUVO_NEXT_TAKEN
#undef TUVO_DISPATCH
#undef TUVO_PC
#undef TUVO_SAVE_STATE
#undef TUVO_LOAD_STATE
#undef TUVO_LOAD_FRAME
#undef TUVO_LOAD_FRAME_OF
}

}  // namespace

ErrorCode interpret_loop(Vm& vm, bool single_step) {
  if (!vm.running) return ErrorCode::Ok;
  // The machine holds its owner for the whole run: the containers this thread makes and drops
  // on its heap meanwhile use it without looking it up (collector_records.hpp).
  std::optional<OwnerScope> scope;
  if (vm.collector_owner) scope.emplace(*vm.collector_owner);
  for (;;) {
    if (!vm.fast_forms) vm.fast_forms = fast_forms_for(vm.chunk);
    // The watched form always makes the link tests (it is rare, and one form of it is enough).
    // So does it keep the opcode counts.
    const bool count = vm.count_opcodes;
    LoopResult r;
    if (watch_needed(vm) == Watch::On) {
      r = run_loop<Watch::On, false, true>(vm, single_step);
    } else if (!single_step && links_impossible(vm)) {
      if (registers_always_fit(vm)) {
        r = count ? run_loop<Watch::Off, true, true, true>(vm, single_step)
                  : run_loop<Watch::Off, true, false, true>(vm, single_step);
      } else {
        r = count ? run_loop<Watch::Off, true, true>(vm, single_step)
                  : run_loop<Watch::Off, true, false>(vm, single_step);
      }
    } else {
      r = count ? run_loop<Watch::Off, false, true>(vm, single_step)
                : run_loop<Watch::Off, false, false>(vm, single_step);
    }
    if (r.code != kSwitchForm) return static_cast<ErrorCode>(r.code);
  }
}

void start_workers_once(const Rc<WorkQueue>& queue, const Rc<WorkSignal>& signal) {
  auto guard = queue->lock.lock("work queue lock poisoned");
  if (queue->workers_started || queue->shutdown) return;
  queue->workers_started = true;
  queue->threads.reserve(queue->workers_wanted);
  for (uint64_t i = 0; i < queue->workers_wanted; ++i) {
    auto t = platform::start_thread([queue, signal] { worker_loop(queue, signal); },
                                    kWorkerStackBytes);
    if (!t) fatal("cannot start worker thread: " + t.error());
    queue->threads.push_back(*t);
  }
}

ErrorCode run_vm(Vm& vm) {
  if (auto error = bytecode::verify_chunk(vm.chunk)) {
    return record_instruction_error(vm, error->code, error->instruction, error->opcode, error->line,
                                    "execute", error->message);
  }
  if (!vm.workers_enabled) return interpret_loop(vm, false);
  // The run's work queue, shared by every task forked in it; its workers start at the first
  // fork (start_workers_once).
  vm.work_queue = make_rc<WorkQueue>();
  vm.work_signal = make_rc<WorkSignal>();
  vm.work_queue->workers_wanted = vm.workers;
  ErrorCode result = interpret_loop(vm, false);
  shutdown_work_queue(*vm.work_queue, *vm.work_signal);
  std::vector<platform::ThreadHandle> threads;
  {
    // No worker starts once the queue is shut down.
    auto guard = vm.work_queue->lock.lock("work queue lock poisoned");
    threads = std::move(vm.work_queue->threads);
  }
  for (platform::ThreadHandle& t : threads) platform::join_thread(t);
  // Without workers the queued tasks are still run here: each ends at its first instruction,
  // cancelled by the shutdown.
  for (;;) {
    Job job;
    {
      auto guard = vm.work_queue->lock.lock("work queue lock poisoned");
      if (vm.work_queue->jobs.empty()) break;
      job = std::move(vm.work_queue->jobs.front());
      vm.work_queue->jobs.pop_front();
    }
    run_job(std::move(job));
  }
  vm.work_queue.reset();
  vm.work_signal.reset();
  return result;
}

}  // namespace tuvo::vm
