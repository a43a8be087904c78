// One entry of a machine's split stack: pushed by PATH_SPLIT (`path_split`), consumed by
// PATH_JOIN (`path_join`), which runs the false branch from the frames saved at the split and
// then merges the registers in which the branches differ into `paths` values.
//
// A plain entry (the condition was certain) holds no frames. Every entry is charged to the
// machine's heap: its record, and the frames it keeps at the accounted register size, so a
// split in a loop without a join runs into the memory limit. The charge goes with the entry.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/exec/frames.hpp"
#include "vm/values/heap.hpp"

namespace tuvo::vm {

struct PathSplit {
  std::vector<Frame> saved_frames;  // the whole frame stack at the split; empty when plain
  std::vector<Frame> true_frames;   // the true branch's final frames, once it has ended
  uint64_t depth = 0;               // frames at the split
  uint64_t else_target = 0;         // the first instruction of the false branch
  uint64_t source_id = 0;           // id of the splitting possibility or distribution
  double p_true = 0;
  double p_false = 0;
  uint64_t saved_live_paths = 0;    // the live-path count before the split
  uint8_t phase = 0;                // 0 while the true branch runs, 1 while the false one runs
  bool split = false;               // false for a plain entry
  HeapCharge charge;                // the record and the kept frames
};

// Bytes charged for one entry's record, and per register of the frames it keeps.
inline constexpr uint64_t kPathSplitRecordBytes = sizeof(PathSplit);
inline constexpr uint64_t kPathSplitRegisterBytes = kAccountedRegisterBytes;

}  // namespace tuvo::vm
