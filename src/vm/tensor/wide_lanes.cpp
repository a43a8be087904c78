// The eight-lane f64 loops; heads and tails shorter than a vector run the scalar rule.
#include "vm/tensor/wide_lanes.hpp"

#include <immintrin.h>

#include <atomic>
#include <cmath>

namespace tuvo::vm {

namespace {

#define TUVO_WIDE __attribute__((target("avx512f,avx512dq")))

bool detect() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

// fpclass categories: quiet NaN, +∞, −∞, signalling NaN.
constexpr int kNotFinite = 0x01 | 0x08 | 0x10 | 0x80;

// The predicates of C++'s operators: ordered and quiet except !=, which holds for NaN.
template <WideCompare O>
constexpr int predicate() noexcept {
  if constexpr (O == WideCompare::Eq) return _CMP_EQ_OQ;
  if constexpr (O == WideCompare::Ne) return _CMP_NEQ_UQ;
  if constexpr (O == WideCompare::Lt) return _CMP_LT_OQ;
  if constexpr (O == WideCompare::Le) return _CMP_LE_OQ;
  if constexpr (O == WideCompare::Gt) return _CMP_GT_OQ;
  return _CMP_GE_OQ;
}

// The two halves of the run are read side by side, each into its own lanes: two streams
// keep more reads from memory in flight than one. Each lane keeps its best by the element
// rule, "strictly greater (smaller) wins", NaNs never winning, which is exactly what one max
// (min) instruction does with the new element first. Finiteness is an OR of x - x per lane
// (a zero for a finite x, a NaN otherwise), tested once at the end. The loops over vectors are unrolled so that every running value
// stays in a register (a rolled loop keeps them on the stack, about half the speed).
template <bool Max>
TUVO_WIDE double extreme(const double* p, uint64_t n, bool& finite) noexcept {
  constexpr int kVectors = 2;  // per half and step
  constexpr uint64_t L = 8 * kVectors;
  const double start = Max ? -INFINITY : INFINITY;
  __m512d best[2 * kVectors], odd[2 * kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < 2 * kVectors; ++v) {
    best[v] = _mm512_set1_pd(start);
    odd[v] = _mm512_setzero_pd();
  }
  const uint64_t half = n / 2 / L * L;
  const double* second = p + half;
  for (uint64_t k = 0; k < half; k += L) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) {
      const __m512d x = _mm512_loadu_pd(p + k + 8 * v);
      const __m512d y = _mm512_loadu_pd(second + k + 8 * v);
      odd[v] = _mm512_or_pd(odd[v], _mm512_sub_pd(x, x));
      odd[kVectors + v] = _mm512_or_pd(odd[kVectors + v], _mm512_sub_pd(y, y));
      best[v] = (Max ? x > best[v] : x < best[v]) ? x : best[v];
      best[kVectors + v] =
          (Max ? y > best[kVectors + v] : y < best[kVectors + v]) ? y : best[kVectors + v];
    }
  }
  double m = start;
  __mmask8 bad = 0;
  for (int v = 0; v < 2 * kVectors; ++v) {
    bad = static_cast<__mmask8>(bad | _mm512_fpclass_pd_mask(odd[v], kNotFinite));
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, best[v]);
    for (double b : lanes) {
      if (Max ? b > m : b < m) m = b;
    }
  }
  bool all = bad == 0;
  for (uint64_t k = 2 * half; k < n; ++k) {
    const double x = p[k];
    all &= std::isfinite(x);
    if (Max ? x > m : x < m) m = x;
  }
  finite &= all;
  return m;
}

template <WideCompare O>
TUVO_WIDE void compare(const double* a, const double* b, double* o, uint64_t n,
                       bool stream) noexcept {
  constexpr int kHolds = predicate<O>();
  const __m512d one = _mm512_set1_pd(1.0);
  uint64_t p = 0;
  if (stream) {
    for (; p < n && (reinterpret_cast<uintptr_t>(o + p) & 63) != 0; ++p) {
      o[p] = compare_holds<O>(a[p], b[p]) ? 1.0 : 0.0;
    }
    // One pass in order, three streams (the operands and the result). Reading the two halves
    // of the run side by side (six streams) gained a few percent on an idle machine but lost
    // about 10% while other cores loaded memory; asking for the operands ahead in software,
    // bursts of stores and moving the result against the operands were all slower.
    for (; p + 8 <= n; p += 8) {
      const __mmask8 m =
          _mm512_cmp_pd_mask(_mm512_loadu_pd(a + p), _mm512_loadu_pd(b + p), kHolds);
      _mm512_stream_pd(o + p, _mm512_maskz_mov_pd(m, one));
    }
  } else {
    for (; p + 8 <= n; p += 8) {
      const __mmask8 m =
          _mm512_cmp_pd_mask(_mm512_loadu_pd(a + p), _mm512_loadu_pd(b + p), kHolds);
      _mm512_storeu_pd(o + p, _mm512_maskz_mov_pd(m, one));
    }
  }
  for (; p < n; ++p) o[p] = compare_holds<O>(a[p], b[p]) ? 1.0 : 0.0;
  if (stream) _mm_sfence();
}

inline uint64_t scalar_position(double v, int64_t extent) noexcept {
  const int64_t i = static_cast<int64_t>(v);
  return static_cast<uint64_t>(i < 0 ? i + extent : i);
}

std::atomic<bool>& wide_lanes_on() noexcept {
  static std::atomic<bool> on{detect()};
  return on;
}

}  // namespace

bool wide_lanes_available() noexcept { return wide_lanes_on().load(std::memory_order_relaxed); }

void set_wide_lanes_enabled(bool enabled) noexcept {
  wide_lanes_on().store(enabled && detect(), std::memory_order_relaxed);
}

double wide_extreme_f64(const double* p, uint64_t n, bool max, bool& finite) noexcept {
  return max ? extreme<true>(p, n, finite) : extreme<false>(p, n, finite);
}

void wide_compare_f64(WideCompare op, const double* a, const double* b, double* o, uint64_t n,
                      bool stream) noexcept {
  switch (op) {
    case WideCompare::Eq: compare<WideCompare::Eq>(a, b, o, n, stream); break;
    case WideCompare::Ne: compare<WideCompare::Ne>(a, b, o, n, stream); break;
    case WideCompare::Lt: compare<WideCompare::Lt>(a, b, o, n, stream); break;
    case WideCompare::Le: compare<WideCompare::Le>(a, b, o, n, stream); break;
    case WideCompare::Gt: compare<WideCompare::Gt>(a, b, o, n, stream); break;
    case WideCompare::Ge: compare<WideCompare::Ge>(a, b, o, n, stream); break;
  }
}

TUVO_WIDE bool wide_indices_valid(const double* index, uint64_t n, double extent) noexcept {
  const __m512d hi = _mm512_set1_pd(extent), lo = _mm512_set1_pd(-extent);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512d v = _mm512_loadu_pd(index + j);
    // In range (a NaN is not), and unchanged by truncation to an integer.
    const __mmask8 in_range = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(v, lo, _CMP_GE_OQ), v,
                                                      hi, _CMP_LT_OQ);
    const __m512d whole = _mm512_cvtepi64_pd(_mm512_cvttpd_epi64(v));
    if (_mm512_mask_cmp_pd_mask(in_range, whole, v, _CMP_EQ_OQ) != 0xff) return false;
  }
  for (; j < n; ++j) {
    const double v = index[j];
    const bool in_range = v >= -extent && v < extent;
    if (!in_range || static_cast<double>(static_cast<int64_t>(v)) != v) return false;
  }
  return true;
}

TUVO_WIDE void wide_gather_f64(const double* from, const double* index, uint64_t n,
                               int64_t extent, double* o, bool stream) noexcept {
  const __m512i span = _mm512_set1_epi64(extent);
  const __m512i zero = _mm512_setzero_si512();
  uint64_t j = 0;
  if (stream) {
    for (; j < n && (reinterpret_cast<uintptr_t>(o + j) & 63) != 0; ++j) {
      o[j] = from[scalar_position(index[j], extent)];
    }
  }
  for (; j + 8 <= n; j += 8) {
    __m512i at = _mm512_cvttpd_epi64(_mm512_loadu_pd(index + j));
    at = _mm512_mask_add_epi64(at, _mm512_cmplt_epi64_mask(at, zero), at, span);
    const __m512d x = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, at, from, 8);
    if (stream) {
      _mm512_stream_pd(o + j, x);
    } else {
      _mm512_storeu_pd(o + j, x);
    }
  }
  for (; j < n; ++j) o[j] = from[scalar_position(index[j], extent)];
  if (stream) _mm_sfence();
}

}  // namespace tuvo::vm
