// Element conversions of the 16-bit types, reads and writes by element type, and the faults
// of writes to shared buffers and of reads outside a buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"

namespace tuvo::vm::tensor_elements_test {
namespace {

// These tests pin the element conversions to exact bit patterns, then write and read the same
// types through tensor buffers. The tables pair a double with the 16 bits it must narrow to,
// chosen around ties, overflow, subnormals and signed zeros. The buffer tests make tensors through
// a shared fixture and check that writers demand a sole owner and that accesses stay within the
// bytes. Those faults end the process, so they are checked with death tests.
struct Narrowing {
  double value;
  uint16_t bits;
};

TEST(TensorElements, F16RoundsToNearestEvenOverTheWholeRange) {
  // 65520 lies midway between 65504 and 65536 and goes to infinity, while 65519 stays at 65504.
  // The tie 0x1p-25 goes to the even zero. 0x1.ffcp-15 is 1023.5 subnormal steps and rounds to
  // 1024, which carries into the smallest normal pattern 0x0400. A NaN loses its sign.
  const Narrowing cases[] = {
      {65520.0, 0x7c00},          {65519.0, 0x7bff},        {-65520.0, 0xfc00},
      {1.9995 * 0x1p-20, 0x0020}, {0x1p-25, 0x0000},        {-0x1p-25, 0x8000},
      {0x1p-24, 0x0001},          {0x1.8p-25, 0x0001},      {0x1p-14, 0x0400},
      {1.0, 0x3c00},              {1.0 + 0x1p-11, 0x3c00},  {1.0 + 3 * 0x1p-11, 0x3c02},
      {-2.0, 0xc000},             {0.0, 0x0000},            {-0.0, 0x8000},
      {INFINITY, 0x7c00},         {-INFINITY, 0xfc00},      {std::nan(""), 0x7e00},
      {-std::nan(""), 0x7e00},    {0x1.ffcp-15, 0x0400},    {1e-300, 0x0000},
  };
  for (const Narrowing& c : cases) {
    EXPECT_EQ(f64_to_f16(c.value), c.bits) << c.value;
  }
}

TEST(TensorElements, EveryF16PatternWidensAndRoundsBackToItself) {
  // The counter is wider than 16 bits; a uint16_t would wrap to 0 after 0xFFFF and the loop would
  // never end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const uint16_t bits = static_cast<uint16_t>(h);
    const double wide = f16_to_f64(bits);
    // NaN patterns cannot round-trip, since the narrowing tests expect 0x7e00 for NaN whatever its
    // sign.
    if (std::isnan(wide)) {
      EXPECT_EQ(bits & 0x7c00, 0x7c00);
      continue;
    }
    ASSERT_EQ(f64_to_f16(wide), bits) << std::hex << h;
  }
  EXPECT_EQ(f16_to_f64(0x0001), 0x1p-24);
  EXPECT_EQ(f16_to_f64(0x7bff), 65504.0);
  EXPECT_TRUE(std::isnan(f16_to_f64(0x7e01)));
}

TEST(TensorElements, Bf16RoundsEightSignificantBitsTiesToEven) {
  // Around 1.0 the step is 2^-7. 1.00390625 is half a step above and falls back to the even
  // 0x3f80, while 1.01171875 is one and a half steps above and rises to the even 0x3f82.
  const Narrowing cases[] = {
      {1.0, 0x3f80},        {1.00390625, 0x3f80},   {1.01171875, 0x3f82}, {0.1, 0x3dcd},
      {-2.0, 0xc000},       {3.0e38, 0x7f62},       {0x1p128, 0x7f80},    {-0x1p128, 0xff80},
      {std::nan(""), 0x7fc0}, {INFINITY, 0x7f80},   {-0.0, 0x8000},       {0.0, 0x0000},
  };
  for (const Narrowing& c : cases) {
    EXPECT_EQ(f64_to_bf16(c.value), c.bits) << c.value;
  }
  EXPECT_EQ(bf16_to_f64(0x3f82), 1.015625);
  EXPECT_EQ(bf16_to_f64(0xc000), -2.0);
}

TEST(TensorElements, PromotionKeepsTheHigherRankAndTheFirstOnATie) {
  // Neither 16-bit type outranks the other, so swapping the arguments changes the result.
  EXPECT_EQ(promote_dtype(DType::F16, DType::BF16), DType::F16);
  EXPECT_EQ(promote_dtype(DType::BF16, DType::F16), DType::BF16);
  // Complex ranks below F32 and F64 here, so promotion alone does not carry complexness into a
  // result type.
  EXPECT_EQ(promote_dtype(DType::Complex, DType::F32), DType::F32);
  EXPECT_EQ(promote_dtype(DType::F32, DType::F64), DType::F64);
  EXPECT_EQ(promote_dtype(DType::F64, DType::Complex), DType::F64);
  EXPECT_EQ(promote_dtype(DType::F16, DType::F16), DType::F16);
}

TEST(TensorElements, NamesAreExact) {
  for (DType t : {DType::F64, DType::F32, DType::F16, DType::BF16, DType::Complex}) {
    EXPECT_EQ(parse_dtype_name(dtype_name(t)), t);
  }
  EXPECT_FALSE(parse_dtype_name("F64"));
  EXPECT_FALSE(parse_dtype_name("float32"));
  EXPECT_FALSE(parse_dtype_name(""));
}

class TensorBufferTest : public ::testing::Test {
 protected:
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  // The shape is taken by value, and the tensor is moved out so that the caller becomes the
  // buffer's sole owner, as the writers require.
  Tensor make(std::vector<uint64_t> shape, DType type) {
    auto t = tensor_new(heap, shape.size(), shape, type);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
};

TEST_F(TensorBufferTest, WritesRoundAndReadsWidenByElementType) {
  Tensor f32 = make({3}, DType::F32);
  tensor_set_real(f32.buffer, f32.dtype, 1, 0.1);
  EXPECT_EQ(tensor_get_f64(*f32.buffer, f32.dtype, 1), static_cast<double>(0.1f));
  // The imaginary part of a real element reads 0 and writing it changes nothing.
  tensor_set_imag(f32.buffer, f32.dtype, 1, 5.0);
  EXPECT_EQ(tensor_get_imag(*f32.buffer, f32.dtype, 1), 0.0);
  EXPECT_EQ(tensor_get_f64(*f32.buffer, f32.dtype, 1), static_cast<double>(0.1f));
  // The neighbouring element still reads 0, so the write touched only its own four bytes.
  EXPECT_EQ(tensor_get_f64(*f32.buffer, f32.dtype, 2), 0.0);

  Tensor c = make({2}, DType::Complex);
  tensor_set_real(c.buffer, c.dtype, 1, 2.5);
  tensor_set_imag(c.buffer, c.dtype, 1, -4.0);
  EXPECT_EQ(tensor_get_f64(c, 1), 2.5);
  EXPECT_EQ(tensor_get_imag(c, 1), -4.0);
  EXPECT_EQ(tensor_get_imag(c, 0), 0.0);

  Tensor h = make({1}, DType::F16);
  // Rounding happens on the write, so the infinity is already in the stored bytes that are read
  // back below.
  tensor_set_real(h.buffer, h.dtype, 0, 65520.0);
  EXPECT_TRUE(std::isinf(tensor_get_f64(h, 0)));
  uint16_t raw;
  std::memcpy(&raw, h.buffer->bytes.data(), 2);
  EXPECT_EQ(raw, 0x7c00);
}

TEST_F(TensorBufferTest, StateViewCoversTheWholeBuffer) {
  Tensor c = make({2, 2}, DType::Complex);
  std::span<double> v = state_f64_mut(c.buffer);
  // Four complex elements appear as eight doubles, real and imaginary parts alternating, so v[3]
  // is the imaginary part of element 1.
  ASSERT_EQ(v.size(), 8u);
  v[3] = 7.0;
  EXPECT_EQ(tensor_get_imag(c, 1), 7.0);
}

using TensorBufferDeathTest = TensorBufferTest;

TEST_F(TensorBufferDeathTest, WritesToASharedBufferStopTheProcess) {
  Tensor t = make({2}, DType::F64);
  // A second strong owner is enough to make the buffer shared. The death tests run in a child
  // process, so this process carries on afterwards.
  Rc<TensorBuffer> other = t.buffer;
  EXPECT_DEATH(tensor_set_real(t.buffer, t.dtype, 0, 1.0), "tensor_set_real on a shared buffer");
  Tensor c = make({2}, DType::Complex);
  // A weak reference counts as sharing too, even with a single strong owner.
  Weak<TensorBuffer> watcher = c.buffer.downgrade();
  EXPECT_DEATH(tensor_set_imag(c.buffer, c.dtype, 0, 1.0), "tensor_set_imag on a shared buffer");
  EXPECT_DEATH(state_f64_mut(t.buffer), "state_f64_mut on a shared buffer");
}

TEST_F(TensorBufferDeathTest, ReadsPastTheBufferStopTheProcess) {
  Tensor t = make({2, 3}, DType::F32);
  EXPECT_EQ(tensor_get_f64(t, 5), 0.0);
  // Six F32 elements fill 24 bytes, so index 5 is the last valid one and index 6 starts just past
  // the end.
  EXPECT_DEATH(tensor_get_f64(t, 6), "outside the buffer");
  // The bound follows the type passed in: complex element 3 would start at byte 48 of a 24-byte
  // buffer.
  EXPECT_DEATH(tensor_get_imag(*t.buffer, DType::Complex, 3), "outside the buffer");
  // Multiplying the largest index by 4 wraps in 64 bits, so the bounds check must not rely on the
  // wrapped byte position.
  EXPECT_DEATH(tensor_set_real(t.buffer, t.dtype, ~uint64_t{0}, 1.0), "outside the buffer");
}

}  // namespace
}  // namespace tuvo::vm::tensor_elements_test
