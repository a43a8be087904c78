// An index of values already taken by a builder, so that finding the first earlier value (or
// row of values) equal by `value_eq` costs a hash lookup instead of a scan of everything
// taken so far. The hash (`value_eq_hash`) agrees with `value_eq`; value objects and class
// instances hash by kind alone, so they are still compared pairwise. Candidates in a
// bucket are tried in the order they were added, so the first equal one is the one a
// front-to-back scan would find. The index lives for one build.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vm/values/equality.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// The hash of a row of values, column by column, consistent with `value_eq` in every column.
inline uint64_t row_eq_hash(std::span<const Slot> row) {
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (const Slot& s : row) h = (h ^ value_eq_hash(s)) * 0x100000001B3ULL;
  return h;
}

class EqualIndex {
 public:
  // The first added position whose hash is `hash` and for which `same(position)` holds, or
  // -1 when none does.
  template <class Same>
  int64_t find(uint64_t hash, Same same) const {
    auto it = buckets_.find(hash);
    if (it == buckets_.end()) return -1;
    for (uint64_t position : it->second) {
      if (same(position)) return static_cast<int64_t>(position);
    }
    return -1;
  }
  void add(uint64_t hash, uint64_t position) { buckets_[hash].push_back(position); }

 private:
  std::unordered_map<uint64_t, std::vector<uint64_t>> buckets_;
};

}  // namespace tuvo::vm
