// One entry of a machine's stack of split execution paths: pushed by PATH_SPLIT, consumed by
// PATH_JOIN (`path_join`), which runs the second branch from the frames saved at the split and
// then merges the registers in which the branches differ into `paths` values.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/frames.hpp"

namespace tuvo::vm {

struct PathSplitEntry {
  std::vector<Frame> split_frames;  // the frames as they were at the split
  std::vector<Frame> first_frames;  // the frames at the end of the first branch, once saved
  uint64_t first_frame_count = 0;
  uint64_t second_start = 0;        // the instruction at which the second branch starts
  double first_weight = 0;
  double second_weight = 0;
  uint64_t restore_path_count = 1;  // `live_paths` when the entry goes
  bool two_way = false;             // both branches possible
  bool first_done = false;
};

}  // namespace tuvo::vm
