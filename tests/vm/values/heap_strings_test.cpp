// Strings made in one batch against the same strings made one by one: the same code, the
// same strings made before a refusal, and every figure of the heap the same afterwards, on
// limits that refuse the first, a middle and the last string, across periodic sweeps and
// shortage sweeps of strings that died before.
#include "vm/values/heap_strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vm/values/heap.hpp"

namespace tuvo::vm::heap_strings_test {
namespace {

struct Figures {
  uint64_t used, peak, allocations, table, sweeps, since_sweep, published;
  bool operator==(const Figures&) const = default;
};
Figures figures_of(Heap& h) {
  auto g = h.lock.lock();
  return {h.used,         h.peak,          h.allocations,
          h.strings.size(), h.string_sweeps, h.strings_since_sweep,
          h.used_mirror.load()};
}
void PrintTo(const Figures& f, std::ostream* os) {
  *os << "used " << f.used << " peak " << f.peak << " allocations " << f.allocations
      << " table " << f.table << " sweeps " << f.sweeps << " since " << f.since_sweep
      << " published " << f.published;
}

// A heap before the strings are made: live strings, strings that died since the last sweep
// (2 bytes each, so they alone never refuse the pre-state) and growth steps that place the
// batch against the periodic sweep.
struct Before {
  int live = 0;
  int dead = 0;
  int steps = 0;  // growth steps by plain charges, after the strings
};

struct Made {
  ErrorCode code;
  size_t made;
  std::vector<std::string> texts;
  Figures after;
  Figures after_drop;  // once everything is dropped and swept
};

using Maker = ErrorCode (*)(Heap&, const std::vector<std::string>&, std::vector<Rc<StringObject>>&);

ErrorCode one_by_one(Heap& h, const std::vector<std::string>& texts,
                     std::vector<Rc<StringObject>>& out) {
  for (const std::string& t : texts) {
    auto s = new_string(h, t);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return ErrorCode::Ok;
}

ErrorCode batched(Heap& h, const std::vector<std::string>& texts,
                  std::vector<Rc<StringObject>>& out) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<Rc<StringObject>> made(texts.size());
  size_t n = 0;
  const ErrorCode code = new_strings(h, views.data(), views.size(), made.data(), &n);
  EXPECT_EQ(code == ErrorCode::Ok, n == texts.size());
  for (size_t i = n; i < made.size(); ++i) EXPECT_FALSE(made[i]) << i;
  made.resize(n);
  out = std::move(made);
  return code;
}

Made run(const Before& before, uint64_t limit, const std::vector<std::string>& texts, Maker make) {
  Rc<Heap> h = new_heap(limit);
  std::vector<Rc<StringObject>> live;
  for (int i = 0; i < before.live; ++i) live.push_back(new_string(*h, "live").value());
  for (int i = 0; i < before.dead; ++i) (void)new_string(*h, "d").value();
  std::vector<HeapCharge> charges;
  for (int i = 0; i < before.steps; ++i) charges.push_back(heap_charge(h, 1).value());
  std::vector<Rc<StringObject>> out;
  Made m;
  m.code = make(*h, texts, out);
  m.made = out.size();
  for (const auto& s : out) m.texts.emplace_back(s->view());
  m.after = figures_of(*h);
  out.clear();
  heap_sweep(*h);
  m.after_drop = figures_of(*h);
  return m;
}

std::vector<std::string> texts_of(const std::vector<size_t>& lengths) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < lengths.size(); ++i) {
    texts.push_back(std::string(lengths[i], static_cast<char>('a' + i % 26)));
  }
  return texts;
}

std::vector<size_t> repeat(size_t n, std::vector<size_t> pattern) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

TEST(HeapStringBatch, ChargesAsOneByOneWhereverTheLimitRefuses) {
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    Before before;
  };
  const Case cases[] = {
      {"one", {5}, {}},
      {"two", {1, 2}, {3, 2, 0}},
      {"empty texts", {0, 0, 0}, {0, 1, 0}},
      {"a map's keys", repeat(18, {2, 3, 8, 2}), {10, 4, 7}},
      {"long texts apart", {3, 300, 4, 257, 256, 1000, 2}, {2, 2, 0}},
      // Crosses several periodic sweeps with dead strings to take.
      {"past periodic sweeps", repeat(700, {1, 4, 9, 2}), {20, 30, 250}},
      {"table large against the batch", repeat(300, {2, 5}), {2000, 40, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> texts = texts_of(c.lengths);
    const uint64_t live_bytes = 5 * static_cast<uint64_t>(c.before.live) +
                                static_cast<uint64_t>(c.before.steps);
    // The heap's room after every dead string is swept: the limit that admits strings 0..k-1
    // and refuses string k, for k the first, a middle and the last; and one that admits all.
    std::vector<uint64_t> sums = {0};
    for (const std::string& t : texts) sums.push_back(sums.back() + t.size() + 1);
    std::vector<std::pair<size_t, uint64_t>> limits;  // (refused index, limit)
    for (size_t k : {size_t{0}, texts.size() / 2, texts.size() - 1}) {
      limits.push_back({k, live_bytes + sums[k + 1] - 1});
    }
    limits.push_back({texts.size(), live_bytes + sums.back() + 2 * c.before.dead});
    limits.push_back({texts.size(), uint64_t{1} << 30});
    for (const auto& [refused, limit] : limits) {
      if (limit < live_bytes + 2 * static_cast<uint64_t>(c.before.dead)) continue;
      SCOPED_TRACE(limit);
      const Made want = run(c.before, limit, texts, one_by_one);
      const Made got = run(c.before, limit, texts, batched);
      // The reference refuses where the case says, so every point is exercised.
      ASSERT_EQ(want.made, refused);
      EXPECT_EQ(want.code, refused == texts.size() ? ErrorCode::Ok : ErrorCode::Oom);
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(got.made, want.made);
      EXPECT_EQ(got.texts, want.texts);
      EXPECT_EQ(got.after, want.after);
      EXPECT_EQ(got.after_drop, want.after_drop);
    }
  }
}

TEST(HeapStringBatch, ThePeriodicSweepFallsOnTheSameString) {
  // Five dead strings, then growth steps that make the 256th growth the batch's first, its
  // last, or the step just after it (no sweep within the batch).
  const std::vector<std::string> texts = texts_of(repeat(10, {3}));
  struct Row {
    int steps;
    uint64_t sweeps, used;
  };
  const Row rows[] = {{250, 1, 250 + 10 * 4}, {241, 1, 241 + 10 * 4}, {240, 0, 240 + 10 + 10 * 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.steps);
    const Made want = run({0, 5, r.steps}, 1 << 20, texts, one_by_one);
    const Made got = run({0, 5, r.steps}, 1 << 20, texts, batched);
    EXPECT_EQ(want.after.sweeps, r.sweeps);
    EXPECT_EQ(want.after.used, r.used);
    EXPECT_EQ(got.after, want.after);
  }
}

TEST(HeapStringBatch, StringsDroppedOnOtherThreadsLeaveNothingBehind) {
  Rc<Heap> h = new_heap(1 << 20);
  std::vector<std::string> texts = texts_of(repeat(1000, {1, 7, 300}));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<Rc<StringObject>> made(texts.size());
  size_t n = 0;
  ASSERT_EQ(new_strings(*h, views.data(), views.size(), made.data(), &n), ErrorCode::Ok);
  ASSERT_EQ(n, texts.size());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(made[i]->view(), texts[i]);
  std::vector<Rc<StringObject>> odd, even;
  for (size_t i = 0; i < n; ++i) (i % 2 ? odd : even).push_back(std::move(made[i]));
  Rc<StringObject> kept = odd[7];
  std::thread a([&odd] { odd.clear(); });
  std::thread b([&even] { even.clear(); });
  a.join();
  b.join();
  heap_sweep(*h);
  EXPECT_EQ(heap_used(*h), texts[15].size() + 1);
  EXPECT_EQ(kept->view(), texts[15]);
  kept.reset();
  heap_sweep(*h);
  EXPECT_EQ(heap_used(*h), 0u);
  EXPECT_TRUE(h->strings.empty());
}

}  // namespace
}  // namespace tuvo::vm::heap_strings_test
