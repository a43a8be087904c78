// Transparent huge pages for a large heap: the allocator settings and the marking of the
// main heap's new stretches (see huge_pages.hpp).
#include "platform/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TUVO_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TUVO_OWN_ALLOCATOR 1
#endif

namespace tuvo::platform {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Once the heap is large, the main heap grows by at least this much at a time, so a new
// stretch is still untouched when it is marked.
[[maybe_unused]] constexpr int kTopPadBytes = 32 << 20;
// Blocks below this come from the main heap, where they are on huge pages, rather than from
// mappings of their own.
[[maybe_unused]] constexpr int kMmapThresholdBytes = 256 << 20;
// Free memory at the top of the main heap is given back to the system past this much.
[[maybe_unused]] constexpr int kTrimThresholdBytes = 64 << 20;

uintptr_t align_up(uintptr_t p) noexcept { return (p + kHugePage - 1) & ~(kHugePage - 1); }
uintptr_t align_down(uintptr_t p) noexcept { return p & ~(kHugePage - 1); }

struct HugeHeap {
  std::mutex lock;
  bool started = false;
  uintptr_t low = 0;   // the first address of the main heap that may be marked
  uintptr_t done = 0;  // marked up to here
  uint64_t advised = 0;
};

HugeHeap& huge_heap() {
  static HugeHeap* h = new HugeHeap;  // never destroyed: heaps may be charged during exit
  return *h;
}

[[maybe_unused]] uintptr_t current_break() noexcept { return reinterpret_cast<uintptr_t>(sbrk(0)); }

}  // namespace

namespace detail {
#ifdef TUVO_OWN_ALLOCATOR
std::atomic<uint64_t> huge_page_mark_bytes{~uint64_t{0}};
#else
std::atomic<uint64_t> huge_page_mark_bytes{kHugeHeapStart};
#endif
}  // namespace detail

uint64_t advise_huge_pages(void* data, uint64_t bytes) noexcept {
  const uintptr_t begin = align_up(reinterpret_cast<uintptr_t>(data));
  const uintptr_t end = align_down(reinterpret_cast<uintptr_t>(data) + bytes);
  if (data == nullptr || end <= begin) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return 0;
  return end - begin;
}

void note_heap_peak(uint64_t peak) noexcept {
#ifdef TUVO_OWN_ALLOCATOR
  (void)peak;
#else
  HugeHeap& h = huge_heap();
  std::lock_guard<std::mutex> guard(h.lock);
  uint64_t next = peak + kHugeHeapStep;
  if (next < peak) next = ~uint64_t{0};
  if (next > detail::huge_page_mark_bytes.load(std::memory_order_relaxed)) {
    detail::huge_page_mark_bytes.store(next, std::memory_order_relaxed);
  }
  if (!h.started) {
    h.started = true;
    // What lies below the break now may have been touched already: marking it would only
    // split its mapping.
    h.low = align_up(current_break());
    h.done = h.low;
    mallopt(M_TOP_PAD, kTopPadBytes);
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    return;
  }
  const uintptr_t brk = current_break();
  // The heap may have been trimmed since: what grows again past the break is new.
  if (brk < h.done) h.done = align_down(brk) > h.low ? align_down(brk) : h.low;
  const uintptr_t end = align_down(brk);
  if (end <= h.done) return;
  if (madvise(reinterpret_cast<void*>(h.done), end - h.done, MADV_HUGEPAGE) == 0) {
    h.advised += end - h.done;
  }
  h.done = end;
#endif
}

uint64_t huge_heap_advised_bytes() noexcept {
  HugeHeap& h = huge_heap();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.advised;
}

}  // namespace tuvo::platform
