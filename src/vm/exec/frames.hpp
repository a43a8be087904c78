// Call frames: one register file per active call, with the per-register state histories
// that travel with the registers, and what is needed to get back to the caller.
//
// A frame's registers are plain `Slot`s in a vector sized, when the frame is made, to the
// function's register count. The machine's frame stack keeps the storage of popped frames
// in place, their registers released and null, so a call in a hot loop reuses a register
// file instead of allocating one, and a recursion reuses one of the right size. Chunks of
// version 6 charge their register files to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// The complete payload of a `state` value, as a register history records it.
struct StateSnapshot {
  BinaryState state;
  Rc<StateMetadata> metadata;  // shared with the value it was taken from
};

// The state history of one register: off (mode 0), bounded by count (1) or by a time window
// (2). New histories are empty with mode 0. The kept snapshots are charged to the machine's
// heap (`kHistorySnapshotBytes` each) by the charged writers in register_history.hpp; a plain
// copy takes no charge of its own.
struct RegisterHistory {
  std::vector<StateSnapshot> snapshots;  // oldest first
  double parameter = 0;
  uint32_t mode = 0;
  HeapCharge charge;  // covers the kept snapshots; empty when nothing is charged

  RegisterHistory() = default;
  RegisterHistory(RegisterHistory&&) noexcept = default;
  RegisterHistory& operator=(RegisterHistory&&) noexcept = default;
  RegisterHistory(const RegisterHistory& o) : snapshots(o.snapshots), parameter(o.parameter), mode(o.mode) {}
  RegisterHistory& operator=(const RegisterHistory& o) {
    if (this != &o) {
      snapshots = o.snapshots;
      parameter = o.parameter;
      mode = o.mode;
      if (charge) heap_release(charge);
    }
    return *this;
  }
};

inline constexpr uint64_t kHistorySnapshotBytes = sizeof(StateSnapshot);

// Records `snapshot` and trims the history by its mode (mode 0 records nothing).
void history_push(RegisterHistory& history, StateSnapshot snapshot);

// The class method a frame runs, when it runs one (`present` 1).
struct MethodIdentity {
  uint32_t present = 0;
  uint32_t class_id = 0;
  uint32_t method = 0;
};

inline constexpr uint32_t kNoFunction = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxFrames = 64;
inline constexpr uint32_t kEntryFrameRegisters = 256;
// Bytes a version-6 register file is charged per register (slot and history record).
inline constexpr uint64_t kAccountedRegisterBytes = 144;

struct Frame {
  std::vector<Slot> registers;
  std::vector<RegisterHistory> histories;  // parallel to `registers`
  uint64_t return_pc = 0;
  std::shared_ptr<HeapCharge> register_charge;  // version-6 chunks only
  // The marks of a frame that a return must treat apart, in one word with the method's
  // `present` (see special_body): a generator or future body, and a class method.
  bool generator_body = false;
  bool async_body = false;
  uint8_t reserved_[2] = {};  // always zero
  MethodIdentity method;
  uint32_t return_register = 0;
  uint32_t function = kNoFunction;
  // The generator or future whose body the frame runs (set with the marks above): YIELD,
  // AWAIT and RETURN act only for the frame's own one.
  Value body_owner;

  uint32_t register_count() const { return static_cast<uint32_t>(registers.size()); }
  // Nonzero when the frame runs a generator or future body or a class method: one load and
  // one test cover all three marks.
  uint64_t special_body() const {
    uint64_t word;
    std::memcpy(&word, &generator_body, sizeof word);
    return word;
  }
};
static_assert(offsetof(Frame, async_body) == offsetof(Frame, generator_body) + 1 &&
                  offsetof(Frame, reserved_) == offsetof(Frame, generator_body) + 2 &&
                  offsetof(Frame, method) == offsetof(Frame, generator_body) + 4 &&
                  offsetof(MethodIdentity, present) == 0 && sizeof(MethodIdentity::present) == 4,
              "the marks and the method's `present` make one word");

// The frames of a machine, innermost last, at most `kMaxFrames` of them. It behaves like a
// vector of frames; in addition, popped frames stay constructed behind the active ones, their
// registers null, their histories empty and their marks and method cleared, and
// `push_recycled` hands one out again.
// References to active frames stay valid while frames are pushed and popped.
// A register back to null with no links, for a popped frame. Plain inline values (null,
// numbers, booleans without links) hold nothing to release and are overwritten in place.
void release_register(Slot& slot);
// Makes a value that holds no reference (null, a number or a boolean) null. Such a value's
// payload words past the first are zero already (see Value::overwrite_inline_number), so
// only its first 16 bytes (the tag, the auxiliary word and the first payload word) are
// written, which leaves it bit for bit the value Value() makes.
static_assert(sizeof(Value) == 40 && std::is_standard_layout_v<Value>,
              "a value is its tag and auxiliary word, then four payload words");
inline void null_inline_value(Value& v) {
  static constexpr unsigned char kZero[16] = {};
  std::memcpy(static_cast<void*>(&v), kZero, sizeof kZero);
}
inline void reset_register(Slot& slot) {
  const uintptr_t links = reinterpret_cast<uintptr_t>(slot.derivation.header()) |
                          reinterpret_cast<uintptr_t>(slot.information.header()) |
                          reinterpret_cast<uintptr_t>(slot.claim.header()) |
                          reinterpret_cast<uintptr_t>(slot.planned_effect.header());
  const uint8_t tag = slot.value.raw_tag();
  if (links == 0 && tag <= static_cast<uint8_t>(Variant::Bool)) [[likely]] {
    null_inline_value(slot.value);
  } else {
    release_register(slot);
  }
}
// The same for a register known to carry no links.
inline void reset_unlinked_register(Slot& slot) {
  const uint8_t tag = slot.value.raw_tag();
  if (tag <= static_cast<uint8_t>(Variant::Bool)) [[likely]] {
    null_inline_value(slot.value);
  } else {
    release_register(slot);
  }
}
inline void reset_history(RegisterHistory& history) {
  if (!history.snapshots.empty()) [[unlikely]] {
    history.snapshots.clear();
    if (history.charge) heap_release(history.charge);
  }
  history.mode = 0;
  history.parameter = 0;
}

class FrameStack {
 public:
  FrameStack() { frames_.reserve(kMaxFrames + 1); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Frame& back() { return frames_[size_ - 1]; }
  const Frame& back() const { return frames_[size_ - 1]; }
  Frame& operator[](size_t i) { return frames_[i]; }
  const Frame& operator[](size_t i) const { return frames_[i]; }
  Frame* begin() { return frames_.data(); }
  Frame* end() { return frames_.data() + size_; }
  const Frame* begin() const { return frames_.data(); }
  const Frame* end() const { return frames_.data() + size_; }

  void push_back(Frame&& frame);
  // A frame of n null registers with empty histories and default fields, reusing the storage
  // of a popped frame when there is one.
  Frame& push_recycled(uint32_t n) { return push_call(n, 0, 0, kNoFunction); }
  // The same, with the fields of a call filled in. A popped frame is left with its marks
  // and method cleared (pop_top, release_frame_rest; the loop's return pops only frames
  // without them), so only the call's own fields are written.
  Frame& push_call(uint32_t n, uint64_t return_pc, uint32_t return_register, uint32_t function) {
    return push_call_sized(n, uint64_t{n} * sizeof(Slot), uint64_t{n} * sizeof(RegisterHistory),
                           return_pc, return_register, function);
  }
  // The same with the sizes of the two files in bytes given as well (n registers, n
  // histories), for callers that have them at hand.
  Frame& push_call_sized(uint32_t n, uint64_t register_bytes, uint64_t history_bytes,
                         uint64_t return_pc, uint32_t return_register, uint32_t function) {
    if (size_ == built_) [[unlikely]] add_frame();
    Frame& frame = frames_[size_++];
    // Byte comparisons: a frame of the same size (the common case) needs no multiplication.
    // The lengths are differences of the ends, which an empty file (null ends) keeps defined.
    auto bytes = [](const auto& file) {
      return static_cast<uint64_t>(reinterpret_cast<const char*>(std::to_address(file.end())) -
                                   reinterpret_cast<const char*>(file.data()));
    };
    if (bytes(frame.registers) != register_bytes || bytes(frame.histories) != history_bytes)
        [[unlikely]] {
      grow_files(frame, n);
    }
    frame.return_pc = return_pc;
    frame.return_register = return_register;
    frame.function = function;
    return frame;
  }
  // Releases the top frame's registers, histories and charge, keeping its storage. Inline:
  // a return runs it for every call, and a frame of plain registers (the common case) needs
  // only a few stores per register; anything else is released out of line.
  void pop_back() { pop_top<false>(); }
  // The same for a machine whose slots certainly carry no links and whose histories are all
  // off and empty without a parameter (the instruction loop's form for chunks where no link
  // and no history can arise): only the registers' values are tested and reset.
  void pop_back_unlinked() { pop_top<true>(); }
  // The same for the instruction loop's return, which has the top frame at hand and has
  // found that it runs no generator or future body and no method: `top` must be back().
  // With kUncharged the caller knows that its register file carries no charge.
  template <bool kNoLinks, bool kUncharged = false>
  void pop_plain_body(Frame& top) {
    --size_;
    release_top<kNoLinks>(top);
    if (!kUncharged && top.register_charge) [[unlikely]] release_frame_rest(top);
  }
  // Pops frames until `n` remain.
  void truncate(size_t n);
  void clear() { truncate(0); }
  // Popped frames kept for reuse (for tests).
  size_t spare() const { return built_ - size_; }

 private:
  template <bool kNoLinks>
  void pop_top() {
    Frame& frame = frames_[--size_];
    release_top<kNoLinks>(frame);
    if (frame.register_charge || frame.special_body() != 0) [[unlikely]] {
      release_frame_rest(frame);
    }
  }
  // Whether a register's value holds no reference (null, a number or a boolean).
  static bool inline_tag(const Slot& slot) {
    return slot.value.raw_tag() <= static_cast<uint8_t>(Variant::Bool);
  }
  // Resets the registers and histories of a frame being popped.
  template <bool kNoLinks>
  static void release_top(Frame& frame) {
    Slot* r = frame.registers.data();
    Slot* const r_end = std::to_address(frame.registers.end());
    if constexpr (kNoLinks) {
      // The histories are all off and empty already. Registers of plain inline values are
      // reset here; from the first one that holds a reference on, out of line (the loop
      // then keeps no call that would make it save registers around itself). A file of one
      // to four registers is tested and reset without a loop: as its first two and last two
      // registers, which overlap when there are fewer than four (a register reset twice is
      // the same null).
      const size_t bytes = static_cast<size_t>(reinterpret_cast<const char*>(r_end) -
                                               reinterpret_cast<const char*>(r));
      if (bytes - 1 < 4 * sizeof(Slot)) [[likely]] {
        Slot* const second = bytes > 2 * sizeof(Slot) ? r + 1 : r;
        Slot* const before_last = bytes > 2 * sizeof(Slot) ? r_end - 2 : r;
        if (inline_tag(*r) && inline_tag(*second) && inline_tag(*before_last) &&
            inline_tag(r_end[-1])) [[likely]] {
          null_inline_value(r->value);
          null_inline_value(second->value);
          null_inline_value(before_last->value);
          null_inline_value(r_end[-1].value);
          return;
        }
      }
      for (; r != r_end; ++r) {
        const uint8_t tag = r->value.raw_tag();
        if (tag > static_cast<uint8_t>(Variant::Bool)) [[unlikely]] break;
        null_inline_value(r->value);
      }
      if (r != r_end) [[unlikely]] release_registers(r, r_end);
    } else {
      RegisterHistory* h = frame.histories.data();
      // The files are parallel (the same count): compared by their ends, which needs no
      // division.
      if (h + (r_end - r) == std::to_address(frame.histories.end())) [[likely]] {
        for (; r != r_end; ++r, ++h) {
          reset_register(*r);
          reset_history(*h);
        }
      } else {
        release_unequal_files(frame);
      }
    }
  }

  static void grow_files(Frame& frame, uint32_t n);
  static void release_registers(Slot* first, Slot* last);
  static void release_unequal_files(Frame& frame);
  static void release_frame_rest(Frame& frame);
  void add_frame();

  std::vector<Frame> frames_;  // [0, size_) active, [size_, built_) popped and ready for reuse
  size_t size_ = 0;
  size_t built_ = 0;  // frames_.size()
};

// A frame of n null registers with empty histories, not a member frame.
Frame new_register_file(uint32_t n);
// The same, its registers charged to `heap` (144 bytes each); 16 when the heap refuses.
Expected<Frame, ErrorCode> new_accounted_register_file(const Rc<Heap>& heap, uint32_t n);

// A copy whose snapshots share their metadata records.
inline RegisterHistory clone_register_history(const RegisterHistory& history) { return history; }

}  // namespace tuvo::vm
