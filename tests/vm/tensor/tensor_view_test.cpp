// Tensor views charge their own header and share the buffer; element counts.
#include <gtest/gtest.h>

#include "vm/tensor/tensor_view.hpp"

namespace tuvo::vm::tensor_view_test {
namespace {

// The view gets a shape and stride of its own while its buffer pointer stays the one in t. Its
// charge is 16 + 128 = 144 bytes, so a heap with only 100 bytes to spare must refuse the share
// with Oom.
TEST(TensorView, SharesTheBufferWithItsOwnHeaderCharge) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  Tensor t;
  t.shape = {2, 3};
  t.strides = {3, 1};
  t.rank = 2;
  t.buffer = make_rc<TensorBuffer>();
  t.dtype = DType::Complex;
  t.is_complex = true;
  t.is_state = true;
  // Read after t is built, so the difference below holds the view's charge and nothing else.
  const uint64_t before = heap->used;
  {
    auto v = tensor_view(heap, t, {3}, {2}, 1);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->buffer.get(), t.buffer.get());
    EXPECT_EQ(v->rank, 1u);
    EXPECT_EQ(v->offset, 1u);
    EXPECT_TRUE(v->is_state);
    EXPECT_EQ(v->dtype, DType::Complex);
    EXPECT_EQ(heap->used - before, 16u + 128u);
  }
  EXPECT_EQ(heap->used, before);
  ASSERT_EQ(heap_set_limit(*heap, heap->used + 100), ErrorCode::Ok);
  auto refused = tensor_share(heap, t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Oom);
}

// The count is the product of the shape: 2 * 3 * 4 = 24, 1 for an empty product, and 0 once a
// dimension is 0.
TEST(TensorView, ElementCount) {
  Tensor t;
  EXPECT_EQ(tensor_element_count(t), 1u);  // rank 0
  t.shape = {2, 3, 4};
  t.rank = 3;
  EXPECT_EQ(tensor_element_count(t), 24u);
  t.shape = {5, 0};
  t.rank = 2;
  EXPECT_EQ(tensor_element_count(t), 0u);
}

}  // namespace
}  // namespace tuvo::vm::tensor_view_test
