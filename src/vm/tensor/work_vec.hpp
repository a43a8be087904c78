// Scratch storage of the arithmetic kernels: charged work vectors, direct access to the
// elements of a freshly made result, and the largest element index a tensor's geometry reaches.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/fatal.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_elements.hpp"

namespace tuvo::vm {

// n values of T, charged n × sizeof(T) bytes while they live; not initialised.
template <class T>
struct WorkVec {
  std::unique_ptr<T[]> data;
  uint64_t size = 0;
  HeapCharge charge;
  T* get() noexcept { return data.get(); }
  const T* get() const noexcept { return data.get(); }
  T& operator[](uint64_t i) noexcept { return data[i]; }
  const T& operator[](uint64_t i) const noexcept { return data[i]; }
};

// 16 when the count overflows, the charge is refused or memory is short.
template <class T>
Expected<WorkVec<T>, ErrorCode> new_work_vec(const Rc<Heap>& heap, uint64_t n) {
  uint64_t bytes;
  if (!checked_mul(n, sizeof(T), &bytes) || bytes > (uint64_t{1} << 62)) {
    return unexpected(ErrorCode::Oom);
  }
  auto charge = heap_charge(heap, bytes);
  if (!charge) return unexpected(charge.error());
  WorkVec<T> v;
  if (n > 0) {
    v.data.reset(new (std::nothrow) T[static_cast<size_t>(n)]);
    if (!v.data) return unexpected(ErrorCode::Oom);
  }
  v.size = n;
  v.charge = std::move(*charge);
  return v;
}

// The element bytes of a buffer a kernel has just made (its only reference), after the
// collector's write barrier; a shared buffer is a broken invariant.
inline uint8_t* fresh_bytes(const Rc<TensorBuffer>& buffer) noexcept {
  if (!buffer || buffer.strong_count() != 1 || buffer.weak_count() != 0) {
    fatal("tensor_set_real on a shared buffer");
  }
  if (buffer->cell) collector_write_barrier(*buffer->cell);
  return buffer->bytes.data();
}

// Stops the process unless every element the tensor's geometry names lies in its buffer, so
// kernels can then read the elements directly. Nothing is checked for an empty tensor.
inline void check_tensor_geometry(const Tensor& t) noexcept {
  if (!t.buffer) fatal("tensor without a buffer");
  uint64_t last = t.offset;
  for (uint64_t d = 0; d < t.rank; ++d) {
    if (t.shape[d] == 0) return;
    uint64_t step;
    if (!checked_mul(t.shape[d] - 1, t.strides[d], &step) || !checked_add(last, step, &last)) {
      fatal("tensor geometry outside its buffer");
    }
  }
  check_element_index(*t.buffer, t.dtype, last);
}

// The elements of a real f64 tensor laid out row-major from its offset (checked against its
// buffer), or null for any other tensor or an empty one.
inline const double* dense_f64(const Tensor& t) noexcept {
  if (t.dtype != DType::F64 || t.is_complex || !t.buffer) return nullptr;
  uint64_t step = 1;
  for (uint64_t d = t.rank; d-- > 0;) {
    if (t.shape[d] == 0) return nullptr;
    if (t.shape[d] != 1 && t.strides[d] != step) return nullptr;
    step *= t.shape[d];
  }
  check_tensor_geometry(t);
  return reinterpret_cast<const double*>(t.buffer->bytes.data()) + t.offset;
}

}  // namespace tuvo::vm
