// Gradient rules of the state-tensor operations and of the Cholesky solve.
#include "vm/tensor/backward_rules.hpp"

#include <cmath>
#include <complex>
#include <span>

#include "platform/fatal.hpp"
#include "vm/tensor/cholesky.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"

namespace tuvo::vm {

namespace {

using C = std::complex<double>;
using Result = Expected<Tensor, ErrorCode>;

// The real and imaginary parts share one buffer position, and a real tensor reads as having
// imaginary part 0, so the rules can use complex arithmetic for either kind.
C read_c(const Tensor& t, uint64_t p) {
  const uint64_t at = flat_position(t, p);
  return {tensor_get_f64(t, at), t.is_complex ? tensor_get_imag(t, at) : 0.0};
}

// G read in flat order from its offset (gradients are fresh row-major tensors).
C read_g(const Tensor& g, uint64_t p) {
  const uint64_t at = g.offset + p;
  return {tensor_get_f64(g, at), g.is_complex ? tensor_get_imag(g, at) : 0.0};
}

Result complex_like(const Rc<Heap>& heap, const Tensor& a) {
  return tensor_new(heap, a.rank, a.shape, DType::Complex);
}

// A complex element takes two doubles, hence count * 2. Indexing starts at the buffer's first
// double and ignores offset and strides, so callers need row-major data that begins there.
std::span<double> state_values(const Tensor& t, uint64_t count) {
  std::span<double> v = state_f64_mut(t.buffer);
  if (v.size() < count * 2) fatal("state tensor shorter than its shape");
  return v;
}

uint64_t matrix_extent(const Tensor& a) {
  if (a.rank < 2) fatal("state tensor of rank below 2");
  return a.shape[a.rank - 1];
}

}  // namespace

// Peels coordinates off p from the last dimension up: the remainder is the coordinate, the
// quotient carries on. With shape [2, 3], strides [1, 2] and offset 0, p = 4 gives column 1 (+2),
// then row 1 (+1), so position 3. An empty dimension returns early, which avoids dividing by zero.
uint64_t flat_position(const Tensor& t, uint64_t p) noexcept {
  uint64_t at = t.offset;
  for (uint64_t d = t.rank; d-- > 0;) {
    const uint64_t e = t.shape[d];
    if (e == 0) return at;
    at += (p % e) * t.strides[d];
    p /= e;
  }
  return at;
}

// Reverses a forward map in which each 2x2 state is [[p, c], [conj c, 1 - p]], the populations
// combine as pa + pb - pa * pb, and the off-diagonal is half of sqrt(p(1 - p)) times the sum of
// the normalised off-diagonals. If the second allocation fails, ga is already set, so callers must
// go by the returned code.
ErrorCode append_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& b, const Tensor& g,
                      Result& ga, Result& gb) {
  ga = complex_like(heap, a);
  if (!ga) return ga.error();
  gb = complex_like(heap, b);
  if (!gb) return gb.error();
  const uint64_t k = tensor_element_count(a) / 4;
  std::span<const double> av = state_values(a, k * 4), bv = state_values(b, k * 4);
  std::span<double> oa = state_values(*ga, k * 4), ob = state_values(*gb, k * 4);
  for (uint64_t s = 0; s < k; ++s) {
    const uint64_t base = s * 8;  // four complex elements
    const double pa = av[base], pb = bv[base];
    const C ca(av[base + 2], av[base + 3]), cb(bv[base + 2], bv[base + 3]);
    const double sa2 = pa * (1 - pa), sb2 = pb * (1 - pb);
    const double sa = std::sqrt(sa2), sb = std::sqrt(sb2);
    // A state with population 0 or 1 has no spread to divide by, so its normalised off-diagonal is
    // taken as 0 rather than NaN.
    const C da = sa2 > 0 ? ca / sa : C(0, 0);
    const C db = sb2 > 0 ? cb / sb : C(0, 0);
    const double p = pa + pb - pa * pb;
    // For pa = pb = 0.5, p is 0.75 and s2 is 0.1875.
    const double s2 = p * (1 - p);
    const double sq = std::sqrt(s2);
    const C g00 = read_g(g, s * 4), g01 = read_g(g, s * 4 + 1), g10 = read_g(g, s * 4 + 2),
            g11 = read_g(g, s * 4 + 3);
    // p enters the diagonal as p and 1 - p, so its gradient is the difference of the two entries.
    // The off-diagonal appears once plain and once conjugated, which is why the imaginary parts
    // subtract.
    double gp = g00.real() - g11.real();
    const C gc(g01.real() + g10.real(), g01.imag() - g10.imag());
    // Adds the path through sqrt(p(1 - p)), whose derivative (1 - 2p) / (2 sq) is undefined at p =
    // 0 or 1.
    if (s2 > 0) {
      gp = gp + (1 - 2 * p) *
                    (0.5 * (da.real() + db.real()) * gc.real() +
                     0.5 * (da.imag() + db.imag()) * gc.imag()) /
                    (2 * sq);
    }
    const C gd(0.5 * sq * gc.real(), 0.5 * sq * gc.imag());
    double gpa = (1 - pb) * gp, gpb = (1 - pa) * gp;
    // Takes gd, the gradient of a normalised off-diagonal c / s, back to c by dividing by s, and
    // corrects the population's gradient in place because s depends on it too.
    auto side = [&](double pv, C cv, double sv2, double sv, double& gpv) -> C {
      if (!(sv2 > 0)) return C(0, 0);
      gpv = gpv - (1 - 2 * pv) * ((cv.real() * gd.real() + cv.imag() * gd.imag()) / sv2) / (2 * sv);
      return C(gd.real() / sv, gd.imag() / sv);
    };
    const C gca = side(pa, ca, sa2, sa, gpa);
    const C gcb = side(pb, cb, sb2, sb, gpb);
    auto write = [&](std::span<double> o, double gpv, C gcv) {
      // Writing 0.0 explicitly keeps a negative zero out of the conjugate entry.
      const double conj_im = gcv.imag() == 0 ? 0.0 : -gcv.imag();
      const double vals[8] = {gpv, 0, gcv.real(), gcv.imag(), gcv.real(), conj_im, -gpv, 0};
      for (int i = 0; i < 8; ++i) o[base + i] = vals[i];
    };
    write(oa, gpa, gca);
    write(ob, gpb, gcb);
  }
  return ErrorCode::Ok;
}

Result measure_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& effects,
                    const Tensor& g) {
  Result out = complex_like(heap, a);
  if (!out) return out;
  const uint64_t n = matrix_extent(a);
  // The n == 0 test guards the division; an empty matrix then means no states and no loop passes.
  const uint64_t k = n == 0 ? 0 : tensor_element_count(a) / (n * n);
  const uint64_t m = effects.rank == 3 ? effects.shape[0] : 0;
  std::span<double> o = state_values(*out, k * n * n);
  for (uint64_t s = 0; s < k; ++s) {
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        C sum(0, 0);
        for (uint64_t e = 0; e < m; ++e)
          sum += read_g(g, s * m + e).real() * std::conj(read_c(effects, (e * n + j) * n + i));
        // Two doubles per element: with n = 2, state 1, row 0, column 1 is element 5, so doubles
        // 10 and 11.
        const uint64_t at = ((s * n + i) * n + j) * 2;
        o[at] = sum.real();
        o[at + 1] = sum.imag();
      }
    }
  }
  return out;
}

Result transform_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& ops, const Tensor& g) {
  Result out = complex_like(heap, a);
  if (!out) return out;
  const uint64_t n = matrix_extent(a);
  const uint64_t k = n == 0 ? 0 : tensor_element_count(a) / (n * n);
  const uint64_t r = ops.rank == 3 ? ops.shape[0] : 0;
  std::span<double> o = state_values(*out, k * n * n);
  // Reads row and col of operator q. The sum below conjugates op(q, x, i), with the row as the
  // summed index, to get the conjugate transpose without building it; the work is r * n^4 products
  // per state.
  auto op = [&](uint64_t q, uint64_t row, uint64_t col) { return read_c(ops, (q * n + row) * n + col); };
  for (uint64_t s = 0; s < k; ++s) {
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        C sum(0, 0);
        for (uint64_t q = 0; q < r; ++q)
          for (uint64_t x = 0; x < n; ++x)
            for (uint64_t y = 0; y < n; ++y)
              sum += (std::conj(op(q, x, i)) * read_g(g, (s * n + x) * n + y)) * op(q, y, j);
        const uint64_t at = ((s * n + i) * n + j) * 2;
        o[at] = sum.real();
        o[at + 1] = sum.imag();
      }
    }
  }
  return out;
}

// A is symmetric, so the same solve that gives x from b also carries G back to b. For the 1x1 case
// A = 2, b = 4, G = 1: y = 0.5, x = 2, the sum is 2 and A's gradient is -1, matching -b / A^2.
ErrorCode cholesky_rule(const Rc<Heap>& heap, const Tensor& a, const Tensor& b, const Tensor& g,
                        Result& ga, Result& gb) {
  gb = cholesky_solve(heap, a, g);
  if (!gb) return gb.error();
  Result x = cholesky_solve(heap, a, b);
  if (!x) return x.error();
  // y aliases the output gb, so gb must stay untouched, and be a different object from ga, until
  // the loop ends.
  const Tensor& y = *gb;
  const uint64_t n = a.shape[0];
  const uint64_t m = y.rank == 1 ? 1 : y.shape[1];
  const uint64_t dims[2] = {n, n};
  ga = tensor_new(heap, 2, dims, DType::F64);
  if (!ga) return ga.error();
  auto at = [&](const Tensor& t, uint64_t i, uint64_t kk) {
    return tensor_get_f64(t, flat_position(t, t.rank == 1 ? i : i * m + kk));
  };
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (uint64_t kk = 0; kk < m; ++kk)
        sum += at(y, i, kk) * at(*x, j, kk) + at(*x, i, kk) * at(y, j, kk);
      tensor_set_real(ga->buffer, DType::F64, i * n + j, -0.5 * sum);
    }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
