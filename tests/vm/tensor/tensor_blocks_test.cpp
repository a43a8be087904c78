// Element blocks and the kernels that take their results unfilled: a large block given back
// is reused, zeros are zeros even in a reused block, every kernel that takes an unfilled
// result writes all of it, and a kernel that fails partway leaves nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/tensor/lanes.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_blocks.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_indexing.hpp"
#include "vm/tensor/tensor_maps.hpp"
#include "vm/tensor/wide_lanes.hpp"

namespace tuvo::vm::tensor_blocks_test {
namespace {

using Shape = std::vector<uint64_t>;

// Large enough that results come from mapped blocks (4 MiB of f64 and some).
constexpr uint64_t kN = (uint64_t{1} << 19) + 3;

// Leaves two idle blocks of `bytes` bytes, every byte 0xFF (a NaN pattern no kernel makes),
// so the next large results are taken from them.
void poison_idle_blocks(uint64_t bytes) {
  uint8_t* a = tensor_block_take(bytes, false);
  uint8_t* b = tensor_block_take(bytes, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(a, 0xFF, bytes);
  std::memset(b, 0xFF, bytes);
  tensor_block_give_back(a, bytes);
  tensor_block_give_back(b, bytes);
}

// Whether some element (or half of a complex one) still holds the poison pattern.
bool has_unwritten_element(const Tensor& t) {
  const uint64_t width = t.dtype == DType::Complex ? 8 : dtype_bytes(t.dtype);
  const uint8_t* p = t.buffer->bytes.data();
  std::vector<uint8_t> poison(width, 0xFF);
  for (uint64_t at = 0; at + width <= t.buffer->bytes.size(); at += width) {
    if (std::memcmp(p + at, poison.data(), width) == 0) return true;
  }
  return false;
}

class TensorBlocks : public ::testing::Test {
 protected:
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);

  Tensor make(Shape shape, DType type, const std::function<double(uint64_t)>& value) {
    auto t = tensor_new(heap, shape.size(), shape, type);
    if (!t) ADD_FAILURE() << "tensor refused";
    const uint64_t n = tensor_element_count(*t);
    for (uint64_t i = 0; i < n; ++i) {
      tensor_set_real(t->buffer, type, i, value(i));
      if (type == DType::Complex) tensor_set_imag(t->buffer, type, i, 0.5 * value(i));
    }
    return std::move(*t);
  }
};

TEST_F(TensorBlocks, ReusedBlocksAreZeroWhenZerosAreAsked) {
  const uint64_t bytes = kN * 8;
  poison_idle_blocks(bytes);
  auto zeros = tensor_new(heap, 1, Shape{kN}, DType::F64);
  ASSERT_TRUE(zeros);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_EQ(tensor_get_f64(*zeros, i), 0.0) << i;
  // An unfilled request of the same size takes the other poisoned block as it is.
  auto unfilled = tensor_new_unfilled(heap, 1, Shape{kN}, DType::F64);
  ASSERT_TRUE(unfilled);
  EXPECT_TRUE(has_unwritten_element(*unfilled));
}

// A large request that no idle block fits unmaps the idle ones before taking new pages, so
// they never add to the peak residence: a request of their size afterwards gets fresh zeros.
TEST_F(TensorBlocks, AMissReleasesTheIdleBlocks) {
  const uint64_t bytes = kN * 8;
  poison_idle_blocks(bytes);
  uint8_t* larger = tensor_block_take(4 * bytes, false);
  ASSERT_NE(larger, nullptr);
  uint8_t* again = tensor_block_take(bytes, false);
  ASSERT_NE(again, nullptr);
  bool poisoned = false;
  for (uint64_t i = 0; i < bytes && !poisoned; i += 4096) poisoned = again[i] == 0xFF;
  EXPECT_FALSE(poisoned);
  tensor_block_give_back(again, bytes);
  tensor_block_give_back(larger, 4 * bytes);
  // A request that one fits still takes it as it was left.
  poison_idle_blocks(bytes);
  uint8_t* reused = tensor_block_take(bytes, false);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused[bytes / 2], 0xFF);
  tensor_block_give_back(reused, bytes);
  // Only the oldest go, as many bytes as the request: an older large block makes room for a
  // request between the two sizes, and the younger small one is still there afterwards.
  uint8_t* large = tensor_block_take(4 * bytes, false);
  uint8_t* small = tensor_block_take(bytes, false);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  std::memset(small, 0xFF, bytes);
  tensor_block_give_back(large, 4 * bytes);
  tensor_block_give_back(small, bytes);
  uint8_t* between = tensor_block_take(bytes + bytes / 4, false);
  ASSERT_NE(between, nullptr);
  uint8_t* kept = tensor_block_take(bytes, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept[bytes / 2], 0xFF);
  tensor_block_give_back(kept, bytes);
  tensor_block_give_back(between, bytes + bytes / 4);
}

// Of two idle blocks that fit alike, the younger is taken: it is the one not yet handed to
// the system as reclaimable, so its pages are written again without that cost.
TEST_F(TensorBlocks, TheYoungestFittingBlockIsTaken) {
  const uint64_t bytes = kN * 8;
  uint8_t* older = tensor_block_take(bytes, false);
  uint8_t* younger = tensor_block_take(bytes, false);
  ASSERT_NE(older, nullptr);
  ASSERT_NE(younger, nullptr);
  tensor_block_give_back(older, bytes);
  tensor_block_give_back(younger, bytes);
  uint8_t* first = tensor_block_take(bytes, false);
  uint8_t* second = tensor_block_take(bytes, false);
  EXPECT_EQ(first, younger);
  EXPECT_EQ(second, older);
  tensor_block_give_back(first, bytes);
  tensor_block_give_back(second, bytes);
}

TEST_F(TensorBlocks, UnfilledTensorsAreChargedTheSame) {
  for (uint64_t n : {uint64_t{0}, uint64_t{5}, kN}) {
    const uint64_t before = heap->used;
    uint64_t zeroed_charge, unfilled_charge;
    {
      auto t = tensor_new(heap, 2, Shape{n, 2}, DType::F32);
      ASSERT_TRUE(t);
      zeroed_charge = heap->used - before;
    }
    {
      auto t = tensor_new_unfilled(heap, 2, Shape{n, 2}, DType::F32);
      ASSERT_TRUE(t);
      unfilled_charge = heap->used - before;
    }
    EXPECT_EQ(unfilled_charge, zeroed_charge) << n;
    EXPECT_EQ(heap->used, before);
  }
  const uint64_t before = heap->used;
  ASSERT_EQ(heap_set_limit(*heap, before + 1000), ErrorCode::Ok);
  EXPECT_EQ(tensor_new_unfilled(heap, 1, Shape{kN}, DType::F64).error(), ErrorCode::Oom);
  EXPECT_EQ(tensor_new_unfilled(heap, 33, Shape(33, 1), DType::F64).error(),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(heap->used, before);
  ASSERT_EQ(heap_set_limit(*heap, kDefaultHeapLimit), ErrorCode::Ok);
}

// Each kernel's result is taken from a poisoned block and must come out fully written.
TEST_F(TensorBlocks, KernelsWriteEveryElementOfAnUnfilledResult) {
  const auto v = [](uint64_t i) { return 1.0 + static_cast<double>(i % 97) * 0.25; };
  const Tensor a = make({kN}, DType::F64, v);
  const Tensor b = make({kN}, DType::F64, [&](uint64_t i) { return v(i + 5); });
  const Tensor rows = make({kN / 512 + 1, 512}, DType::F64, v);
  const Tensor row = make({512}, DType::F64, v);
  const Tensor fa = make({2 * kN}, DType::F32, v), fb = make({2 * kN}, DType::F32, v);
  const Tensor ha = make({4 * kN}, DType::F16, v), hb = make({4 * kN}, DType::F16, v);
  const Tensor ca = make({kN / 2 + 1}, DType::Complex, v), cb = make({kN / 2 + 1}, DType::Complex, v);
  const Tensor index = make({kN}, DType::F64, [](uint64_t i) { return static_cast<double>(i % 7) - 3; });
  const Tensor few = make({600}, DType::F64, [](uint64_t i) { return static_cast<double>(i % 9) - 4; });
  const Tensor square = make({1030, 1030}, DType::F64, v);
  const Tensor pair = make({kN, 2}, DType::F64, v);
  const Tensor ma = make({1024, 17}, DType::F64, v), mb = make({17, 515}, DType::F64, v);
  const Tensor mfa = make({1024, 17}, DType::F32, v), mfb = make({17, 1027}, DType::F32, v);
  const Tensor mca = make({512, 3}, DType::Complex, v), mcb = make({3, 515}, DType::Complex, v);
  const Tensor mza = make({1024, 0}, DType::F64, v), mzb = make({0, 515}, DType::F64, v);
  const Tensor outer_a = make({1024}, DType::F64, v), outer_b = make({515}, DType::F64, v);
  const Value axis0 = Value::number(0);
  const Value axis1 = Value::number(1);
  struct Case {
    std::string name;
    std::function<Expected<Tensor, ErrorCode>()> run;
  };
  const std::vector<Case> cases = {
      {"add", [&] { return tensor_elementwise(heap, a, b, 0); }},
      {"div", [&] { return tensor_elementwise(heap, a, b, 3); }},
      {"row broadcast", [&] { return tensor_elementwise(heap, rows, row, 1); }},
      {"f32 div", [&] { return tensor_elementwise(heap, fa, fb, 3); }},
      {"f16 mul", [&] { return tensor_elementwise(heap, ha, hb, 2); }},
      {"complex div", [&] { return tensor_elementwise(heap, ca, cb, 3); }},
      {"times number", [&] { return tensor_scalar_op(heap, a, 2, 2.5, false); }},
      {"number over", [&] { return tensor_scalar_op(heap, fa, 3, 2.0, true); }},
      {"complex minus number", [&] { return tensor_scalar_op(heap, ca, 1, 2.0, true); }},
      {"negate", [&] { return tensor_negate(heap, fa); }},
      {"outer", [&] { return tensor_outer(heap, outer_a, outer_b); }},
      {"compare", [&] { return tensor_compare(heap, a, b, "lt"); }},
      {"compare broadcast", [&] { return tensor_compare(heap, rows, row, "ge"); }},
      {"select", [&] { return tensor_select(heap, a, a, b); }},
      {"select broadcast", [&] { return tensor_select(heap, row, rows, row); }},
      {"mask", [&] { return selection_mask(heap, row, rows, DType::F64, true); }},
      {"gather", [&] { return tensor_gather(heap, a, index, axis0); }},
      {"gather rows", [&] { return tensor_gather(heap, square, few, axis0); }},
      {"relu", [&] { return tensor_unary_map(heap, a, UnaryMap::Relu); }},
      {"exp f32", [&] { return tensor_unary_map(heap, fa, UnaryMap::Exp); }},
      {"sqrt f16", [&] { return tensor_unary_map(heap, ha, UnaryMap::Sqrt); }},
      {"softmax", [&] { return tensor_softmax_logsumexp(heap, rows, nullptr, false); }},
      {"softmax axis 0", [&] { return tensor_softmax_logsumexp(heap, rows, &axis0, false); }},
      {"logsumexp", [&] { return tensor_softmax_logsumexp(heap, pair, &axis1, true); }},
      {"matmul f64", [&] { return tensor_matmul_kernel(heap, ma, mb, DType::F64); }},
      {"matmul f32", [&] { return tensor_matmul_kernel(heap, mfa, mfb, DType::F32); }},
      {"matmul f32 into f64", [&] { return tensor_matmul_kernel(heap, mfa, mfb, DType::F64); }},
      {"matmul complex", [&] { return tensor_matmul_kernel(heap, mca, mcb, DType::Complex); }},
      {"matmul without terms", [&] { return tensor_matmul_kernel(heap, mza, mzb, DType::F64); }},
      {"copy of a transposed view", [&]() -> Expected<Tensor, ErrorCode> {
         auto view = tensor_transposed(heap, square);
         if (!view) return view;
         return tensor_copy_contiguous(heap, *view);
       }},
      {"copy to f32", [&]() -> Expected<Tensor, ErrorCode> {
         auto t = tensor_new_unfilled(heap, 1, Shape{2 * kN}, DType::F32);
         if (!t) return t;
         const Tensor wide = make({2 * kN}, DType::F64, v);
         if (ErrorCode e = copy_elements_in_order(heap, wide, *t); e != ErrorCode::Ok) {
           return unexpected(e);
         }
         return t;
       }},
  };
  for (const Case& c : cases) {
    // The result's size, found from a first run, then the run again on poisoned blocks.
    auto first = c.run();
    ASSERT_TRUE(first) << c.name;
    const uint64_t bytes = first->buffer->bytes.size();
    ASSERT_GE(bytes, uint64_t{4} << 20) << c.name;
    std::vector<uint8_t> expected(first->buffer->bytes.data(), first->buffer->bytes.data() + bytes);
    first = unexpected(ErrorCode::Ok);
    poison_idle_blocks(bytes);
    auto again = c.run();
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(has_unwritten_element(*again)) << c.name;
    EXPECT_EQ(std::memcmp(again->buffer->bytes.data(), expected.data(), bytes), 0) << c.name;
  }
}

// A zero divisor found halfway fails the whole call: nothing stays charged and the partial
// result is never seen; memory it used comes back zeroed to the next zero-filled tensor.
TEST_F(TensorBlocks, FailingKernelsLeaveNoResult) {
  const Tensor a = make({kN}, DType::F64, [](uint64_t i) { return 1.0 + static_cast<double>(i); });
  const Tensor b = make({kN}, DType::F64, [](uint64_t i) { return i == kN / 2 ? 0.0 : 2.0; });
  const Tensor fb = make({kN}, DType::F32, [](uint64_t i) { return i == kN - 1 ? 0.0 : 2.0; });
  const Tensor fa = make({kN}, DType::F32, [](uint64_t) { return 1.0; });
  const Tensor ca = make({kN / 2 + 1}, DType::Complex, [](uint64_t) { return 1.0; });
  const Tensor cb = make({kN / 2 + 1}, DType::Complex, [](uint64_t i) { return i == kN / 4 ? 0.0 : 1.0; });
  const Tensor big = make({kN}, DType::F64, [](uint64_t i) { return i == kN / 2 ? 800.0 : 1.0; });
  const Tensor negative = make({kN}, DType::F64, [](uint64_t i) { return i == kN / 3 ? -1.0 : 4.0; });
  const uint64_t before = heap->used;
  poison_idle_blocks(kN * 8);
  EXPECT_EQ(tensor_elementwise(heap, a, b, 3).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_elementwise(heap, fa, fb, 3).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_elementwise(heap, ca, cb, 3).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_scalar_op(heap, b, 3, 1.0, true).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_unary_map(heap, big, UnaryMap::Exp).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(tensor_unary_map(heap, negative, UnaryMap::Sqrt).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(heap->used, before);
  auto zeros = tensor_new(heap, 1, Shape{kN}, DType::F64);
  ASSERT_TRUE(zeros);
  for (uint64_t i = 0; i < kN; ++i) ASSERT_EQ(tensor_get_f64(*zeros, i), 0.0) << i;
}

// Results of 32 MiB and more are written with streaming stores; rows of odd length start on
// alternating alignments. Every element is the element rule's, and a zero divisor far in
// still fails the call.
TEST_F(TensorBlocks, StreamedResultsFollowTheElementRule) {
  const uint64_t R = 4200, C = 1001;
  const auto v = [](uint64_t i) { return 0.5 + static_cast<double>(i % 89) * 0.37; };
  const Tensor a = make({R, C}, DType::F64, v);
  const Tensor b = make({R, C}, DType::F64, [&](uint64_t i) { return v(i * 7 + 3); });
  const Tensor row = make({C}, DType::F64, [&](uint64_t i) { return v(i + 11); });
  ASSERT_GE(R * C * 8, uint64_t{32} << 20);
  const double* pa = reinterpret_cast<const double*>(a.buffer->bytes.data());
  const double* pb = reinterpret_cast<const double*>(b.buffer->bytes.data());
  const double* pr = reinterpret_cast<const double*>(row.buffer->bytes.data());
  for (uint32_t mode = 0; mode < 4; ++mode) {
    for (bool broadcast : {false, true}) {
      auto r = tensor_elementwise(heap, a, broadcast ? row : b, mode);
      ASSERT_TRUE(r) << mode;
      const double* o = reinterpret_cast<const double*>(r->buffer->bytes.data());
      for (uint64_t i = 0; i < R * C; ++i) {
        const double x = pa[i], y = broadcast ? pr[i % C] : pb[i];
        const double want = mode == 0 ? x + y : mode == 1 ? x - y : mode == 2 ? x * y : x / y;
        ASSERT_EQ(std::memcmp(&o[i], &want, 8), 0) << mode << " " << broadcast << " " << i;
      }
    }
  }
  // Comparison: on eight lanes where the processor has them, and on two.
  struct Restore {
    ~Restore() { set_wide_lanes_enabled(true); }
  } restore;
  for (bool wide : {true, false}) {
    set_wide_lanes_enabled(wide);
    for (const char* op : {"lt", "ge"}) {
      auto r = tensor_compare(heap, a, b, op);
      ASSERT_TRUE(r);
      const double* o = reinterpret_cast<const double*>(r->buffer->bytes.data());
      for (uint64_t i = 0; i < R * C; ++i) {
        const bool holds = op[0] == 'l' ? pa[i] < pb[i] : pa[i] >= pb[i];
        ASSERT_EQ(o[i], holds ? 1.0 : 0.0) << op << " " << wide << " " << i;
      }
    }
  }
  const uint64_t before = heap->used;
  const Tensor zero_late = make({R, C}, DType::F64, [&](uint64_t i) { return i == R * C - 2 ? 0.0 : 1.0; });
  const uint64_t with_divisor = heap->used;
  EXPECT_EQ(tensor_elementwise(heap, a, zero_late, 3).error(), ErrorCode::InvalidParameters);
  EXPECT_EQ(heap->used, with_divisor);
  EXPECT_GT(with_divisor, before);
}

// A streamed comparison over a length that leaves a tail, with NaNs, infinities, signed
// zeros and equal pairs at both ends and throughout, each result taken from a poisoned block:
// every element, the last ones included, has exactly the element rule's bits.
TEST_F(TensorBlocks, StreamedComparisonsMatchTheElementRuleToTheLastElement) {
  const uint64_t n = (kStreamBytes / 8) + 13;
  const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0};
  const auto x_of = [&](uint64_t i) {
    if (i < 8) return specials[i];
    if (i + 8 >= n) return specials[n - 1 - i];
    return static_cast<double>(i % 7) - 3;
  };
  const auto y_of = [&](uint64_t i) {
    if (i < 8 || i + 8 >= n) return specials[(i * 3 + 1) % 8];
    if (i % 101 == 0) return static_cast<double>(NAN);
    return static_cast<double>(i % 5) - 2;
  };
  const Tensor a = make({n}, DType::F64, x_of);
  const Tensor b = make({n}, DType::F64, y_of);
  struct Restore {
    ~Restore() { set_wide_lanes_enabled(true); }
  } restore;
  for (bool wide : {true, false}) {
    set_wide_lanes_enabled(wide);
    for (std::string_view op : {"eq", "ne", "lt", "le", "gt", "ge"}) {
      poison_idle_blocks(n * 8);
      auto r = tensor_compare(heap, a, b, op);
      ASSERT_TRUE(r) << op;
      const double* o = reinterpret_cast<const double*>(r->buffer->bytes.data());
      for (uint64_t i = 0; i < n; ++i) {
        const double x = x_of(i), y = y_of(i);
        const bool holds = op == "eq" ? x == y : op == "ne" ? x != y : op == "lt" ? x < y
                           : op == "le" ? x <= y : op == "gt" ? x > y : x >= y;
        const double want = holds ? 1.0 : 0.0;
        ASSERT_EQ(std::memcmp(&o[i], &want, 8), 0) << op << " " << wide << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::tensor_blocks_test
