// Reductions, uncertain reductions and argmax.
#include "vm/tensor/tensor_reduce.hpp"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "vm/tensor/half_convert.hpp"
#include "vm/tensor/lanes.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_axis.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/uncertain_tensor.hpp"
#include "vm/tensor/wide_lanes.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

namespace {

// The maximum (or minimum) of n contiguous f64 elements as the sequential rule "first strictly
// greater (smaller) wins" gives it, with `finite` cleared by an infinite or NaN element. Eight
// lanes (four vectors of two; 32 on the eight-lane loops) each keep their own running best;
// for finite elements the lanes' best values can only differ from the sequential one in the
// sign of a zero, so contiguous_extreme takes a zero result from the first element that
// compares equal to it.
template <bool Max>
double lane_extreme(const double* p, uint64_t n, bool& finite) noexcept {
  if (wide_lanes_available()) return wide_extreme_f64(p, n, Max, finite);
  typedef double V __attribute__((vector_size(16)));
  typedef int64_t M __attribute__((vector_size(16)));
  constexpr uint64_t kVectors = 4, L = 2 * kVectors;
  const double start = Max ? -INFINITY : INFINITY;
  V best[kVectors];
  M ok[kVectors];
  for (uint64_t v = 0; v < kVectors; ++v) {
    best[v] = V{start, start};
    ok[v] = M{-1, -1};
  }
  uint64_t k = 0;
  for (; k + L <= n; k += L) {
#pragma GCC unroll 8  // the running values stay in registers (rolled, they live on the stack)
    for (uint64_t v = 0; v < kVectors; ++v) {
      V x;
      std::memcpy(&x, p + k + 2 * v, sizeof(V));
      ok[v] &= (x - x) == V{0, 0};  // false for an infinity or a NaN
      best[v] = (Max ? x > best[v] : x < best[v]) ? x : best[v];
    }
  }
  double m = start;
  bool all = true;
  for (uint64_t v = 0; v < kVectors; ++v) {
    for (int l = 0; l < 2; ++l) {
      all &= ok[v][l] != 0;
      if (Max ? best[v][l] > m : best[v][l] < m) m = best[v][l];
    }
  }
  for (; k < n; ++k) {
    const double x = p[k];
    all &= x - x == 0;
    if (Max ? x > m : x < m) m = x;
  }
  finite &= all;
  return m;
}

template <bool Max>
double contiguous_extreme(const double* p, uint64_t n, bool& finite) noexcept {
  bool all = true;
  const double m = lane_extreme<Max>(p, n, all);
  finite &= all;
  if (all && m == 0) {
    for (uint64_t j = 0; j < n; ++j) {
      if (p[j] == 0) return p[j];
    }
  }
  return m;
}

constexpr ErrorCode kOk = ErrorCode::Ok;

// Reduces `count` elements at positions first, first + step, ... of a row-major source
// (positions counted from its offset), in that order.
ErrorCode reduce_run(const Tensor& in, uint64_t first, uint64_t step, uint64_t count,
                     ReduceKind kind, ReduceValue* r) {
  r->complex = in.is_complex;
  r->real = r->imag = 0;
  // Sums need no check per element: once an accumulator is infinite or NaN every later sum
  // is too, so the final finiteness test fails exactly when an element was not finite or the
  // sum overflowed.
  const bool sum = kind == ReduceKind::Sum || kind == ReduceKind::Mean;
  if (count == 0) {
    return kind == ReduceKind::Sum ? kOk : ErrorCode::InvalidParameters;
  }
  const TensorBuffer& buf = *in.buffer;
  const uint64_t base = in.offset + first;
  bool finite = true;
  if (sum && in.is_complex) {
    double re = 0, im = 0;
    for (uint64_t k = 0; k < count; ++k) {
      const double x = tensor_get_f64(buf, in.dtype, base + k * step);
      const double y = tensor_get_imag(buf, in.dtype, base + k * step);
      re += x;
      im += y;
    }
    r->real = re;
    r->imag = im;
  } else if (sum && (in.dtype == DType::F16 || in.dtype == DType::BF16)) {
    // Widened a run at a time (exactly, as tensor_get_f64 does), then summed in order.
    check_element_index(buf, in.dtype, base + (count - 1) * step);
    const uint16_t* p = reinterpret_cast<const uint16_t*>(buf.bytes.data()) + base;
    const auto widen = in.dtype == DType::F16 ? f16_to_f64_run : bf16_to_f64_run;
    constexpr uint64_t kRun = 512;
    uint16_t raw[kRun];
    double x[kRun];
    float acc = 0;
    for (uint64_t at = 0; at < count; at += kRun) {
      const uint64_t m = count - at < kRun ? count - at : kRun;
      const uint16_t* from = p + at * step;
      if (step != 1) {
        for (uint64_t k = 0; k < m; ++k) raw[k] = from[k * step];
        from = raw;
      }
      widen(from, x, m);
      for (uint64_t k = 0; k < m; ++k) acc += static_cast<float>(x[k]);
    }
    r->real = static_cast<double>(acc);
  } else if (sum && in.dtype == DType::F64) {
    const double* p = reinterpret_cast<const double*>(buf.bytes.data()) + base;
    double acc = 0;
    if (step == 1) {
      // Unrolled, still one add after the other in flat order: the loop's own work stays
      // off the path of the adds.
      uint64_t k = 0;
      for (; k + 4 <= count; k += 4) {
        acc += p[k];
        acc += p[k + 1];
        acc += p[k + 2];
        acc += p[k + 3];
      }
      for (; k < count; ++k) acc += p[k];
    } else {
      for (uint64_t k = 0; k < count; ++k) acc += p[k * step];
    }
    r->real = acc;
  } else if (sum) {
    double acc = 0;
    for (uint64_t k = 0; k < count; ++k) acc += tensor_get_f64(buf, in.dtype, base + k * step);
    r->real = acc;
  } else if (in.dtype == DType::F64 && step == 1) {
    const double* p = reinterpret_cast<const double*>(buf.bytes.data()) + base;
    r->real = kind == ReduceKind::Max ? contiguous_extreme<true>(p, count, finite)
                                      : contiguous_extreme<false>(p, count, finite);
  } else if (in.dtype == DType::F64) {
    const double* p = reinterpret_cast<const double*>(buf.bytes.data()) + base;
    double best;
    if (kind == ReduceKind::Max) {
      best = -INFINITY;
      for (uint64_t k = 0; k < count; ++k) {
        const double x = p[k * step];
        finite &= std::isfinite(x);
        best = x > best ? x : best;
      }
    } else {
      best = INFINITY;
      for (uint64_t k = 0; k < count; ++k) {
        const double x = p[k * step];
        finite &= std::isfinite(x);
        best = x < best ? x : best;
      }
    }
    r->real = best;
  } else {
    const bool max = kind == ReduceKind::Max;
    double best = max ? -INFINITY : INFINITY;
    for (uint64_t k = 0; k < count; ++k) {
      const double x = tensor_get_f64(buf, in.dtype, base + k * step);
      finite &= std::isfinite(x);
      if (max ? x > best : x < best) best = x;
    }
    r->real = best;
  }
  if (!finite) return ErrorCode::InvalidParameters;
  if (kind == ReduceKind::Mean) {
    r->real /= static_cast<double>(count);
    r->imag /= static_cast<double>(count);
  }
  if (!std::isfinite(r->real) || !std::isfinite(r->imag)) return ErrorCode::InvalidParameters;
  return kOk;
}

// An f64 reduction along an axis with inner positions: the axis is walked row by row with
// one accumulator per output, so the inner loop runs across independent outputs over
// contiguous elements. Each output still takes its elements in axis order, giving the very
// values reduce_run gives.
ErrorCode reduce_f64_across(const Tensor& in, const AxisSplit& s, ReduceKind kind, Tensor& out) {
  const double* p = reinterpret_cast<const double*>(in.buffer->bytes.data()) + in.offset;
  double* acc = reinterpret_cast<double*>(fresh_bytes(out.buffer));
  const bool sum = kind == ReduceKind::Sum || kind == ReduceKind::Mean;
  const bool max = kind == ReduceKind::Max;
  bool finite = true;
  for (uint64_t o = 0; o < s.outer; ++o) {
    double* a = acc + o * s.inner;
    const double start = sum ? 0.0 : max ? -INFINITY : INFINITY;
    for (uint64_t i = 0; i < s.inner; ++i) a[i] = start;
    for (uint64_t k = 0; k < s.extent; ++k) {
      const double* row = p + (o * s.extent + k) * s.inner;
      // Two outputs at a time, then the last one alone.
      uint64_t i = 0;
      if (sum) {
        for (; i + 2 <= s.inner; i += 2) store_f64x2(a + i, load_f64x2(a + i) + load_f64x2(row + i));
        for (; i < s.inner; ++i) a[i] += row[i];  // checked at the end
      } else {
        Mask64x2 ok = {-1, -1};
        for (; i + 2 <= s.inner; i += 2) {
          const F64x2 x = load_f64x2(row + i), best = load_f64x2(a + i);
          ok &= finite_lanes(x);
          store_f64x2(a + i, (max ? x > best : x < best) ? x : best);
        }
        finite &= ok[0] != 0 && ok[1] != 0;
        for (; i < s.inner; ++i) {
          finite &= std::isfinite(row[i]);
          a[i] = (max ? row[i] > a[i] : row[i] < a[i]) ? row[i] : a[i];
        }
      }
    }
    if (kind == ReduceKind::Mean) {
      const double count = static_cast<double>(s.extent);
      for (uint64_t i = 0; i < s.inner; ++i) a[i] /= count;
    }
    for (uint64_t i = 0; i < s.inner; ++i) finite &= std::isfinite(a[i]);
  }
  return finite ? kOk : ErrorCode::InvalidParameters;
}

// A rank-0 tensor holding one reduction result.
Expected<Tensor, ErrorCode> scalar_tensor(const Rc<Heap>& heap, const ReduceValue& v,
                                          Device device) {
  const DType type = v.complex ? DType::Complex : DType::F64;
  auto out = tensor_new(heap, 0, {}, type);
  if (!out) return out;
  out->device = device;
  out->is_complex = v.complex;
  tensor_set_real(out->buffer, type, 0, v.real);
  tensor_set_imag(out->buffer, type, 0, v.imag);
  return hand_out_tensor(heap, std::move(*out));
}

}  // namespace

Expected<ReduceValue, ErrorCode> tensor_reduce_all(const Rc<Heap>& heap, const Tensor& t,
                                                   ReduceKind kind) {
  const bool sum = kind == ReduceKind::Sum || kind == ReduceKind::Mean;
  if (t.is_complex && !sum) return unexpected(ErrorCode::Type);
  const uint64_t n = tensor_element_count(t);
  ReduceValue r;
  r.complex = t.is_complex;
  if (n == 0) {
    if (kind != ReduceKind::Sum) return unexpected(ErrorCode::InvalidParameters);
    return r;
  }
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  if (ErrorCode e = reduce_run(**src, 0, 1, n, kind, &r); e != kOk) return unexpected(e);
  return r;
}

Expected<Tensor, ErrorCode> tensor_reduce_axis(const Rc<Heap>& heap, const Tensor& t,
                                               ReduceKind kind, const Value& axis_value) {
  const bool sum = kind == ReduceKind::Sum || kind == ReduceKind::Mean;
  if (t.is_complex && !sum) return unexpected(ErrorCode::Type);
  auto axis = resolve_axis(axis_value, t.rank);
  if (!axis) return unexpected(axis.error());
  const AxisSplit s = split_at_axis(t, *axis);
  if (s.extent == 0 && kind != ReduceKind::Sum) return unexpected(ErrorCode::InvalidParameters);
  std::vector<uint64_t> shape = shape_without_axis(t, *axis);
  auto out = tensor_new(heap, shape.size(), shape, t.dtype);
  if (!out) return out;
  out->device = t.device;
  out->is_complex = t.is_complex;
  const uint64_t results = tensor_element_count(*out);
  if (results == 0 || s.extent == 0) return hand_out_tensor(heap, std::move(*out));
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  if (t.dtype == DType::F64 && s.inner > 1) {
    if (ErrorCode e = reduce_f64_across(**src, s, kind, *out); e != kOk) return unexpected(e);
    return hand_out_tensor(heap, std::move(*out));
  }
  for (uint64_t o = 0; o < s.outer; ++o) {
    for (uint64_t i = 0; i < s.inner; ++i) {
      ReduceValue r;
      if (ErrorCode e = reduce_run(**src, o * s.extent * s.inner + i, s.inner, s.extent, kind, &r);
          e != kOk) {
        return unexpected(e);
      }
      tensor_set_real(out->buffer, out->dtype, o * s.inner + i, r.real);
      tensor_set_imag(out->buffer, out->dtype, o * s.inner + i, r.imag);
    }
  }
  return hand_out_tensor(heap, std::move(*out));
}

Expected<Tensor, ErrorCode> reduce_to_tensor(const Rc<Heap>& heap, const Tensor& t,
                                             ReduceKind kind, const Value* axis) {
  if (axis) return tensor_reduce_axis(heap, t, kind, *axis);
  auto r = tensor_reduce_all(heap, t, kind);
  if (!r) return unexpected(r.error());
  return scalar_tensor(heap, *r, t.device);
}

Expected<Slot, ErrorCode> uncertain_reduce(const Rc<Heap>& heap, const Tensor& mean,
                                           const Tensor& variance, ReduceKind kind,
                                           const Value* axis) {
  if (kind != ReduceKind::Sum && kind != ReduceKind::Mean) return unexpected(ErrorCode::Type);
  if (mean.is_complex || variance.is_complex) return unexpected(ErrorCode::Type);
  auto m = reduce_to_tensor(heap, mean, kind, axis);
  if (!m) return unexpected(m.error());
  auto v = reduce_to_tensor(heap, variance, ReduceKind::Sum, axis);
  if (!v) return unexpected(v.error());
  if (kind == ReduceKind::Mean) {
    // N: the elements reduced into each result element.
    uint64_t n = tensor_element_count(variance);
    if (axis) {
      auto a = resolve_axis(*axis, variance.rank);
      if (!a) return unexpected(a.error());
      n = variance.shape[*a];
    }
    const double nn = static_cast<double>(n);
    auto scaled = tensor_scalar_op(heap, *v, 2, 1.0 / (nn * nn), false);
    if (!scaled) return unexpected(scaled.error());
    auto finite = tensor_all_finite(heap, *scaled);
    if (!finite) return unexpected(finite.error());
    if (!*finite) return unexpected(ErrorCode::InvalidParameters);
    v = std::move(scaled);
  }
  return new_uncertain_tensor(heap, std::move(*m), std::move(*v));
}

Expected<Slot, ErrorCode> tensor_argmax(const Rc<Heap>& heap, const Tensor& t, const Value* axis) {
  if (t.is_complex) return unexpected(ErrorCode::InvalidParameters);
  const uint64_t n = tensor_element_count(t);
  if (n == 0) return unexpected(ErrorCode::InvalidParameters);
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  const Tensor& in = **src;
  const auto first_max = [&](uint64_t first, uint64_t step, uint64_t count) {
    uint64_t best_at = 0;
    double best = tensor_get_f64(*in.buffer, in.dtype, in.offset + first);
    for (uint64_t k = 1; k < count; ++k) {
      const double x = tensor_get_f64(*in.buffer, in.dtype, in.offset + first + k * step);
      if (x > best) {
        best = x;
        best_at = k;
      }
    }
    return best_at;
  };
  if (!axis) return Slot(Value::number(static_cast<double>(first_max(0, 1, n))));
  auto a = resolve_axis(*axis, t.rank);
  if (!a) return unexpected(a.error());
  const AxisSplit s = split_at_axis(t, *a);
  if (s.extent == 0) return unexpected(ErrorCode::InvalidParameters);
  std::vector<uint64_t> shape = shape_without_axis(t, *a);
  auto out = tensor_new(heap, shape.size(), shape, DType::F64);
  if (!out) return unexpected(out.error());
  out->device = t.device;
  for (uint64_t o = 0; o < s.outer; ++o) {
    for (uint64_t i = 0; i < s.inner; ++i) {
      const uint64_t k = first_max(o * s.extent * s.inner + i, s.inner, s.extent);
      tensor_set_real(out->buffer, DType::F64, o * s.inner + i, static_cast<double>(k));
    }
  }
  auto handed = hand_out_tensor(heap, std::move(*out));
  if (!handed) return unexpected(handed.error());
  return tensor_slot(std::move(*handed));
}

}  // namespace tuvo::vm
