// The factor row by row, then forward and back substitution per right-hand side.
#include "vm/tensor/cholesky.hpp"

#include <cmath>

#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

Expected<Tensor, ErrorCode> cholesky_solve(const Rc<Heap>& heap, const Tensor& a, const Tensor& b) {
  constexpr auto kInvalid = ErrorCode::InvalidParameters;
  if (a.is_complex || b.is_complex || a.dtype != b.dtype) return unexpected(ErrorCode::Type);
  if (a.device != b.device) return unexpected(kInvalid);
  if (a.rank != 2 || a.shape[0] != a.shape[1]) return unexpected(kInvalid);
  const uint64_t n = a.shape[0];
  if ((b.rank != 1 && b.rank != 2) || b.shape[0] != n) return unexpected(kInvalid);
  const uint64_t m = b.rank == 2 ? b.shape[1] : 1;
  uint64_t nn;
  // The factor is stored as a full n by n square, so a product that overflows is reported as out
  // of memory before anything is allocated.
  if (!checked_mul(n, n, &nn)) return unexpected(ErrorCode::Oom);
  auto factor = new_work_vec<double>(heap, nn);
  if (!factor) return unexpected(factor.error());
  auto work = new_work_vec<double>(heap, n);  // y, then x, of one right-hand side
  if (!work) return unexpected(work.error());
  check_tensor_geometry(a);
  check_tensor_geometry(b);
  const auto at = [&](uint64_t i, uint64_t j) {
    return tensor_get_f64(*a.buffer, a.dtype, a.offset + i * a.strides[0] + j * a.strides[1]);
  };
  double* L = factor->get();
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j <= i; ++j) {
      const double aij = at(i, j), aji = at(j, i);
      // Walking the lower triangle while also reading the mirrored element covers all of A, so
      // symmetry and finiteness are checked without a separate pass.
      if (!std::isfinite(aij) || !std::isfinite(aji) || aij != aji) return unexpected(kInvalid);
      // Removes what earlier columns already explain. For A = [[4, 2], [2, 5]]: L00 = 2, L10 = 2 /
      // 2 = 1, and L11 = sqrt(5 - 1) = 2.
      double s = aij;
      for (uint64_t k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
      if (j < i) {
        L[i * n + j] = s / L[j * n + j];
      } else {
        // Written as !(s > 0) so that NaN is refused as well; passing it also guarantees the
        // non-zero pivots that later divisions rely on.
        if (!(s > 0) || !std::isfinite(s)) return unexpected(kInvalid);
        L[i * n + i] = std::sqrt(s);
      }
    }
  }
  auto out = tensor_new(heap, b.rank, b.shape, a.dtype);
  if (!out) return out;
  double* y = work->get();
  const uint64_t col_stride = b.rank == 2 ? b.strides[1] : 0;
  for (uint64_t c = 0; c < m; ++c) {
    // Forward substitution, L y = b. With the factor above and b = [8, 8], y = [4, 2].
    for (uint64_t i = 0; i < n; ++i) {
      const double bi = tensor_get_f64(*b.buffer, b.dtype, b.offset + i * b.strides[0] + c * col_stride);
      if (!std::isfinite(bi)) return unexpected(kInvalid);
      double s = bi;
      for (uint64_t k = 0; k < i; ++k) s -= L[i * n + k] * y[k];
      y[i] = s / L[i * n + i];
    }
    // Back substitution with L transposed, hence L[k * n + i]. It runs upwards in place: x1 = 2 /
    // 2 = 1, then x0 = (4 - 1) / 2 = 1.5.
    for (uint64_t i = n; i-- > 0;) {
      double s = y[i];
      for (uint64_t k = i + 1; k < n; ++k) s -= L[k * n + i] * y[k];
      y[i] = s / L[i * n + i];  // y[k] for k > i already holds x[k]
    }
    for (uint64_t i = 0; i < n; ++i) tensor_set_real(out->buffer, out->dtype, i * m + c, y[i]);
  }
  return out;
}

}  // namespace tuvo::vm
