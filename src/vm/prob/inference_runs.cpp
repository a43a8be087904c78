// The three inference algorithms: random-walk Metropolis, mean-field Gaussian variational
// inference with reparameterised gradients, and one-step SMC with systematic resampling.
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "platform/fatal.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/inference.hpp"
#include "vm/tensor/grad_calls.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_arith.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Runs the three samplers over a model function and fills a PosteriorParts with mean, variance,
// steps, seed and, for two of them, the samples. They share one pattern: convert the counts,
// allocate f64 working tensors, charge the instruction budget, draw random numbers, call the
// model, and record steps. All randomness comes from the generator state in the Vm, so the order
// of draws and model calls is part of the result for a given seed. Working tensors are contiguous
// from offset 0, which lets the loops use plain indices. An error from the model or an allocation
// ends the run at once.
constexpr double kScale = 0.1;
// This is ln 0.1, so run_vi starts with a standard deviation of 0.1, equal to kScale.
constexpr double kLogSigma0 = -2.3025850929940455;
// The fixed step of run_vi's gradient descent, used for both the mean and the log of the standard
// deviation.
constexpr double kLearningRate = 0.01;

// A count held as a double, as an integer; false when it does not fit.
bool to_count(double v, uint64_t& out) {
  // Written as !(v >= 0) so that NaN is refused too. The upper bound has to be tested before the
  // cast, because converting a double outside the range of uint64_t is undefined.
  if (!(v >= 0) || v >= 18446744073709551616.0) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// Charges one instruction for a step, whatever its size. The test comes before the increment, so a
// refused step adds nothing.
ErrorCode charge_step(Vm& vm) {
  if (vm.instructions >= vm.instruction_limit) return ErrorCode::BudgetExhausted;
  vm.instructions += 1;
  return ErrorCode::Ok;
}

// Gaussian draws exactly as next_gaussian makes them (the polar method over next_unit), with
// the generator's state kept in a local for a batch and stored back when the batch ends. No
// other draw may happen while a batch is open.
class GaussianBatch {
 public:
  explicit GaussianBatch(Vm& vm) : vm_(vm), state_(vm.rng_state), increment_(vm.rng_increment) {}
  // Hands the advanced state back to the machine. A draw made directly on the Vm while the batch
  // is open would start from the old state, repeat numbers, and then be overwritten here, hence
  // the narrow scopes around each batch.
  ~GaussianBatch() { vm_.rng_state = state_; }
  GaussianBatch(const GaussianBatch&) = delete;
  GaussianBatch& operator=(const GaussianBatch&) = delete;
  double next() {
    for (;;) {
      const double x = 2 * unit() - 1;
      const double y = 2 * unit() - 1;
      const double s = x * x + y * y;
      // Rejecting s = 0 avoids the log of zero and a division by zero, and rejecting s >= 1 keeps
      // the point inside the unit disc. With x = 0.6 and y = 0, s is 0.36 and the result is about
      // 1.43. The second Gaussian that y could give is dropped, so no value is carried between
      // calls.
      if (s > 0 && s < 1) return x * std::sqrt(-2 * std::log(s) / s);
    }
  }

 private:
  // A 32-bit draw divided by 2^32 lies in [0, 1), so 2 * unit() - 1 lies in [-1, 1).
  double unit() { return static_cast<double>(pcg32_draw(state_, increment_)) / 4294967296.0; }
  Vm& vm_;
  uint64_t state_;
  const uint64_t increment_;
};

// Both helpers take a storage index and add no offset, so they suit the contiguous tensors a run
// makes, not an arbitrary view from the caller.
double get(const Tensor& t, uint64_t j) { return tensor_get_f64(t, j); }
void set(Tensor& t, uint64_t j, double v) { tensor_set_real(t.buffer, DType::F64, j, v); }

// The first `n` elements of an f64 tensor that a run made (contiguous from offset 0), for the
// loops that touch every element of every step.
const double* f64_elements(const Tensor& t, uint64_t n) {
  if (n == 0) return nullptr;
  // A mismatch is fatal, not an error code, because these tensors are made by the run itself and
  // user input should not be able to cause one. With n = 0 the result is null, which the
  // zero-length loops do not read.
  if (t.dtype != DType::F64 || t.offset != 0 || !t.buffer || t.buffer->bytes.size() / 8 < n)
    fatal("inference run: not an f64 working tensor");
  return reinterpret_cast<const double*>(t.buffer->bytes.data());
}
double* f64_elements_mut(Tensor& t, uint64_t n) {
  if (n == 0) return nullptr;
  if (t.dtype != DType::F64 || t.offset != 0 || !t.buffer) {
    fatal("inference run: not an f64 working tensor");
  }
  std::span<double> all = state_f64_mut(t.buffer);
  if (all.size() < n) fatal("inference run: working tensor too short");
  return all.data();
}

// Takes the rank and shape but not the element type, so parameters of another type still get f64
// working tensors.
Expected<Tensor, ErrorCode> f64_like(Vm& vm, const Tensor& shape_of) {
  return tensor_new(vm.heap, shape_of.rank, shape_of.shape, DType::F64);
}

// A fresh row-major f64 copy of the tensor's elements.
Expected<Tensor, ErrorCode> f64_copy(Vm& vm, const Tensor& source) {
  // Flattened first, because the plain indices in the loop below hold for contiguous elements
  // alone. An f64 source is finished here; another type is converted element by element.
  auto flat = tensor_copy_contiguous(vm.heap, source);
  if (!flat) return flat;
  if (flat->dtype == DType::F64) return flat;
  auto out = f64_like(vm, source);
  if (!out) return out;
  const uint64_t n = tensor_element_count(source);
  for (uint64_t j = 0; j < n; ++j) set(*out, j, get(*flat, j));
  return out;
}

Expected<Rc<SharedArray>, ErrorCode> new_steps(Vm& vm, uint64_t capacity) {
  auto array = new_array_with_capacity(vm.heap, capacity);
  if (!array) return unexpected(array.error());
  return make_rc<SharedArray>(std::move(*array));
}

// Per-column mean and population variance over the rows of a [rows, w] tensor. The rows are
// walked in order with a running sum per column, which adds each column's values in the same
// order as a walk down the column.
ErrorCode column_moments(Vm& vm, const Tensor& rows_of, uint64_t rows, uint64_t w,
                         const Tensor& shape_of, PosteriorParts& out) {
  // Divides by the number of rows, not by rows - 1: a column holding 1 and 3 gives mean 2 and
  // variance 1. `rows` must be at least 1, which both callers ensure.
  auto mean = f64_like(vm, shape_of);
  if (!mean) return mean.error();
  auto variance = f64_like(vm, shape_of);
  if (!variance) return variance.error();
  uint64_t total = 0;
  if (!checked_mul(rows, w, &total)) return ErrorCode::Oom;
  const double* x = f64_elements(rows_of, total);
  double* m = f64_elements_mut(*mean, w);
  double* v = f64_elements_mut(*variance, w);
  const double count = static_cast<double>(rows);
  for (uint64_t j = 0; j < w; ++j) m[j] = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const double* row = x + r * w;
    for (uint64_t j = 0; j < w; ++j) m[j] += row[j];
  }
  for (uint64_t j = 0; j < w; ++j) {
    m[j] /= count;
    v[j] = 0;
  }
  // A second pass is needed because the deviations are taken from the finished means.
  for (uint64_t r = 0; r < rows; ++r) {
    const double* row = x + r * w;
    for (uint64_t j = 0; j < w; ++j) {
      const double d = row[j] - m[j];
      v[j] += d * d;
    }
  }
  for (uint64_t j = 0; j < w; ++j) v[j] /= count;
  out.mean = make_rc<Tensor>(std::move(*mean));
  out.variance = make_rc<Tensor>(std::move(*variance));
  return ErrorCode::Ok;
}

// The tensors a run hands to the model, one per call. A tensor given back is used again once
// nothing but the pool holds it or its buffer (the model kept no reference, no view and no
// weak handle), so a model that keeps nothing costs no tensor per call; one it keeps is never
// written again.
class WorkTensors {
 public:
  // Keeps a reference to `shape_of`, so that tensor must outlive the pool.
  WorkTensors(Vm& vm, const Tensor& shape_of) : vm_(vm), shape_of_(shape_of) {}
  Expected<Rc<Tensor>, ErrorCode> take() {
    // Moving a tensor out leaves its slot null, which give() can then fill. If the spares are all
    // still held elsewhere, a new tensor is made, so the caller can write to the result freely.
    for (Rc<Tensor>& t : spare_) {
      if (t && unshared(t)) return std::move(t);
    }
    auto made = f64_like(vm_, shape_of_);
    if (!made) return unexpected(made.error());
    return make_rc<Tensor>(std::move(*made));
  }
  void give(Rc<Tensor> t) {
    for (Rc<Tensor>& slot : spare_) {
      if (!slot) {
        slot = std::move(t);
        return;
      }
    }
    // Full: the oldest goes, the rest move up.
    for (size_t i = 1; i < spare_.size(); ++i) spare_[i - 1] = std::move(spare_[i]);
    spare_.back() = std::move(t);
  }

 private:
  // A strong count of 1 is the pool's own handle. Weak handles count as well, since one could be
  // turned into a strong handle later. The buffer is checked separately because a view is another
  // Tensor object over the same buffer.
  static bool unshared(const Rc<Tensor>& t) {
    return t.strong_count() == 1 && t.weak_count() == 0 && t->buffer &&
           t->buffer.strong_count() == 1 && t->buffer.weak_count() == 0 && !t->buffer->cell &&
           !t->device_buffer;
  }
  Vm& vm_;
  const Tensor& shape_of_;
  std::array<Rc<Tensor>, 4> spare_;
};

// Returns the run's reservation on every path.
class Reservation {
 public:
  explicit Reservation(Vm& vm) : vm_(vm) {}
  // The amount is remembered after a successful reservation, so a refused one gives nothing back.
  // Call it once per object, as bytes_ holds a single amount.
  ErrorCode take(uint64_t n) {
    ErrorCode e = reserve_inference_bytes(vm_, n);
    if (e == ErrorCode::Ok) bytes_ = n;
    return e;
  }
  ~Reservation() {
    if (bytes_ > 0) release_inference_bytes(vm_, bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  Vm& vm_;
  uint64_t bytes_ = 0;
};

}  // namespace

ErrorCode run_mcmc(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                   double samples, double burn_in, uint32_t dest, PosteriorParts& out) {
  uint64_t s = 0, b = 0;
  // With b < s at least one sample is kept, so column_moments has a row to divide by.
  if (!to_count(samples, s) || !to_count(burn_in, b) || b >= s) return ErrorCode::Oom;
  const uint64_t w = tensor_element_count(initial);
  const uint64_t kept = s - b;
  // Checked before kept * w is used as a size and in row offsets, where wrapping would give a
  // buffer too small for the writes.
  if (w != 0 && kept > std::numeric_limits<uint64_t>::max() / w) return ErrorCode::Oom;
  auto current = f64_copy(vm, initial);
  if (!current) return current.error();
  const std::array<uint64_t, 2> rows_shape = {kept, w};
  auto rows = tensor_new(vm.heap, 2, rows_shape, DType::F64);
  if (!rows) return rows.error();
  auto steps = new_steps(vm, s);
  if (!steps) return steps.error();
  Rc<Tensor> cur = make_rc<Tensor>(std::move(*current));
  double logp = 0;
  // The starting point needs a score before the loop, since the first proposal is compared with
  // it.
  if (ErrorCode e = eval_log_density(vm, model, cur, data, dest, logp); e != ErrorCode::Ok)
    return e;
  double* const kept_rows = f64_elements_mut(*rows, kept * w);
  StepRecordParts parts;
  if (ErrorCode e = step_record_parts(vm, initial, data, parts); e != ErrorCode::Ok) return e;
  WorkTensors work(vm, initial);
  for (uint64_t t = 0; t < s; ++t) {
    if (ErrorCode e = charge_step(vm); e != ErrorCode::Ok) return e;
    auto proposal = work.take();
    if (!proposal) return proposal.error();
    {
      const double* c = f64_elements(*cur, w);
      double* p = f64_elements_mut(**proposal, w);
      // The batch must close before the model call and next_unit below, which may draw from the
      // machine's own generator state.
      GaussianBatch draws(vm);
      for (uint64_t j = 0; j < w; ++j) p[j] = c[j] + kScale * draws.next();
    }
    double next = 0;
    if (ErrorCode e = eval_log_density(vm, model, *proposal, data, dest, next); e != ErrorCode::Ok)
      return e;
    const double delta = next - logp;
    bool accept = delta >= 0;
    // A proposal that scores lower is accepted with probability exp(delta): going from -2.5 to
    // -3.5 gives about 0.37. The uniform number is drawn in this case alone, so an uphill move
    // uses no draw. If delta is NaN both comparisons are false and the current point stays.
    if (!accept) accept = next_unit(vm) < std::exp(delta);
    if (accept) {
      // The replaced point goes back to the pool. `cur` and `logp` must change together, because
      // the next comparison assumes logp is the score of cur.
      work.give(std::exchange(cur, std::move(*proposal)));
      logp = next;
    } else {
      work.give(std::move(*proposal));
    }
    // Steps before b are recorded but kept out of the samples. With s = 5 and b = 2, steps 2 to 4
    // fill rows 0 to 2. After a rejection the current point is written again, and that repetition
    // is what gives likelier points more weight.
    if (t >= b) {
      const double* c = f64_elements(*cur, w);
      double* row = kept_rows + (t - b) * w;
      for (uint64_t j = 0; j < w; ++j) row[j] = c[j];
    }
    if (ErrorCode e = record_infer_step(vm, **steps, t, *cur, parts, logp); e != ErrorCode::Ok)
      return e;
  }
  if (ErrorCode e = column_moments(vm, *rows, kept, w, initial, out); e != ErrorCode::Ok) return e;
  out.steps = std::move(*steps);
  out.samples = make_rc<Tensor>(std::move(*rows));
  out.seed = vm.seed;
  return ErrorCode::Ok;
}

ErrorCode run_vi(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                 double iterations, uint32_t dest, PosteriorParts& out) {
  uint64_t iters = 0;
  if (!to_count(iterations, iters)) return ErrorCode::Oom;
  const uint64_t w = tensor_element_count(initial);
  // theta keeps the starting parameters as the fixed centre that mu is pulled towards, so it must
  // be a separate copy from mu, which is updated in place.
  auto theta = f64_copy(vm, initial);
  if (!theta) return theta.error();
  auto mu = f64_copy(vm, initial);
  if (!mu) return mu.error();
  auto log_sigma = f64_like(vm, initial);
  if (!log_sigma) return log_sigma.error();
  auto eps = f64_like(vm, initial);
  if (!eps) return eps.error();
  auto sigma = f64_like(vm, initial);
  if (!sigma) return sigma.error();
  auto steps = new_steps(vm, iters);
  if (!steps) return steps.error();
  // The log is what gets updated, so the standard deviation exp(log_sigma) cannot turn negative.
  for (uint64_t j = 0; j < w; ++j) set(*log_sigma, j, kLogSigma0);
  StepRecordParts parts;
  if (ErrorCode e = step_record_parts(vm, initial, data, parts); e != ErrorCode::Ok) return e;
  for (uint64_t t = 0; t < iters; ++t) {
    if (ErrorCode e = charge_step(vm); e != ErrorCode::Ok) return e;
    // z is handed to the model and the gradient, so each step gets its own.
    auto z = f64_like(vm, initial);
    if (!z) return z.error();
    for (uint64_t j = 0; j < w; ++j) {
      // The point is mu + sd * e: 1 + 0.1 * 2 gives 1.2. The noise and the standard deviation are
      // saved because the gradient below has to use the values that produced this z.
      const double e = next_gaussian(vm);
      const double sd = std::exp(get(*log_sigma, j));
      set(*eps, j, e);
      set(*sigma, j, sd);
      set(*z, j, get(*mu, j) + sd * e);
    }
    const Slot z_slot = tensor_slot(std::move(*z));
    Slot prediction;
    const std::array<Slot, 1> call_args = {z_slot};
    if (ErrorCode e = call_function_passing_failure(vm, model, std::span<const Slot>(call_args),
                                                    dest, prediction);
        e != ErrorCode::Ok)
      return e;
    if (!prediction.value.is(Variant::Tensor)) return ErrorCode::Type;
    const Rc<Tensor> p = prediction.value.share<Variant::Tensor>();
    if (p->is_complex || p->rank != data.rank || p->shape != data.shape) return ErrorCode::Type;
    // Prediction minus data is the derivative of half the squared error with respect to the
    // prediction. Passing it to vjp_call at the same z carries it back through the model, giving
    // the gradient g with respect to the parameters.
    auto residual = tensor_elementwise(vm.heap, *p, data, static_cast<uint32_t>(ArithMode::Sub));
    if (!residual) return residual.error();
    const std::array<Slot, 3> vjp_args = {Slot(Value::function(model)), z_slot,
                                          tensor_slot(std::move(*residual))};
    Slot g_slot;
    if (ErrorCode e = vjp_call(vm, vjp_args.data(), 3, dest, g_slot); e != ErrorCode::Ok) return e;
    if (!g_slot.value.is(Variant::Tensor)) return ErrorCode::Type;
    // The gradient may come back as a strided view, and get() reads plain indices, so it is made
    // contiguous first.
    auto g = tensor_copy_contiguous(vm.heap, *g_slot.value.share<Variant::Tensor>());
    if (!g) return g.error();
    for (uint64_t j = 0; j < w; ++j) {
      const double gj = get(*g, j);
      const double sd = get(*sigma, j);
      // The term mu - theta is the pull of a unit Gaussian centred on the starting parameters.
      const double grad_mu = gj + (get(*mu, j) - get(*theta, j));
      // The first part follows from z = mu + sd * eps, and sd * sd - 1 comes from the divergence
      // from the unit Gaussian. With no gradient from the data and sd = 0.1 it is -0.99, so
      // log_sigma rises by 0.0099; the pull vanishes at sd = 1.
      const double grad_log_sigma = gj * sd * get(*eps, j) + sd * sd - 1;
      set(*mu, j, get(*mu, j) - kLearningRate * grad_mu);
      set(*log_sigma, j, get(*log_sigma, j) - kLearningRate * grad_log_sigma);
    }
    double logp = 0;
    // Scores the updated mean, not the sampled z, so the value matches the parameters stored in
    // the record.
    if (ErrorCode e = eval_log_density(vm, model, *mu, data, dest, logp); e != ErrorCode::Ok)
      return e;
    // Empties the destination register, so the top frame does not hold a value from this step's
    // calls there. The checks cover a machine with no frame and a frame with fewer registers.
    if (vm.frames.size() > 0) {
      Frame& top = vm.frames.back();
      if (dest < top.registers.size()) top.registers[dest] = Slot();
    }
    if (ErrorCode e = record_infer_step(vm, **steps, t, *mu, parts, logp); e != ErrorCode::Ok)
      return e;
  }
  auto variance = f64_like(vm, initial);
  if (!variance) return variance.error();
  // Doubling the log squares the standard deviation: ln 0.1 gives a variance of 0.01.
  for (uint64_t j = 0; j < w; ++j) set(*variance, j, std::exp(2 * get(*log_sigma, j)));
  out.mean = make_rc<Tensor>(std::move(*mu));
  out.variance = make_rc<Tensor>(std::move(*variance));
  out.steps = std::move(*steps);
  out.seed = vm.seed;
  return ErrorCode::Ok;
}

ErrorCode run_smc(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                  double particles, uint32_t dest, PosteriorParts& out) {
  uint64_t n = 0;
  if (!to_count(particles, n) || n == 0) return ErrorCode::Oom;
  const uint64_t w = tensor_element_count(initial);
  // These two checks keep n * w and n * 8 below from wrapping.
  if (w != 0 && n > std::numeric_limits<uint64_t>::max() / w) return ErrorCode::Oom;
  if (n > std::numeric_limits<uint64_t>::max() / 8) return ErrorCode::Oom;
  auto theta = f64_copy(vm, initial);
  if (!theta) return theta.error();
  const std::array<uint64_t, 2> rows_shape = {n, w};
  auto cloud = tensor_new(vm.heap, 2, rows_shape, DType::F64);
  if (!cloud) return cloud.error();
  // The weights live in a std::vector outside the machine's heap, so their bytes are charged to
  // the limit before it is sized. Declared before the vector, the guard is destroyed after it and
  // gives the bytes back once the memory is freed.
  Reservation reservation(vm);
  if (ErrorCode e = reservation.take(n * 8); e != ErrorCode::Ok) return e;
  std::vector<double> weight;
  weight.resize(static_cast<size_t>(n));
  auto steps = new_steps(vm, 1);
  if (!steps) return steps.error();
  if (ErrorCode e = charge_step(vm); e != ErrorCode::Ok) return e;
  const double* th = f64_elements(*theta, w);
  double* const points = f64_elements_mut(*cloud, n * w);
  {
    // The whole cloud is drawn before the first model call, so random draws made by the model
    // cannot change the particles.
    GaussianBatch draws(vm);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < w; ++j) points[i * w + j] = th[j] + kScale * draws.next();
  }
  double total = 0;
  WorkTensors work(vm, initial);
  for (uint64_t i = 0; i < n; ++i) {
    // The model may keep what it is given: a particle it kept is not written again.
    auto particle = work.take();
    if (!particle) return particle.error();
    double* q = f64_elements_mut(**particle, w);
    for (uint64_t j = 0; j < w; ++j) q[j] = points[i * w + j];
    double logp = 0;
    if (ErrorCode e = eval_log_density(vm, model, *particle, data, dest, logp); e != ErrorCode::Ok)
      return e;
    work.give(std::move(*particle));
    // The log-density is at most 0, so a weight is at most 1, and a very poor fit such as -800
    // underflows to 0.
    weight[i] = std::exp(logp);
    total += weight[i];
  }
  // Catches a total of 0, when all weights underflow, as well as NaN, before the division below.
  if (!std::isfinite(total) || !(total > 0)) return ErrorCode::InvalidParameters;
  for (double& x : weight) x /= total;
  auto resampled = tensor_new(vm.heap, 2, rows_shape, DType::F64);
  if (!resampled) return resampled.error();
  double* const picked = f64_elements_mut(*resampled, n * w);
  const double count = static_cast<double>(n);
  // One random number serves the whole resampling: the targets are u0, u0 + 1/n, u0 + 2/n and so
  // on. With weights 0.1, 0.7, 0.2 and u0 = 0.2 they are about 0.2, 0.53 and 0.87, which pick
  // particles 1, 1 and 2. As the targets rise, k and c carry over from one to the next and the
  // weights are walked once.
  const double u0 = next_unit(vm) / count;
  uint64_t k = 0;
  double c = 0;
  for (uint64_t l = 0; l < n; ++l) {
    const double target = u0 + static_cast<double>(l) / count;
    while (k < n && target > c) c += weight[k++];
    // k has moved one past the chosen particle, hence the step back. It is still 0 when the first
    // target is exactly 0, which picks particle 0. If rounding leaves the sum just under a target,
    // k stops at n and the last particle is used.
    const uint64_t from = k > 0 ? k - 1 : 0;
    for (uint64_t j = 0; j < w; ++j) picked[l * w + j] = points[from * w + j];
  }
  // Must come before the record, which reads out.mean. The resampled rows count equally, because
  // the weights are already expressed by how often a particle was picked.
  if (ErrorCode e = column_moments(vm, *resampled, n, w, initial, out); e != ErrorCode::Ok) return e;
  if (ErrorCode e = record_infer_step(vm, **steps, 0, *out.mean, initial, data, 0.0); e != ErrorCode::Ok)
    return e;
  out.steps = std::move(*steps);
  out.samples = make_rc<Tensor>(std::move(*resampled));
  out.seed = vm.seed;
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
