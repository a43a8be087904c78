// HOST_CALL in the step.
#include "vm/host_call.hpp"

#include <array>
#include <string>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "vm/host_dispatch.hpp"
#include "vm/host_stubs.hpp"
#include "vm/snapshot.hpp"
#include "vm/vm.hpp"
#include "vm/vm_step.hpp"

namespace tuvo::vm {

namespace {

using bytecode::kHostCallCount;

// Each class is a separate bit, so one byte per index can hold any combination of them.
enum : uint8_t {
  kShared = 1,
  kFirstShared = 2,
  kDeepCopy = 4,
  kRestrictedOk = 8,
};

// The table is filled during compilation, so a literal index beyond the list is a build error.
// Classes add up: index 23 is in both the shared and the restricted list and ends as 1 | 8 = 9.
// The literals are positions in the host-call list and must be changed together with it.
constexpr std::array<uint8_t, kHostCallCount> build_classes() {
  std::array<uint8_t, kHostCallCount> c{};
  for (uint32_t i : {6u, 7u, 8u, 9u, 10u, 11u, 12u, 23u, 26u, 30u, 31u, 32u, 33u, 34u, 35u,
                     36u, 37u, 38u, 43u, 47u, 220u, 221u}) {
    c[i] |= kShared;
  }
  for (uint32_t i = 130; i <= 140; ++i) c[i] |= kShared;
  for (uint32_t i : {189u, 190u, 191u, 192u, 196u, 198u, 199u}) c[i] |= kFirstShared;
  for (uint32_t i : {2u, 5u, 14u, 16u}) c[i] |= kDeepCopy;
  for (uint32_t i : {6u, 7u, 8u, 10u, 11u, 23u, 26u, 84u, 86u, 206u, 207u, 212u, 213u, 214u,
                     220u}) {
    c[i] |= kRestrictedOk;
  }
  for (uint32_t i = 130; i <= 140; ++i) c[i] |= kRestrictedOk;
  return c;
}

constinit const std::array<uint8_t, kHostCallCount> kClasses = build_classes();

// An index past the list has no class at all: its arguments are isolation-checked, they are not
// deep-copied, and the call is refused in restricted mode.
bool has_class(uint32_t index, uint8_t bit) {
  return index < kHostCallCount && (kClasses[index] & bit) != 0;
}

constexpr uint32_t kArrayPush = 23;
constexpr uint32_t kAssert = 5;
constexpr uint32_t kGpuMatmul = 97;
constexpr uint32_t kSnapshot = 220;
constexpr uint32_t kAllBitsSet = 0xFFFFFFFFu;

// Both ends are included, matching the two loops in `build_classes` that cover 130 to 140.
bool is_plan_call(uint32_t index) { return index >= 130 && index <= 140; }

// The restricted-mode rules, while the machine runs a program function for native code.
ErrorCode restricted_check(const Vm& vm, uint32_t index) {
  // These calls carry kRestrictedOk and would pass the class test below, so they must be refused
  // first. With `restricted` at 0 a plan call goes through, and an array push goes through only if
  // no runtime call limit is set.
  if (vm.restricted > 0 && (index == kArrayPush || is_plan_call(index))) {
    return ErrorCode::UnsupportedOperation;
  }
  if (!has_class(index, kRestrictedOk)) return ErrorCode::UnsupportedOperation;
  if (index == kArrayPush && vm.runtime_call_limit.has_value()) {
    return ErrorCode::UnsupportedOperation;
  }
  return ErrorCode::Ok;
}

// The argument vector: copies of the argument registers. Small calls use inline storage so
// the common host call allocates nothing for its arguments.
class ArgumentVector {
 public:
  static constexpr uint64_t kInline = 8;

  // Eight arguments still fit the inline array; the ninth moves all of them to the vector. The
  // vector is sized once here and never grows, so the pointer from `data()` stays valid for the
  // object's lifetime.
  explicit ArgumentVector(uint64_t n) : n_(n) {
    if (n > kInline) heap_.resize(n);
  }
  Slot* data() { return n_ > kInline ? heap_.data() : small_.data(); }
  uint64_t size() const { return n_; }
  Slot& operator[](uint64_t i) { return data()[i]; }

 private:
  uint64_t n_;
  std::array<Slot, kInline> small_{};
  std::vector<Slot> heap_;
};

// Only a call whose caller passes true has all bits set read as success; for the others that code
// goes back unchanged and the step treats it as a failure.
ErrorCode finish_dedicated(ErrorCode code, bool all_bits_success) {
  if (all_bits_success && to_u32(code) == kAllBitsSet) return ErrorCode::Ok;
  return code;
}

ErrorCode route(Vm& vm, uint32_t index, ArgumentVector& args, uint32_t dest, Slot& out) {
  Slot* a = args.data();
  const uint64_t n = args.size();
  namespace s = host_stubs;
  // The calls named here bypass `dispatch_host_call`, and with it the rule check and the clearing
  // of `out`. That is why grad and vjp test their counts on the spot, while the other dedicated
  // calls pass any count on to their handlers. `out` arrives empty because the step has just
  // created it.
  switch (index) {
    case 111:  // grad: the function and the point
      if (n != 2) return ErrorCode::Type;
      return s::grad(vm, a, n, dest, out);
    case 112:  // vjp: the function, the point and the cotangent
      if (n != 3) return ErrorCode::Type;
      return s::vjp(vm, a, n, dest, out);
    case 115: return finish_dedicated(s::train(vm, a, n, dest, out), true);
    case 119: return finish_dedicated(s::infer(vm, a, n, dest, out), true);
    case 120: return finish_dedicated(s::update(vm, a, n, dest, out), true);
    case 121: return finish_dedicated(s::resume(vm, a, n, dest, out), true);
    case 193: return s::core_kernel(vm, a, n, dest, out);
    case 217: return s::evaluation_walk_forward(vm, a, n, dest, out);
    default: return dispatch_host_call(vm, index, a, n, out);
  }
}

}  // namespace

bool host_call_shares_arguments(uint32_t index) { return has_class(index, kShared); }
bool host_call_shares_first_argument(uint32_t index) { return has_class(index, kFirstShared); }
bool host_call_deep_copies_arguments(uint32_t index) { return has_class(index, kDeepCopy); }
bool host_call_allowed_when_restricted(uint32_t index) { return has_class(index, kRestrictedOk); }

ErrorCode step_host_call(Vm& vm, Frame& frame, const bytecode::Instruction& ins) {
  const uint32_t index = ins.b;
  const uint32_t dest = ins.a;
  const uint64_t first = ins.c;
  const uint64_t argc = ins.imm;

  // `host_call_depth` above zero selects the restricted rules, and they come before the live-path
  // test. Snapshot is the one call allowed while several paths are live, yet it must still pass
  // the restricted rules when they apply.
  if (vm.host_call_depth > 0) {
    if (ErrorCode e = restricted_check(vm, index); e != ErrorCode::Ok) return e;
  }
  if (vm.live_paths > 1 && index != kSnapshot) return ErrorCode::UnsupportedOperation;

  // Register operands beyond the frame can only come from control passing between function
  // bodies in older chunks; the instruction fails instead of reading past the registers.
  const uint64_t registers = frame.registers.size();
  // With 10 registers, first = 7 and argc = 3 is accepted because 7 + 3 = 10 stays within the
  // frame, while first = 8 gives 11 and fails. The destination is tested even for a call without
  // arguments, since every successful call writes it.
  if (dest >= registers || (argc > 0 && first + argc > registers)) return ErrorCode::Register;
  // With no arguments `first` need not name a register of this frame.
  const Slot* regs = argc > 0 ? frame.registers.data() + first : nullptr;

  if (!host_call_shares_arguments(index)) {
    // The budget is read once and given in full to each argument; what one check uses is not
    // subtracted for the next. The checks run on the registers themselves, before anything is
    // copied, so a refused call has made no argument copies.
    const uint64_t budget = remaining_budget(vm);
    const uint64_t from = host_call_shares_first_argument(index) ? 1 : 0;
    for (uint64_t i = from; i < argc; ++i) {
      ErrorCode e = isolate_value(regs[i], budget, ErrorCode::UnresolvedValue, false);
      if (e != ErrorCode::Ok) return e;
    }
  }

  ArgumentVector args(argc);
  // From here on the call works on its own slots. Program code run by the call may change the
  // frame's registers, so `regs` is not read again after this loop.
  for (uint64_t i = 0; i < argc; ++i) args[i] = regs[i];
  if (host_call_deep_copies_arguments(index)) {
    for (uint64_t i = 0; i < argc; ++i) {
      // Each argument gets a new context, so nothing recorded while copying one argument affects
      // the copy of the next.
      SnapshotContext context = new_snapshot_context();
      Slot copy;
      snapshot_copy_value(copy, vm, args[i], context);
      // The copy reports failure through its result: an empty slot carrying a code other than Ok.
      // An empty slot with the code Ok is a valid copy and is kept.
      if (copy.is_empty() && copy.empty_code() != ErrorCode::Ok) return copy.empty_code();
      args[i] = std::move(copy);
    }
  }

  // The result is built in a local slot and not in the register, so a failing route leaves the
  // destination as it was.
  Slot result;
  ErrorCode code = route(vm, index, args, dest, result);

  // The count is tested before args[1] is read, because a call with the wrong number of arguments
  // reaches this line too. The text is copied into the machine since the argument slots are
  // destroyed when the step returns.
  if (index == kAssert && argc == 2 && code == ErrorCode::Assertion &&
      args[1].value.is_string()) {
    vm.assert_message = std::string(args[1].value.string_view());
  }
  if (code != ErrorCode::Ok) return code;

  // The call may have run program code; the top frame is the one the instruction belongs to.
  Frame& top = vm.top_frame();
  top.registers[dest] = std::move(result);
  if (index == kGpuMatmul) {
    return host_seams::attach_gpu_matmul_derivation(vm, dest, args[0], args[1], ins.line);
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
