// Register files and register histories.
#include "vm/frames.hpp"

#include <cmath>
#include <limits>

namespace tuvo::vm {

// Builds register files, keeps a stack of frames that reuses their storage, and trims register
// histories. A pop empties the frame's registers and histories but leaves it in place beyond the
// stack's size. A recycled push takes it back with only a resize, so it relies on that reset. A
// history's mode and parameter decide how much each push keeps.
Frame new_register_file(uint32_t n) {
  Frame frame;
  frame.registers.resize(n);
  frame.histories.resize(n);
  return frame;
}

// The charge is taken before the files are built, so a refusal allocates no registers; the frame
// then holds it until it is popped.
Expected<Frame, ErrorCode> new_accounted_register_file(const Rc<Heap>& heap, uint32_t n) {
  uint64_t bytes = 0;
  if (!checked_mul(kAccountedRegisterBytes, n, &bytes)) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  Frame frame = new_register_file(n);
  frame.register_charge = std::make_shared<HeapCharge>(std::move(*charge));
  return frame;
}

namespace {

[[gnu::noinline]] void release_register(Slot& slot) { slot = Slot(); }

// A register back to null with no links. Plain inline values (null, numbers, booleans
// without links) hold nothing to release and are overwritten in place.
inline void reset_register(Slot& slot) {
  const bool inline_value =
      static_cast<uint8_t>(slot.value.variant()) <= static_cast<uint8_t>(Variant::Bool);
  const bool no_links = (reinterpret_cast<uintptr_t>(slot.derivation.header()) |
                         reinterpret_cast<uintptr_t>(slot.information.header()) |
                         reinterpret_cast<uintptr_t>(slot.claim.header()) |
                         reinterpret_cast<uintptr_t>(slot.planned_effect.header())) == 0;
  if (inline_value && no_links) [[likely]] {
    // The old value's destructor does not run here, which is sound only because an inline value
    // owns nothing.
    if (!slot.value.is_null()) ::new (static_cast<void*>(&slot.value)) Value();
  } else {
    release_register(slot);
  }
}

inline void reset_history(RegisterHistory& history) {
  if (!history.snapshots.empty()) history.snapshots.clear();
  history.mode = 0;
  history.parameter = 0;
}

// Sizes a recycled frame's files to n, every register null and every history empty. The
// registers were reset when the frame was popped.
void size_files(Frame& frame, uint32_t n) {
  if (frame.registers.size() != n) frame.registers.resize(n);
  if (frame.histories.size() != n) frame.histories.resize(n);
}

}  // namespace

void FrameStack::push_back(Frame&& frame) {
  // Entries from size_ up are popped frames; the new frame replaces the first of them.
  if (size_ < frames_.size()) {
    frames_[size_] = std::move(frame);
  } else {
    frames_.push_back(std::move(frame));
  }
  ++size_;
}

Frame& FrameStack::push_recycled(uint32_t n) {
  if (size_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[size_++];
  size_files(frame, n);
  // Apart from the charge, the pop left these fields as the last call set them, so each is set
  // anew.
  frame.return_pc = 0;
  frame.register_charge.reset();
  frame.method = MethodIdentity{};
  frame.return_register = 0;
  frame.function = kNoFunction;
  frame.generator_body = false;
  frame.async_body = false;
  return frame;
}

void FrameStack::pop_back() {
  Frame& frame = frames_[--size_];
  for (Slot& slot : frame.registers) reset_register(slot);
  for (RegisterHistory& history : frame.histories) reset_history(history);
  frame.register_charge.reset();
}

void FrameStack::truncate(size_t n) {
  while (size_ > n) pop_back();
}

namespace {

// Truncation toward zero into a count: negative and NaN give 0, too large gives the maximum.
uint64_t history_count(double parameter) {
  if (!(parameter > 0)) return 0;
  // A double of 2^64 or more has no defined conversion to the count type; below that, 2.9 becomes
  // 2.
  if (parameter >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(parameter);
}

bool has_timestamp(const StateSnapshot& s) {
  return s.metadata && (s.metadata->present & StateMetadata::kTimestamp) != 0;
}

}  // namespace

void history_push(RegisterHistory& history, StateSnapshot snapshot) {
  if (history.mode == 0) return;
  history.snapshots.push_back(std::move(snapshot));
  auto& snaps = history.snapshots;
  if (history.mode == 1) {
    // With a parameter of 3, a fourth snapshot drops the oldest; a parameter of 0 drops even the
    // one just pushed.
    uint64_t keep = history_count(history.parameter);
    if (snaps.size() > keep) {
      snaps.erase(snaps.begin(), snaps.begin() + static_cast<std::ptrdiff_t>(snaps.size() - keep));
    }
    return;
  }
  if (history.mode == 2) {
    const StateSnapshot& newest = snaps.back();
    if (!has_timestamp(newest)) return;
    // With a newest timestamp of 100 and a parameter of 30 the threshold is 70: 69 goes, 70 stays.
    double threshold = newest.metadata->timestamp - history.parameter;
    size_t drop = 0;
    while (drop < snaps.size()) {
      const StateSnapshot& s = snaps[drop];
      // The scan starts at the oldest and stops here, so a snapshot without a timestamp also keeps
      // those after it.
      if (!has_timestamp(s)) break;
      if (!(s.metadata->timestamp < threshold)) break;  // at or above, or unordered
      ++drop;
    }
    snaps.erase(snaps.begin(), snaps.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

}  // namespace tuvo::vm
