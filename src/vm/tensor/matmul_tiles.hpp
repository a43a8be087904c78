// The dense product kernels: C = A · B over row-major work matrices (A: x × y, B: y × z,
// C: x × z), in f64 or f32. Every output is the sum over k = 0 … y−1 in increasing order,
// starting from 0, with a separate multiply and add; register tiles hold several rows of
// outputs, with the columns across vector lanes. One variant per instruction set, chosen by
// the processor at run time; all give the same bits.
#pragma once

#include <cstdint>

namespace tuvo::vm {

enum class MatmulPath : uint8_t { Sse2 = 0, Avx2 = 1, Avx512 = 2 };

// The widest variant this processor runs.
MatmulPath matmul_best_path() noexcept;
// Whether this processor runs the variant.
bool matmul_path_available(MatmulPath path) noexcept;

void matmul_dense_f64(MatmulPath path, const double* a, const double* b, double* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept;
void matmul_dense_f32(MatmulPath path, const float* a, const float* b, float* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept;

}  // namespace tuvo::vm
