// Σ K ρ Kᴴ through the BLAS's zgemm. The library is loaded on first use, not linked: a
// linked OpenBLAS starts its thread pool when the program loads, which every run would pay
// for. Each product runs on the calling thread (a task is the unit of parallelism here), so
// the library's own threads are switched off at once. Without the library a plain loop
// computes the same product.
#include "vm/prob/kraus_product.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "platform/fatal.hpp"

namespace tuvo::vm {

namespace {

// The CBLAS constants zgemm is called with.
constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr int kConjTrans = 113;

using ZgemmFn = void (*)(int order, int transa, int transb, int m, int n, int k,
                         const void* alpha, const void* a, int lda, const void* b, int ldb,
                         const void* beta, void* c, int ldc);
using SetThreadsFn = void (*)(int);

ZgemmFn load_zgemm() {
  static ZgemmFn zgemm = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"libopenblas.so.0", "libopenblas.so"}) {
      void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto set_threads = reinterpret_cast<SetThreadsFn>(dlsym(lib, "openblas_set_num_threads"));
      auto fn = reinterpret_cast<ZgemmFn>(dlsym(lib, "cblas_zgemm"));
      if (fn == nullptr) {
        dlclose(lib);
        continue;
      }
      if (set_threads != nullptr) set_threads(1);
      zgemm = fn;  // the library stays loaded for the life of the process
      return;
    }
  });
  return zgemm;
}

// c = a · op(b) (+ c when accumulate), op(b) = b or bᴴ, all n × n interleaved complex.
void plain_product(const double* a, const double* b, bool conj_b, double* c, uint64_t n,
                   bool accumulate) noexcept {
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      double re = 0, im = 0;
      for (uint64_t k = 0; k < n; ++k) {
        const double ar = a[2 * (i * n + k)], ai = a[2 * (i * n + k) + 1];
        // op(b)[k][j]: b[k][j], or conj(b[j][k]).
        const double br = conj_b ? b[2 * (j * n + k)] : b[2 * (k * n + j)];
        const double bi = conj_b ? -b[2 * (j * n + k) + 1] : b[2 * (k * n + j) + 1];
        re += ar * br - ai * bi;
        im += ar * bi + ai * br;
      }
      double* out = c + 2 * (i * n + j);
      if (accumulate) {
        out[0] += re;
        out[1] += im;
      } else {
        out[0] = re;
        out[1] = im;
      }
    }
  }
}

void kraus_product_with(ZgemmFn zgemm, const double* kraus, uint64_t m, uint64_t n,
                        const double* rho, double* out, double* scratch) noexcept {
  if (n == 0) return;
  if (n >= (uint64_t{1} << 31)) fatal("matrix side beyond the dense product");
  if (m == 0) {
    std::memset(out, 0, static_cast<size_t>(2 * n * n) * sizeof(double));
    return;
  }
  const int side = static_cast<int>(n);
  const double one[2] = {1, 0}, zero[2] = {0, 0};
  const uint64_t block = 2 * n * n;
  for (uint64_t l = 0; l < m; ++l) {
    const double* k = kraus + l * block;
    // scratch = K ρ, then out (+)= scratch Kᴴ.
    if (zgemm != nullptr) {
      zgemm(kRowMajor, kNoTrans, kNoTrans, side, side, side, one, k, side, rho, side, zero,
            scratch, side);
      zgemm(kRowMajor, kNoTrans, kConjTrans, side, side, side, one, scratch, side, k, side,
            l == 0 ? zero : one, out, side);
    } else {
      plain_product(k, rho, false, scratch, n, false);
      plain_product(scratch, k, true, out, n, l != 0);
    }
  }
}

}  // namespace

void kraus_product(const double* kraus, uint64_t m, uint64_t n, const double* rho, double* out,
                   double* scratch) noexcept {
  kraus_product_with(load_zgemm(), kraus, m, n, rho, out, scratch);
}

void kraus_product_plain(const double* kraus, uint64_t m, uint64_t n, const double* rho,
                         double* out, double* scratch) noexcept {
  kraus_product_with(nullptr, kraus, m, n, rho, out, scratch);
}

}  // namespace tuvo::vm
