// Density matrices: element access, the Hermitian and positivity tests, the Jacobi
// eigenvalue routine, and the host calls that make a multi-qubit state from a matrix or a
// two-level state and turn a one-qubit state back into a two-level state.
#include <cmath>
#include <utility>

#include "vm/prob/binary_state.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/quantum_calls.hpp"
#include "vm/prob/quantum_work.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/work_vec.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Density matrices are checked and converted here, with work matrices held as interleaved doubles:
// entry (i, j) of a matrix of side n has its real part at 2(i·n + j) and its imaginary part right
// after. A tensor becomes a multi-qubit state only after its shape, size, storage, symmetry,
// eigenvalues and trace have passed in that order. Eigenvalues come from Jacobi rotations that
// overwrite their input, so positivity is tested on a scratch copy. Two-level states convert in
// both directions by scaling the off-diagonal entry with √(p(1 − p)).
constexpr double kOffDiagonalDone = 1e-24;
// The square of this is 1e-24, so one entry skipped at this size does not by itself hold the sum
// above the limit that ends the sweeps.
constexpr double kSkipMagnitude = 1e-12;
constexpr int kMaxSweeps = 50;

// A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass
// that test and is excluded first.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// One rotation of the pair (l, m), l < m, whose entry has magnitude r and phase u.
void rotate_pair(double* a, uint64_t n, uint64_t l, uint64_t m, double r, double u_re,
                 double u_im) noexcept {
  const uint64_t row = 2 * n;
  double* const all = a + l * row + 2 * l;
  double* const amm = a + m * row + 2 * m;
  // This angle makes the pair's entry vanish, and atan2 also covers equal diagonals. With both
  // diagonals 0.5 and r = 0.5 the angle is π/4, and the new diagonals are 1 and 0.
  const double theta = 0.5 * std::atan2(2 * r, all[0] - amm[0]);
  const double c = std::cos(theta), s = std::sin(theta);
  // Both old values are needed for the second update, after the first has been overwritten.
  const double old_ll = all[0], old_mm = amm[0];
  all[0] = c * c * old_ll + s * s * old_mm + 2 * c * s * r;
  amm[0] = c * c * old_mm + s * s * old_ll - 2 * c * s * r;
  // A Hermitian matrix has a real diagonal and the rotated entry is zero in exact arithmetic, so
  // both are written outright and no rounding residue builds up.
  all[1] = amm[1] = 0;
  double* const alm = a + l * row + 2 * m;
  double* const aml = a + m * row + 2 * l;
  alm[0] = alm[1] = aml[0] = aml[1] = 0;
  for (uint64_t q = 0; q < n; ++q) {
    if (q == l || q == m) continue;
    double* const xq = a + q * row + 2 * l;  // A_ql
    double* const yq = a + q * row + 2 * m;  // A_qm
    // Both old entries are read before either is written, since each new one mixes the two.
    const double x_re = xq[0], x_im = xq[1], y_re = yq[0], y_im = yq[1];
    // conj(u) y and u x
    const double cy_re = u_re * y_re + u_im * y_im, cy_im = u_re * y_im - u_im * y_re;
    const double ux_re = u_re * x_re - u_im * x_im, ux_im = u_re * x_im + u_im * x_re;
    const double nl_re = c * x_re + s * cy_re, nl_im = c * x_im + s * cy_im;
    const double nm_re = c * y_re - s * ux_re, nm_im = c * y_im - s * ux_im;
    xq[0] = nl_re;
    xq[1] = nl_im;
    yq[0] = nm_re;
    yq[1] = nm_im;
    double* const lq = a + l * row + 2 * q;
    double* const mq = a + m * row + 2 * q;
    // Rows l and m receive the conjugates of the new column entries, which keeps the matrix
    // Hermitian for the next rotation.
    lq[0] = nl_re;
    lq[1] = -nl_im;
    mq[0] = nm_re;
    mq[1] = -nm_im;
  }
}

double off_diagonal_sum(const double* a, uint64_t n) noexcept {
  double off = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double* r = a + i * 2 * n;
    // The upper triangle is enough, because the lower one mirrors it in magnitude.
    for (uint64_t j = i + 1; j < n; ++j) off += r[2 * j] * r[2 * j] + r[2 * j + 1] * r[2 * j + 1];
  }
  return off;
}

}  // namespace

MatrixEntry matrix_entry(const Tensor& t, uint64_t i, uint64_t j) noexcept {
  // Going through the offset and strides lets a view, such as a transposed matrix, be read without
  // a copy.
  const uint64_t at = t.offset + i * t.strides[0] + j * t.strides[1];
  return {tensor_get_f64(t, at), t.is_complex ? tensor_get_imag(t, at) : 0.0};
}

Expected<Tensor, ErrorCode> to_complex_matrix(const Rc<Heap>& heap, const Tensor& t) {
  // One side length stands for both, so the caller must have checked that the tensor is square.
  const uint64_t n = t.shape[0];
  const uint64_t shape[2] = {n, n};
  auto out = tensor_new(heap, 2, shape, DType::Complex);
  if (!out) return out;
  copy_matrix_entries(t, n, complex_data(*out));
  return out;
}

double matrix_trace(const Tensor& t) noexcept {
  double sum = 0;
  for (uint64_t i = 0; i < t.shape[0]; ++i) sum += matrix_entry(t, i, i).re;
  return sum;
}

bool is_hermitian(const Tensor& t) noexcept {
  const uint64_t n = t.shape[0];
  for (uint64_t i = 0; i < n; ++i) {
    // Starting at j = i tests the diagonal against itself, which bounds twice its imaginary part
    // by the tolerance. This is why the trace may read real parts alone.
    for (uint64_t j = i; j < n; ++j) {
      const MatrixEntry a = matrix_entry(t, i, j), b = matrix_entry(t, j, i);
      // The negated form makes a NaN entry fail, which a plain "greater than" test would let
      // through.
      if (!(std::fabs(a.re - b.re) <= kMatrixTolerance)) return false;
      if (!(std::fabs(a.im + b.im) <= kMatrixTolerance)) return false;
    }
  }
  return true;
}

ErrorCode hermitian_eigenvalues(double* a, uint64_t n, double* eigenvalues,
                                const CancelFlag* cancel) noexcept {
  const uint64_t row = 2 * n;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    if (off_diagonal_sum(a, n) <= kOffDiagonalDone) break;
    // The flag is read once per sweep and after the convergence test, so a matrix that is already
    // diagonal succeeds even when the flag is set.
    if (cancel && cancel->is_set()) return ErrorCode::Cancelled;
    for (uint64_t l = 0; l < n; ++l) {
      for (uint64_t m = l + 1; m < n; ++m) {
        const double re = a[l * row + 2 * m], im = a[l * row + 2 * m + 1];
        const double r = std::hypot(re, im);
        // Skipping tiny entries also keeps r away from 0 in the divisions that form the phase.
        if (r <= kSkipMagnitude) continue;
        rotate_pair(a, n, l, m, r, re / r, im / r);
      }
    }
  }
  // Reaching the sweep limit is not an error; the diagonal is returned as it then stands,
  // unsorted.
  for (uint64_t i = 0; i < n; ++i) eigenvalues[i] = a[i * row + 2 * i];
  return ErrorCode::Ok;
}

Expected<bool, ErrorCode> is_positive_semidefinite(Vm& vm, const Tensor& t) {
  const uint64_t n = t.shape[0];
  auto work = new_eigen_work(vm.heap, n);
  if (!work) return unexpected(work.error());
  copy_matrix_entries(t, n, work->matrix.get());
  if (ErrorCode e = run_eigenvalues(vm, *work, n); e != ErrorCode::Ok) return unexpected(e);
  for (uint64_t i = 0; i < n; ++i) {
    // Rounding can push a zero eigenvalue slightly below 0, so the tolerance is allowed; NaN fails
    // the comparison.
    if (!(work->values[i] >= -kMatrixTolerance)) return false;
  }
  return true;
}

Expected<Tensor, ErrorCode> state_density_matrix(const Rc<Heap>& heap, BinaryState s) {
  const uint64_t shape[2] = {2, 2};
  auto t = tensor_new(heap, 2, shape, DType::Complex);
  if (!t) return t;
  // For p = 0.5 and d = 1 the scale is 0.5 and all four entries become 0.5.
  const double scale = std::sqrt(s.p * (1 - s.p));
  const double o_re = scale * s.d_re, o_im = scale * s.d_im;
  double* v = complex_data(*t);
  v[0] = s.p;
  v[2] = o_re;
  v[3] = o_im;
  v[4] = o_re;
  // The lower entry is the conjugate of the upper one; the test avoids storing a negative zero
  // when the imaginary part is 0.
  v[5] = o_im == 0 ? 0.0 : -o_im;
  v[6] = 1 - s.p;
  return t;
}

Slot nqubit_state_slot(Tensor t) {
  return Slot(Value::shared<Variant::NqubitState>(
      make_rc<NqubitState>(NqubitState{make_rc<Tensor>(std::move(t))})));
}

ErrorCode host_density_operator(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  const Value& v = args[0].value;
  if (v.is(Variant::State)) {
    auto t = state_density_matrix(vm.heap, v.as_state());
    if (!t) return t.error();
    out = nqubit_state_slot(std::move(*t));
    return ErrorCode::Ok;
  }
  if (!v.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& t = *v.get<Variant::Tensor>();
  // The rank is tested first because shape[1] is read right after it.
  if (t.rank != 2 || t.shape[0] != t.shape[1] || !is_power_of_two(t.shape[0])) {
    return ErrorCode::InvalidState;
  }
  if (t.shape[0] > kMaxDensitySide) return ErrorCode::InvalidParameters;
  if (ErrorCode e = check_device_storage(vm.heap, t); e != ErrorCode::Ok) return e;
  if (!is_hermitian(t)) return ErrorCode::InvalidState;
  // The eigenvalue step relies on the symmetry just checked, since its rotations mirror entries
  // instead of computing both halves.
  auto psd = is_positive_semidefinite(vm, t);
  if (!psd) return psd.error();
  if (!*psd) return ErrorCode::InvalidState;
  if (!(std::fabs(matrix_trace(t) - 1) <= kMatrixTolerance)) return ErrorCode::InvalidState;
  // The state gets a complex matrix of its own, even when the input was real.
  auto copy = to_complex_matrix(vm.heap, t);
  if (!copy) return copy.error();
  out = nqubit_state_slot(std::move(*copy));
  return ErrorCode::Ok;
}

ErrorCode host_to_state(Vm&, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::NqubitState)) return ErrorCode::Type;
  const Tensor& rho = *args[0].value.get<Variant::NqubitState>()->tensor;
  if (matrix_side(rho) != 2) return ErrorCode::InvalidParameters;
  const MatrixEntry top = matrix_entry(rho, 0, 0);
  const double p = top.re;
  const double c = p * (1 - p);
  double d_re = 0, d_im = 0;
  // At p = 0 or 1 the root is 0, so the off-diagonal entry is not read and d stays 0. With p = 0.5
  // and an entry of 0.25 the root is 0.5 and d is 0.5.
  if (c > 0) {
    const MatrixEntry o = matrix_entry(rho, 0, 1);
    const double root = std::sqrt(c);
    d_re = o.re / root;
    d_im = o.im / root;
  }
  auto s = normalize_binary_state(p, d_re, d_im);
  if (!s) return s.error();
  out = Slot(Value::state(*s));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
