// State tensors: batches of density matrices in one complex tensor with the state flag, made
// from nested arrays, combined block by block, measured under a POVM and transformed by a
// channel. The last three record a tape node while the machine records for differentiation.
#include <cmath>
#include <utility>

#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/quantum_calls.hpp"
#include "vm/prob/quantum_work.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_args.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Builds and combines tensors flagged is_state, whose n × n blocks lie one after another as
// interleaved real and imaginary doubles. host_state_tensor checks the numbers of each block
// before it hands a tensor out; host_append, host_measure and host_transform take the flag as
// given and check only kinds and shapes. Those three allocate the result, compute it block by
// block from the operands and finish in hand_out, which attaches the tape node. The entry points
// report failure by error code and write `out` only as their last step.
bool is_state_tensor(const Value& v) {
  return v.is(Variant::Tensor) && v.get<Variant::Tensor>()->is_state;
}

// The number of n × n blocks of a tensor whose last two extents are n (else 0 blocks and
// false).
bool block_count(const Tensor& t, uint64_t n, uint64_t* blocks) {
  // `*blocks` is written only on success, so callers start it at 0. The product runs over the
  // leading extents alone: shape {3, 4, 2, 2} gives 12 blocks, and a plain n × n matrix gives 1.
  if (t.rank < 2 || t.shape[t.rank - 1] != n || t.shape[t.rank - 2] != n) return false;
  uint64_t k = 1;
  for (uint64_t d = 0; d + 2 < t.rank; ++d) k *= t.shape[d];
  *blocks = k;
  return true;
}

// Symmetric, positive semidefinite and of unit trace, for one real n × n block.
Expected<bool, ErrorCode> valid_block(Vm& vm, const double* block, uint64_t n, EigenWork& work) {
  // Compares the real parts of each mirrored pair once. The negated `<=` makes a NaN difference
  // fail, which a plain `>` would let through.
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t k = j + 1; k < n; ++k) {
      if (!(std::fabs(block[2 * (j * n + k)] - block[2 * (k * n + j)]) <= kMatrixTolerance)) {
        return false;
      }
    }
  }
  // The eigenvalue run works from a copy in `work`, so one work area serves all blocks in turn and
  // the tensor's own data stays as the source for the trace below.
  for (uint64_t i = 0; i < 2 * n * n; ++i) work.matrix[i] = block[i];
  if (ErrorCode e = run_eigenvalues(vm, work, n); e != ErrorCode::Ok) return unexpected(e);
  // Rounding can push a zero eigenvalue slightly negative, so values down to minus the tolerance
  // pass; NaN does not.
  for (uint64_t i = 0; i < n; ++i) {
    if (!(work.values[i] >= -kMatrixTolerance)) return false;
  }
  double trace = 0;
  for (uint64_t i = 0; i < n; ++i) trace += block[2 * (i * n + i)];
  return std::fabs(trace - 1) <= kMatrixTolerance;
}

// The result slot, with its tape node when the machine is recording.
ErrorCode hand_out(Vm& vm, Tensor t, TapeOp op, const Slot* args, Slot& out) {
  // Reads args[0] and args[1], so it serves only calls with two operands. `out` is assigned after
  // the recording has succeeded, so a failed record leaves it untouched.
  Slot result = tensor_slot(std::move(t));
  if (vm.recording) {
    if (ErrorCode e = record_tape_node(vm, op, args[0], &args[1], -1, result.derivation);
        e != ErrorCode::Ok) {
      return e;
    }
  }
  out = std::move(result);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode host_state_tensor(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  auto shape = nested_array_shape(vm.heap, args[0].value, 0);
  if (!shape) return shape.error();
  const std::vector<uint64_t>& s = shape->extents;
  const uint64_t rank = s.size();
  if (rank < 2 || s[rank - 1] != s[rank - 2]) return ErrorCode::InvalidParameters;
  const uint64_t n = s[rank - 1];
  // A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4 and is
  // refused. The n < 2 test is still needed, because 0 and 1 would pass the bit test.
  if (n < 2 || (n & (n - 1)) != 0 || n > kMaxDensitySide) return ErrorCode::InvalidParameters;
  auto t = tensor_new(vm.heap, rank, s, DType::Complex);
  if (!t) return t.error();
  t->is_state = true;
  uint64_t position = 0;
  if (ErrorCode e = tensor_fill_from_nested(args[0].value, *t, &position); e != ErrorCode::Ok) {
    return e;
  }
  // `position` counts the elements filled in, so anything but the full element count means the
  // nested array does not match the tensor's shape.
  if (position != tensor_element_count(*t)) return ErrorCode::InvalidParameters;
  uint64_t blocks = 0;
  // The result can be ignored: the last two extents were already found equal to n.
  block_count(*t, n, &blocks);
  auto work = new_eigen_work(vm.heap, n);
  if (!work) return work.error();
  const double* v = complex_data(*t);
  // Block b starts 2 × b × n × n doubles in, for example at 24 for b = 3 and n = 2. One invalid
  // block rejects the whole tensor.
  for (uint64_t b = 0; b < blocks; ++b) {
    auto ok = valid_block(vm, v + 2 * b * n * n, n, *work);
    if (!ok) return ok.error();
    if (!*ok) return ErrorCode::InvalidState;
  }
  out = tensor_slot(std::move(*t));
  return ErrorCode::Ok;
}

// Combines matching 2 × 2 blocks: the probabilities join as pa + pb - pa × pb, and the normalised
// coherences are averaged and scaled back to the new probability. Two blocks with p = 0.5 and
// off-diagonal 0.5 have coherence 1 each, so the result has p = 0.75 and off-diagonal
// sqrt(0.1875), about 0.433.
ErrorCode host_append(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!is_state_tensor(args[0].value) || !is_state_tensor(args[1].value)) return ErrorCode::Type;
  const Tensor& a = *args[0].value.get<Variant::Tensor>();
  const Tensor& b = *args[1].value.get<Variant::Tensor>();
  uint64_t blocks = 0;
  // The shapes must be identical; a single block is not spread over a batch.
  if (a.shape != b.shape || !block_count(a, 2, &blocks) || !a.is_complex || !b.is_complex) {
    return ErrorCode::InvalidParameters;
  }
  auto t = tensor_new(vm.heap, a.rank, a.shape, DType::Complex);
  if (!t) return t.error();
  t->is_state = true;
  auto ea = complex_elements(vm.heap, a);
  if (!ea) return ea.error();
  auto eb = complex_elements(vm.heap, b);
  if (!eb) return eb.error();
  double* o = complex_data(*t);
  // P(1) and the coherence of one block.
  auto read = [](const double* block, double* p, double* d_re, double* d_im) {
    *p = block[0];
    const double c = *p * (1 - *p);
    *d_re = *d_im = 0;
    // At p = 0 or 1 the root would be zero, so the coherence stays 0 instead of being divided by
    // it.
    if (c > 0) {
      const double root = std::sqrt(c);
      *d_re = block[2] / root;
      *d_im = block[3] / root;
    }
  };
  // A 2 × 2 complex block takes 8 doubles, hence the stride; block[2] and block[3] are the upper
  // off-diagonal entry.
  for (uint64_t k = 0; k < blocks; ++k) {
    double pa, ar, ai, pb, br, bi;
    read(ea->data + 8 * k, &pa, &ar, &ai);
    read(eb->data + 8 * k, &pb, &br, &bi);
    const double p = pa + pb - pa * pb;
    const double scale = std::sqrt(p * (1 - p));
    const double o_re = scale * (ar + br) / 2, o_im = scale * (ai + bi) / 2;
    double* block = o + 8 * k;
    block[0] = p;
    block[2] = o_re;
    block[3] = o_im;
    block[4] = o_re;
    // The lower off-diagonal entry is the conjugate of the upper one. The zero test keeps a
    // negative zero out of the result.
    block[5] = o_im == 0 ? 0.0 : -o_im;
    block[6] = 1 - p;
  }
  return hand_out(vm, std::move(*t), TapeOp::Append, args, out);
}

// Gives the probability of each effect for each block as the real part of the trace of state times
// effect. The batch extents stay and the effect count becomes the last one: states {5, 2, 2} under
// effects {3, 2, 2} give {5, 3}.
ErrorCode host_measure(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!is_state_tensor(args[0].value) || !args[1].value.is(Variant::Povm)) return ErrorCode::Type;
  const Tensor& s = *args[0].value.get<Variant::Tensor>();
  const Tensor& effects = *args[1].value.get<Variant::Povm>()->tensor;
  const uint64_t n = matrix_side(s);
  uint64_t blocks = 0, effect_count = 0;
  if (!block_count(s, n, &blocks) || effects.rank != 3 || !block_count(effects, n, &effect_count)) {
    return ErrorCode::InvalidParameters;
  }
  const uint64_t m = effect_count;
  std::vector<uint64_t> shape(s.shape.begin(), s.shape.end() - 2);
  shape.push_back(m);
  auto t = tensor_new(vm.heap, shape.size(), shape, DType::F64);
  if (!t) return t.error();
  auto es = complex_elements(vm.heap, s);
  if (!es) return es.error();
  auto ee = complex_elements(vm.heap, effects);
  if (!ee) return ee.error();
  double* o = reinterpret_cast<double*>(fresh_bytes(t->buffer));
  for (uint64_t k = 0; k < blocks; ++k) {
    const double* rho = es->data + 2 * k * n * n;
    for (uint64_t e = 0; e < m; ++e) {
      const double* eff = ee->data + 2 * e * n * n;
      double sum = 0;
      // The trace of a product needs no full matrix product: it sums rho(i, j) × eff(j, i), so the
      // effect is read with its indices swapped. For diagonals (0.3, 0.7) and (1, 0) this gives
      // 0.3.
      for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = 0; j < n; ++j) {
          sum += rho[2 * (i * n + j)] * eff[2 * (j * n + i)] -
                 rho[2 * (i * n + j) + 1] * eff[2 * (j * n + i) + 1];
        }
      }
      o[k * m + e] = sum;
    }
  }
  return hand_out(vm, std::move(*t), TapeOp::Measure, args, out);
}

// Applies the channel's operators to each block through kraus_blocks. The operators must form a
// rank 3 tensor with the same side n as the state, and the result keeps the state's shape.
ErrorCode host_transform(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!is_state_tensor(args[0].value) || !args[1].value.is(Variant::Channel)) {
    return ErrorCode::Type;
  }
  const Tensor& s = *args[0].value.get<Variant::Tensor>();
  const Tensor& ops = *args[1].value.get<Variant::Channel>()->tensor;
  const uint64_t n = matrix_side(s);
  uint64_t blocks = 0, op_count = 0;
  if (!block_count(s, n, &blocks) || ops.rank != 3 || !block_count(ops, n, &op_count)) {
    return ErrorCode::InvalidParameters;
  }
  auto t = tensor_new(vm.heap, s.rank, s.shape, DType::Complex);
  if (!t) return t.error();
  // The flag lets the result go straight into another append, measure or transform; the blocks are
  // not run through valid_block again.
  t->is_state = true;
  if (ErrorCode e = kraus_blocks(vm.heap, ops, op_count, s, blocks, n, *t); e != ErrorCode::Ok) {
    return e;
  }
  return hand_out(vm, std::move(*t), TapeOp::Transform, args, out);
}

}  // namespace tuvo::vm
