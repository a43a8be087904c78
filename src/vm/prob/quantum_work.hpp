// Working storage of the quantum operations: the charged buffers of an eigenvalue
// computation, and the elements of a tensor as interleaved (re, im) pairs in row-major
// order, read in place when the tensor already holds them so and copied otherwise.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "vm/values/heap.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/work_vec.hpp"

namespace tuvo::vm {

struct Vm;

// An n × n complex working matrix and its n eigenvalues, both charged.
struct EigenWork {
  WorkVec<double> matrix;  // 2 n² values
  WorkVec<double> values;  // n values
};
// 16 when n² × 16 bytes overflows or a charge is refused.
Expected<EigenWork, ErrorCode> new_eigen_work(const Rc<Heap>& heap, uint64_t n);
// The eigenvalues of the working matrix, reading the machine's cancel flag between sweeps.
[[nodiscard]] ErrorCode run_eigenvalues(Vm& vm, EigenWork& work, uint64_t n);

// The interleaved elements of a complex tensor the caller has just made.
inline double* complex_data(Tensor& t) noexcept {
  return reinterpret_cast<double*>(fresh_bytes(t.buffer));
}

// The entries of an n × n tensor as interleaved (re, im), row-major, into `out`.
void copy_matrix_entries(const Tensor& t, uint64_t n, double* out) noexcept;

// The elements of a tensor, every element as (re, im), in row-major order of its shape.
struct ComplexElements {
  const double* data = nullptr;
  WorkVec<double> copy;  // used when the tensor's own layout differs
};
// 16 when a copy is needed and refused.
Expected<ComplexElements, ErrorCode> complex_elements(const Rc<Heap>& heap, const Tensor& t);

// Σ K ρ Kᴴ of the m operators of `ops` ([m, n, n]) for each of the `blocks` n × n blocks of
// `states`, into the same blocks of the freshly made complex `out`; 16 when the scratch
// matrix or a copy of an operand is refused.
[[nodiscard]] ErrorCode kraus_blocks(const Rc<Heap>& heap, const Tensor& ops, uint64_t m,
                                     const Tensor& states, uint64_t blocks, uint64_t n,
                                     Tensor& out);

}  // namespace tuvo::vm
