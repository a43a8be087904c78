// Times the tensor kernels: elementwise add, mul and div of contiguous tensors (mul also in f16
// and bf16), a tensor times a number, a broadcast add, and the matrix product; each figure is
// the median of 5 runs. When OpenBLAS can be loaded its single-thread cblas_dgemm and
// cblas_sgemm run on the same data, and the ratio (ours ÷ peer) is printed.
// Usage: tensor_bench [json file of peer timings from numpy]
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/tensor/matmul_kernel.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_core.hpp"

using namespace tuvo::vm;

namespace {

// Sorts the five times and takes the middle one, so up to two slow runs cannot become the figure:
// 0.9, 0.5, 0.5, 0.6, 0.5 gives 0.5. Whatever run allocates and releases inside its body is part
// of the time.
double median_seconds(const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

// Fills a new tensor with values drawn from 1 up to 2, which keeps the divisors in the div
// benchmark away from zero. The generator is reseeded with 1 on each call, so two tensors of the
// same shape and type hold the same values. A failed allocation aborts, as no figure could follow.
Tensor random_tensor(const Rc<Heap>& heap, std::vector<uint64_t> shape, DType type) {
  auto t = tensor_new(heap, shape.size(), shape, type);
  if (!t) std::abort();
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(1, 2);
  const uint64_t n = tensor_element_count(*t);
  for (uint64_t i = 0; i < n; ++i) tensor_set_real(t->buffer, type, i, dist(rng));
  return std::move(*t);
}

using Dgemm = void (*)(int, int, int, int, int, int, double, const double*, int, const double*,
                       int, double, double*, int);
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                       float, float*, int);
using SetThreads = void (*)(int);

}  // namespace

int main() {
  // The shift is done in uint64_t because 16 << 30 (17179869184) does not fit a 32-bit int.
  auto heap = new_heap(uint64_t{16} << 30);
  std::printf("matmul kernel: %s\n",
              matmul_best_path() == MatmulPath::Avx512 ? "avx512"
              : matmul_best_path() == MatmulPath::Avx2 ? "avx2" : "sse2");
  const uint64_t n = 10'000'000;
  {
    Tensor a = random_tensor(heap, {n}, DType::F64), b = random_tensor(heap, {n}, DType::F64);
    // Indexed by the mode number passed to tensor_elementwise, so "sub" must keep its place
    // although mode 1 is not timed: modes 0, 2 and 3 print add, mul and div.
    const char* names[] = {"add", "sub", "mul", "div"};
    for (uint32_t mode : {0u, 2u, 3u}) {
      const double s = median_seconds([&] { (void)tensor_elementwise(heap, a, b, mode); });
      std::printf("elementwise f64 %s 1e7: %.4f s\n", names[mode], s);
    }
    std::printf("tensor × number f64 1e7: %.4f s\n",
                median_seconds([&] { (void)tensor_scalar_op(heap, a, 2, 2.5, false); }));
    Tensor fa = random_tensor(heap, {n}, DType::F32), fb = random_tensor(heap, {n}, DType::F32);
    std::printf("elementwise f32 add 1e7: %.4f s\n",
                median_seconds([&] { (void)tensor_elementwise(heap, fa, fb, 0); }));
    for (DType type : {DType::F16, DType::BF16}) {
      Tensor ha = random_tensor(heap, {n}, type), hb = random_tensor(heap, {n}, type);
      std::printf("elementwise %s mul 1e7: %.4f s\n", type == DType::F16 ? "f16" : "bf16",
                  median_seconds([&] { (void)tensor_elementwise(heap, ha, hb, 2); }));
    }
    // 10000 × 1000 is again 10^7 result elements, so this figure can be set against the f64 add
    // above; the 1000 elements of r are reused for each of the 10000 rows.
    Tensor m = random_tensor(heap, {10000, 1000}, DType::F64);
    Tensor r = random_tensor(heap, {1000}, DType::F64);
    std::printf("broadcast [1e4, 1e3] + [1e3]: %.4f s\n",
                median_seconds([&] { (void)tensor_elementwise(heap, m, r, 0); }));
  }
  // Tries the versioned library name first, then the plain one. If neither loads, the three
  // function pointers stay null and only our own times are printed.
  void* blas = dlopen("libopenblas.so.0", RTLD_NOW);
  if (!blas) blas = dlopen("libopenblas.so", RTLD_NOW);
  Dgemm dgemm = blas ? reinterpret_cast<Dgemm>(dlsym(blas, "cblas_dgemm")) : nullptr;
  Sgemm sgemm = blas ? reinterpret_cast<Sgemm>(dlsym(blas, "cblas_sgemm")) : nullptr;
  SetThreads threads = blas ? reinterpret_cast<SetThreads>(dlsym(blas, "openblas_set_num_threads")) : nullptr;
  // Has to come before the first peer call, so that the peer's runs are timed with the single
  // thread the output line names.
  if (threads) threads(1);
  if (!dgemm || !sgemm) std::printf("OpenBLAS not found: no peer for the matrix product\n");
  for (DType type : {DType::F64, DType::F32}) {
    Tensor a = random_tensor(heap, {512, 512}, type), b = random_tensor(heap, {512, 512}, type);
    const double ours = median_seconds([&] { (void)tensor_matmul_kernel(heap, a, b, type); });
    std::printf("matmul 512 %s: %.4f s", type == DType::F64 ? "f64" : "f32", ours);
    if (dgemm && sgemm) {
      // The peer works on plain 512 × 512 buffers with constant contents. Both precisions are
      // built on every pass, outside the timed lambda, so filling them does not count.
      std::vector<double> da(512 * 512, 1.5), db(512 * 512, 1.25), dc(512 * 512);
      std::vector<float> fa(512 * 512, 1.5f), fb(512 * 512, 1.25f), fc(512 * 512);
      const double peer = median_seconds([&] {
        if (type == DType::F64) {
          // The product is scaled by 1.0 and the old contents of dc by 0.0, so each of the five
          // runs overwrites the result instead of adding to it. The 512 after each pointer is the
          // distance between consecutive rows.
          dgemm(101, 111, 111, 512, 512, 512, 1.0, da.data(), 512, db.data(), 512, 0.0, dc.data(), 512);
        } else {
          sgemm(101, 111, 111, 512, 512, 512, 1.0f, fa.data(), 512, fb.data(), 512, 0.0f, fc.data(), 512);
        }
      });
      // Continues the line begun by our own figure, and the newline below ends it with or without
      // a peer. Ours at 0.012 s against 0.010 s prints ratio 1.20.
      std::printf("  OpenBLAS 1 thread: %.4f s  ratio %.2f", peer, ours / peer);
    }
    std::printf("\n");
  }
  // A batch of 64 matrices, each multiplied by the same b. By the schoolbook count, 64 × 128^3 is
  // 134217728 multiply-adds, the same as 512^3, so the time compares directly with the f64 figure
  // above and shows what batching costs or saves.
  Tensor a = random_tensor(heap, {64, 128, 128}, DType::F64);
  Tensor b = random_tensor(heap, {128, 128}, DType::F64);
  std::printf("matmul [64, 128, 128] . [128, 128] f64: %.4f s\n",
              median_seconds([&] { (void)tensor_matmul_kernel(heap, a, b, DType::F64); }));
  return 0;
}
