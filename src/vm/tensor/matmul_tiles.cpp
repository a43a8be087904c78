// Register-tiled product kernels (compiled without floating-point contraction, so no
// multiply and add is ever fused).
#include "vm/tensor/matmul_tiles.hpp"

#include <cstring>

namespace tuvo::vm {

namespace {

// Rows i … i+R−1 of C (A's row group `rows`, k-major) within one panel of V × W columns held
// in vector registers, over the terms k0 … k1−1. The first block starts each sum from 0; a
// later one carries on from the partial sum the previous block left in C (stored in T, so
// exactly the running sum).
template <class T, int W, int R, int V>
[[gnu::always_inline]] inline void tile(const T* rows, const T* panel, T* c, uint64_t i,
                                        uint64_t j, uint64_t z, uint64_t k0,
                                        uint64_t k1) noexcept {
  typedef T Vec __attribute__((vector_size(W * sizeof(T))));
  Vec acc[R][V];
  if (k0 == 0) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = Vec{};
  } else {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) std::memcpy(&acc[r][v], c + (i + r) * z + j + v * W, sizeof(Vec));
  }
  for (uint64_t k = k0; k < k1; ++k) {
    Vec b[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) std::memcpy(&b[v], panel + (k * V + v) * W, sizeof(Vec));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const T s = rows[k * R + r];
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        const Vec p = s * b[v];
        acc[r][v] = acc[r][v] + p;
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) std::memcpy(c + (i + r) * z + j + v * W, &acc[r][v], sizeof(Vec));
}

// The terms of every sum in blocks of kKBlock, in order (a panel's block stays in the first
// cache level while the rows of A pass, A's block of columns in the second across the
// panels); within a block panel by panel. The columns left over make one more panel.
constexpr uint64_t kKBlock = 256;

// Each variant's register tile: rows of A by vectors of B's columns (rows × vectors
// accumulators, plus the vectors of B and a product in flight, within the register file).
struct TileShape {
  int rows;
  int vectors;
};
// Measured on a 512 × 512 product: with AVX-512, 6 × 2 beats 8 × 2, 4 × 3 and 8 × 3 (and
// wider tiles leave more columns to the one-at-a-time tail).
constexpr TileShape kTiles[] = {{4, 2}, {6, 2}, {6, 2}};  // Sse2, Avx2, Avx512

// The tile for the `left` rows (1 … R−1) after the last full group.
template <class T, int W, int R, int V>
[[gnu::always_inline]] inline void tile_left(uint64_t left, const T* rows, const T* panel, T* c,
                                             uint64_t i, uint64_t j, uint64_t z, uint64_t k0,
                                             uint64_t k1) noexcept {
  if constexpr (R > 1) {
    if (left == R - 1) {
      tile<T, W, R - 1, V>(rows, panel, c, i, j, z, k0, k1);
      return;
    }
    tile_left<T, W, R - 1, V>(left, rows, panel, c, i, j, z, k0, k1);
  }
}

template <class T, int W, int R, int V>
[[gnu::always_inline]] inline void dense(const T* a, const T* b, T* c, uint64_t x, uint64_t y,
                                         uint64_t z) noexcept {
  constexpr uint64_t kCols = V * W;
  const uint64_t full = z / kCols;
  const uint64_t groups = x / R;
  const uint64_t first = groups * R, left = x - first;
  const T* rest = a + first * y;  // the rows left over, one group of `left`
  uint64_t k0 = 0;
  do {
    const uint64_t k1 = y - k0 > kKBlock ? k0 + kKBlock : y;
    for (uint64_t p = 0; p < full; ++p) {
      const T* panel = b + p * y * kCols;
      for (uint64_t g = 0; g < groups; ++g)
        tile<T, W, R, V>(a + g * R * y, panel, c, g * R, p * kCols, z, k0, k1);
      if (left > 0) tile_left<T, W, R, V>(left, rest, panel, c, first, p * kCols, z, k0, k1);
    }
    k0 = k1;
  } while (k0 < y);
  // The columns left over: one more panel, padded with zeros in B, each group's sums over
  // all terms in a tile of its own and the real columns copied out.
  const uint64_t tail = z - full * kCols;
  if (tail == 0) return;
  const T* last = b + full * y * kCols;
  T part[R * kCols];
  for (uint64_t g = 0; g < groups; ++g) {
    tile<T, W, R, V>(a + g * R * y, last, part, 0, 0, kCols, 0, y);
    for (uint64_t r = 0; r < R; ++r)
      std::memcpy(c + (g * R + r) * z + full * kCols, part + r * kCols, tail * sizeof(T));
  }
  if (left > 0) {
    tile_left<T, W, R, V>(left, rest, last, part, 0, 0, kCols, 0, y);
    for (uint64_t r = 0; r < left; ++r)
      std::memcpy(c + (first + r) * z + full * kCols, part + r * kCols, tail * sizeof(T));
  }
}

__attribute__((target("avx512f"))) void f64_avx512(const double* a, const double* b, double* c,
                                                   uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<double, 8, kTiles[2].rows, kTiles[2].vectors>(a, b, c, x, y, z);
}
__attribute__((target("avx2"))) void f64_avx2(const double* a, const double* b, double* c,
                                              uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<double, 4, kTiles[1].rows, kTiles[1].vectors>(a, b, c, x, y, z);
}
void f64_sse2(const double* a, const double* b, double* c, uint64_t x, uint64_t y,
              uint64_t z) noexcept {
  dense<double, 2, kTiles[0].rows, kTiles[0].vectors>(a, b, c, x, y, z);
}
__attribute__((target("avx512f"))) void f32_avx512(const float* a, const float* b, float* c,
                                                   uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<float, 16, kTiles[2].rows, kTiles[2].vectors>(a, b, c, x, y, z);
}
__attribute__((target("avx2"))) void f32_avx2(const float* a, const float* b, float* c,
                                              uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<float, 8, kTiles[1].rows, kTiles[1].vectors>(a, b, c, x, y, z);
}
void f32_sse2(const float* a, const float* b, float* c, uint64_t x, uint64_t y,
              uint64_t z) noexcept {
  dense<float, 4, kTiles[0].rows, kTiles[0].vectors>(a, b, c, x, y, z);
}

MatmulPath detect_path() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return MatmulPath::Avx512;
  if (__builtin_cpu_supports("avx2")) return MatmulPath::Avx2;
  return MatmulPath::Sse2;
}

}  // namespace

MatmulPath matmul_best_path() noexcept {
  static const MatmulPath best = detect_path();
  return best;
}

bool matmul_path_available(MatmulPath path) noexcept {
  return static_cast<uint8_t>(path) <= static_cast<uint8_t>(matmul_best_path());
}

uint64_t matmul_row_group(MatmulPath path) noexcept {
  if (!matmul_path_available(path)) path = matmul_best_path();
  return static_cast<uint64_t>(kTiles[static_cast<uint8_t>(path)].rows);
}

uint64_t matmul_panel_width(MatmulPath path, bool f32) noexcept {
  if (!matmul_path_available(path)) path = matmul_best_path();
  const uint64_t lanes = path == MatmulPath::Avx512 ? 8 : path == MatmulPath::Avx2 ? 4 : 2;
  return static_cast<uint64_t>(kTiles[static_cast<uint8_t>(path)].vectors) * lanes * (f32 ? 2 : 1);
}

void matmul_dense_f64(MatmulPath path, const double* a, const double* b, double* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept {
  if (!matmul_path_available(path)) path = matmul_best_path();
  switch (path) {
    case MatmulPath::Avx512: f64_avx512(a, b, c, x, y, z); return;
    case MatmulPath::Avx2: f64_avx2(a, b, c, x, y, z); return;
    case MatmulPath::Sse2: f64_sse2(a, b, c, x, y, z); return;
  }
}

void matmul_dense_f32(MatmulPath path, const float* a, const float* b, float* c, uint64_t x,
                      uint64_t y, uint64_t z) noexcept {
  if (!matmul_path_available(path)) path = matmul_best_path();
  switch (path) {
    case MatmulPath::Avx512: f32_avx512(a, b, c, x, y, z); return;
    case MatmulPath::Avx2: f32_avx2(a, b, c, x, y, z); return;
    case MatmulPath::Sse2: f32_sse2(a, b, c, x, y, z); return;
  }
}

}  // namespace tuvo::vm
