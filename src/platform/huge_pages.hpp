// Transparent huge pages for a large heap.
//
// A program that builds millions of containers touches its memory for the first time page by
// page, and on a virtual machine each first touch of a 4 KiB page can cost more than the work
// done on it. Once the machine's heap has grown past `kHugeHeapStart`, the allocator's main
// heap is asked to grow in large steps and each new stretch of it is marked for huge pages
// before it is touched, so one fault brings in 2 MiB. Small programs never reach the mark and
// keep ordinary pages (a huge page would cost them start-up time and resident memory).
//
// The heap calls `note_heap_peak` whenever a heap's peak passes `huge_page_mark()`: a plain
// load and compare on its charge path, the work itself out of line and rare (once per
// `kHugeHeapStep` of growth). Nothing here changes what is charged or what a program sees.
#pragma once

#include <atomic>
#include <cstdint>

namespace tuvo::platform {

inline constexpr uint64_t kHugeHeapStart = uint64_t{8} << 20;
inline constexpr uint64_t kHugeHeapStep = uint64_t{1} << 20;

namespace detail {
extern std::atomic<uint64_t> huge_page_mark_bytes;
}

// The peak at which the next `note_heap_peak` call is due (never, where huge pages are not
// used: sanitizer builds, whose allocator is not the system's).
inline uint64_t huge_page_mark() noexcept {
  return detail::huge_page_mark_bytes.load(std::memory_order_relaxed);
}

// A heap's peak has reached `huge_page_mark()`: the first time, the allocator is set to grow
// its main heap in large steps and to keep large blocks there; every time, the stretch of the
// main heap added since the last call is marked for huge pages. Safe from any thread.
void note_heap_peak(uint64_t peak) noexcept;

// Marks the whole 2 MiB pages inside [data, data + bytes) for huge pages; for large buffers
// that do not come from the main heap. Returns the bytes marked (0 when none or refused).
uint64_t advise_huge_pages(void* data, uint64_t bytes) noexcept;

// The bytes of the main heap marked so far (for tests).
uint64_t huge_heap_advised_bytes() noexcept;

}  // namespace tuvo::platform
