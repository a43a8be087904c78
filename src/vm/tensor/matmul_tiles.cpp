// Register-tiled product kernels (compiled without floating-point contraction, so no
// multiply and add is ever fused).
#include "vm/tensor/matmul_tiles.hpp"

#include <cstring>

namespace tuvo::vm {

namespace {

// Rows i … i+R−1 of C within one panel of 2 × W columns held in vector registers.
template <class T, int W, int R>
[[gnu::always_inline]] inline void tile(const T* a, const T* panel, T* c, uint64_t i, uint64_t j,
                                        uint64_t y, uint64_t z) noexcept {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  V acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = V{};
  for (uint64_t k = 0; k < y; ++k) {
    V b0, b1;
    std::memcpy(&b0, panel + k * 2 * W, sizeof(V));
    std::memcpy(&b1, panel + k * 2 * W + W, sizeof(V));
    for (int r = 0; r < R; ++r) {
      const T s = a[(i + r) * y + k];
      const V p0 = s * b0;
      const V p1 = s * b1;
      acc[r][0] = acc[r][0] + p0;
      acc[r][1] = acc[r][1] + p1;
    }
  }
  for (int r = 0; r < R; ++r) {
    std::memcpy(c + (i + r) * z + j, &acc[r][0], sizeof(V));
    std::memcpy(c + (i + r) * z + j + W, &acc[r][1], sizeof(V));
  }
}

// Panel by panel (the panel stays in cache while the rows of A pass), then the columns left
// over one output at a time, each in the same k order.
template <class T, int W, int R>
[[gnu::always_inline]] inline void dense(const T* a, const T* b, T* c, uint64_t x, uint64_t y,
                                         uint64_t z) noexcept {
  constexpr uint64_t kCols = 2 * W;
  const uint64_t full = z / kCols;
  for (uint64_t p = 0; p < full; ++p) {
    const T* panel = b + p * y * kCols;
    uint64_t i = 0;
    for (; i + R <= x; i += R) tile<T, W, R>(a, panel, c, i, p * kCols, y, z);
    for (; i < x; ++i) tile<T, W, 1>(a, panel, c, i, p * kCols, y, z);
  }
  const uint64_t tail = z - full * kCols;
  const T* rest = b + full * y * kCols;
  for (uint64_t i = 0; i < x; ++i) {
    for (uint64_t j = 0; j < tail; ++j) {
      T s = 0;
      for (uint64_t k = 0; k < y; ++k) {
        const T p = a[i * y + k] * rest[k * tail + j];
        s = s + p;
      }
      c[i * z + full * kCols + j] = s;
    }
  }
}

__attribute__((target("avx512f"))) void f64_avx512(const double* a, const double* b, double* c,
                                                   uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<double, 8, 6>(a, b, c, x, y, z);
}
__attribute__((target("avx2"))) void f64_avx2(const double* a, const double* b, double* c,
                                              uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<double, 4, 6>(a, b, c, x, y, z);
}
void f64_sse2(const double* a, const double* b, double* c, uint64_t x, uint64_t y,
              uint64_t z) noexcept {
  dense<double, 2, 4>(a, b, c, x, y, z);
}
__attribute__((target("avx512f"))) void f32_avx512(const float* a, const float* b, float* c,
                                                   uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<float, 16, 6>(a, b, c, x, y, z);
}
__attribute__((target("avx2"))) void f32_avx2(const float* a, const float* b, float* c,
                                              uint64_t x, uint64_t y, uint64_t z) noexcept {
  dense<float, 8, 6>(a, b, c, x, y, z);
}
void f32_sse2(const float* a, const float* b, float* c, uint64_t x, uint64_t y,
              uint64_t z) noexcept {
  dense<float, 4, 4>(a, b, c, x, y, z);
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

uint64_t matmul_panel_width(MatmulPath path, bool f32) noexcept {
  if (!matmul_path_available(path)) path = matmul_best_path();
  const uint64_t lanes = path == MatmulPath::Avx512 ? 8 : path == MatmulPath::Avx2 ? 4 : 2;
  return 2 * lanes * (f32 ? 2 : 1);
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
