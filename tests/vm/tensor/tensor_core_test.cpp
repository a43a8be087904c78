// Making tensors: shapes, strides and charges of new tensors, transposed views, contiguous
// copies of strided views, and broadcasting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"

namespace tuvo::vm::tensor_core_test {
namespace {

using Shape = std::vector<uint64_t>;

// These tests build tensors on a fresh heap, derive views and copies from them, and compare
// shapes, strides, values and heap charges with figures worked out by hand. The charge tests read
// the heap's use before and after, so a leaked or doubled charge shows up as a difference. Element
// values are often set to their own flat index, which makes a result show where each element came
// from. The last test checks copies between real types byte by byte against a plain element loop.
class TensorCoreTest : public ::testing::Test {
 protected:
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
};

TEST_F(TensorCoreTest, NewTensorsAreZeroFilledRowMajor) {
  auto scalar = tensor_new(heap, 0, Shape{}, DType::F64);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(tensor_element_count(*scalar), 1u);
  // A rank of 0 has an empty product of extents, which is 1, so a scalar still owns one 8-byte F64
  // element.
  EXPECT_EQ(scalar->buffer->bytes.size(), 8u);
  EXPECT_EQ(tensor_get_f64(*scalar, 0), 0.0);

  auto empty = tensor_new(heap, 3, Shape{2, 0, 3}, DType::F32);
  ASSERT_TRUE(empty.has_value());
  // Strides count elements and build up from the right: 1, then 1 × 3 = 3, then 3 × 0 = 0. The
  // zero extent passes into the stride on its left.
  EXPECT_EQ(empty->strides, (Shape{0, 3, 1}));
  EXPECT_EQ(empty->buffer->bytes.size(), 0u);
  EXPECT_EQ(tensor_element_count(*empty), 0u);

  auto c = tensor_new(heap, 2, Shape{2, 3}, DType::Complex);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->strides, (Shape{3, 1}));
  // Six complex elements take 16 bytes each, a real and an imaginary double.
  EXPECT_EQ(c->buffer->bytes.size(), 96u);
  EXPECT_TRUE(c->is_complex);
  EXPECT_EQ(c->device, Device::Cpu);
  EXPECT_FALSE(c->is_state);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(tensor_get_imag(*c, i), 0.0);
}

TEST_F(TensorCoreTest, RefusalsAndCharges) {
  const uint64_t start = heap->used;
  std::vector<uint64_t> deep(33, 1);
  // The element count is only 1, so the refusal comes from the rank of 33 and not from the size.
  auto too_deep = tensor_new(heap, 33, deep, DType::F64);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), ErrorCode::InvalidParameters);
  auto mismatch = tensor_new(heap, 2, Shape{3}, DType::F64);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), ErrorCode::InvalidParameters);
  // The product 2^32 × 2^32 is 2^64, which wraps to 0 in 64 bits. Without an overflow check this
  // shape would pass for an empty tensor.
  auto huge = tensor_new(heap, 2, Shape{uint64_t{1} << 32, uint64_t{1} << 32}, DType::F64);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ErrorCode::Oom);
  EXPECT_EQ(heap->used, start);

  {
    auto t = tensor_new(heap, 2, Shape{2, 3}, DType::F64);
    ASSERT_TRUE(t.has_value());
    // A rank-2 header costs 2 × 16 + 128 = 160 bytes and six F64 elements cost 48, so 208 in
    // total.
    EXPECT_EQ(heap->used - start, 2 * 16 + 128 + 48u);
    auto view = tensor_transposed(heap, *t);
    ASSERT_TRUE(view.has_value());
    // The view pays for a second header of 160 bytes but not for the shared 48-byte buffer, which
    // gives 368.
    EXPECT_EQ(heap->used - start, 2 * (2 * 16 + 128) + 48u);
  }
  // Both headers and the buffer are given back once the last owner leaves the scope.
  EXPECT_EQ(heap->used, start);

  // The header fits but the buffer does not: nothing stays charged.
  ASSERT_EQ(heap_set_limit(*heap, start + 200), ErrorCode::Ok);
  // The 100 elements need 800 bytes where 200 are left, so the header charge has to be undone when
  // the buffer is refused.
  auto refused = tensor_new(heap, 1, Shape{100}, DType::F64);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Oom);
  EXPECT_EQ(heap->used, start);
}

TEST_F(TensorCoreTest, TransposedViewSharesTheBuffer) {
  auto t = tensor_new(heap, 2, Shape{2, 3}, DType::F64);
  ASSERT_TRUE(t.has_value());
  // Each element holds its own flat index, so a value read later names its source position.
  for (uint64_t i = 0; i < 6; ++i) tensor_set_real(t->buffer, t->dtype, i, double(i));
  t->is_state = true;
  auto v = tensor_transposed(heap, *t);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->shape, (Shape{3, 2}));
  // The strides {3, 1} are swapped along with the extents; no element moves.
  EXPECT_EQ(v->strides, (Shape{1, 3}));
  EXPECT_EQ(v->buffer.get(), t->buffer.get());
  EXPECT_TRUE(v->is_state);

  // Its contiguous copy holds the transposed elements in row-major order.
  auto copy = tensor_copy_contiguous(heap, *v);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->buffer.get(), t->buffer.get());
  EXPECT_EQ(copy->strides, (Shape{2, 1}));
  EXPECT_TRUE(copy->is_state);
  std::vector<double> got;
  for (uint64_t i = 0; i < 6; ++i) got.push_back(tensor_get_f64(*copy, i));
  // Element (i, j) of the view lies at i × 1 + j × 3, so row 0 reads 0 and 3, row 1 reads 1 and 4,
  // and row 2 reads 2 and 5.
  EXPECT_EQ(got, (std::vector<double>{0, 3, 1, 4, 2, 5}));

  auto vec = tensor_new(heap, 1, Shape{4}, DType::F64);
  ASSERT_TRUE(vec.has_value());
  // At this level a rank-1 tensor is accepted and keeps its shape; host_tensor_transpose refuses
  // the same operand.
  auto same = tensor_transposed(heap, *vec);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->shape, (Shape{4}));
}

TEST_F(TensorCoreTest, CopiesConvertThroughTheElementRules) {
  auto f16 = tensor_new(heap, 1, Shape{2}, DType::F16);
  ASSERT_TRUE(f16.has_value());
  tensor_set_real(f16->buffer, f16->dtype, 0, 0.1);
  auto f64 = tensor_new(heap, 1, Shape{2}, DType::F64);
  ASSERT_TRUE(f64.has_value());
  ASSERT_EQ(copy_elements_in_order(heap, *f16, *f64), ErrorCode::Ok);
  // Near 0.1 the F16 step is 2^-14, and 0.1 × 16384 = 1638.4 rounds to 1638. Widening 1638 / 16384
  // to F64 is exact, so the loss from the first store remains visible.
  EXPECT_EQ(tensor_get_f64(*f64, 0), 0.0999755859375);
}

TEST_F(TensorCoreTest, MetalResultsWithoutDeviceBufferAreRefused) {
  auto t = tensor_new(heap, 1, Shape{4}, DType::F64);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(check_device_storage(heap, *t), ErrorCode::Ok);
  t->device = Device::Metal;
  const uint64_t before = heap->used;
  EXPECT_EQ(check_device_storage(heap, *t), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(heap->used, before);
  // With 10 bytes left the same call reports Oom, so the heap is consulted before the device is
  // refused.
  ASSERT_EQ(heap_set_limit(*heap, heap->used + 10), ErrorCode::Ok);
  EXPECT_EQ(check_device_storage(heap, *t), ErrorCode::Oom);
}

TEST_F(TensorCoreTest, Broadcasting) {
  auto s = broadcast_shape(heap, Shape{3, 1}, Shape{4});
  ASSERT_TRUE(s.has_value());
  // Shapes line up from the right, so {4} acts as {1, 4}, and an extent of 1 stretches to the
  // other one.
  EXPECT_EQ(s->extents, (Shape{3, 4}));
  auto bad = broadcast_shape(heap, Shape{2, 3}, Shape{3, 2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrorCode::InvalidParameters);
  auto scalar = broadcast_shape(heap, Shape{}, Shape{2, 0});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->extents, (Shape{2, 0}));

  auto col = tensor_new(heap, 2, Shape{3, 1}, DType::F64);
  auto row = tensor_new(heap, 1, Shape{4}, DType::F64);
  ASSERT_TRUE(col.has_value() && row.has_value());
  const Shape result{3, 4};
  // The stretched column dimension gets stride 0, so each step along it rereads the same element.
  EXPECT_EQ(broadcast_strides(*col, result), (Shape{1, 0}));
  EXPECT_EQ(broadcast_strides(*row, result), (Shape{0, 1}));
  // Flat position 6 is (1, 2): row 1 of the column, element 2 of the row.
  EXPECT_EQ(broadcast_offset(*col, result, 6), 1u);
  // The row has no leading dimension, so its stride there is 0: 1 × 0 + 2 × 1 = 2. The column
  // gives 1 × 1 + 2 × 0 = 1.
  EXPECT_EQ(broadcast_offset(*row, result, 6), 2u);
}

}  // namespace
}  // namespace tuvo::vm::tensor_core_test

namespace tuvo::vm::tensor_core_test {
namespace {

// Copies between the real element types, by runs for row-major sources (also at an offset)
// and element by element for others: each element as tensor_get_f64 reads it and
// tensor_set_real rounds it, NaN payloads, subnormals, ties and overflow among them.
TEST_F(TensorCoreTest, CopiesBetweenRealTypesFollowTheElementRule) {
  std::vector<uint64_t> raw(1400);
  // The fixed seed gives the same bits on each run, so a failure can be repeated.
  std::mt19937_64 rng(46);
  for (uint64_t& r : raw) r = rng();
  const uint64_t specials[] = {0x7ff0000000000001ull, 0xfff8000000000000ull, 0x0000000000000001ull,
                               0x3ef0000000000000ull, 0x40effe0000000000ull, 0x47efffffe0000000ull};
  for (size_t i = 0; i < raw.size(); i += 9) raw[i] = specials[i / 9 % 6];
  // Starting at 4 keeps these slots clear of the special values, which sit at multiples of 9.
  for (size_t i = 4; i < raw.size(); i += 9) {
    double small;
    // Twelve-bit integers often fall midway between F16 values, which hold 11 significant bits:
    // 2049 lies between 2048 and 2050 and rounds to the even 2048.
    const double v = std::ldexp(static_cast<double>(rng() % 4096), -30 + static_cast<int>(rng() % 40));
    small = (rng() & 1) ? -v : v;
    std::memcpy(&raw[i], &small, 8);
  }
  const DType types[] = {DType::F64, DType::F32, DType::F16, DType::BF16};
  for (DType from : types) {
    auto base = tensor_new(heap, 1, Shape{raw.size()}, from);
    ASSERT_TRUE(base);
    for (size_t i = 0; i < raw.size(); ++i) {
      double v;
      std::memcpy(&v, &raw[i], 8);
      tensor_set_real(base->buffer, from, i, v);
    }
    // Row-major at an offset, and a strided view, of 700 elements each.
    auto shifted = tensor_view(heap, *base, Shape{700}, Shape{1}, 3);
    // The last element read is 1 + 699 × 2 = 1399, the final one of the 1400 in the base.
    auto strided = tensor_view(heap, *base, Shape{700}, Shape{2}, 1);
    ASSERT_TRUE(shifted && strided);
    for (DType to : types) {
      for (const Tensor* source : {&*shifted, &*strided}) {
        auto target = tensor_new(heap, 1, Shape{700}, to);
        ASSERT_TRUE(target);
        ASSERT_EQ(copy_elements_in_order(heap, *source, *target), ErrorCode::Ok);
        // The expected tensor is filled one element at a time, independently of the bulk copy
        // under test.
        auto expect = tensor_new(heap, 1, Shape{700}, to);
        ASSERT_TRUE(expect);
        for (uint64_t p = 0; p < 700; ++p) {
          const uint64_t at = source->offset + p * source->strides[0];
          tensor_set_real(expect->buffer, to, p, tensor_get_f64(*base->buffer, from, at));
        }
        // Bytes are compared because NaN never equals itself and -0.0 equals 0.0, so comparing
        // values would misjudge both.
        ASSERT_EQ(std::memcmp(target->buffer->bytes.data(), expect->buffer->bytes.data(),
                              700 * dtype_bytes(to)), 0)
            << int(from) << " to " << int(to) << (source == &*shifted ? " shifted" : " strided");
      }
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::tensor_core_test
