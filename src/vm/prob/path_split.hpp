// PATH_SPLIT: branching on a condition that may be uncertain. A certain condition (a bool, or
// a possibility or distribution whose alternatives all agree) jumps or falls through and
// pushes a plain entry; one with both outcomes saves the frame stack, pushes a real split and
// runs the true branch first (PATH_JOIN runs the false one and merges them, path_join).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/exec/frames.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct PathSplit;

// Every frame copied field by field: registers slot by slot (payloads and side-data links
// shared), histories record by record without a charge of their own.
std::vector<Frame> copy_frame_stack(std::span<const Frame> frames);

// The bytes a split entry is charged for keeping these frames (the accounted register size).
uint64_t frames_charge_bytes(std::span<const Frame> frames);

// Pushes the entry for `condition` on the split stack and sets `pc` to `else_target` when the
// false branch is the one to run. 4 for a condition that is not a bool or a possibility or
// distribution of bools, 31 when a real split would pass the path limit, 16 when the heap
// refuses the entry's charge; on failure nothing changes.
ErrorCode path_split(Vm& vm, const Slot& condition, uint32_t else_target);

}  // namespace tuvo::vm
