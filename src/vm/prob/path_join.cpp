// PATH_JOIN: the end of a split path. The first visit of a real split saves the true
// branch's frames and runs the false branch from the frames saved at the split; the second
// visit merges the two branches register by register, turning each register whose values
// differ into a `paths` value of the two weighted alternatives.
#include <utility>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/path_split.hpp"
#include "vm/prob/prob_opcodes.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

// Copies of saved frames that become the machine's frames: their histories take charges of
// their own, so what the running frames keep is paid for. 16 when the heap refuses.
ErrorCode charged_copies(Vm& vm, const std::vector<Frame>& saved, std::vector<Frame>* out) {
  std::vector<Frame> copies(saved);
  for (size_t i = 0; i < saved.size(); ++i) {
    for (size_t r = 0; r < saved[i].histories.size(); ++r) {
      if (saved[i].histories[r].snapshots.empty()) continue;
      if (ErrorCode e = copy_register_history(vm, copies[i].histories[r], saved[i].histories[r]);
          e != kOk) {
        return e;
      }
    }
  }
  *out = std::move(copies);
  return kOk;
}

// Adds `bytes` to an entry's charge (opening one on the machine's heap if it has none): 16
// when the heap refuses, and the charge stays as it was.
ErrorCode charge_more(Vm& vm, HeapCharge& charge, uint64_t bytes) {
  if (charge) return heap_recharge(charge, saturating_add(charge.bytes, bytes));
  auto fresh = heap_charge(vm.heap, bytes);
  if (!fresh) return fresh.error();
  charge = std::move(*fresh);
  return kOk;
}

// The `paths` value of a register whose branches differ, carrying its "guarded_path" node.
SlotResult guarded_paths(Vm& vm, const PathSplit& entry, const Slot& first,
                         const Slot& second, uint32_t line) {
  const Rc<Derivation> inputs[2] = {first.derivation, second.derivation};
  auto node = new_derivation(vm, kDerivationPath, "guarded_path", inputs, "", line, kExact,
                             "true_false_alternatives", kOutcomeSuccess, "none");
  if (!node) return node.error();
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  PathSet set;
  set.entries.push_back(PathEntry{first, entry.p_true, true});
  set.entries.push_back(PathEntry{second, entry.p_false, false});
  set.id = entry.source_id;
  ManagedContext ctx = managed_context(vm);
  auto paths = alloc_paths(ctx, std::move(set));
  if (!paths) return paths.error();
  Slot out(Value::shared<Variant::Paths>(std::move(*paths)));
  out.derivation = std::move(*link);
  return out;
}

ErrorCode merge_branches(Vm& vm, PathSplit& entry, uint32_t line) {
  if (vm.frames.size() != entry.depth || entry.true_frames.size() != entry.depth) {
    return ErrorCode::UnsupportedOperation;
  }
  struct Merge {
    size_t frame;
    size_t reg;
    Slot value;
  };
  std::vector<Merge> merges;
  for (size_t i = 0; i < vm.frames.size(); ++i) {
    const Frame& second = vm.frames[i];
    const Frame& first = entry.true_frames[i];
    if (second.registers.size() != first.registers.size()) return ErrorCode::UnsupportedOperation;
    for (size_t r = 0; r < second.registers.size(); ++r) {
      if (value_eq(first.registers[r], second.registers[r])) continue;
      if (first.histories[r].mode != 0 || second.histories[r].mode != 0) {
        return ErrorCode::UnsupportedOperation;
      }
      merges.push_back(Merge{i, r, Slot()});
    }
  }
  for (Merge& m : merges) {
    SlotResult p = guarded_paths(vm, entry, entry.true_frames[m.frame].registers[m.reg],
                                 vm.frames[m.frame].registers[m.reg], line);
    if (!p.ok()) return p.error();
    m.value = std::move(p.slot);
  }
  for (Merge& m : merges) vm.frames[m.frame].registers[m.reg] = std::move(m.value);
  return kOk;
}

}  // namespace

ErrorCode path_join(Vm& vm, uint32_t line) {
  if (vm.split_stack.empty()) return kOk;
  PathSplit& entry = vm.split_stack.back();
  if (!entry.split) {
    vm.split_stack.pop_back();
    return kOk;
  }
  if (entry.phase == 0) {
    std::vector<Frame> false_start;
    if (ErrorCode e = charged_copies(vm, entry.saved_frames, &false_start); e != kOk) return e;
    std::vector<Frame> kept = copy_frame_stack({vm.frames.begin(), vm.frames.end()});
    // The true branch's frames are kept until the merge, and charged like the saved ones.
    if (ErrorCode e = charge_more(vm, entry.charge, frames_charge_bytes(kept)); e != kOk) return e;
    entry.true_frames = std::move(kept);
    vm.frames.clear();
    for (Frame& f : false_start) vm.frames.push_back(std::move(f));
    vm.pc = entry.else_target;
    entry.phase = 1;
    return kOk;
  }
  if (ErrorCode e = merge_branches(vm, entry, line); e != kOk) return e;
  vm.live_paths = entry.saved_live_paths;
  vm.split_stack.pop_back();
  return kOk;
}

}  // namespace tuvo::vm
