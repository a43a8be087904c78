// The dense channel product: the loaded library and the plain stand-in loop must agree, and
// both must match Σ K ρ Kᴴ written out by hand.
#include "vm/prob/kraus_product.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace tuvo::vm::kraus_product_test {
namespace {

using Matrix = std::vector<double>;  // interleaved (re, im), row-major

// Random complex operators and a random ρ go through both product routines, and each result is
// compared entry by entry with a direct four-index sum. The operators lie one after another in a
// single array, and the caller supplies the output and a scratch buffer the size of one matrix. A
// second test covers the empty sum.
Matrix random_matrices(uint64_t count, uint64_t n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> d(-1, 1);
  Matrix m(2 * n * n * count);
  for (double& x : m) x = d(gen);
  return m;
}

// Σ K ρ Kᴴ with std::complex, the reference.
Matrix reference(const Matrix& kraus, uint64_t m, uint64_t n, const Matrix& rho) {
  using C = std::complex<double>;
  // Entry (i, j) takes two doubles starting at 2 * (i * n + j). For n = 2, entry (1, 0) is at
  // indices 4 and 5.
  auto at = [n](const double* base, uint64_t i, uint64_t j) {
    return C(base[2 * (i * n + j)], base[2 * (i * n + j) + 1]);
  };
  Matrix out(2 * n * n, 0.0);
  for (uint64_t l = 0; l < m; ++l) {
    const double* k = kraus.data() + l * 2 * n * n;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        C sum = 0;
        for (uint64_t a = 0; a < n; ++a)
          for (uint64_t b = 0; b < n; ++b) sum += at(k, i, a) * at(rho.data(), a, b) * std::conj(at(k, j, b));
        out[2 * (i * n + j)] += sum.real();
        out[2 * (i * n + j) + 1] += sum.imag();
      }
  }
  return out;
}

TEST(KrausProduct, LibraryAndPlainLoopMatchTheReference) {
  // The fixed seed gives the same matrices on each run, so a failure can be repeated.
  std::mt19937_64 gen(7);
  struct Case {
    uint64_t m, n;
  };
  for (Case c : {Case{1, 1}, Case{1, 2}, Case{3, 4}, Case{2, 7}, Case{4, 16}}) {
    SCOPED_TRACE(::testing::Message() << "m=" << c.m << " n=" << c.n);
    const Matrix kraus = random_matrices(c.m, c.n, gen);
    const Matrix rho = random_matrices(1, c.n, gen);
    const Matrix want = reference(kraus, c.m, c.n, rho);
    // The outputs start at 99 so that an entry left unwritten, or added to instead of overwritten,
    // shows up as a large error.
    Matrix fast(want.size(), 99.0), plain(want.size(), 99.0), scratch(want.size());
    kraus_product(kraus.data(), c.m, c.n, rho.data(), fast.data(), scratch.data());
    kraus_product_plain(kraus.data(), c.m, c.n, rho.data(), plain.data(), scratch.data());
    for (size_t i = 0; i < want.size(); ++i) {
      // The bound is absolute near zero and grows with the size of the expected entry, as the
      // routines may add in different orders and round differently.
      EXPECT_NEAR(fast[i], want[i], 1e-12 * (1 + std::fabs(want[i])));
      EXPECT_NEAR(plain[i], want[i], 1e-12 * (1 + std::fabs(want[i])));
    }
  }
}

TEST(KrausProduct, NoOperatorsGiveZero) {
  // A 2 by 2 complex matrix takes 8 doubles. With no operators the null pointer has nothing to
  // offer, but the old 5s in the output must still be replaced by zeros.
  Matrix rho(8, 1.0), out(8, 5.0), scratch(8);
  kraus_product(nullptr, 0, 2, rho.data(), out.data(), scratch.data());
  EXPECT_EQ(out, Matrix(8, 0.0));
  out.assign(8, 5.0);
  kraus_product_plain(nullptr, 0, 2, rho.data(), out.data(), scratch.data());
  EXPECT_EQ(out, Matrix(8, 0.0));
}

}  // namespace
}  // namespace tuvo::vm::kraus_product_test
