// Eight-lane f64 loops (AVX-512, chosen at run time) for the memory-bound kernels: the
// extreme of a run, comparison and gather. Each computes lane by lane exactly what the
// element rule does; callers keep their own loops for machines without the instructions.
#pragma once

#include <cstdint>

namespace tuvo::vm {

// Whether the eight-lane loops run: the processor has them and they are not switched off.
bool wide_lanes_available() noexcept;
// Switches the eight-lane loops off (or back on where the processor has them), so that tests
// can cover the loops other machines run.
void set_wide_lanes_enabled(bool enabled) noexcept;

// The running best of n contiguous elements kept in 64 lanes (32 for each half of the run,
// "strictly greater (smaller) wins" in each, NaNs never winning), merged lane by lane; `finite`
// cleared by an infinite or NaN element. For finite elements only the sign of a zero result
// can differ from the sequential rule's; the caller settles it.
double wide_extreme_f64(const double* p, uint64_t n, bool max, bool& finite) noexcept;

// The comparison codes, in the order of the element rule's operators.
enum class WideCompare : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
// The element rule of each comparison, of two numbers or lane by lane of two vectors.
template <WideCompare O, typename T>
inline auto compare_holds(T x, T y) noexcept {
  if constexpr (O == WideCompare::Eq) return x == y;
  if constexpr (O == WideCompare::Ne) return x != y;
  if constexpr (O == WideCompare::Lt) return x < y;
  if constexpr (O == WideCompare::Le) return x <= y;
  if constexpr (O == WideCompare::Gt) return x > y;
  return x >= y;
}
// o[k] = 1.0 where the comparison of a[k] and b[k] holds, else +0; `stream` writes past the
// caches (one fence at the end).
void wide_compare_f64(WideCompare op, const double* a, const double* b, double* o, uint64_t n,
                      bool stream) noexcept;

// Whether every one of n index values is an integer in [−extent, extent).
bool wide_indices_valid(const double* index, uint64_t n, double extent) noexcept;
// o[j] = from[position of index[j]] for valid indices (negative ones count from `extent`).
void wide_gather_f64(const double* from, const double* index, uint64_t n, int64_t extent,
                     double* o, bool stream) noexcept;

}  // namespace tuvo::vm
