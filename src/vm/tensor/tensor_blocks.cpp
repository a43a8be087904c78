// Tensor element blocks: the C allocator below 4 MiB, whole mappings above, with a small
// set of idle large blocks kept for reuse (the youngest as it was left, the others made
// reclaimable).
#include "vm/tensor/tensor_blocks.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tuvo::vm {

namespace {

constexpr uint64_t kHuge = uint64_t{2} << 20;
constexpr uint64_t kLarge = uint64_t{4} << 20;
// At most this many idle blocks of at most this many bytes together (two, so a chain of
// operations whose temporaries die one after another recycles both of them).
constexpr int kIdleSlots = 2;
constexpr uint64_t kIdleBytes = uint64_t{256} << 20;

constexpr uint64_t kPage = 4096;

// Whole pages: a huge page for the last part of a block would make up to 2 MiB beyond its
// bytes resident, so only the whole huge pages inside a block are advised to be huge.
uint64_t mapped_length(uint64_t n) noexcept { return (n + kPage - 1) & ~(kPage - 1); }

struct Idle {
  uint8_t* block = nullptr;
  uint64_t length = 0;  // mapped bytes
  bool reclaimable = false;  // handed to the system as reclaimable
};

// Oldest first; slots [0, count) are filled.
struct IdleBlocks {
  std::mutex lock;
  Idle slots[kIdleSlots];
  int count = 0;
  uint64_t bytes = 0;

  Idle remove(int i) noexcept {
    const Idle s = slots[i];
    for (int j = i; j + 1 < count; ++j) slots[j] = slots[j + 1];
    slots[--count] = Idle{};
    bytes -= s.length;
    return s;
  }
};

IdleBlocks& idle_blocks() noexcept {
  static IdleBlocks* blocks = new IdleBlocks;  // never destroyed: frees may run at exit
  return *blocks;
}

// A fresh mapping of `length` bytes starting on a huge-page boundary, its whole huge pages
// advised to be huge; its pages read as zero.
uint8_t* map_block(uint64_t length) noexcept {
  void* raw = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + length + kHuge;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  auto* block = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)madvise(block, length & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
  return block;
}

void make_reclaimable(Idle& s) noexcept {
  if (s.reclaimable) return;
  s.reclaimable = true;
#ifdef MADV_FREE
  (void)madvise(s.block, s.length, MADV_FREE);
#endif
}

// An idle block of between `length` and twice `length` mapped bytes, taken out of the set
// (the smallest; of equal ones the youngest, which may not have been made reclaimable yet).
uint8_t* take_idle(uint64_t length) noexcept {
  IdleBlocks& idle = idle_blocks();
  std::lock_guard<std::mutex> hold(idle.lock);
  int best = -1;
  for (int i = 0; i < idle.count; ++i) {
    const Idle& s = idle.slots[i];
    if (s.length >= length && s.length / 2 <= length &&
        (best < 0 || s.length <= idle.slots[best].length)) {
      best = i;
    }
  }
  if (best < 0) return nullptr;
  const Idle s = idle.remove(best);
  if (s.length > length) munmap(s.block + length, s.length - length);
  return s.block;
}

// Unmaps idle blocks, oldest first, until at least `length` bytes are gone or none is left:
// pages a new block of `length` bytes is about to touch then add nothing beyond what the
// idle blocks held, or beyond the live blocks when they held less.
void release_idle(uint64_t length) noexcept {
  IdleBlocks& idle = idle_blocks();
  Idle released[kIdleSlots];
  int count = 0;
  {
    std::lock_guard<std::mutex> hold(idle.lock);
    uint64_t gone = 0;
    while (idle.count > 0 && gone < length) {
      released[count] = idle.remove(0);
      gone += released[count++].length;
    }
  }
  for (int i = 0; i < count; ++i) munmap(released[i].block, released[i].length);
}

}  // namespace

uint8_t* tensor_block_take(uint64_t n, bool zeroed) noexcept {
  if (n < kLarge) {
    return static_cast<uint8_t*>(zeroed ? std::calloc(static_cast<size_t>(n), 1)
                                        : std::malloc(static_cast<size_t>(n)));
  }
  const uint64_t length = mapped_length(n);
  // An idle block is reused even for zeros: clearing memory that is already resident costs
  // less than faulting in new pages, and the idle block stops counting against residence.
  if (uint8_t* block = take_idle(length)) {
    if (zeroed) std::memset(block, 0, static_cast<size_t>(n));
    return block;
  }
  // None fits: idle blocks go before new pages are touched, so that idle memory never adds
  // to the peak residence of the process.
  release_idle(length);
  return map_block(length);
}

void tensor_block_give_back(uint8_t* block, uint64_t n) noexcept {
  if (!block) return;
  if (n < kLarge) {
    std::free(block);
    return;
  }
  const uint64_t length = mapped_length(n);
  Idle evicted[kIdleSlots + 1];
  int evict = 0;
  if (length > kIdleBytes) {
    evicted[evict++] = Idle{block, length};
  } else {
    IdleBlocks& idle = idle_blocks();
    std::lock_guard<std::mutex> hold(idle.lock);
    // Room: the oldest idle blocks go until the new one fits.
    while (idle.count > 0 && (idle.count == kIdleSlots || idle.bytes + length > kIdleBytes)) {
      evicted[evict++] = idle.remove(0);
    }
    // The youngest idle block stays as it is: handing pages to the system as reclaimable and
    // writing them again costs about as much as a pass over them (a kernel's next result
    // of the same size usually takes it at once). The ones before it become reclaimable: the
    // system may take their pages back under pressure; a later write keeps them otherwise.
    // Under the lock, so that no block is advised after it has been taken.
    for (int i = 0; i < idle.count; ++i) make_reclaimable(idle.slots[i]);
    idle.slots[idle.count++] = Idle{block, length};
    idle.bytes += length;
  }
  for (int i = 0; i < evict; ++i) munmap(evicted[i].block, evicted[i].length);
}

}  // namespace tuvo::vm
