// Two-lane f64 vectors (the baseline instruction set's width) for the kernels whose loops the
// compiler leaves scalar: lane-wise they compute exactly what the element rule does.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace tuvo::vm {

typedef double F64x2 __attribute__((vector_size(16)));
typedef int64_t Mask64x2 __attribute__((vector_size(16)));

inline F64x2 load_f64x2(const double* p) noexcept {
  F64x2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_f64x2(double* p, F64x2 v) noexcept { std::memcpy(p, &v, sizeof v); }
// Lanes whose mask is set hold 1.0, the others +0.
inline F64x2 ones_where(Mask64x2 m) noexcept {
  const F64x2 one = {1.0, 1.0};
  Mask64x2 bits;
  std::memcpy(&bits, &one, sizeof bits);
  bits &= m;
  F64x2 r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}
// Results of at least this many bytes are written past the caches (streaming stores): they
// would not stay cached anyway, and the line reads a plain store starts are saved.
inline constexpr uint64_t kStreamBytes = uint64_t{32} << 20;
// Writes two lanes to a 16-byte-aligned address with a streaming store; `stream_fence`
// orders every such store before what follows.
inline void stream_f64x2(double* p, F64x2 v) noexcept {
  __m128d m;
  std::memcpy(&m, &v, sizeof m);
  _mm_stream_pd(p, m);
}
inline void stream_fence() noexcept { _mm_sfence(); }
// Whether p sits on a 16-byte boundary.
inline bool aligned_16(const double* p) noexcept {
  return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// Set in the lanes that hold a finite value (x − x is 0 exactly then, NaN otherwise).
inline Mask64x2 finite_lanes(F64x2 x) noexcept { return (x - x) == F64x2{0, 0}; }

}  // namespace tuvo::vm
