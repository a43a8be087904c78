// Runs of 16-bit elements converted to and from f64, with exactly the bits of the one-element
// conversions (f16_to_f64, f64_to_f16, bf16_to_f64, f64_to_bf16) for every input, NaNs and
// subnormals included. Where the processor has F16C with AVX2 or AVX-512, several lanes at a
// time; the rest, and other processors, element by element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvo::vm {

// The lane-wise variants: none (element by element), AVX2 with F16C, AVX-512 (F, VL, BW) with
// F16C. All give the same bits.
enum class HalfLanes : uint8_t { None = 0, Avx2 = 1, Avx512 = 2 };

// The widest variant this processor runs.
HalfLanes half_lanes_best() noexcept;

void f16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_f16_run(const double* from, uint16_t* to, size_t n) noexcept;
void bf16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_bf16_run(const double* from, uint16_t* to, size_t n) noexcept;

// The same with a chosen variant (one the processor lacks falls back to the best it has).
void f16_to_f64_run_on(HalfLanes lanes, const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_f16_run_on(HalfLanes lanes, const double* from, uint16_t* to, size_t n) noexcept;
void bf16_to_f64_run_on(HalfLanes lanes, const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_bf16_run_on(HalfLanes lanes, const double* from, uint16_t* to, size_t n) noexcept;

}  // namespace tuvo::vm
