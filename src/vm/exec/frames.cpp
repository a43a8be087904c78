// Register files and register histories.
#include "vm/exec/frames.hpp"

#include <cmath>
#include <memory>
#include <limits>

namespace tuvo::vm {

Frame new_register_file(uint32_t n) {
  Frame frame;
  frame.registers.resize(n);
  frame.histories.resize(n);
  return frame;
}

Expected<Frame, ErrorCode> new_accounted_register_file(const Rc<Heap>& heap, uint32_t n) {
  uint64_t bytes = 0;
  // An overflowing product is reported as Oom, the same code the header gives for a refusing heap,
  // and the charge is taken before the file is built, so a refusal allocates no registers.
  if (!checked_mul(kAccountedRegisterBytes, n, &bytes)) return unexpected(ErrorCode::Oom);
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  Frame frame = new_register_file(n);
  frame.register_charge = std::make_shared<HeapCharge>(std::move(*charge));
  return frame;
}

void release_register(Slot& slot) {
  // Nearly every register carries no link: its value alone is released.
  if (!slot.has_links()) [[likely]] {
    // Moving the value out is what leaves the register null; the old value is released when the
    // local goes out of scope.
    Value old(std::move(slot.value));
    return;
  }
  slot = Slot();
}

// Overwrites a popped frame if one is kept, else appends; built_ must rise with each append, as it
// mirrors frames_.size().
void FrameStack::push_back(Frame&& frame) {
  if (size_ < built_) {
    frames_[size_] = std::move(frame);
  } else {
    frames_.push_back(std::move(frame));
    ++built_;
  }
  ++size_;
}

void FrameStack::add_frame() {
  frames_.emplace_back();
  ++built_;
}

// Also shrinks: a popped file of 8 registers reused for 3 is cut to 3. Entries that survive were
// reset at the pop, so they need no clearing here.
void FrameStack::grow_files(Frame& frame, uint32_t n) {
  frame.registers.resize(n);
  frame.histories.resize(n);
}

void FrameStack::release_registers(Slot* first, Slot* last) {
  for (; first != last; ++first) reset_unlinked_register(*first);
}

void FrameStack::release_unequal_files(Frame& frame) {
  for (Slot& r : frame.registers) reset_register(r);
  for (RegisterHistory& h : frame.histories) reset_history(h);
}

void FrameStack::release_frame_rest(Frame& frame) {
  if (frame.register_charge) frame.register_charge.reset();
  // Tested before the marks are cleared below, since they tell whether the frame holds an owner to
  // release.
  if (frame.generator_body || frame.async_body) frame.body_owner = Value();
  // A popped frame keeps no marks (see push_call).
  frame.generator_body = false;
  frame.async_body = false;
  frame.method = MethodIdentity{};
}

void FrameStack::truncate(size_t n) {
  while (size_ > n) pop_back();
}

namespace {

// Truncation toward zero into a count: negative and NaN give 0, too large gives the maximum.
uint64_t history_count(double parameter) {
  // Written as a negation so that NaN, which fails every comparison, also returns 0.
  if (!(parameter > 0)) return 0;
  // The bound is 2^64; casting a double that large to uint64_t would be undefined.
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
    uint64_t keep = history_count(history.parameter);
    if (snaps.size() > keep) {
      // Drops the oldest: with 4 snapshots and a count of 3, one goes. A count of 0 also drops the
      // one just pushed.
      snaps.erase(snaps.begin(), snaps.begin() + static_cast<std::ptrdiff_t>(snaps.size() - keep));
    }
    return;
  }
  if (history.mode == 2) {
    const StateSnapshot& newest = snaps.back();
    // Without a timestamp on the newest snapshot there is no window to measure, so nothing is
    // trimmed.
    if (!has_timestamp(newest)) return;
    // With the newest at 100 and a parameter of 30 the threshold is 70: leading snapshots at 60
    // and 69 go, one at 70 stays.
    double threshold = newest.metadata->timestamp - history.parameter;
    size_t drop = 0;
    while (drop < snaps.size()) {
      const StateSnapshot& s = snaps[drop];
      // An untimed snapshot ends the scan, so it and everything after it are kept, however old.
      if (!has_timestamp(s)) break;
      if (!(s.metadata->timestamp < threshold)) break;  // at or above, or unordered
      ++drop;
    }
    snaps.erase(snaps.begin(), snaps.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

}  // namespace tuvo::vm
