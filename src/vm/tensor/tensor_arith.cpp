// Elementwise kernels with broadcasting, the tensor–number kernel and the backward helpers.
//
// The elementwise loop walks the result row by row (a row is the last dimension) with a
// running element index per operand; f64 and f32 rows are read directly from the buffers,
// with plain loops for the contiguous, scalar-broadcast and row-broadcast cases that compute
// the very same f64 expression as the strided loop, so every path gives the same bits.
#include "vm/tensor/tensor_arith.hpp"

#include <cmath>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vm/tensor/half_convert.hpp"
#include "vm/tensor/lanes.hpp"
#include "vm/tensor/tensor_axis.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

namespace {

// Computes elementwise arithmetic on two tensors or on a tensor and a number, and the negation,
// outer product, fold-to-shape and finiteness test beside it. tensor_elementwise chooses a row
// kernel by element type, while tensor_scalar_op uses scalar_op_rows for real row-major tensors
// and an element walk for the rest. The operator travels as a mode, 0 to 3 for add, subtract,
// multiply and divide; larger modes are refused at the entry points because the kernels treat
// everything above 2 as division. A kernel returns true for a zero divisor, and its caller then
// drops the partly written result.
constexpr ErrorCode kOk = ErrorCode::Ok;

template <uint32_t M, class V>
inline V apply(V x, V y) noexcept {
  // V is a double or a pair of lanes, so scalar and vector loops share one expression. For modes 0
  // to 2 the matching return comes first and the division is never reached.
  if constexpr (M == 0) return x + y;
  if constexpr (M == 1) return x - y;
  if constexpr (M == 2) return x * y;
  return x / y;
}

// A contiguous f64 row written with streaming stores (two lanes at a time from the first
// aligned result on; lane-wise the same expression). Returns true when a divisor is 0.
template <uint32_t M>
bool streamed_row(const double* a, const double* b, double* out, uint64_t L) noexcept {
  bool zero = false;
  uint64_t i = 0;
  // Streaming stores need a 16-byte aligned address, so leading results are written singly until
  // `out + i` is aligned. If `out` sits 8 bytes past a boundary and L is 6, this loop writes one
  // result, the next one two pairs, and the last loop the remaining one.
  for (; i < L && !aligned_16(out + i); ++i) {
    if constexpr (M == 3) zero |= b[i] == 0.0;
    out[i] = apply<M>(a[i], b[i]);
  }
  Mask64x2 lanes_zero = {0, 0};
  for (; i + 2 <= L; i += 2) {
    const F64x2 y = load_f64x2(b + i);
    // Zero divisors are only noted while the row goes on, as floating-point division by 0 gives an
    // infinity or NaN, not a trap. A lane that compares equal becomes nonzero and stays so through
    // the OR; -0 counts as 0 too.
    if constexpr (M == 3) lanes_zero |= y == F64x2{0, 0};
    stream_f64x2(out + i, apply<M>(load_f64x2(a + i), y));
  }
  for (; i < L; ++i) {
    if constexpr (M == 3) zero |= b[i] == 0.0;
    out[i] = apply<M>(a[i], b[i]);
  }
  return zero || lanes_zero[0] != 0 || lanes_zero[1] != 0;
}

// One row of a real operation on f64 or f32 elements: L results from operand elements at
// steps sa and sb (contiguous f64 rows with streaming stores when `stream`). Returns true
// when a divisor in the row is 0 (division only).
template <uint32_t M, class T>
bool real_row(const T* a, uint64_t sa, const T* b, uint64_t sb, T* out, uint64_t L,
              bool stream) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    // Streaming applies only when both operands are contiguous; a broadcast or strided row falls
    // through to the ordinary loops even if `stream` is set.
    if (stream && sa == 1 && sb == 1) return streamed_row<M>(a, b, out, L);
  }
  if constexpr (M == 3 && std::is_same_v<T, double>) {
    if (sa == 1 && sb == 1) {
      // One pass: the quotients and the zero test together (a zero fails the whole call, so
      // the quotients written before it are dropped with the result).
      Mask64x2 zero = {0, 0};
      uint64_t i = 0;
      for (; i + 2 <= L; i += 2) {
        const F64x2 y = load_f64x2(b + i);
        zero |= y == F64x2{0, 0};
        store_f64x2(out + i, load_f64x2(a + i) / y);
      }
      bool any = zero[0] != 0 || zero[1] != 0;
      for (; i < L; ++i) {
        any |= b[i] == 0.0;
        out[i] = a[i] / b[i];
      }
      return any;
    }
  }
  // Division cases not handled above test all the row's divisors before writing any quotient. With
  // step 0 the row has a single divisor, b[0], so one test is enough.
  if constexpr (M == 3) {
    int zero = 0;
    if (sb == 0) {
      zero = b[0] == T(0);
    } else {
      for (uint64_t i = 0; i < L; ++i) zero |= b[i * sb] == T(0);
    }
    if (zero) return true;
  }
  if (sa == 1 && sb == 1) {
    for (uint64_t i = 0; i < L; ++i) {
      // Operands widen to f64 exactly, so an f32 result is computed in f64 and rounded once, by
      // the outer cast.
      out[i] = static_cast<T>(apply<M>(static_cast<double>(a[i]), static_cast<double>(b[i])));
    }
  } else if (sa == 1 && sb == 0) {
    const double y = static_cast<double>(b[0]);
    for (uint64_t i = 0; i < L; ++i) out[i] = static_cast<T>(apply<M>(static_cast<double>(a[i]), y));
  } else if (sa == 0 && sb == 1) {
    const double x = static_cast<double>(a[0]);
    for (uint64_t i = 0; i < L; ++i) out[i] = static_cast<T>(apply<M>(x, static_cast<double>(b[i])));
  } else {
    // This loop takes every other pair of steps, including 0 and 0, which is what a rank-0 tensor
    // passes with L = 1.
    for (uint64_t i = 0; i < L; ++i) {
      out[i] = static_cast<T>(
          apply<M>(static_cast<double>(a[i * sa]), static_cast<double>(b[i * sb])));
    }
  }
  return false;
}

// (x ⊕ y) of complex numbers; false for a divisor of norm 0.
inline bool complex_apply(uint32_t mode, double xr, double xi, double yr, double yi, double* r,
                          double* im) noexcept {
  switch (mode) {
    case 0: *r = xr + yr; *im = xi + yi; return true;
    case 1: *r = xr - yr; *im = xi - yi; return true;
    case 2: *r = xr * yr - xi * yi; *im = xi * yr + xr * yi; return true;
    default: {
      // Multiplying by the conjugate makes the divisor real: for (1+2i)/(3+4i), d is 25, the real
      // part (3+8)/25 = 0.44 and the imaginary part (6-4)/25 = 0.08. The parts go to `r` and `im`
      // only after d is known to be nonzero, so a refused division leaves them untouched.
      const double d = yr * yr + yi * yi;
      if (d == 0) return false;
      *r = (xr * yr + xi * yi) / d;
      *im = (xi * yr - xr * yi) / d;
      return true;
    }
  }
}

// The complex rows, element by element through the conversions.
bool generic_row(uint32_t mode, const Tensor& a, uint64_t ia, uint64_t sa, const Tensor& b,
                 uint64_t ib, uint64_t sb, Tensor& out, uint64_t io, uint64_t L) noexcept {
  const TensorBuffer& ab = *a.buffer;
  const TensorBuffer& bb = *b.buffer;
  for (uint64_t i = 0; i < L; ++i, ia += sa, ib += sb, ++io) {
    const double x = tensor_get_f64(ab, a.dtype, ia);
    const double y = tensor_get_f64(bb, b.dtype, ib);
    // The flag of `a` decides for both operands; tensor_elementwise has already made sure that
    // their element types are equal.
    if (a.is_complex) {
      double r, im;
      if (!complex_apply(mode, x, tensor_get_imag(ab, a.dtype, ia), y,
                         tensor_get_imag(bb, b.dtype, ib), &r, &im)) {
        return true;
      }
      tensor_set_real(out.buffer, out.dtype, io, r);
      tensor_set_imag(out.buffer, out.dtype, io, im);
      continue;
    }
    double v;
    switch (mode) {
      case 0: v = x + y; break;
      case 1: v = x - y; break;
      case 2: v = x * y; break;
      default:
        if (y == 0) return true;
        v = x / y;
    }
    tensor_set_real(out.buffer, out.dtype, io, v);
  }
  return false;
}

// The f16 and bf16 rows: runs of elements widened to f64, combined, and rounded back, with
// the one-element conversions' bits.
bool half_row(uint32_t mode, bool brain, const uint16_t* a, uint64_t sa, const uint16_t* b,
              uint64_t sb, uint16_t* out, uint64_t L) noexcept {
  // The row is handled in pieces that fit fixed stack buffers, so no memory is requested and
  // nothing can fail for lack of it. A row of 1200 elements takes runs of 512, 512 and 176.
  constexpr uint64_t kRun = 512;
  uint16_t ra[kRun], rb[kRun];
  double x[kRun], y[kRun];
  const auto widen = brain ? bf16_to_f64_run : f16_to_f64_run;
  for (uint64_t at = 0; at < L; at += kRun) {
    const uint64_t m = L - at < kRun ? L - at : kRun;
    const uint16_t* pa = a + at * sa;
    const uint16_t* pb = b + at * sb;
    // The widening functions take a plain pointer and a count, so elements at any other step are
    // first gathered side by side. With step 0, `pa` stays on the same element for each run and
    // the buffer fills with copies of it.
    if (sa != 1) {
      for (uint64_t i = 0; i < m; ++i) ra[i] = pa[i * sa];
      pa = ra;
    }
    if (sb != 1) {
      for (uint64_t i = 0; i < m; ++i) rb[i] = pb[i * sb];
      pb = rb;
    }
    widen(pa, x, m);
    widen(pb, y, m);
    // The result replaces the left operand in `x`, which is then narrowed straight into the
    // output.
    switch (mode) {
      case 0: for (uint64_t i = 0; i < m; ++i) x[i] = x[i] + y[i]; break;
      case 1: for (uint64_t i = 0; i < m; ++i) x[i] = x[i] - y[i]; break;
      case 2: for (uint64_t i = 0; i < m; ++i) x[i] = x[i] * y[i]; break;
      default: {
        // The whole run is tested before it is divided. Runs before it are already in `out`, which
        // is why a true return obliges the caller to discard the tensor.
        int zero = 0;
        for (uint64_t i = 0; i < m; ++i) zero |= y[i] == 0.0;
        if (zero) return true;
        for (uint64_t i = 0; i < m; ++i) x[i] = x[i] / y[i];
      }
    }
    (brain ? f64_to_bf16_run : f64_to_f16_run)(x, out + at, m);
  }
  return false;
}

// Turns the runtime mode into a template argument once per row, so the inner loops carry no
// switch. The indices count elements, not bytes, hence the casts to T before they are added.
template <class T>
bool typed_row(uint32_t mode, const uint8_t* a, uint64_t ia, uint64_t sa, const uint8_t* b,
               uint64_t ib, uint64_t sb, uint8_t* out, uint64_t io, uint64_t L,
               bool stream) noexcept {
  const T* pa = reinterpret_cast<const T*>(a) + ia;
  const T* pb = reinterpret_cast<const T*>(b) + ib;
  T* po = reinterpret_cast<T*>(out) + io;
  switch (mode) {
    case 0: return real_row<0>(pa, sa, pb, sb, po, L, stream);
    case 1: return real_row<1>(pa, sa, pb, sb, po, L, stream);
    case 2: return real_row<2>(pa, sa, pb, sb, po, L, stream);
    default: return real_row<3>(pa, sa, pb, sb, po, L, stream);
  }
}

// `Left` says on which side the number stands, which matters for subtraction and division: with x
// = 10 and an element 4, mode 1 gives 6 when it is true and -6 when it is false.
template <uint32_t M, bool Left>
void scalar_run(const double* e, double x, double* v, uint64_t m) noexcept {
  for (uint64_t i = 0; i < m; ++i) v[i] = Left ? apply<M>(x, e[i]) : apply<M>(e[i], x);
}

// Makes the side a compile-time choice, so it is decided once per run and not for each element.
template <uint32_t M>
void scalar_run_sided(const double* e, double x, bool left, double* v, uint64_t m) noexcept {
  if (left) scalar_run<M, true>(e, x, v, m); else scalar_run<M, false>(e, x, v, m);
}

// A real row-major tensor with a number: each element widened to f64, combined with the
// number as the element rule does (the number on its side, unrounded), and rounded back to
// the element type, a run at a time. Returns true when a divisor is 0.
bool scalar_op_rows(const Tensor& t, uint32_t mode, double x, bool number_on_left, uint64_t n,
                    Tensor& out) noexcept {
  check_tensor_geometry(t);
  const uint8_t* from = t.buffer->bytes.data();
  uint8_t* to = fresh_bytes(out.buffer);
  constexpr uint64_t kRun = 512;
  double wide[kRun], result[kRun];
  for (uint64_t at = 0; at < n; at += kRun) {
    const uint64_t m = n - at < kRun ? n - at : kRun;
    // The input begins at the tensor's offset, but the output is a new tensor filled from element
    // 0, so writes use `at` alone.
    const uint64_t first = t.offset + at;
    const double* e = wide;
    switch (t.dtype) {
      // f64 elements need no widening and are read in place; the other types go through `wide`.
      case DType::F64: e = reinterpret_cast<const double*>(from) + first; break;
      case DType::F32: {
        const float* f = reinterpret_cast<const float*>(from) + first;
        for (uint64_t i = 0; i < m; ++i) wide[i] = static_cast<double>(f[i]);
        break;
      }
      case DType::F16: f16_to_f64_run(reinterpret_cast<const uint16_t*>(from) + first, wide, m); break;
      // Only bf16 can arrive here, because tensor_scalar_op sends complex tensors down its other
      // path.
      default: bf16_to_f64_run(reinterpret_cast<const uint16_t*>(from) + first, wide, m); break;
    }
    // Elements are divisors only when the number is on the left. In the other order the number
    // itself divides, and tensor_scalar_op has already refused 0.
    if (mode == 3 && number_on_left) {
      int zero = 0;
      for (uint64_t i = 0; i < m; ++i) zero |= e[i] == 0.0;
      if (zero) return true;
    }
    // f64 results go directly to their final place, while the other types collect them in `result`
    // and are narrowed by the switch below.
    double* v = t.dtype == DType::F64 ? reinterpret_cast<double*>(to) + at : result;
    switch (mode) {
      case 0: scalar_run_sided<0>(e, x, number_on_left, v, m); break;
      case 1: scalar_run_sided<1>(e, x, number_on_left, v, m); break;
      case 2: scalar_run_sided<2>(e, x, number_on_left, v, m); break;
      default: scalar_run_sided<3>(e, x, number_on_left, v, m); break;
    }
    switch (t.dtype) {
      case DType::F64: break;
      case DType::F32: {
        float* f = reinterpret_cast<float*>(to) + at;
        for (uint64_t i = 0; i < m; ++i) f[i] = static_cast<float>(v[i]);
        break;
      }
      case DType::F16: f64_to_f16_run(v, reinterpret_cast<uint16_t*>(to) + at, m); break;
      default: f64_to_bf16_run(v, reinterpret_cast<uint16_t*>(to) + at, m); break;
    }
  }
  return false;
}

// The tensor a kernel hands out, after the device-storage check.
Expected<Tensor, ErrorCode> hand_out(const Rc<Heap>& heap, Tensor t) {
  if (ErrorCode e = check_device_storage(heap, t); e != kOk) return unexpected(e);
  return t;
}

}  // namespace

// Checks that devices and element types agree, broadcasts the shapes, then fills the result one
// row at a time. Types are not promoted: f32 with f64 is a Type error. Operands that repeat along
// a dimension have stride 0 there, so the same index arithmetic serves broadcast and ordinary
// operands.
Expected<Tensor, ErrorCode> tensor_elementwise(const Rc<Heap>& heap, const Tensor& a,
                                               const Tensor& b, uint32_t mode) {
  if (a.device != b.device) return unexpected(ErrorCode::InvalidParameters);
  if (a.dtype != b.dtype || mode > 3) return unexpected(ErrorCode::Type);
  auto shape = broadcast_shape(heap, a.shape, b.shape);
  if (!shape) return unexpected(shape.error());
  const std::vector<uint64_t>& ext = shape->extents;
  const size_t rank = ext.size();
  // Every row below writes all its results (a zero divisor drops the whole tensor).
  auto out = tensor_new_unfilled(heap, rank, ext, a.dtype);
  if (!out) return out;
  out->device = a.device;
  const uint64_t n = tensor_element_count(*out);
  // Leaving early for an empty result also protects the division n / L below, since L may be 0
  // only when n is.
  if (n == 0) return hand_out(heap, std::move(*out));
  check_tensor_geometry(a);
  check_tensor_geometry(b);
  // The position over all but the last dimension and the two operands' strides.
  auto scratch = new_shape_vec(heap, 3 * rank);
  if (!scratch) return unexpected(scratch.error());
  std::vector<uint64_t> sa = broadcast_strides(a, ext);
  std::vector<uint64_t> sb = broadcast_strides(b, ext);
  std::vector<uint64_t>& pos = scratch->extents;
  pos.assign(rank, 0);
  // A rank-0 result is treated as one row of one element with steps 0, as there is no last
  // dimension to take them from.
  const uint64_t L = rank == 0 ? 1 : ext[rank - 1];
  const uint64_t la = rank == 0 ? 0 : sa[rank - 1];
  const uint64_t lb = rank == 0 ? 0 : sb[rank - 1];
  const uint64_t rows = n / L;
  const bool half = a.dtype == DType::F16 || a.dtype == DType::BF16;
  const bool direct = a.dtype == DType::F64 || a.dtype == DType::F32 || half;
  // Complex results are written through tensor_set_real and tensor_set_imag instead, so they need
  // no direct pointer.
  uint8_t* out_bytes = direct ? fresh_bytes(out->buffer) : nullptr;
  const uint8_t* a_bytes = a.buffer->bytes.data();
  const uint8_t* b_bytes = b.buffer->bytes.data();
  uint64_t ia = a.offset, ib = b.offset;
  // The size of the whole result decides, not that of a row, so many short rows of a large tensor
  // are streamed as well.
  const bool stream = a.dtype == DType::F64 && out->buffer->bytes.size() >= kStreamBytes;
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t io = row * L;
    bool zero;
    if (a.dtype == DType::F64) {
      zero = typed_row<double>(mode, a_bytes, ia, la, b_bytes, ib, lb, out_bytes, io, L, stream);
    } else if (a.dtype == DType::F32) {
      zero = typed_row<float>(mode, a_bytes, ia, la, b_bytes, ib, lb, out_bytes, io, L, false);
    } else if (half) {
      zero = half_row(mode, a.dtype == DType::BF16, reinterpret_cast<const uint16_t*>(a_bytes) + ia,
                      la, reinterpret_cast<const uint16_t*>(b_bytes) + ib, lb,
                      reinterpret_cast<uint16_t*>(out_bytes) + io, L);
    } else {
      zero = generic_row(mode, a, ia, la, b, ib, lb, *out, io, L);
    }
    if (zero) return unexpected(ErrorCode::InvalidParameters);
    // Next row: advance the position over the leading dimensions.
    for (size_t d = rank > 0 ? rank - 1 : 0; d-- > 0;) {
      ia += sa[d];
      ib += sb[d];
      if (++pos[d] < ext[d]) break;
      ia -= pos[d] * sa[d];
      ib -= pos[d] * sb[d];
      pos[d] = 0;
    }
  }
  // Streaming stores can become visible later than ordinary ones, so they are fenced before the
  // tensor is handed on.
  if (stream) stream_fence();
  return hand_out(heap, std::move(*out));
}

// Combines each element with the number `x` and keeps the tensor's element type and device. Real
// row-major tensors go through scalar_op_rows in runs; complex tensors and views in another order
// are walked one element at a time. For division, a zero is an error on whichever side is the
// divisor.
Expected<Tensor, ErrorCode> tensor_scalar_op(const Rc<Heap>& heap, const Tensor& t,
                                             uint32_t mode, double x, bool number_on_left) {
  if (mode > 3) return unexpected(ErrorCode::Type);
  // This comes before the test for an empty tensor, so dividing even an empty tensor by 0 fails,
  // whereas a number divided by an empty tensor succeeds.
  if (mode == 3 && !number_on_left && x == 0) return unexpected(ErrorCode::InvalidParameters);
  // Both paths write every result (a zero divisor drops the whole tensor).
  auto out = tensor_new_unfilled(heap, t.rank, t.shape, t.dtype);
  if (!out) return out;
  out->device = t.device;
  const uint64_t n = tensor_element_count(t);
  if (n == 0) return hand_out(heap, std::move(*out));
  if (!t.is_complex && is_row_major(t)) {
    if (scalar_op_rows(t, mode, x, number_on_left, n, *out)) {
      return unexpected(ErrorCode::InvalidParameters);
    }
    return hand_out(heap, std::move(*out));
  }
  auto walk = ElementWalk::over(heap, t);
  if (!walk) return unexpected(walk.error());
  const TensorBuffer& from = *t.buffer;
  // `p` counts through the dense output while the walk supplies the matching index in the input,
  // whatever its strides.
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    const uint64_t i = walk->index();
    const double er = tensor_get_f64(from, t.dtype, i);
    if (t.is_complex) {
      const double ei = tensor_get_imag(from, t.dtype, i);
      double r = 0, im = 0;
      if (number_on_left) {
        switch (mode) {
          case 0: r = x + er; im = ei; break;
          // Subtracting from a number negates the imaginary part: 5 - (2+3i) = 3 - 3i.
          case 1: r = x - er; im = -ei; break;
          case 2: r = x * er; im = x * ei; break;
          default:
            // A complex divisor needs the full rule, with the number as x + 0i: 10/(3+4i) gives
            // 30/25 = 1.2 and -40/25 = -1.6.
            if (!complex_apply(mode, x, 0.0, er, ei, &r, &im)) {
              return unexpected(ErrorCode::InvalidParameters);
            }
        }
      } else {
        switch (mode) {
          case 0: r = er + x; im = ei; break;
          case 1: r = er - x; im = ei; break;
          case 2: r = er * x; im = ei * x; break;
          // A real divisor scales both parts alike, and it was found to be nonzero at the top of
          // the function.
          default: r = er / x; im = ei / x;
        }
      }
      tensor_set_real(out->buffer, out->dtype, p, r);
      tensor_set_imag(out->buffer, out->dtype, p, im);
      continue;
    }
    // Putting the operands in order once lets a single switch serve both sides. The zero test
    // below can then succeed only for an element, as a zero number on the right was refused
    // earlier.
    const double l = number_on_left ? x : er;
    const double rr = number_on_left ? er : x;
    double v;
    switch (mode) {
      case 0: v = l + rr; break;
      case 1: v = l - rr; break;
      case 2: v = l * rr; break;
      default:
        if (rr == 0) return unexpected(ErrorCode::InvalidParameters);
        v = l / rr;
    }
    tensor_set_real(out->buffer, out->dtype, p, v);
  }
  return hand_out(heap, std::move(*out));
}

// Gives the negated elements as a dense f64 tensor, whatever the input's type; from a complex
// element only the real part is read. Row-major f64 and f32 inputs are read directly, the others
// through a walk.
Expected<Tensor, ErrorCode> tensor_negate(const Rc<Heap>& heap, const Tensor& t) {
  auto out = tensor_new_unfilled(heap, t.rank, t.shape, DType::F64);
  if (!out) return out;
  const uint64_t n = tensor_element_count(t);
  if (n == 0) return out;
  if (!t.is_complex && is_row_major(t) && (t.dtype == DType::F64 || t.dtype == DType::F32)) {
    check_tensor_geometry(t);
    double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
    const uint8_t* from = t.buffer->bytes.data();
    if (t.dtype == DType::F64) {
      const double* in = reinterpret_cast<const double*>(from) + t.offset;
      // Unary minus flips the sign bit, so 0 becomes -0, which 0 - x would not give.
      for (uint64_t p = 0; p < n; ++p) o[p] = -in[p];
    } else {
      const float* in = reinterpret_cast<const float*>(from) + t.offset;
      for (uint64_t p = 0; p < n; ++p) o[p] = -static_cast<double>(in[p]);
    }
    return out;
  }
  auto walk = ElementWalk::over(heap, t);
  if (!walk) return unexpected(walk.error());
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    tensor_set_real(out->buffer, DType::F64, p, -tensor_get_f64(*t.buffer, t.dtype, walk->index()));
  }
  return out;
}

// Multiplies each element of `a` by each of `b` into an n × m f64 matrix, with the product of a's
// element i and b's element j at i * m + j: {1, 2} and {3, 4, 5} give the rows 3, 4, 5 and 6, 8,
// 10. Only the first dimension of either operand is walked, and rank 0 is refused.
Expected<Tensor, ErrorCode> tensor_outer(const Rc<Heap>& heap, const Tensor& a, const Tensor& b) {
  if (a.rank < 1 || b.rank < 1) return unexpected(ErrorCode::InvalidParameters);
  const uint64_t n = a.shape[0], m = b.shape[0];
  const uint64_t shape[2] = {n, m};
  auto out = tensor_new_unfilled(heap, 2, shape, DType::F64);  // both loops write every element
  if (!out) return out;
  // `b` can be read as a plain row when its stride is 1; with a single element the stride does not
  // matter. `a` may have any type and stride, since it is read through the getter once per row.
  if (b.dtype == DType::F64 && !b.is_complex && (b.strides[0] == 1 || m == 1) && n > 0 && m > 0) {
    check_tensor_geometry(b);
    const double* row = reinterpret_cast<const double*>(b.buffer->bytes.data()) + b.offset;
    double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
    for (uint64_t i = 0; i < n; ++i) {
      const double x = tensor_get_f64(*a.buffer, a.dtype, a.offset + i * a.strides[0]);
      for (uint64_t j = 0; j < m; ++j) o[i * m + j] = x * row[j];
    }
    return out;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const double x = tensor_get_f64(*a.buffer, a.dtype, a.offset + i * a.strides[0]);
    for (uint64_t j = 0; j < m; ++j) {
      const double y = tensor_get_f64(*b.buffer, b.dtype, b.offset + j * b.strides[0]);
      tensor_set_real(out->buffer, DType::F64, i * m + j, x * y);
    }
  }
  return out;
}

// Undoes broadcasting by adding up the gradient elements that came from the same target element.
// Shapes are aligned at their last dimensions: a gradient {{1, 2, 3}, {4, 5, 6}} becomes {5, 7, 9}
// for a target of shape {3}, and {{6}, {15}} for {2, 1}. The result is f64 whatever the gradient's
// type.
Expected<Tensor, ErrorCode> tensor_sum_to_shape(const Rc<Heap>& heap, const Tensor& gradient,
                                                const Tensor& target) {
  const uint64_t rg = gradient.rank, rt = target.rank;
  if (rt > rg) return unexpected(ErrorCode::InvalidParameters);
  const uint64_t lead = rg - rt;
  // Each target extent must be 1 or equal the gradient's, as otherwise the offsets computed below
  // could leave the result.
  for (uint64_t d = 0; d < rt; ++d) {
    const uint64_t e = target.shape[d];
    if (e != 1 && e != gradient.shape[lead + d]) return unexpected(ErrorCode::InvalidParameters);
  }
  // The sums are built up in place, so this tensor has to start at zero and cannot come from
  // tensor_new_unfilled.
  auto out = tensor_new(heap, rt, target.shape, DType::F64);
  if (!out) return out;
  const uint64_t n = tensor_element_count(gradient);
  if (n == 0) return out;
  if (rg == rt && gradient.shape == target.shape) {
    // Nothing is folded: each sum has one term, 0 + g, taken straight from a row-major f64
    // gradient.
    if (const double* g = dense_f64(gradient)) {
      double* o = reinterpret_cast<double*>(fresh_bytes(out->buffer));
      // Adding 0.0 turns -0 into +0, just as the summing loop does by starting from zero, so both
      // paths give the same bits.
      for (uint64_t i = 0; i < n; ++i) o[i] = 0.0 + g[i];
      return out;
    }
  }
  auto walk = ElementWalk::over(heap, gradient);
  if (!walk) return unexpected(walk.error());
  auto position = new_shape_vec(heap, rg);
  if (!position) return unexpected(position.error());
  std::vector<uint64_t>& pos = position->extents;
  pos.assign(rg, 0);
  std::span<double> sums = state_f64_mut(out->buffer);
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    uint64_t at = 0;
    for (uint64_t d = 0; d < rt; ++d) {
      // A target extent of 1 adds nothing to the offset, so all positions along that dimension
      // land in the same sum; the leading `lead` dimensions are left out altogether and fold in
      // the same way.
      if (target.shape[d] != 1) at += pos[lead + d] * out->strides[d];
    }
    sums[at] += tensor_get_f64(*gradient.buffer, gradient.dtype, walk->index());
    // The position must move in step with the walk, last dimension fastest, or elements would be
    // added to the wrong sum.
    for (uint64_t d = rg; d-- > 0;) {
      if (++pos[d] < gradient.shape[d]) break;
      pos[d] = 0;
    }
  }
  return out;
}

// Stops at the first NaN or infinity. An empty tensor counts as finite, and an error means that
// the walk could not be set up, which is not the same as a false answer.
Expected<bool, ErrorCode> tensor_all_finite(const Rc<Heap>& heap, const Tensor& t) {
  const uint64_t n = tensor_element_count(t);
  if (n == 0) return true;
  check_tensor_geometry(t);
  auto walk = ElementWalk::over(heap, t);
  if (!walk) return unexpected(walk.error());
  for (uint64_t p = 0; p < n; ++p, walk->advance()) {
    const uint64_t index = walk->index();
    // The imaginary part reads as 0 for real types, so the one test covers every element type.
    if (!std::isfinite(tensor_get_f64(*t.buffer, t.dtype, index)) ||
        !std::isfinite(tensor_get_imag(*t.buffer, t.dtype, index))) {
      return false;
    }
  }
  return true;
}

}  // namespace tuvo::vm
