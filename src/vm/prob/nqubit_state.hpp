// The payloads of the quantum kinds: a multi-qubit density matrix and the measurement,
// operation and observable values over it. Each holds one shared complex tensor.
//
// Every matrix these values hold is a fresh row-major complex tensor that the operations
// below made, so the products can hand its elements to the dense kernels as they are. The
// helpers here read any two-dimensional tensor through its shape, strides and offset
// instead (a real element type reads with imaginary part 0), since user tensors are their
// input. All eigenvalues come from one routine, cyclic complex Jacobi rotations, whose
// sweeps, thresholds and index order are fixed: positivity tests, distances and the
// separability answer depend on them, not only on the exact spectrum.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct CancelFlag;

struct NqubitState {
  Rc<Tensor> tensor;  // [n, n]
};
struct Povm {
  Rc<Tensor> tensor;  // [m, n, n]: the effect matrices
};
struct Channel {
  Rc<Tensor> tensor;  // [m, n, n]: the Kraus operators
};
struct Observable {
  Rc<Tensor> tensor;  // [n, n]
};

// Tolerance of every matrix test (symmetry, eigenvalues, trace, completeness).
inline constexpr double kMatrixTolerance = 1e-9;
// The largest side a validated density matrix may have.
inline constexpr uint64_t kMaxDensitySide = 1024;

struct MatrixEntry {
  double re = 0;
  double im = 0;
};

// Entry (i, j) of a two-dimensional tensor; indices outside it are a broken invariant.
MatrixEntry matrix_entry(const Tensor& t, uint64_t i, uint64_t j) noexcept;
// A new row-major complex [n, n] copy of a two-dimensional tensor, charged to the heap.
Expected<Tensor, ErrorCode> to_complex_matrix(const Rc<Heap>& heap, const Tensor& t);
// The sum of the real parts of the diagonal.
double matrix_trace(const Tensor& t) noexcept;
// Re T_ij and Re T_ji within the tolerance, Im T_ij and -Im T_ji too, for every i <= j.
bool is_hermitian(const Tensor& t) noexcept;

// The eigenvalues of the Hermitian matrix in `a` (n × n interleaved (re, im), row-major,
// overwritten) into `eigenvalues` (n values, in index order, not sorted): at most 50 sweeps
// of cyclic Jacobi rotations, stopping when the off-diagonal sum of squares is at most
// 1e-24. The cancel flag, when given, is read before every sweep that still has work
// (19 when raised).
[[nodiscard]] ErrorCode hermitian_eigenvalues(double* a, uint64_t n, double* eigenvalues,
                                              const CancelFlag* cancel = nullptr) noexcept;

// Whether every eigenvalue of the square tensor is at least -1e-9, over heap-charged working
// buffers (n² × 16 bytes for the matrix, 8n for the eigenvalues): 16 when a size overflows
// or a charge is refused, 19 when the machine is cancelled meanwhile.
Expected<bool, ErrorCode> is_positive_semidefinite(Vm& vm, const Tensor& t);

// The 2 × 2 density matrix of a two-level state.
Expected<Tensor, ErrorCode> state_density_matrix(const Rc<Heap>& heap, BinaryState s);

// The side n of a quantum value's [.., n, n] matrix.
inline uint64_t matrix_side(const Tensor& t) noexcept { return t.rank == 0 ? 0 : t.shape[t.rank - 1]; }

// Register values of the quantum kinds, all four side-data links empty.
Slot nqubit_state_slot(Tensor t);

}  // namespace tuvo::vm
