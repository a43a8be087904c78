// Runs of 16-bit elements converted to and from f64, with exactly the bits of the one-element
// conversions (f16_to_f64, f64_to_f16, bf16_to_f64, f64_to_bf16) for every input, NaNs and
// subnormals included. Where the processor has F16C (and AVX2), several lanes at a time; the
// rest, and other processors, element by element.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvo::vm {

void f16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_f16_run(const double* from, uint16_t* to, size_t n) noexcept;
void bf16_to_f64_run(const uint16_t* from, double* to, size_t n) noexcept;
void f64_to_bf16_run(const double* from, uint16_t* to, size_t n) noexcept;

// Whether the lane-wise variants run on this processor (otherwise the runs are element by
// element).
bool half_lanes_available() noexcept;

}  // namespace tuvo::vm
