// The lane-wise conversions between f64 and the 16-bit types.
//
// f64 → f16 goes through f32 rounded to odd (truncated, its last bit set when anything was
// dropped): f32 keeps 13 more bits than f16 even at f16's subnormals, so the second rounding,
// to nearest with ties to even, gives exactly the single rounding of the f64 value. f16 → f64
// widens exactly; the NaN lanes are then replaced by the canonical NaN of the element rule.
// bf16 repeats the element rule's integer rounding on the f64 bits lane by lane. The f16
// narrowing of the AVX-512 variant truncates with the conversion's own rounding control; the
// AVX2 one rounds to nearest and steps back towards zero where that went away from it.
#include "vm/tensor/half_convert.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include "vm/tensor/tensor_elements.hpp"

namespace tuvo::vm {

namespace {

// F16C is read from CPUID leaf 1 (ECX bit 29): not every compiler's feature test knows it.
bool has_f16c() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
}

HalfLanes detect() noexcept {
  __builtin_cpu_init();
  if (!has_f16c() || !__builtin_cpu_supports("avx2")) return HalfLanes::None;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    return HalfLanes::Avx512;
  }
  return HalfLanes::Avx2;
}

HalfLanes usable(HalfLanes wanted) noexcept {
  const HalfLanes best = half_lanes_best();
  return static_cast<uint8_t>(wanted) <= static_cast<uint8_t>(best) ? wanted : best;
}

#define TUVO_WIDE __attribute__((target("avx512f,avx512vl,avx512bw,avx2,f16c")))

TUVO_WIDE size_t f16_to_f64_wide(const uint16_t* from, double* to, size_t n) noexcept {
  const __m512i sign64 = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull));
  const __m512i qnan64 = _mm512_set1_epi64(0x7ff8000000000000ll);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_maskz_cvtps_pd(0xff, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
    const __mmask8 nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
    const __m512i canonical = _mm512_or_si512(_mm512_and_si512(_mm512_castpd_si512(v), sign64), qnan64);
    _mm512_storeu_pd(to + i, _mm512_mask_blend_pd(nan, v, _mm512_castsi512_pd(canonical)));
  }
  return i;
}

// Truncated to f32 by the instruction's own rounding control, then the last bit set where
// anything was dropped: f32 rounded to odd.
TUVO_WIDE size_t f64_to_f16_wide(const double* from, uint16_t* to, size_t n) noexcept {
  const __m256i one = _mm256_set1_epi32(1);
  const __m128i nan_bits = _mm_set1_epi16(0x7e00);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_loadu_pd(from + i);
    const __m256 truncated = _mm512_maskz_cvt_roundpd_ps(0xff, v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask8 inexact = _mm512_cmp_pd_mask(_mm512_maskz_cvtps_pd(0xff, truncated), v, _CMP_NEQ_OQ);
    const __m256i odd = _mm256_mask_or_epi32(_mm256_castps_si256(truncated), inexact,
                                             _mm256_castps_si256(truncated), one);
    __m128i h = _mm256_cvtps_ph(_mm256_castsi256_ps(odd), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    h = _mm_mask_blend_epi16(_mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q), h, nan_bits);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), h);
  }
  return i;
}

#define TUVO_LANES __attribute__((target("avx2,f16c")))

// f16 NaN (exponent all ones, fraction non-zero) as the element rule widens it: the sign kept,
// the canonical quiet NaN's bits otherwise.
TUVO_LANES size_t f16_to_f64_lanes(const uint16_t* from, double* to, size_t n) noexcept {
  const __m256i sign64 = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  const __m256i qnan64 = _mm256_set1_epi64x(0x7ff8000000000000ll);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i h;
    __builtin_memcpy(&h, from + i, 8);
    const __m256d v = _mm256_cvtps_pd(_mm_cvtph_ps(h));
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    const __m256i canonical = _mm256_or_si256(_mm256_and_si256(_mm256_castpd_si256(v), sign64), qnan64);
    _mm256_storeu_pd(to + i, _mm256_blendv_pd(v, _mm256_castsi256_pd(canonical), nan));
  }
  return i;
}

TUVO_LANES size_t f64_to_f16_lanes(const double* from, uint16_t* to, size_t n) noexcept {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffll));
  const __m128i one = _mm_set1_epi32(1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(from + i);
    // Nearest f32, then one step towards zero when that went away from zero: the truncation.
    const __m128 near = _mm256_cvtpd_ps(v);
    const __m256d back = _mm256_cvtps_pd(near);
    const __m256d inexact = _mm256_cmp_pd(back, v, _CMP_NEQ_OQ);
    const __m256d away = _mm256_cmp_pd(_mm256_and_pd(back, magnitude), _mm256_and_pd(v, magnitude),
                                       _CMP_GT_OQ);
    const __m128i inexact32 = _mm256_cvtpd_epi32(_mm256_and_pd(inexact, _mm256_set1_pd(1.0)));
    const __m128i away32 = _mm256_cvtpd_epi32(_mm256_and_pd(away, _mm256_set1_pd(1.0)));
    __m128i bits = _mm_sub_epi32(_mm_castps_si128(near), away32);
    bits = _mm_or_si128(bits, _mm_and_si128(inexact32, one));
    __m128i h = _mm_cvtps_ph(_mm_castsi128_ps(bits), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // NaN lanes: the element rule's 0x7e00, whatever the sign and payload.
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    const __m128i nan32 = _mm256_cvtpd_epi32(_mm256_and_pd(nan, _mm256_set1_pd(1.0)));
    const __m128i nan16 = _mm_packs_epi32(_mm_sub_epi32(_mm_setzero_si128(), nan32), _mm_setzero_si128());
    h = _mm_or_si128(_mm_andnot_si128(nan16, h), _mm_and_si128(nan16, _mm_set1_epi16(0x7e00)));
    __builtin_memcpy(to + i, &h, 8);
  }
  return i;
}

TUVO_LANES size_t bf16_to_f64_lanes(const uint16_t* from, double* to, size_t n) noexcept {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i h;
    __builtin_memcpy(&h, from + i, 8);
    const __m128i f = _mm_unpacklo_epi16(_mm_setzero_si128(), h);
    _mm256_storeu_pd(to + i, _mm256_cvtps_pd(_mm_castsi128_ps(f)));
  }
  return i;
}

TUVO_LANES size_t f64_to_bf16_lanes(const double* from, uint16_t* to, size_t n) noexcept {
  const __m256i magnitude = _mm256_set1_epi64x(0x7fffffffffffffffll);
  const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  const __m256i half_less = _mm256_set1_epi64x((1ll << 44) - 1);
  const __m256i lowest_kept = _mm256_set1_epi64x(1);
  // Above this magnitude (biased exponent over 1150, or inf or NaN) the result is fixed.
  const __m256i largest = _mm256_set1_epi64x((1151ll << 52) - 1);
  const __m256i inf_bits = _mm256_set1_epi64x(0x7ff0000000000000ll);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i bits = _mm256_castpd_si256(_mm256_loadu_pd(from + i));
    const __m256i mag = _mm256_and_si256(bits, magnitude);
    // Round the fraction to 7 bits, ties to even: add just under half, plus the kept last bit.
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi64(bits, 45), lowest_kept);
    __m256i r = _mm256_add_epi64(bits, _mm256_add_epi64(half_less, odd));
    r = _mm256_slli_epi64(_mm256_srli_epi64(r, 45), 45);
    const __m128 f = _mm256_cvtpd_ps(_mm256_castsi256_pd(r));
    __m128i h = _mm_srli_epi32(_mm_castps_si128(f), 16);
    const __m256i big = _mm256_cmpgt_epi64(mag, largest);
    const __m256i nan = _mm256_cmpgt_epi64(mag, inf_bits);
    // The 64-bit masks narrowed to the 32-bit lanes holding each result.
    const __m128i big32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(big, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128i nan32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(nan, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128i sign32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
        _mm256_srli_epi64(_mm256_and_si256(bits, sign), 48), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128i inf = _mm_or_si128(sign32, _mm_set1_epi32(0x7f80));
    h = _mm_or_si128(_mm_andnot_si128(big32, h), _mm_and_si128(big32, inf));
    h = _mm_or_si128(_mm_andnot_si128(nan32, h), _mm_and_si128(nan32, _mm_set1_epi32(0x7fc0)));
    h = _mm_packus_epi32(h, h);
    __builtin_memcpy(to + i, &h, 8);
  }
  return i;
}

TUVO_WIDE size_t bf16_to_f64_wide(const uint16_t* from, double* to, size_t n) noexcept {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i f = _mm256_slli_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))), 16);
    _mm512_storeu_pd(to + i, _mm512_maskz_cvtps_pd(0xff, _mm256_castsi256_ps(f)));
  }
  return i;
}

TUVO_WIDE size_t f64_to_bf16_wide(const double* from, uint16_t* to, size_t n) noexcept {
  // The integer steps in the compiler's vector types (the same instructions).
  typedef uint64_t U64x8 __attribute__((vector_size(64)));
  constexpr uint64_t kHalfLess = (uint64_t{1} << 44) - 1;
  constexpr uint64_t kLargest = (uint64_t{1151} << 52) - 1;
  constexpr uint64_t kInf = 0x7ff0000000000000ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    U64x8 bits;
    __builtin_memcpy(&bits, from + i, sizeof bits);
    const U64x8 mag = bits & 0x7fffffffffffffffull;
    const U64x8 r = ((bits + (kHalfLess + ((bits >> 45) & 1))) >> 45) << 45;
    const __m256 f = _mm512_maskz_cvtpd_ps(0xff, reinterpret_cast<__m512d>(r));
    __m128i h = _mm256_cvtepi32_epi16(_mm256_srli_epi32(_mm256_castps_si256(f), 16));
    // Above 2^128 (or infinite): the signed infinity; NaN: the element rule's 0x7fc0.
    const __mmask8 big = _mm512_cmpgt_epu64_mask(reinterpret_cast<__m512i>(mag), _mm512_set1_epi64(kLargest));
    const __mmask8 nan = _mm512_cmpgt_epu64_mask(reinterpret_cast<__m512i>(mag), _mm512_set1_epi64(kInf));
    const __m128i sign = _mm512_maskz_cvtepi64_epi16(0xff, reinterpret_cast<__m512i>((bits >> 48) & 0x8000));
    h = _mm_mask_blend_epi16(big, h, _mm_or_si128(sign, _mm_set1_epi16(0x7f80)));
    h = _mm_mask_blend_epi16(nan, h, _mm_set1_epi16(0x7fc0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), h);
  }
  return i;
}

}  // namespace

HalfLanes half_lanes_best() noexcept {
  static const HalfLanes best = detect();
  return best;
}

void f16_to_f64_run_on(HalfLanes lanes, const uint16_t* from, double* to, size_t n) noexcept {
  size_t i = 0;
  switch (usable(lanes)) {
    case HalfLanes::Avx512: i = f16_to_f64_wide(from, to, n); break;
    case HalfLanes::Avx2: i = f16_to_f64_lanes(from, to, n); break;
    case HalfLanes::None: break;
  }
  for (; i < n; ++i) to[i] = f16_to_f64(from[i]);
}

void f64_to_f16_run_on(HalfLanes lanes, const double* from, uint16_t* to, size_t n) noexcept {
  size_t i = 0;
  switch (usable(lanes)) {
    case HalfLanes::Avx512: i = f64_to_f16_wide(from, to, n); break;
    case HalfLanes::Avx2: i = f64_to_f16_lanes(from, to, n); break;
    case HalfLanes::None: break;
  }
  for (; i < n; ++i) to[i] = f64_to_f16(from[i]);
}

void bf16_to_f64_run_on(HalfLanes lanes, const uint16_t* from, double* to, size_t n) noexcept {
  size_t i = 0;
  switch (usable(lanes)) {
    case HalfLanes::Avx512: i = bf16_to_f64_wide(from, to, n); break;
    case HalfLanes::Avx2: i = bf16_to_f64_lanes(from, to, n); break;
    case HalfLanes::None: break;
  }
  for (; i < n; ++i) to[i] = bf16_to_f64(from[i]);
}

void f64_to_bf16_run_on(HalfLanes lanes, const double* from, uint16_t* to, size_t n) noexcept {
  size_t i = 0;
  switch (usable(lanes)) {
    case HalfLanes::Avx512: i = f64_to_bf16_wide(from, to, n); break;
    case HalfLanes::Avx2: i = f64_to_bf16_lanes(from, to, n); break;
    case HalfLanes::None: break;
  }
  for (; i < n; ++i) to[i] = f64_to_bf16(from[i]);
}

void f16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept {
  f16_to_f64_run_on(half_lanes_best(), from, to, n);
}

void f64_to_f16_run(const double* from, uint16_t* to, size_t n) noexcept {
  f64_to_f16_run_on(half_lanes_best(), from, to, n);
}

void bf16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept {
  bf16_to_f64_run_on(half_lanes_best(), from, to, n);
}

void f64_to_bf16_run(const double* from, uint16_t* to, size_t n) noexcept {
  f64_to_bf16_run_on(half_lanes_best(), from, to, n);
}

}  // namespace tuvo::vm
