// Long dead strings leave the heap soon: a loop that replaces one long text by the next
// (cutting it, or adding to it) keeps a few dead ones counted, not a heap full of them, while
// short strings keep the sweep of every 256th growth step.
#include <gtest/gtest.h>

#include <string>

#include "vm/values/heap.hpp"

namespace tuvo::vm::heap_long_strings_test {
namespace {

TEST(HeapLongStrings, ReplacedLongTextsAreSweptOnceTheyAddUp) {
  struct Case {
    const char* what;
    uint64_t length;
    uint64_t peak_bound;  // what `used` may reach while 64 of them are made and dropped
  };
  const Case cases[] = {
      // A few past the mark are counted at once, then the next one made sweeps them.
      {"long", 200'000, kLongDeadSweepBytes + 3 * 200'001},
      // Shorter than the mark: only the periodic sweep, which 64 growth steps do not reach.
      {"short of the mark", kLongDeadString - 1, 64 * kLongDeadString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto heap = new_heap(uint64_t{1} << 30);
    const std::string text(c.length, 'x');
    Rc<StringObject> current;
    for (int i = 0; i < 64; ++i) {
      auto next = new_string(*heap, text);
      ASSERT_TRUE(next);
      current = std::move(*next);  // the one before dies here
    }
    EXPECT_LE(heap->peak, c.peak_bound);
    EXPECT_GE(heap->peak, c.length < kLongDeadString ? 64 * c.length : c.length);
  }
}

}  // namespace
}  // namespace tuvo::vm::heap_long_strings_test
