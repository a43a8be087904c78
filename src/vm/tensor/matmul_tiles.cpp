// Register-tiled product kernels (compiled without floating-point contraction, so no
// multiply and add is ever fused).
#include "vm/tensor/matmul_tiles.hpp"

#include <cstring>

namespace tuvo::vm {

namespace {

// Rows i … i+R−1 of C: full tiles of 2 × W columns in vector registers, the columns left
// over one output at a time, each in the same k order.
template <class T, int W, int R>
[[gnu::always_inline]] inline void row_block(const T* a, const T* b, T* c, uint64_t i,
                                             uint64_t y, uint64_t z) noexcept {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  constexpr uint64_t kCols = 2 * W;
  uint64_t j = 0;
  for (; j + kCols <= z; j += kCols) {
    V acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = V{};
    for (uint64_t k = 0; k < y; ++k) {
      V b0, b1;
      std::memcpy(&b0, b + k * z + j, sizeof(V));
      std::memcpy(&b1, b + k * z + j + W, sizeof(V));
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
  for (; j < z; ++j) {
    for (int r = 0; r < R; ++r) {
      T s = 0;
      for (uint64_t k = 0; k < y; ++k) {
        const T p = a[(i + r) * y + k] * b[k * z + j];
        s = s + p;
      }
      c[(i + r) * z + j] = s;
    }
  }
}

template <class T, int W, int R>
[[gnu::always_inline]] inline void dense(const T* a, const T* b, T* c, uint64_t x, uint64_t y,
                                         uint64_t z) noexcept {
  uint64_t i = 0;
  for (; i + R <= x; i += R) row_block<T, W, R>(a, b, c, i, y, z);
  for (; i < x; ++i) row_block<T, W, 1>(a, b, c, i, y, z);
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
