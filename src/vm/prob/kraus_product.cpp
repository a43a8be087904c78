// Σ K ρ Kᴴ through cblas_zgemm. Each product runs on the calling thread: a task is the
// unit of parallelism here, so the library's own threads are switched off once.
#include "vm/prob/kraus_product.hpp"

#include <cblas.h>

#include <cstring>
#include <mutex>

#include "platform/fatal.hpp"

namespace tuvo::vm {

namespace {

void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

void kraus_product(const double* kraus, uint64_t m, uint64_t n, const double* rho, double* out,
                   double* scratch) noexcept {
  if (n == 0) return;
  if (n >= (uint64_t{1} << 31)) fatal("matrix side beyond the dense product");
  if (m == 0) {
    std::memset(out, 0, static_cast<size_t>(2 * n * n) * sizeof(double));
    return;
  }
  single_threaded_blas();
  const blasint side = static_cast<blasint>(n);
  const double one[2] = {1, 0}, zero[2] = {0, 0};
  const uint64_t block = 2 * n * n;
  for (uint64_t l = 0; l < m; ++l) {
    const double* k = kraus + l * block;
    // scratch = K ρ, then out (+)= scratch Kᴴ.
    cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, side, side, side, one, k, side, rho,
                side, zero, scratch, side);
    cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasConjTrans, side, side, side, one, scratch, side,
                k, side, l == 0 ? zero : one, out, side);
  }
}

}  // namespace tuvo::vm
