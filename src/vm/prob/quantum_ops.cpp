// Measurement, operation and observable values, and the operations that combine states with
// them or with each other.
#include <cmath>
#include <utility>
#include <vector>

#include "vm/values/managed_objects.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/quantum_calls.hpp"
#include "vm/prob/quantum_work.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Builds measurements, channels and observables from matrices, and computes products, reductions,
// outcomes and distances of density matrices. The three constructors check the mathematical
// conditions once, so the operations test just kinds, sides and numeric ranges. Operands are read
// as interleaved (re, im) doubles in row-major order, often straight from the argument's own
// buffer, so results go to newly made storage. Operations that need a spectrum fill a working
// matrix and run the eigenvalue solver on it. `out` is assigned as the last step, after everything
// that can fail.
constexpr const char* kArrayPoisoned = "array lock poisoned";

template <Variant V>
const Tensor& matrix_of(const Slot& s) {
  // The caller must have checked the slot's kind already. The reference points into the slot's
  // payload, so it is valid only while the argument lives.
  return *s.value.get<V>()->tensor;
}

template <Variant V>
Slot quantum_slot(Tensor t) {
  using Payload = payload_t<V>;
  return Slot(Value::shared<V>(make_rc<Payload>(Payload{make_rc<Tensor>(std::move(t))})));
}

bool is_square(const Tensor& t, uint64_t n) {
  return t.rank == 2 && t.shape[0] == n && t.shape[1] == n;
}

// The elements of a list of n × n tensors copied into one complex [m, n, n] tensor, read
// under the list's lock. `positive` adds the positivity test of every element.
Expected<Tensor, ErrorCode> stack_matrices(Vm& vm, const Value& list, bool positive) {
  SharedArray& array = *list.get<Variant::Array>();
  // The guard is held until return, because `items`, `head` and the element references all point
  // into the locked list and its slot count sizes the result.
  auto guard = array.lock.lock(kArrayPoisoned);
  const AccountedVec<Slot>& items = array.object.slots();
  const uint64_t m = items.size();
  if (m == 0) return unexpected(ErrorCode::InvalidParameters);
  const Value& first = items[0].value;
  if (!first.is(Variant::Tensor)) return unexpected(ErrorCode::Type);
  const Tensor& head = *first.get<Variant::Tensor>();
  if (head.rank != 2 || head.shape[0] != head.shape[1]) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  // The first element fixes n, and the loop holds every element to it, so each fills exactly one n
  // × n block.
  const uint64_t n = head.shape[0];
  const uint64_t shape[3] = {m, n, n};
  auto out = tensor_new(vm.heap, 3, shape, DType::Complex);
  if (!out) return out;
  double* o = complex_data(*out);
  for (uint64_t k = 0; k < m; ++k) {
    const Value& v = items[k].value;
    if (!v.is(Variant::Tensor)) return unexpected(ErrorCode::Type);
    const Tensor& e = *v.get<Variant::Tensor>();
    if (!is_square(e, n)) return unexpected(ErrorCode::InvalidParameters);
    // This has to pass before the positivity test and the copy, which both read the elements.
    if (ErrorCode c = check_device_storage(vm.heap, e); c != ErrorCode::Ok) return unexpected(c);
    if (positive) {
      auto psd = is_positive_semidefinite(vm, e);
      if (!psd) return unexpected(psd.error());
      if (!*psd) return unexpected(ErrorCode::InvalidParameters);
    }
    // Block k starts 2 k n² doubles in: with n = 2, element 1 starts at double 8.
    copy_matrix_entries(e, n, o + 2 * k * n * n);
  }
  return out;
}

// A NaN compares false here, so a matrix with NaN entries fails both completeness checks below.
bool near(double value, double target) { return std::fabs(value - target) <= kMatrixTolerance; }

// Whether the effects sum to the identity.
bool complete(const double* e, uint64_t m, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      double re = 0, im = 0;
      for (uint64_t k = 0; k < m; ++k) {
        // Entry (i, j) is added across all m effects before it is compared. diag(1, 0) and diag(0,
        // 1) give 1 at both diagonal places and 0 elsewhere, so they pass; either one alone leaves
        // a diagonal 0 and fails.
        re += e[2 * ((k * n + i) * n + j)];
        im += e[2 * ((k * n + i) * n + j) + 1];
      }
      if (!near(re, i == j ? 1 : 0) || !near(im, 0)) return false;
    }
  }
  return true;
}

// Whether Σ K_lᴴ K_l is the identity.
bool trace_preserving(const double* k, uint64_t m, uint64_t n) {
  for (uint64_t t = 0; t < n; ++t) {
    for (uint64_t u = 0; u < n; ++u) {
      double re = 0, im = 0;
      // Entry (t, u) is the conjugate of column t times column u, added over the operators. For
      // K_0 = diag(1, 0.6) and a K_1 whose one nonzero entry is 0.8 at (0, 1), entry (1, 1) is
      // 0.36 + 0.64 = 1 and entry (0, 1) is 0, so the pair passes.
      for (uint64_t l = 0; l < m; ++l) {
        const double* op = k + 2 * l * n * n;
        for (uint64_t i = 0; i < n; ++i) {
          const double a_re = op[2 * (i * n + t)], a_im = op[2 * (i * n + t) + 1];
          const double b_re = op[2 * (i * n + u)], b_im = op[2 * (i * n + u) + 1];
          // conj(a) b
          re += a_re * b_re + a_im * b_im;
          im += a_re * b_im - a_im * b_re;
        }
      }
      if (!near(re, t == u ? 1 : 0) || !near(im, 0)) return false;
    }
  }
  return true;
}

// Σ_ij Re(ρ_ij M_ji) over two n × n interleaved matrices.
double real_trace_of_product(const double* rho, const double* m, uint64_t n) {
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      const double* a = rho + 2 * (i * n + j);
      // The second matrix is read transposed, which gives the trace without forming the product.
      // The imaginary part is left out because it is zero, up to rounding, for Hermitian operands.
      // diag(0.25, 0.75) with diag(1, -1) gives 0.25 - 0.75 = -0.5.
      const double* b = m + 2 * (j * n + i);
      sum += a[0] * b[0] - a[1] * b[1];
    }
  }
  return sum;
}

// The qubit count: how often n halves before reaching 1.
uint64_t qubit_count(uint64_t n) {
  uint64_t q = 0;
  // Halving stops at an odd factor: 8 gives 3, while 12 stops at 3 and gives 2.
  while (n > 1 && n % 2 == 0) {
    n /= 2;
    ++q;
  }
  return q;
}

// The number of leading qubits of a split: an integer with 1 <= k < q, else 39.
Expected<uint64_t, ErrorCode> split_qubits(const Value& v, uint64_t side) {
  const double k = v.as_number();
  // k must leave at least one qubit on both sides of the split. A side of 8 has 3 qubits, so 1 and
  // 2 are accepted; a side of 2 has one qubit and accepts no k. The bound also keeps the later
  // shift by k below 64.
  if (!std::isfinite(k) || k != std::floor(k) || k < 1 ||
      k >= static_cast<double>(qubit_count(side))) {
    return unexpected(ErrorCode::InvalidParameters);
  }
  return static_cast<uint64_t>(k);
}

Expected<Tensor, ErrorCode> new_square(Vm& vm, uint64_t n) {
  const uint64_t shape[2] = {n, n};
  return tensor_new(vm.heap, 2, shape, DType::Complex);
}

// The eigenvalues of a working matrix that `fill` writes.
template <class Fill>
Expected<EigenWork, ErrorCode> eigenvalues_of(Vm& vm, uint64_t n, Fill fill) {
  auto work = new_eigen_work(vm.heap, n);
  if (!work) return work;
  // `fill` writes to the charged buffer, so the solver is handed that buffer and not operands that
  // may be borrowed from arguments.
  fill(work->matrix.get());
  if (ErrorCode e = run_eigenvalues(vm, *work, n); e != ErrorCode::Ok) return unexpected(e);
  return work;
}

// A state and the split of its index that a number k names (Algorithms of the qubit split).
struct Split {
  uint64_t n = 0, da = 0, db = 0;
  ComplexElements elements;
};
Expected<Split, ErrorCode> read_split(Vm& vm, const Slot* args) {
  if (!args[0].value.is(Variant::NqubitState) || !args[1].value.is_number()) {
    return unexpected(ErrorCode::Type);
  }
  const Tensor& rho = matrix_of<Variant::NqubitState>(args[0]);
  Split s;
  s.n = matrix_side(rho);
  auto k = split_qubits(args[1].value, s.n);
  if (!k) return unexpected(k.error());
  // An index of the full matrix is a db + b, with a from the k leading qubits and b from the rest.
  // For n = 8 and k = 1, da = 2 and db = 4, so index 5 means a = 1, b = 1.
  s.da = uint64_t{1} << *k;
  s.db = s.n / s.da;
  auto e = complex_elements(vm.heap, rho);
  if (!e) return unexpected(e.error());
  s.elements = std::move(*e);
  return s;
}

// The elements of two operands of one side n.
struct Operands {
  ComplexElements a, b;
};
// Either result may point into its tensor, so both tensors must outlive the operands. Sides are
// not compared here; callers that need equal sides check them first.
Expected<Operands, ErrorCode> read_operands(Vm& vm, const Tensor& a, const Tensor& b) {
  auto ea = complex_elements(vm.heap, a);
  if (!ea) return unexpected(ea.error());
  auto eb = complex_elements(vm.heap, b);
  if (!eb) return unexpected(eb.error());
  return Operands{std::move(*ea), std::move(*eb)};
}

bool both_states(const Slot* args) {
  return args[0].value.is(Variant::NqubitState) && args[1].value.is(Variant::NqubitState);
}

}  // namespace

ErrorCode host_povm(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  auto t = stack_matrices(vm, args[0].value, true);
  if (!t) return t.error();
  // Positivity was tested per element while stacking; the sum can be tested only once every effect
  // is in place.
  if (!complete(complex_data(*t), t->shape[0], t->shape[1])) return ErrorCode::InvalidParameters;
  out = quantum_slot<Variant::Povm>(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_channel(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Array)) return ErrorCode::Type;
  auto t = stack_matrices(vm, args[0].value, false);
  if (!t) return t.error();
  // Single operators need not be positive or Hermitian, hence the `false` above; only their
  // combined sum is constrained.
  if (!trace_preserving(complex_data(*t), t->shape[0], t->shape[1])) {
    return ErrorCode::InvalidParameters;
  }
  out = quantum_slot<Variant::Channel>(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_observable(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Tensor)) return ErrorCode::Type;
  const Tensor& t = *args[0].value.get<Variant::Tensor>();
  if (t.rank != 2 || t.shape[0] != t.shape[1]) return ErrorCode::InvalidParameters;
  // The storage check comes before the Hermitian test, which reads the elements.
  if (ErrorCode e = check_device_storage(vm.heap, t); e != ErrorCode::Ok) return e;
  if (!is_hermitian(t)) return ErrorCode::InvalidParameters;
  auto copy = to_complex_matrix(vm.heap, t);
  if (!copy) return copy.error();
  out = quantum_slot<Variant::Observable>(std::move(*copy));
  return ErrorCode::Ok;
}

ErrorCode host_tensor_product(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!both_states(args)) return ErrorCode::Type;
  const Tensor& a = matrix_of<Variant::NqubitState>(args[0]);
  const Tensor& b = matrix_of<Variant::NqubitState>(args[1]);
  const uint64_t na = matrix_side(a), nb = matrix_side(b);
  uint64_t n;
  // A wrapped product would give a tensor too small for the loops below, so overflow is refused
  // before the shape is built.
  if (!checked_mul(na, nb, &n)) return ErrorCode::Oom;
  auto t = new_square(vm, n);  // refuses an overflowing or oversized result before allocating
  if (!t) return t.error();
  auto e = read_operands(vm, a, b);
  if (!e) return e.error();
  const double *ea = e->a.data, *eb = e->b.data;
  double* o = complex_data(*t);
  for (uint64_t ia = 0; ia < na; ++ia) {
    for (uint64_t ja = 0; ja < na; ++ja) {
      const double x_re = ea[2 * (ia * na + ja)], x_im = ea[2 * (ia * na + ja) + 1];
      for (uint64_t ib = 0; ib < nb; ++ib) {
        // Entry (ia, ja) of the first state scales a whole copy of the second, placed at row ia nb
        // + ib and column ja nb + jb. For two 2 × 2 states, ia = 1, ja = 1, ib = 0 starts at row
        // 2, column 2 of the 4 × 4 result, which is double 20.
        double* row = o + 2 * ((ia * nb + ib) * n + ja * nb);
        const double* y = eb + 2 * ib * nb;
        for (uint64_t jb = 0; jb < nb; ++jb) {
          row[2 * jb] = x_re * y[2 * jb] - x_im * y[2 * jb + 1];
          row[2 * jb + 1] = x_re * y[2 * jb + 1] + x_im * y[2 * jb];
        }
      }
    }
  }
  out = nqubit_state_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_partial_trace(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  auto split = read_split(vm, args);
  if (!split) return split.error();
  const uint64_t n = split->n, da = split->da, db = split->db;
  const double* rho = split->elements.data;
  auto t = new_square(vm, da);
  if (!t) return t.error();
  double* o = complex_data(*t);
  for (uint64_t a = 0; a < da; ++a) {
    for (uint64_t c = 0; c < da; ++c) {
      double re = 0, im = 0;
      for (uint64_t b = 0; b < db; ++b) {
        // Keeps the leading qubits and sums over the trailing index b, which must be equal in row
        // and column. For the two-qubit state with 0.5 at (0, 0), (0, 3), (3, 0) and (3, 3), a = c
        // = 0 adds entries (0, 0) and (1, 1) to 0.5, while a = 0, c = 1 adds (0, 2) and (1, 3) to
        // 0, so the result is diag(0.5, 0.5).
        const double* x = rho + 2 * ((a * db + b) * n + c * db + b);
        re += x[0];
        im += x[1];
      }
      o[2 * (a * da + c)] = re;
      o[2 * (a * da + c) + 1] = im;
    }
  }
  out = nqubit_state_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_measure_with(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::NqubitState) || !args[1].value.is(Variant::Povm)) {
    return ErrorCode::Type;
  }
  const Tensor& rho = matrix_of<Variant::NqubitState>(args[0]);
  const Tensor& effects = matrix_of<Variant::Povm>(args[1]);
  const uint64_t n = matrix_side(rho), m = effects.shape[0];
  if (matrix_side(effects) != n) return ErrorCode::InvalidParameters;
  auto e = read_operands(vm, rho, effects);
  if (!e) return e.error();
  std::vector<Slot> numbers;
  numbers.reserve(m);
  for (uint64_t k = 0; k < m; ++k) {
    // The numbers keep the order of the effects and are stored as computed, without clamping or
    // rescaling.
    numbers.push_back(Slot(Value::number(real_trace_of_product(e->a.data, e->b.data + 2 * k * n * n, n))));
  }
  SlotResult array = array_value_from_slots(vm.heap, std::move(numbers));
  if (!array.ok()) return array.error();
  out = std::move(array.slot);
  return ErrorCode::Ok;
}

ErrorCode host_apply_to(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::Channel) || !args[1].value.is(Variant::NqubitState)) {
    return ErrorCode::Type;
  }
  const Tensor& ops = matrix_of<Variant::Channel>(args[0]);
  const Tensor& rho = matrix_of<Variant::NqubitState>(args[1]);
  const uint64_t n = matrix_side(ops), m = ops.shape[0];
  if (matrix_side(rho) != n) return ErrorCode::InvalidParameters;
  auto t = new_square(vm, n);
  if (!t) return t.error();
  // The state is passed as a batch of one block. The channel is the first argument here, whereas
  // measuring and expectation take the state first.
  if (ErrorCode e = kraus_blocks(vm.heap, ops, m, rho, 1, n, *t); e != ErrorCode::Ok) return e;
  out = nqubit_state_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_expect(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!args[0].value.is(Variant::NqubitState) || !args[1].value.is(Variant::Observable)) {
    return ErrorCode::Type;
  }
  const Tensor& rho = matrix_of<Variant::NqubitState>(args[0]);
  const Tensor& o = matrix_of<Variant::Observable>(args[1]);
  const uint64_t n = matrix_side(rho);
  if (matrix_side(o) != n) return ErrorCode::InvalidParameters;
  auto e = read_operands(vm, rho, o);
  if (!e) return e.error();
  out = Slot(Value::number(real_trace_of_product(e->a.data, e->b.data, n)));
  return ErrorCode::Ok;
}

ErrorCode host_mix(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!both_states(args) || !args[2].value.is_number()) return ErrorCode::Type;
  const double x = args[2].value.as_number();
  // The finite test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(x) || x < 0 || x > 1) return ErrorCode::InvalidParameters;
  const Tensor& a = matrix_of<Variant::NqubitState>(args[0]);
  const Tensor& b = matrix_of<Variant::NqubitState>(args[1]);
  const uint64_t n = matrix_side(a);
  if (matrix_side(b) != n) return ErrorCode::InvalidParameters;
  auto t = new_square(vm, n);
  if (!t) return t.error();
  auto e = read_operands(vm, a, b);
  if (!e) return e.error();
  double* o = complex_data(*t);
  // x weights the first state and 1 - x the second. As both weights are non-negative and add to 1,
  // trace and positivity carry over, so the result needs no new validation. Real and imaginary
  // parts scale alike, so one loop covers all 2 n² doubles.
  for (uint64_t i = 0; i < 2 * n * n; ++i) o[i] = x * e->a.data[i] + (1 - x) * e->b.data[i];
  out = nqubit_state_slot(std::move(*t));
  return ErrorCode::Ok;
}

ErrorCode host_trace_distance(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  if (!both_states(args)) return ErrorCode::Type;
  const Tensor& a = matrix_of<Variant::NqubitState>(args[0]);
  const Tensor& b = matrix_of<Variant::NqubitState>(args[1]);
  const uint64_t n = matrix_side(a);
  if (matrix_side(b) != n) return ErrorCode::InvalidParameters;
  auto e = read_operands(vm, a, b);
  if (!e) return e.error();
  auto work = eigenvalues_of(vm, n, [&](double* d) {
    // The difference of two Hermitian matrices is Hermitian, as the solver requires, though it is
    // generally not positive.
    for (uint64_t i = 0; i < 2 * n * n; ++i) d[i] = e->a.data[i] - e->b.data[i];
  });
  if (!work) return work.error();
  double sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += std::fabs(work->values[i]);
  // diag(1, 0) against diag(0, 1) has eigenvalues 1 and -1, so the distance is 0.5 × 2 = 1; equal
  // states give 0.
  out = Slot(Value::number(0.5 * sum));
  return ErrorCode::Ok;
}

ErrorCode host_is_separable(Vm& vm, const Slot* args, uint64_t, Slot& out) {
  auto split = read_split(vm, args);
  if (!split) return split.error();
  const uint64_t n = split->n, da = split->da, db = split->db;
  const double* rho = split->elements.data;
  // The partial transpose over the trailing part: (a db + b, c db + d) <- (a db + d, c db + b).
  auto work = eigenvalues_of(vm, n, [&](double* pt) {
    for (uint64_t a = 0; a < da; ++a) {
      for (uint64_t b = 0; b < db; ++b) {
        for (uint64_t c = 0; c < da; ++c) {
          for (uint64_t d = 0; d < db; ++d) {
            // Swaps b and d and leaves a and c alone. In the state with 0.5 at the four corners of
            // a 4 × 4 matrix, entry (0, 3) moves to (1, 2) and (3, 0) to (2, 1). Rows 1 and 2 then
            // form a block with zero diagonal and an eigenvalue of -0.5, which reports
            // entanglement.
            const double* from = rho + 2 * ((a * db + d) * n + c * db + b);
            double* to = pt + 2 * ((a * db + b) * n + c * db + d);
            to[0] = from[0];
            to[1] = from[1];
          }
        }
      }
    }
  });
  if (!work) return work.error();
  bool negative = false;
  // Values between minus the tolerance and zero count as rounding, not as entanglement.
  for (uint64_t i = 0; i < n; ++i) negative = negative || work->values[i] < -kMatrixTolerance;
  // A negative eigenvalue proves entanglement for any split. Its absence proves separability for
  // two single qubits, but not for the larger splits that can occur here.
  const char* answer = negative ? "entangled" : (da == 2 && db == 2 ? "separable" : "inconclusive");
  auto text = new_string(*vm.heap, answer);
  if (!text) return text.error();
  out = Slot(Value::string(std::move(*text)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
