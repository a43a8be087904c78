// PATH_JOIN: the end of a split path. The first visit of a two-way entry saves the first
// branch's frames and runs the second branch from the frames saved at the split; the second
// visit merges the two branches register by register, turning each register whose values
// differ into a `paths` value of the two weighted alternatives.
#include <utility>
#include <vector>

#include "vm/equality.hpp"
#include "vm/managed_alloc.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/prob_opcodes.hpp"
#include "vm/register_history.hpp"
#include "vm/vm.hpp"
#include "vm/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;

std::vector<Frame> copy_frames(const FrameStack& frames) {
  return std::vector<Frame>(frames.begin(), frames.end());
}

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

// The `paths` value of a register whose branches differ, carrying its "guarded_path" node.
SlotResult guarded_paths(Vm& vm, const PathSplitEntry& entry, const Slot& first,
                         const Slot& second, uint32_t line) {
  const Rc<Derivation> inputs[2] = {first.derivation, second.derivation};
  auto node = new_derivation(vm, kDerivationPath, "guarded_path", inputs, "", line, kExact,
                             "true_false_alternatives", kOutcomeSuccess, "none");
  if (!node) return node.error();
  auto link = alloc_derivation(vm, std::move(*node));
  if (!link) return link.error();
  PathSet set;
  set.entries.push_back(PathEntry{first, entry.first_weight, true});
  set.entries.push_back(PathEntry{second, entry.second_weight, false});
  ManagedContext ctx = managed_context(vm);
  auto paths = alloc_paths(ctx, std::move(set));
  if (!paths) return paths.error();
  Slot out(Value::shared<Variant::Paths>(std::move(*paths)));
  out.derivation = std::move(*link);
  return out;
}

ErrorCode merge_branches(Vm& vm, PathSplitEntry& entry, uint32_t line) {
  if (vm.frames.size() != entry.first_frame_count ||
      entry.first_frames.size() != entry.first_frame_count) {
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
    const Frame& first = entry.first_frames[i];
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
    SlotResult p = guarded_paths(vm, entry, entry.first_frames[m.frame].registers[m.reg],
                                 vm.frames[m.frame].registers[m.reg], line);
    if (!p.ok()) return p.error();
    m.value = std::move(p.slot);
  }
  for (Merge& m : merges) vm.frames[m.frame].registers[m.reg] = std::move(m.value);
  return kOk;
}

}  // namespace

ErrorCode path_join(Vm& vm, uint32_t line) {
  if (vm.path_entries.empty()) return kOk;
  PathSplitEntry& entry = vm.path_entries.back();
  if (!entry.two_way) {
    vm.path_entries.pop_back();
    return kOk;
  }
  if (!entry.first_done) {
    std::vector<Frame> second;
    if (ErrorCode e = charged_copies(vm, entry.split_frames, &second); e != kOk) return e;
    entry.first_frames = copy_frames(vm.frames);
    entry.first_frame_count = vm.frames.size();
    vm.frames.clear();
    for (Frame& f : second) vm.frames.push_back(std::move(f));
    vm.pc = entry.second_start;
    entry.first_done = true;
    return kOk;
  }
  if (ErrorCode e = merge_branches(vm, entry, line); e != kOk) return e;
  vm.live_paths = entry.restore_path_count;
  vm.path_entries.pop_back();
  return kOk;
}

}  // namespace tuvo::vm
