// Huge pages for large heaps: a marked range carries the huge-page flag, and a heap's growth
// past the mark puts the main heap's new stretches on huge pages.
#include "platform/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tuvo::platform::huge_pages_test {
namespace {

// Whether the kernel offers transparent huge pages at all.
bool huge_pages_available() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(f, line) && line.find("[never]") == std::string::npos;
}

// The VmFlags line of the mapping that holds `p` in /proc/self/smaps.
std::string vm_flags_of(const void* p) {
  std::ifstream f("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(f, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find('-') < 17) {
      inside = a >= lo && a < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(HugePages, WholeHugePagesOfABufferAreMarked) {
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages here";
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  void* map = mmap(nullptr, 9 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(map);
  const uintptr_t first = (reinterpret_cast<uintptr_t>(base) + 2 * kMiB - 1) & ~(2 * kMiB - 1);
  // [base + 1, base + 9 MiB - 1) holds exactly three whole aligned 2 MiB pages.
  const uint64_t marked = advise_huge_pages(base + 1, 9 * kMiB - 2);
  const uint64_t whole = ((reinterpret_cast<uintptr_t>(base) + 9 * kMiB - 1) & ~(2 * kMiB - 1)) - first;
  EXPECT_EQ(marked, whole);
  EXPECT_NE(vm_flags_of(reinterpret_cast<void*>(first)).find(" hg"), std::string::npos);
  // Less than one whole page marks nothing.
  EXPECT_EQ(advise_huge_pages(base, 2 * kMiB - 4096), 0u);
  EXPECT_EQ(advise_huge_pages(nullptr, 8 * kMiB), 0u);
  munmap(map, 9 * kMiB);
}

TEST(HugePages, AGrowingHeapHasItsNewStretchesMarked) {
#if defined(TUVO_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator has no main heap to mark";
#endif
  if (!huge_pages_available()) GTEST_SKIP() << "no transparent huge pages here";
  // Below the mark nothing is due; past it, the next mark is at least one step further on.
  ASSERT_GE(huge_page_mark(), kHugeHeapStart);
  note_heap_peak(kHugeHeapStart);
  EXPECT_GE(huge_page_mark(), kHugeHeapStart + kHugeHeapStep);
  // Blocks allocated after the first call come from a main heap that grows in large steps;
  // the next call marks what was added.
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(1 << 20));
  note_heap_peak(huge_page_mark());
  EXPECT_GT(huge_heap_advised_bytes(), 0u);
  EXPECT_NE(vm_flags_of(blocks.back()).find(" hg"), std::string::npos);
  for (void* b : blocks) std::free(b);
}

}  // namespace
}  // namespace tuvo::platform::huge_pages_test
