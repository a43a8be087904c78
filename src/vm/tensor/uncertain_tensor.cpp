// Recognition, records and propagation of uncertain tensors.
#include "vm/tensor/uncertain_tensor.hpp"

#include <utility>

#include "vm/values/managed_objects.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"

namespace tuvo::vm {

namespace {

// Code 1 has no name here because it needs none: uncertain_binary_op catches it together with kAdd
// through op < kMul.
constexpr uint32_t kAdd = 0, kMul = 2, kDiv = 3;

bool any_complex(const Tensor& a, const Tensor& b, const Tensor& c, const Tensor& d) {
  return a.is_complex || b.is_complex || c.is_complex || d.is_complex;
}

}  // namespace

// A plain tensor comes back with a null variance, which is what uncertain() and variance_or_zeros
// later test.
Expected<TensorOperand, ErrorCode> as_uncertain_tensor(const Value& value) {
  TensorOperand t;
  if (value.is(Variant::Tensor)) {
    t.mean = value.share<Variant::Tensor>();
    return t;
  }
  if (!value.is(Variant::Map)) return unexpected(ErrorCode::Type);
  SharedMap* m = value.get<Variant::Map>();
  // The guard is held until return, so the size check, both lookups and both shares see one state
  // of the map.
  auto guard = m->lock.lock();
  const auto& entries = m->object.entries;
  // With exactly two entries, finding both keys below also proves that there is no third one.
  if (entries.size() != 2) return unexpected(ErrorCode::Type);
  const Slot* p = map_lookup(entries, "prediction");
  const Slot* u = map_lookup(entries, "uncertainty");
  if (!p || !u || !p->value.is(Variant::Tensor) || !u->value.is(Variant::Tensor)) {
    return unexpected(ErrorCode::Type);
  }
  t.mean = p->value.share<Variant::Tensor>();
  t.variance = u->value.share<Variant::Tensor>();
  return t;
}

Expected<Slot, ErrorCode> new_uncertain_tensor(const Rc<Heap>& heap, Tensor mean, Tensor variance) {
  auto map = new_map(heap, 2);
  if (!map) return unexpected(map.error());
  if (ErrorCode e = map_insert(*map, "prediction", tensor_slot(std::move(mean)), false);
      e != ErrorCode::Ok) {
    return unexpected(e);
  }
  if (ErrorCode e = map_insert(*map, "uncertainty", tensor_slot(std::move(variance)), false);
      e != ErrorCode::Ok) {
    return unexpected(e);
  }
  return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
}

// An uncertain operand's own variance tensor is shared, not copied; only a plain operand
// allocates.
Expected<Rc<Tensor>, ErrorCode> variance_or_zeros(const Rc<Heap>& heap, const TensorOperand& t) {
  if (t.variance) return t.variance;
  auto zeros = tensor_new(heap, t.mean->rank, t.mean->shape, DType::F64);
  if (!zeros) return unexpected(zeros.error());
  return make_rc<Tensor>(std::move(*zeros));
}

// Multiplication gives va·b² + vb·a², division va/b² + vb·a²/b⁴. With a = 3, va = 0.5, b = 2, vb =
// 0.25 the product's variance is 2 + 2.25 = 4.25 and the quotient's 0.125 + 2.25/16 = 0.265625.
Expected<Slot, ErrorCode> uncertain_binary_op(const Rc<Heap>& heap, const Tensor& ma,
                                              const Tensor& va, const Tensor& mb,
                                              const Tensor& vb, uint32_t op) {
  if (any_complex(ma, va, mb, vb)) return unexpected(ErrorCode::Type);
  // Past this check the else branch below sees only kMul and kDiv, so testing for kDiv is enough
  // to tell them apart.
  if (op > kDiv) return unexpected(ErrorCode::Type);
  auto mean = tensor_elementwise(heap, ma, mb, op);
  if (!mean) return unexpected(mean.error());
  // Starts as an error only because it needs some value; each branch assigns it before it is
  // tested.
  Expected<Tensor, ErrorCode> variance = unexpected(ErrorCode::Type);
  // Codes 0 and 1 both add the variances: 0.5 and 0.25 give 0.75 for either.
  if (op < kMul) {
    variance = tensor_elementwise(heap, va, vb, kAdd);
  } else {
    auto b2 = tensor_elementwise(heap, mb, mb, kMul);
    if (!b2) return unexpected(b2.error());
    // Stays an error for multiplication, which never reads it.
    Expected<Tensor, ErrorCode> b4 = unexpected(ErrorCode::Type);
    if (op == kDiv) {
      b4 = tensor_elementwise(heap, *b2, *b2, kMul);
      if (!b4) return unexpected(b4.error());
    }
    auto a2 = tensor_elementwise(heap, ma, ma, kMul);
    if (!a2) return unexpected(a2.error());
    auto t1 = tensor_elementwise(heap, va, *b2, op == kDiv ? kDiv : kMul);
    if (!t1) return unexpected(t1.error());
    auto t2 = tensor_elementwise(heap, vb, *a2, kMul);
    if (!t2) return unexpected(t2.error());
    if (op == kDiv) {
      // b⁴ can underflow where b² does not: in f64, b = 1e-100 gives b² = 1e-200 but b⁴ = 0, a
      // zero divisor here although the mean was already computed.
      auto t3 = tensor_elementwise(heap, *t2, *b4, kDiv);
      if (!t3) return unexpected(t3.error());
      variance = tensor_elementwise(heap, *t1, *t3, kAdd);
    } else {
      variance = tensor_elementwise(heap, *t1, *t2, kAdd);
    }
  }
  if (!variance) return unexpected(variance.error());
  // Squaring can overflow for finite operands: b = 1e200 makes b² infinite in f64. Only the
  // variance is tested here, not the mean.
  auto finite = tensor_all_finite(heap, *variance);
  if (!finite) return unexpected(finite.error());
  if (!*finite) return unexpected(ErrorCode::InvalidParameters);
  return new_uncertain_tensor(heap, std::move(*mean), std::move(*variance));
}

// For the row [1 2] times the column [3 4], with every variance 0.1, the mean is 11 and the
// variance 0.1·(9 + 16) + 0.1·(1 + 4) = 3.
Expected<Slot, ErrorCode> uncertain_matmul(const Rc<Heap>& heap, const Tensor& ma,
                                           const Tensor& va, const Tensor& mb, const Tensor& vb) {
  if (any_complex(ma, va, mb, vb)) return unexpected(ErrorCode::Type);
  auto mean = tensor_matmul_kernel(heap, ma, mb, promote_dtype(ma.dtype, mb.dtype));
  if (!mean) return unexpected(mean.error());
  // These squares are taken element by element, not as matrix products, since each element carries
  // its own variance.
  auto a2 = tensor_elementwise(heap, ma, ma, kMul);
  if (!a2) return unexpected(a2.error());
  auto b2 = tensor_elementwise(heap, mb, mb, kMul);
  if (!b2) return unexpected(b2.error());
  // Each variance keeps its operand's side of the product, because matrix multiplication does not
  // commute and the shapes must still match.
  auto left = tensor_matmul_kernel(heap, va, *b2, promote_dtype(va.dtype, b2->dtype));
  if (!left) return unexpected(left.error());
  auto right = tensor_matmul_kernel(heap, *a2, vb, promote_dtype(a2->dtype, vb.dtype));
  if (!right) return unexpected(right.error());
  auto variance = tensor_elementwise(heap, *left, *right, kAdd);
  if (!variance) return unexpected(variance.error());
  auto finite = tensor_all_finite(heap, *variance);
  if (!finite) return unexpected(finite.error());
  if (!*finite) return unexpected(ErrorCode::InvalidParameters);
  return new_uncertain_tensor(heap, std::move(*mean), std::move(*variance));
}

}  // namespace tuvo::vm
