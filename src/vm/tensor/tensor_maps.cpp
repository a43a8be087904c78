// Elementwise maps, softmax and log-sum-exp.
#include "vm/tensor/tensor_maps.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "vm/tensor/half_convert.hpp"
#include "vm/tensor/lanes.hpp"
#include "vm/tensor/scalar_math.hpp"
#include "vm/tensor/tensor_axis.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/tensor/wide_lanes.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

namespace {

// One map step; false when the element is outside the map's domain or the result is not
// finite.
template <UnaryMap K>
inline bool map_one(double x, double* y) noexcept {
  if constexpr (K == UnaryMap::Exp) {
    *y = scalar_exp(x);
  } else if constexpr (K == UnaryMap::Log) {
    if (!(x > 0)) return false;
    *y = scalar_log(x);
  } else if constexpr (K == UnaryMap::Sqrt) {
    if (x < 0) return false;
    *y = std::sqrt(x);
  } else {
    *y = x > 0 ? x : 0.0;  // maxNum(x, 0): a NaN gives 0
  }
  return std::isfinite(*y);
}

// A 16-bit map as a table over every input pattern: the element rule's rounded result for
// each, and the patterns it refuses. Built once per process, the first time a tensor of at
// least kTableFrom elements is mapped (building costs about as much as mapping that many);
// a lookup gives exactly the bits that widening, mapping and rounding give.
constexpr uint64_t kTableFrom = uint64_t{1} << 16;

// One entry per pattern, so that a lookup is one load: the result's bits, and kRefused set
// when the element rule refuses the pattern.
struct HalfTable {
  static constexpr uint32_t kRefused = uint32_t{1} << 16;
  uint32_t entry[65536];
};

template <UnaryMap K, bool Brain>
const HalfTable& half_table() {
  static const std::unique_ptr<HalfTable> table = [] {
    auto t = std::make_unique<HalfTable>();
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint16_t bits = static_cast<uint16_t>(h);
      double y = 0;
      const bool ok = map_one<K>(Brain ? bf16_to_f64(bits) : f16_to_f64(bits), &y);
      t->entry[h] = (Brain ? f64_to_bf16(y) : f64_to_f16(y)) | (ok ? 0 : HalfTable::kRefused);
    }
    return t;
  }();
  return *table;
}

template <UnaryMap K, bool Brain>
bool map_by_table(const uint16_t* in, uint16_t* o, uint64_t n) {
  const HalfTable& table = half_table<K, Brain>();
  uint32_t seen = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t e = table.entry[in[i]];
    o[i] = static_cast<uint16_t>(e);
    seen |= e;
  }
  return (seen & HalfTable::kRefused) == 0;
}

template <UnaryMap K>
bool map_all(const Tensor& src, uint64_t n, Tensor& out) noexcept {
  const uint64_t base = src.offset;
  if (src.dtype == DType::F64) {
    const double* in = reinterpret_cast<const double*>(src.buffer->bytes.data()) + base;
    double* o = reinterpret_cast<double*>(fresh_bytes(out.buffer));
    // The domain and finiteness checks are folded into one flag so the loop has no branch
    // out of it; the elements computed are the same either way.
    bool ok = true;
    uint64_t i = 0;
    if constexpr (K == UnaryMap::Relu) {
      // Lane-wise the same select: x > 0 ? x : 0 (a NaN gives 0), then the finiteness flag.
      Mask64x2 lanes_ok = {-1, -1};
      for (; i + 2 <= n; i += 2) {
        const F64x2 x = load_f64x2(in + i);
        const F64x2 y = x > F64x2{0, 0} ? x : F64x2{0, 0};
        lanes_ok &= finite_lanes(y);
        store_f64x2(o + i, y);
      }
      ok = lanes_ok[0] != 0 && lanes_ok[1] != 0;
    }
    for (; i < n; ++i) {
      double y = 0;
      ok &= map_one<K>(in[i], &y);
      o[i] = y;
    }
    return ok;
  }
  if (src.dtype == DType::F32 && out.dtype == DType::F32) {
    // Each element widened, mapped in f64 and rounded back, as tensor_set_real does.
    check_tensor_geometry(src);
    const float* in = reinterpret_cast<const float*>(src.buffer->bytes.data()) + base;
    float* o = reinterpret_cast<float*>(fresh_bytes(out.buffer));
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) {
      double y = 0;
      ok &= map_one<K>(static_cast<double>(in[i]), &y);
      o[i] = static_cast<float>(y);
    }
    return ok;
  }
  if ((src.dtype == DType::F16 || src.dtype == DType::BF16) && out.dtype == src.dtype) {
    // The same conversions tensor_get_f64 and tensor_set_real make, a run at a time.
    check_tensor_geometry(src);
    const uint16_t* in = reinterpret_cast<const uint16_t*>(src.buffer->bytes.data()) + base;
    uint16_t* o = reinterpret_cast<uint16_t*>(fresh_bytes(out.buffer));
    const bool half = src.dtype == DType::F16;
    if (n >= kTableFrom) return half ? map_by_table<K, false>(in, o, n) : map_by_table<K, true>(in, o, n);
    constexpr uint64_t kRun = 512;
    double x[kRun];
    bool ok = true;
    for (uint64_t at = 0; at < n; at += kRun) {
      const uint64_t m = n - at < kRun ? n - at : kRun;
      (half ? f16_to_f64_run : bf16_to_f64_run)(in + at, x, m);
      for (uint64_t i = 0; i < m; ++i) {
        double y = 0;
        ok &= map_one<K>(x[i], &y);
        x[i] = y;
      }
      (half ? f64_to_f16_run : f64_to_bf16_run)(x, o + at, m);
    }
    return ok;
  }
  for (uint64_t i = 0; i < n; ++i) {
    double y = 0;
    if (!map_one<K>(tensor_get_f64(*src.buffer, src.dtype, base + i), &y)) return false;
    tensor_set_real(out.buffer, out.dtype, i, y);
  }
  return true;
}

// The m of a contiguous f64 slice as the sequential rule `if (x > m) m = x` from −∞ gives it
// (NaNs skipped). Lanes each keep their own running maximum; merged, they can differ from the
// sequential value only in the sign of a zero, which the first zero of the slice settles.
double slice_max(const double* p, uint64_t n) noexcept {
  double m = -INFINITY;
  uint64_t k = 0;
  if (wide_lanes_available()) {
    bool finite = true;  // not asked for here
    m = wide_extreme_f64(p, n, true, finite);
    k = n;
  } else {
    constexpr uint64_t kVectors = 4, L = 2 * kVectors;
    F64x2 best[kVectors];
    for (uint64_t v = 0; v < kVectors; ++v) best[v] = F64x2{-INFINITY, -INFINITY};
    for (; k + L <= n; k += L) {
#pragma GCC unroll 8  // the running maxima stay in registers
      for (uint64_t v = 0; v < kVectors; ++v) {
        const F64x2 x = load_f64x2(p + k + 2 * v);
        best[v] = x > best[v] ? x : best[v];
      }
    }
    for (uint64_t v = 0; v < kVectors; ++v) {
      for (int l = 0; l < 2; ++l) {
        if (best[v][l] > m) m = best[v][l];
      }
    }
  }
  for (; k < n; ++k) {
    if (p[k] > m) m = p[k];
  }
  if (m == 0) {
    for (k = 0; k < n; ++k) {
      if (p[k] == 0) return p[k];
    }
  }
  return m;
}

// Softmax or log-sum-exp of contiguous f64 rows into f64 results: the element rule's steps
// (maximum, exp(x − m) summed in order, then m + ln(sum) or each exp divided by the sum),
// with the maximum and the divisions lane by lane.
void rows_f64(const double* in, uint64_t rows, uint64_t extent, bool logsumexp, double* e,
              double* out) noexcept {
  for (uint64_t r = 0; r < rows; ++r) {
    const double* row = in + r * extent;
    const double m = slice_max(row, extent);
    double sum = 0;
    for (uint64_t k = 0; k < extent; ++k) {
      e[k] = scalar_exp(row[k] - m);
      sum += e[k];
    }
    if (logsumexp) {
      out[r] = m + scalar_log(sum);
      continue;
    }
    double* o = out + r * extent;
    const F64x2 by = {sum, sum};
    uint64_t k = 0;
    for (; k + 2 <= extent; k += 2) store_f64x2(o + k, load_f64x2(e + k) / by);
    for (; k < extent; ++k) o[k] = e[k] / sum;
  }
}

}  // namespace

Expected<Tensor, ErrorCode> tensor_unary_map(const Rc<Heap>& heap, const Tensor& t,
                                             UnaryMap kind) {
  if (t.is_complex) return unexpected(ErrorCode::Type);
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  // Every path writes all the results or fails, dropping the tensor.
  auto out = tensor_new_unfilled(heap, t.rank, t.shape, t.dtype);
  if (!out) return out;
  out->device = t.device;
  const uint64_t n = tensor_element_count(t);
  bool ok = true;
  if (n > 0) {
    switch (kind) {
      case UnaryMap::Exp: ok = map_all<UnaryMap::Exp>(**src, n, *out); break;
      case UnaryMap::Log: ok = map_all<UnaryMap::Log>(**src, n, *out); break;
      case UnaryMap::Sqrt: ok = map_all<UnaryMap::Sqrt>(**src, n, *out); break;
      case UnaryMap::Relu: ok = map_all<UnaryMap::Relu>(**src, n, *out); break;
    }
  }
  if (!ok) return unexpected(ErrorCode::InvalidParameters);
  return hand_out_tensor(heap, std::move(*out));
}

Expected<Tensor, ErrorCode> tensor_softmax_logsumexp(const Rc<Heap>& heap, const Tensor& t,
                                                     const Value* axis_value, bool logsumexp) {
  if (t.is_complex) return unexpected(ErrorCode::Type);
  if (t.rank == 0) return unexpected(ErrorCode::InvalidParameters);
  uint64_t axis = t.rank - 1;
  if (axis_value) {
    auto a = resolve_axis(*axis_value, t.rank);
    if (!a) return unexpected(a.error());
    axis = *a;
  }
  const AxisSplit s = split_at_axis(t, axis);
  if (s.extent == 0) return unexpected(ErrorCode::InvalidParameters);
  Tensor keep;
  auto src = row_major_elements(heap, t, keep);
  if (!src) return unexpected(src.error());
  const Tensor& in = **src;
  // The slices below cover every result.
  Expected<Tensor, ErrorCode> out = logsumexp ? [&] {
    std::vector<uint64_t> shape = shape_without_axis(t, axis);
    return tensor_new_unfilled(heap, shape.size(), shape, t.dtype);
  }() : tensor_new_unfilled(heap, t.rank, t.shape, t.dtype);
  if (!out) return out;
  out->device = t.device;
  const uint64_t n = tensor_element_count(t);
  if (n == 0) return hand_out_tensor(heap, std::move(*out));
  // exp(x − m) of one slice, kept in f64 so softmax divides the very values it summed.
  auto work = new_work_vec<double>(heap, s.extent);
  if (!work) return unexpected(work.error());
  double* e = work->get();
  const TensorBuffer& buf = *in.buffer;
  const bool f64 = in.dtype == DType::F64;
  const double* direct = f64 ? reinterpret_cast<const double*>(buf.bytes.data()) + in.offset
                             : nullptr;
  double* out_f64 = out->dtype == DType::F64 ? reinterpret_cast<double*>(fresh_bytes(out->buffer))
                                             : nullptr;
  if (direct && out_f64 && s.inner == 1) {
    rows_f64(direct, s.outer, s.extent, logsumexp, e, out_f64);
    return hand_out_tensor(heap, std::move(*out));
  }
  const auto get = [&](uint64_t p) {
    return direct ? direct[p] : tensor_get_f64(buf, in.dtype, in.offset + p);
  };
  const auto put = [&](uint64_t p, double v) {
    if (out_f64) out_f64[p] = v;
    else tensor_set_real(out->buffer, out->dtype, p, v);
  };
  for (uint64_t o = 0; o < s.outer; ++o) {
    for (uint64_t i = 0; i < s.inner; ++i) {
      const uint64_t first = o * s.extent * s.inner + i;
      double m = -INFINITY;
      for (uint64_t k = 0; k < s.extent; ++k) {
        const double x = get(first + k * s.inner);
        if (x > m) m = x;  // NaNs are skipped
      }
      double sum = 0;
      for (uint64_t k = 0; k < s.extent; ++k) {
        e[k] = scalar_exp(get(first + k * s.inner) - m);
        sum += e[k];
      }
      if (logsumexp) {
        put(o * s.inner + i, m + scalar_log(sum));
      } else {
        for (uint64_t k = 0; k < s.extent; ++k) put(first + k * s.inner, e[k] / sum);
      }
    }
  }
  return hand_out_tensor(heap, std::move(*out));
}

}  // namespace tuvo::vm
