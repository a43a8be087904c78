// The dense complex product of the channel operations: out = Σ_l K_l ρ K_lᴴ over interleaved
// (re, im) row-major matrices, computed by the BLAS in the calling thread (loaded at first
// use; a plain loop stands in when it cannot be loaded).
#pragma once

#include <cstdint>

namespace tuvo::vm {

// `kraus` holds m operators of n × n one after another, `rho` and `out` one n × n matrix
// each, `scratch` room for one more; all interleaved complex. With m = 0 `out` is zero.
// n must be below 2^31.
void kraus_product(const double* kraus, uint64_t m, uint64_t n, const double* rho, double* out,
                   double* scratch) noexcept;

// The same product by the plain loop alone, the stand-in for a missing library.
void kraus_product_plain(const double* kraus, uint64_t m, uint64_t n, const double* rho,
                         double* out, double* scratch) noexcept;

}  // namespace tuvo::vm
