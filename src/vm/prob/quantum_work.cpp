// Working storage of the quantum operations.
#include "vm/prob/quantum_work.hpp"

#include "vm/prob/kraus_product.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

// Allocates the buffers of an eigenvalue run, presents tensors as interleaved row-major complex
// doubles, and applies Kraus operators to batches of matrices. A caller makes the work, fills its
// matrix with a Hermitian matrix and then runs the solver. Sizes are checked for overflow before
// anything is charged.
Expected<EigenWork, ErrorCode> new_eigen_work(const Rc<Heap>& heap, uint64_t n) {
  uint64_t squared, values;
  if (!checked_mul(n, n, &squared) || !checked_mul(squared, 2, &values)) {
    return unexpected(ErrorCode::Oom);
  }
  auto matrix = new_work_vec<double>(heap, values);
  if (!matrix) return unexpected(matrix.error());
  auto eigen = new_work_vec<double>(heap, n);
  if (!eigen) return unexpected(eigen.error());
  return EigenWork{std::move(*matrix), std::move(*eigen)};
}

ErrorCode run_eigenvalues(Vm& vm, EigenWork& work, uint64_t n) {
  return hermitian_eigenvalues(work.matrix.get(), n, work.values.get(), vm.cancel_flag.get());
}

Expected<ComplexElements, ErrorCode> complex_elements(const Rc<Heap>& heap, const Tensor& t) {
  ComplexElements out;
  const uint64_t count = tensor_element_count(t);
  // An empty tensor yields a null `data`, which must not be read.
  if (count == 0) return out;
  check_tensor_geometry(t);
  bool row_major = t.dtype == DType::Complex;
  uint64_t expected = 1;
  for (uint64_t d = t.rank; row_major && d-- > 0;) {
    // A dimension of length 1 is only ever indexed at 0, so its stride does not matter. Shape [2,
    // 3] with strides [3, 1] is read in place; strides [1, 2] are copied.
    if (t.shape[d] != 1 && t.strides[d] != expected) row_major = false;
    expected *= t.shape[d];
  }
  if (row_major) {
    // Offsets count elements and each holds two doubles. The pointer is borrowed, so the tensor's
    // buffer must outlive the result.
    out.data = reinterpret_cast<const double*>(t.buffer->bytes.data()) + 2 * t.offset;
    return out;
  }
  auto copy = new_work_vec<double>(heap, 2 * count);
  if (!copy) return unexpected(copy.error());
  auto walk = ElementWalk::over(heap, t);
  if (!walk) return unexpected(walk.error());
  for (uint64_t p = 0; p < count; ++p, walk->advance()) {
    (*copy)[2 * p] = tensor_get_f64(t, walk->index());
    (*copy)[2 * p + 1] = t.is_complex ? tensor_get_imag(t, walk->index()) : 0.0;
  }
  out.copy = std::move(*copy);
  out.data = out.copy.get();
  return out;
}

void copy_matrix_entries(const Tensor& t, uint64_t n, double* out) noexcept {
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      const MatrixEntry e = matrix_entry(t, i, j);
      out[2 * (i * n + j)] = e.re;
      out[2 * (i * n + j) + 1] = e.im;
    }
  }
}

ErrorCode kraus_blocks(const Rc<Heap>& heap, const Tensor& ops, uint64_t m, const Tensor& states,
                       uint64_t blocks, uint64_t n, Tensor& out) {
  auto scratch = new_work_vec<double>(heap, 2 * n * n);
  if (!scratch) return scratch.error();
  auto k = complex_elements(heap, ops);
  if (!k) return k.error();
  auto s = complex_elements(heap, states);
  if (!s) return s.error();
  double* o = complex_data(out);
  // Operands are prepared once and the scratch matrix is reused from block to block. Input and
  // output use the same position: with n = 2, block 1 starts at double 8.
  for (uint64_t b = 0; b < blocks; ++b) {
    kraus_product(k->data, m, n, s->data + 2 * b * n * n, o + 2 * b * n * n, scratch->get());
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
