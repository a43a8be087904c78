// Density matrices: density_operator's checks in order, the two-level conversions both ways,
// the Jacobi eigenvalue routine against the library's own Hermitian solver, and the charged
// working buffers and cancellation of the positivity test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "quantum_support.hpp"
#include "vm/exec/vm.hpp"

// The Hermitian eigenvalue solver of the BLAS library the machine links (used only to check
// ours); column-major, with the hidden lengths of its two character arguments.
extern "C" void zheev_(const char* jobz, const char* uplo, const int* n, double* a,
                       const int* lda, double* w, double* work, const int* lwork, double* rwork,
                       int* info, size_t jobz_len, size_t uplo_len);

namespace tuvo::vm::density_test {
namespace {

using namespace quantum_testing;
// The matrix rows of the quantum helpers, not the dataset rows of the same name.
using quantum_testing::Rows;

using DensityOperator = QuantumCalls;

TEST_F(DensityOperator, PrintsTheValidatedMatrixAndConvertsBack) {
  Slot rho = state({{0.5, 0.5}, {0.5, 0.5}});
  EXPECT_EQ(text(rho), "[[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]");
  Slot from_state = ok(HostCall::density_operator, {Slot(Value::state({0.5, 1, 0}))});
  EXPECT_EQ(text(from_state), "[[[0.5, 0], [0.5, 0]], [[0.5, 0], [0.5, 0]]]");
  EXPECT_EQ(text(ok(HostCall::to_state, {from_state})), "state(p=0.5, d_re=1, d_im=0)");
  EXPECT_EQ(text(ok(HostCall::to_state, {state({{1, 0}, {0, 0}})})), "state(p=1, d_re=0, d_im=0)");
  EXPECT_EQ(text(state({{1}})), "[[[1, 0]]]");
}

TEST_F(DensityOperator, ComplexCoherenceRoundTrips) {
  // p = 0.36, d = 0.6 - 0.8i: o = 0.48 (0.6 - 0.8i).
  Slot rho = ok(HostCall::density_operator, {Slot(Value::state({0.36, 0.6, -0.8}))});
  const Tensor& t = matrix(rho);
  EXPECT_NEAR(entry(t, 0, 1).real(), 0.288, 1e-15);
  EXPECT_NEAR(entry(t, 0, 1).imag(), -0.384, 1e-15);
  EXPECT_EQ(entry(t, 1, 0), std::conj(entry(t, 0, 1)));
  EXPECT_NEAR(entry(t, 1, 1).real(), 0.64, 1e-15);
  BinaryState back = ok(HostCall::to_state, {rho}).value.as_state();
  EXPECT_NEAR(back.p, 0.36, 1e-15);
  EXPECT_NEAR(back.d_re, 0.6, 1e-12);
  EXPECT_NEAR(back.d_im, -0.8, 1e-12);
}

TEST_F(DensityOperator, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* what;
    Rows rows;
    ErrorCode code;
  };
  const Case cases[] = {
      {"trace 0.9", {{0.5, 0}, {0, 0.4}}, ErrorCode::InvalidState},
      {"negative eigenvalue", {{1.5, 0}, {0, -0.5}}, ErrorCode::InvalidState},
      {"side 3", {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}, ErrorCode::InvalidState},
      {"not square", {{1, 0}}, ErrorCode::InvalidState},
      {"not symmetric", {{0.5, 0.6}, {0.4, 0.5}}, ErrorCode::InvalidState},
      // Symmetric to within the tolerance passes the symmetry test, then fails the trace.
      {"trace checked last", {{0.5, 0.5 + 5e-10}, {0.5, 0.6}}, ErrorCode::InvalidState},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(HostCall::density_operator, {real(c.rows)}), c.code) << c.what;

  // The side limit comes before every content test: a 2048 zero matrix is refused with 39.
  Slot big = ok(HostCall::tensor_zeros, {nums({2048, 2048})});
  EXPECT_EQ(fails(HostCall::density_operator, {big}), ErrorCode::InvalidParameters);
  // A rank-1 tensor is not a square matrix.
  EXPECT_EQ(fails(HostCall::density_operator, {ok(HostCall::tensor, {nums({1})})}),
            ErrorCode::InvalidState);
  // A diagonal imaginary part may be at most 5e-10 in magnitude.
  EXPECT_EQ(fails(HostCall::density_operator, {complex({{C(0.5, 6e-10), 0}, {0, 0.5}})}),
            ErrorCode::InvalidState);
  Slot nearly = ok(HostCall::density_operator, {complex({{C(0.5, 4e-10), 0}, {0, 0.5}})});
  EXPECT_TRUE(nearly.value.is(Variant::NqubitState));
}

TEST_F(DensityOperator, KindsAndCounts) {
  EXPECT_EQ(fails(HostCall::density_operator, {num(1)}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::density_operator, {}), ErrorCode::Type);
  EXPECT_EQ(fails(HostCall::to_state, {real({{1, 0}, {0, 0}})}), ErrorCode::Type);
  Slot four = state(kron({{1, 0}, {0, 0}}, {{0, 0}, {0, 1}}));
  EXPECT_EQ(fails(HostCall::to_state, {four}), ErrorCode::InvalidParameters);
}

TEST_F(DensityOperator, ToStateNormalisesLooseNumbers) {
  // Coherence slightly above 1 is rescaled; further above it fails.
  const double p = 0.5, o = 0.5 * (1 + 5e-13);
  auto made = [&](double off) {
    auto made_tensor = tensor_new(vm->heap, 2, std::vector<uint64_t>{2, 2}, DType::Complex);
    Tensor t = std::move(*made_tensor);
    tensor_set_real(t.buffer, t.dtype, 0, p);
    tensor_set_real(t.buffer, t.dtype, 1, off);
    tensor_set_real(t.buffer, t.dtype, 3, 1 - p);
    return nqubit_state_slot(std::move(t));
  };
  BinaryState s = ok(HostCall::to_state, {made(o)}).value.as_state();
  EXPECT_EQ(s.d_re, 1);
  EXPECT_EQ(fails(HostCall::to_state, {made(0.6)}), ErrorCode::InvalidState);
}

// A random Hermitian matrix, row-major interleaved.
std::vector<double> random_hermitian(uint64_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(2 * n * n);
  for (uint64_t i = 0; i < n; ++i) {
    a[2 * (i * n + i)] = u(rng);
    for (uint64_t j = i + 1; j < n; ++j) {
      const double re = u(rng), im = u(rng);
      a[2 * (i * n + j)] = re;
      a[2 * (i * n + j) + 1] = im;
      a[2 * (j * n + i)] = re;
      a[2 * (j * n + i) + 1] = -im;
    }
  }
  return a;
}

std::vector<double> library_eigenvalues(std::vector<double> a, int n) {
  // Row-major A is column-major Aᵀ = conj(A), whose eigenvalues are A's.
  std::vector<double> w(n), rwork(std::max(1, 3 * n - 2));
  int lwork = -1, info = 0;
  double query[2];
  zheev_("N", "U", &n, a.data(), &n, w.data(), query, &lwork, rwork.data(), &info, 1, 1);
  lwork = static_cast<int>(query[0]);
  std::vector<double> work(2 * static_cast<size_t>(lwork));
  zheev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, rwork.data(), &info, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

TEST(HermitianEigenvalues, AgreeWithTheLibrarySolver) {
  std::mt19937_64 rng(4242);
  for (uint64_t n : {2, 3, 4, 7, 16, 33, 64}) {
    std::vector<double> a = random_hermitian(n, rng);
    double norm = 0;
    for (double v : a) norm += v * v;
    norm = std::sqrt(norm);
    std::vector<double> expected = library_eigenvalues(a, static_cast<int>(n));
    std::vector<double> got(n);
    ASSERT_EQ(hermitian_eigenvalues(a.data(), n, got.data()), ErrorCode::Ok);
    std::sort(got.begin(), got.end());
    for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], expected[i], 1e-10 * norm) << n << " " << i;
  }
}

TEST(HermitianEigenvalues, DiagonalIsReturnedInIndexOrderWithoutRotation) {
  const uint64_t n = 4;
  std::vector<double> a(2 * n * n, 0.0);
  const double diagonal[n] = {3, -1, 2.5, 0};
  for (uint64_t i = 0; i < n; ++i) a[2 * (i * n + i)] = diagonal[i];
  // Off-diagonal entries at the skip threshold do not rotate either.
  a[2 * 1] = 1e-12;
  a[2 * n] = 1e-12;
  const std::vector<double> before = a;
  std::vector<double> got(n);
  CancelFlag raised;
  raised.raise();  // no sweep runs, so the flag is never read
  ASSERT_EQ(hermitian_eigenvalues(a.data(), n, got.data(), &raised), ErrorCode::Ok);
  for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(got[i], diagonal[i]);
  EXPECT_EQ(a, before);
}

TEST(HermitianEigenvalues, ARaisedCancelFlagEndsTheSweeps) {
  std::mt19937_64 rng(7);
  std::vector<double> a = random_hermitian(8, rng);
  std::vector<double> got(8);
  CancelFlag raised;
  raised.raise();
  EXPECT_EQ(hermitian_eigenvalues(a.data(), 8, got.data(), &raised), ErrorCode::Cancelled);
}

TEST(HermitianEigenvalues, CancellingDuringALongComputation) {
  std::mt19937_64 rng(9);
  const uint64_t n = 320;
  std::vector<double> a = random_hermitian(n, rng);
  std::vector<double> got(n);
  CancelFlag flag;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    flag.raise();
  });
  const ErrorCode e = hermitian_eigenvalues(a.data(), n, got.data(), &flag);
  canceller.join();
  EXPECT_EQ(e, ErrorCode::Cancelled);
}

using PositiveSemidefinite = QuantumCalls;

TEST_F(PositiveSemidefinite, WorkingBuffersAreChargedAndReleased) {
  Slot t = real({{0.5, 0.5}, {0.5, 0.5}});
  const Tensor& m = matrix(t);
  const uint64_t before = heap_used(*vm->heap);
  auto yes = is_positive_semidefinite(*vm, m);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  EXPECT_EQ(heap_used(*vm->heap), before);
  auto no = is_positive_semidefinite(*vm, matrix(real({{1.5, 0}, {0, -0.5}})));
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);

  // Room for less than the 2 × 2 × 16 bytes of the working matrix: refused with 16.
  const uint64_t used = heap_used(*vm->heap);
  ASSERT_EQ(heap_set_limit(*vm->heap, used + 63), ErrorCode::Ok);
  auto refused = is_positive_semidefinite(*vm, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::Oom);
  EXPECT_EQ(heap_used(*vm->heap), used);
  // With the matrix and the eigenvalues (64 + 16 bytes) it runs.
  ASSERT_EQ(heap_set_limit(*vm->heap, used + 80), ErrorCode::Ok);
  EXPECT_TRUE(is_positive_semidefinite(*vm, m));
}

TEST_F(PositiveSemidefinite, ACancelledMachineEndsTheTestWith19) {
  Slot t = real({{0.5, 0.25}, {0.25, 0.5}});
  vm->cancel_flag->raise();
  auto r = is_positive_semidefinite(*vm, matrix(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace tuvo::vm::density_test
