// The split of execution paths at PATH_SPLIT and the copies of the frame stack it keeps.
#include "vm/prob/path_split.hpp"

#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/path_entry.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Decides whether one or both branches of a condition can run and records that on the split stack.
// Each successful call pushes exactly one entry, even for a certain condition, so the matching
// join has one to pop. Heap charges are obtained before the stack, `pc` or the live path count is
// touched, which is what leaves the machine unchanged on a refusal.
constexpr ErrorCode kOk = ErrorCode::Ok;

// Pushes a plain entry (no frames, every number 0) and takes the branch.
ErrorCode push_plain(Vm& vm, bool take_true, uint32_t else_target) {
  auto charge = heap_charge(vm.heap, kPathSplitRecordBytes);
  if (!charge) return charge.error();
  PathSplit entry;
  entry.charge = std::move(*charge);
  vm.split_stack.push_back(std::move(entry));
  if (!take_true) vm.pc = else_target;
  return kOk;
}

}  // namespace

std::vector<Frame> copy_frame_stack(std::span<const Frame> frames) {
  return std::vector<Frame>(frames.begin(), frames.end());
}

uint64_t frames_charge_bytes(std::span<const Frame> frames) {
  uint64_t registers = 0;
  for (const Frame& f : frames) registers = saturating_add(registers, f.registers.size());
  uint64_t bytes = 0;
  // An overflowing product becomes the largest possible request instead of wrapping to a small
  // one.
  if (!checked_mul(registers, kPathSplitRegisterBytes, &bytes)) return UINT64_MAX;
  return bytes;
}

ErrorCode path_split(Vm& vm, const Slot& condition, uint32_t else_target) {
  const Value& c = condition.value;
  if (c.is_bool()) return push_plain(vm, c.as_bool(), else_target);
  if (!c.is(Variant::Possibility)) return ErrorCode::Type;
  const Possibility& p = *c.get<Variant::Possibility>();
  const size_t n = p.alternatives.size();
  if (p.weights && p.weights->size() < n) {
    fatal("distribution with fewer weights than alternatives");
  }
  double p_true = 0, p_false = 0;
  // Presence is tracked apart from the sums, so an alternative of weight 0 still makes its branch
  // possible.
  bool any_true = false, any_false = false;
  for (size_t i = 0; i < n; ++i) {
    const Value& alt = p.alternatives[i].value;
    if (!alt.is_bool()) return ErrorCode::Type;
    // Without weights the alternatives count equally: true, true, true, false gives 0.75 and 0.25.
    // With n at 0 the loop never divides.
    const double w = p.weights ? (*p.weights)[i] : 1.0 / static_cast<double>(n);
    if (alt.as_bool()) {
      p_true += w;
      any_true = true;
    } else {
      p_false += w;
      any_false = true;
    }
  }
  // An empty set of alternatives also lands here and runs the false branch.
  if (!any_true) return push_plain(vm, false, else_target);
  if (!any_false) return push_plain(vm, true, else_target);
  // Comparing with half the limit tests the doubling below without overflow: at limit 8, 4 live
  // paths may become 8, while 5 are refused.
  if (vm.live_paths > vm.path_limit / 2) return ErrorCode::PathLimit;
  std::vector<Frame> saved = copy_frame_stack({vm.frames.begin(), vm.frames.end()});
  auto charge =
      heap_charge(vm.heap, saturating_add(kPathSplitRecordBytes, frames_charge_bytes(saved)));
  if (!charge) return charge.error();
  PathSplit entry;
  entry.depth = saved.size();
  entry.saved_frames = std::move(saved);
  entry.else_target = else_target;
  entry.source_id = p.id;
  entry.p_true = p_true;
  entry.p_false = p_false;
  // Read before the doubling, so the join can restore the count from before the split.
  entry.saved_live_paths = vm.live_paths;
  entry.phase = 0;
  entry.split = true;
  entry.charge = std::move(*charge);
  vm.split_stack.push_back(std::move(entry));
  vm.live_paths *= 2;
  return kOk;
}

}  // namespace tuvo::vm
