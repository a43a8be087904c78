// HOST_CALL in the step.
#include "vm/host/host_call.hpp"

#include <array>
#include <new>
#include <string>
#include <vector>

#include "bytecode/host_calls.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/host/host_stubs.hpp"
#include "vm/tensor/tensor_host_calls.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

using bytecode::kHostCallCount;

bool has_class(uint32_t index, uint8_t bit) {
  return index < kHostCallCount && (host_call_entry(index).classes & bit) != 0;
}

constexpr uint32_t kArrayPush = host_call_number(HostCall::array_push);
constexpr uint32_t kAssert = host_call_number(HostCall::assert);
constexpr uint32_t kGpuMatmul = host_call_number(HostCall::gpu_matmul);
constexpr uint32_t kSnapshot = host_call_number(HostCall::snapshot);
constexpr uint32_t kAllBitsSet = 0xFFFFFFFFu;

// The dataset-plan calls, refused in every restricted run.
bool is_plan_call(uint32_t index) {
  return index >= host_call_number(HostCall::dataset) &&
         index <= host_call_number(HostCall::dataset_explain);
}

// The restricted-mode rules, while the machine runs a program function for native code.
ErrorCode restricted_check(const Vm& vm, uint32_t index) {
  if (vm.restricted > 0 && (index == kArrayPush || is_plan_call(index))) {
    return ErrorCode::UnsupportedOperation;
  }
  if (!has_class(index, host_class::kRestrictedOk)) return ErrorCode::UnsupportedOperation;
  if (index == kArrayPush && vm.dataset_row_budget.has_value()) {
    return ErrorCode::UnsupportedOperation;
  }
  return ErrorCode::Ok;
}

// The argument vector: copies of the argument registers. Small calls use inline storage so
// the common host call allocates nothing for its arguments.
// Only the `n` slots in use are built (as copies of the registers) and destroyed.
class ArgumentVector {
 public:
  static constexpr uint64_t kInline = 8;

  ArgumentVector(const Slot* regs, uint64_t n) : n_(n) {
    if (n > kInline) {
      heap_.assign(regs, regs + n);
    } else {
      for (uint64_t i = 0; i < n; ++i) ::new (static_cast<void*>(small() + i)) Slot(regs[i]);
    }
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  ~ArgumentVector() {
    if (n_ <= kInline) {
      for (uint64_t i = 0; i < n_; ++i) small()[i].~Slot();
    }
  }
  Slot* data() { return n_ > kInline ? heap_.data() : small(); }
  uint64_t size() const { return n_; }
  Slot& operator[](uint64_t i) { return data()[i]; }

 private:
  Slot* small() { return std::launder(reinterpret_cast<Slot*>(small_)); }

  uint64_t n_;
  alignas(Slot) unsigned char small_[kInline * sizeof(Slot)];
  std::vector<Slot> heap_;
};

// True when `isolate_value` has nothing to refuse or walk in the slot (its value refuses
// nothing and holds no checked values), so the step can skip the call and its copy.
bool isolation_is_trivial(const Slot& slot) {
  const Variant k = slot.value.variant();
  return k != Variant::Possibility && k != Variant::Paths &&
         !variant_traits(k).holds_checked_values;
}

// The calls whose handlers only read their arguments and run no program code, so they can
// read the argument registers in place instead of copies.
bool reads_registers_in_place(uint32_t index) {
  switch (index) {
    case host_call_number(HostCall::number_to_string):
    case host_call_number(HostCall::string_concat):
    case host_call_number(HostCall::string_length):
    case host_call_number(HostCall::string_byte_at):
    case host_call_number(HostCall::string_slice):
    case host_call_number(HostCall::string_join):
    case host_call_number(HostCall::string_hex):
    case host_call_number(HostCall::map_new):
    case host_call_number(HostCall::map_get):
    case host_call_number(HostCall::map_set):
    case host_call_number(HostCall::map_has):
    case host_call_number(HostCall::map_keys):
    case host_call_number(HostCall::index_get):
    case host_call_number(HostCall::index_set):
    case host_call_number(HostCall::array_new):
    case host_call_number(HostCall::array_push):
    case host_call_number(HostCall::array_length):
    case host_call_number(HostCall::floor):
      return true;
    default:
      return false;
  }
}

ErrorCode finish_dedicated(ErrorCode code, bool all_bits_success) {
  if (all_bits_success && to_u32(code) == kAllBitsSet) return ErrorCode::Ok;
  return code;
}

ErrorCode route(Vm& vm, uint32_t index, ArgumentVector& args, uint32_t dest, Slot& out) {
  Slot* a = args.data();
  const uint64_t n = args.size();
  if (host_call_route(index) == HostRoute::Dedicated) {
    const HostCallEntry& entry = host_call_entry(index);
    if (ErrorCode e = check_host_args(entry.rule, a, n); e != ErrorCode::Ok) return e;
    return finish_dedicated(entry.dedicated(vm, a, n, dest, out),
                            (entry.classes & host_class::kAllBitsOk) != 0);
  }
  return dispatch_host_call(vm, index, a, n, out);
}

}  // namespace

bool host_call_shares_arguments(uint32_t index) { return has_class(index, host_class::kShared); }
bool host_call_shares_first_argument(uint32_t index) {
  return has_class(index, host_class::kFirstShared);
}
bool host_call_deep_copies_arguments(uint32_t index) {
  return has_class(index, host_class::kDeepCopy);
}
bool host_call_allowed_when_restricted(uint32_t index) {
  return has_class(index, host_class::kRestrictedOk);
}

ErrorCode step_host_call(Vm& vm, Frame& frame, const bytecode::Instruction& ins) {
  const uint32_t index = ins.b;
  const uint32_t dest = ins.a;
  const uint64_t first = ins.c;
  const uint64_t argc = ins.imm;

  if (vm.host_call_depth > 0) {
    if (ErrorCode e = restricted_check(vm, index); e != ErrorCode::Ok) return e;
  }
  if (vm.live_paths > 1 && index != kSnapshot) return ErrorCode::UnsupportedOperation;

  // Register operands beyond the frame can only come from control passing between function
  // bodies in older chunks; the instruction fails instead of reading past the registers.
  const uint64_t registers = frame.registers.size();
  if (dest >= registers || (argc > 0 && first + argc > registers)) return ErrorCode::Register;
  // With no arguments `first` need not name a register of this frame.
  const Slot* regs = argc > 0 ? frame.registers.data() + first : nullptr;

  if (!host_call_shares_arguments(index)) {
    uint64_t budget = 0;
    bool have_budget = false;
    const uint64_t from = host_call_shares_first_argument(index) ? 1 : 0;
    for (uint64_t i = from; i < argc; ++i) {
      if (isolation_is_trivial(regs[i])) continue;
      if (!have_budget) {
        budget = remaining_budget(vm);
        have_budget = true;
      }
      ErrorCode e = isolate_value(regs[i], budget, ErrorCode::UnresolvedValue, false);
      if (e != ErrorCode::Ok) return e;
    }
  }

  if (reads_registers_in_place(index)) {
    Slot result;
    if (ErrorCode code = dispatch_host_call(vm, index, regs, argc, result); code != ErrorCode::Ok) {
      return code;
    }
    vm.top_frame().registers[dest] = std::move(result);
    return ErrorCode::Ok;
  }

  ArgumentVector args(regs, argc);
  if (host_call_deep_copies_arguments(index)) {
    for (uint64_t i = 0; i < argc; ++i) {
      SnapshotContext context = new_snapshot_context();
      Slot copy;
      snapshot_copy_value(copy, vm, args[i], context);
      if (copy.is_empty() && copy.empty_code() != ErrorCode::Ok) return copy.empty_code();
      args[i] = std::move(copy);
    }
  }

  Slot result;
  ErrorCode code = route(vm, index, args, dest, result);

  if (index == kAssert && argc == 2 && code == ErrorCode::Assertion &&
      args[1].value.is_string()) {
    vm.assert_message = std::string(args[1].value.string_view());
  }
  if (code != ErrorCode::Ok) return code;

  // The call may have run program code; the top frame is the one the instruction belongs to.
  Frame& top = vm.top_frame();
  top.registers[dest] = std::move(result);
  if (index == kGpuMatmul) {
    return attach_gpu_matmul_derivation(vm, dest, args[0], args[1], ins.line);
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
