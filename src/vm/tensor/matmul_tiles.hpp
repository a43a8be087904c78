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

// B's layout for a variant: the columns in panels of `matmul_panel_width` (k-major within a
// panel: element (k, c) of panel p at p·y·w + k·w + c), the last panel, when z is not a
// multiple of w, padded with zeros to w columns: y × w·⌈z / w⌉ values.
uint64_t matmul_panel_width(MatmulPath path, bool f32) noexcept;

// A's layout for a variant: the rows in groups of `matmul_row_group` (k-major within a group:
// element (i, k) of group g at g·r·y + k·r + (i − g·r)), then the x mod r rows left over as
// one more group of that many rows, k-major in the same way.
uint64_t matmul_row_group(MatmulPath path) noexcept;

// A and B in the variant's layouts, C row-major.
void matmul_dense_f64(MatmulPath path, const double* a, const double* b, double* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept;
void matmul_dense_f32(MatmulPath path, const float* a, const float* b, float* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept;

}  // namespace tuvo::vm
