// The algorithm constructors, `infer`, the log-density and the step records.
#include "vm/prob/inference.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "vm/objects/capability.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/inference_algorithm.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/prob/shared_texts.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_elements.hpp"
#include "vm/tensor/tensor_values.hpp"
#include "vm/tensor/tensor_view.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm {

namespace {

// Validates the arguments of the algorithm constructors, packs the counts into an algorithm value,
// and on an infer call uses that value's name to choose a run and wraps what the run returns in a
// posterior value. The runs in turn call back into this code to score a parameter tensor against
// the data and to append step records. The Vm passed through carries the shared state: the heap,
// the memory limit and the total of reserved bytes. Step records need step_record_parts first,
// then record_infer_step for each step that reuses those parts.
constexpr uint64_t kAlgorithmReservation = 56;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A count of samples, particles or iterations: at least `low`, finite, integral, ≤ 2^64.
bool valid_count(double v, double low) {
  // A fraction such as 2.5 fails because floor gives 2, and NaN and the infinities fail too. The
  // upper bound is inclusive, so a count of exactly 2^64 makes an algorithm value; the run turns
  // it down later, when to_count converts it to uint64_t.
  return std::isfinite(v) && v >= low && v <= kTwoTo64 && std::floor(v) == v;
}

bool is_number(const Slot& s) { return s.value.is(Variant::Number); }

// An empty family leaves the family handle null. `out` is written after every step that can fail,
// so an error leaves the caller's slot as it was.
ErrorCode make_algorithm(Vm& vm, std::string_view name, std::string_view family, double count,
                         double burn_in, double iterations, Slot& out) {
  auto name_text = new_string(*vm.heap, name);
  if (!name_text) return name_text.error();
  Rc<StringObject> family_text;
  if (!family.empty()) {
    auto made = new_string(*vm.heap, family);
    if (!made) return made.error();
    family_text = std::move(*made);
  }
  // Reserved after both strings exist: this is the last step that returns an error, so no error
  // path leaves the bytes charged to the machine.
  if (ErrorCode e = reserve_inference_bytes(vm, kAlgorithmReservation); e != ErrorCode::Ok)
    return e;
  InferenceAlgorithm a;
  a.name = std::move(*name_text);
  a.family = std::move(family_text);
  a.count = count;
  a.burn_in = burn_in;
  a.iterations = iterations;
  out = Slot(Value::shared<Variant::InferenceAlgorithm>(make_rc<InferenceAlgorithm>(std::move(a))));
  return ErrorCode::Ok;
}

// The storage index of the k-th element in row-major order, through strides and offset.
uint64_t storage_index(const Tensor& t, uint64_t k) {
  // Peels coordinates off k from the last dimension to the first. For shape {2,3} with strides
  // {1,2}, k = 4 gives column 1 (adds 2), then row 1 (adds 1), so the result is offset + 3. An
  // extent of zero would divide by zero, so the tensor must have elements; eval_log_density
  // returns before this when there are none.
  uint64_t at = t.offset;
  for (uint64_t d = t.rank; d-- > 0;) {
    const uint64_t extent = t.shape[d];
    at += (k % extent) * t.strides[d];
    k /= extent;
  }
  return at;
}

// Tests the strides alone, not the offset, so callers still have to add `offset`. Shape {2,3}
// passes with strides {3,1} and fails with {1,2}.
bool is_contiguous(const Tensor& t) {
  uint64_t step = 1;
  for (uint64_t d = t.rank; d-- > 0;) {
    // The index along an extent of 1 is 0, so its stride does not affect any position and may hold
    // any value.
    if (t.shape[d] != 1 && t.strides[d] != step) return false;
    step *= t.shape[d];
  }
  return true;
}

// A contiguous copy of the tensor: the elements of a contiguous f64 tensor copied in one go,
// any other through tensor_copy_contiguous.
Expected<Tensor, ErrorCode> contiguous_copy(Vm& vm, const Tensor& source) {
  const uint64_t n = tensor_element_count(source);
  // The last test keeps the memcpy inside the source buffer: offset 2 with 3 elements needs 5
  // doubles, or 40 bytes. A tensor that fails any of these tests takes the general route.
  if (source.dtype != DType::F64 || source.device != Device::Cpu || source.device_buffer ||
      !source.buffer || !is_contiguous(source) || n == 0 ||
      source.buffer->bytes.size() / 8 < source.offset + n) {
    return tensor_copy_contiguous(vm.heap, source);
  }
  auto copy = tensor_new(vm.heap, source.rank, source.shape, DType::F64);
  if (!copy) return copy;
  // The offset counts elements, not bytes, so it is added after the cast to double.
  const double* from = reinterpret_cast<const double*>(source.buffer->bytes.data()) + source.offset;
  std::memcpy(state_f64_mut(copy->buffer).data(), from, n * sizeof(double));
  copy->is_state = source.is_state;
  return copy;
}

}  // namespace

ErrorCode reserve_inference_bytes(Vm& vm, uint64_t n) {
  return reserve_vm_bytes(*vm.heap, vm.memory_limit, vm.reserved_bytes, vm.reserved_allocations, n);
}

void release_inference_bytes(Vm& vm, uint64_t n) {
  // Stops at zero instead of wrapping: giving back 100 with 56 reserved leaves 0. The total is
  // lowered first because the heap's limit is then applied from the new total.
  vm.reserved_bytes = vm.reserved_bytes > n ? vm.reserved_bytes - n : 0;
  (void)heap_apply_memory_limit(*vm.heap, vm.memory_limit, vm.reserved_bytes);
}

// Both argument types are checked before either value, so a bad type wins over a bad count. The
// default burn-in stays in force when one argument is given: samples = 500 alone is refused,
// because 1000 is not below 500.
ErrorCode host_mcmc(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc > 2) return ErrorCode::Type;
  double samples = 10000, burn_in = 1000;
  if (argc >= 1) {
    if (!is_number(args[0])) return ErrorCode::Type;
    samples = args[0].value.as_number();
  }
  if (argc == 2) {
    if (!is_number(args[1])) return ErrorCode::Type;
    burn_in = args[1].value.as_number();
  }
  if (!valid_count(samples, 1)) return ErrorCode::InvalidParameters;
  if (!valid_count(burn_in, 0) || !(burn_in < samples)) return ErrorCode::InvalidParameters;
  if (burn_in == 0) burn_in = 0;  // −0 is kept as 0
  return make_algorithm(vm, "mcmc", "", samples, burn_in, 0, out);
}

// The iterations go into their own field while count and burn_in stay 0; infer_call reads the
// field that belongs to the algorithm's name. The family is matched exactly, so "Gaussian" gives
// InvalidParameters.
ErrorCode host_vi(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc > 2) return ErrorCode::Type;
  std::string_view family = "gaussian";
  double iterations = 1000;
  if (argc >= 1) {
    if (!args[0].value.is(Variant::String)) return ErrorCode::Type;
    family = args[0].value.string_view();
  }
  if (argc == 2) {
    if (!is_number(args[1])) return ErrorCode::Type;
    iterations = args[1].value.as_number();
  }
  if (family != "gaussian" && family != "mean_field") return ErrorCode::InvalidParameters;
  if (!valid_count(iterations, 1)) return ErrorCode::InvalidParameters;
  return make_algorithm(vm, "vi", family, 0, 0, iterations, out);
}

// The particle number is stored in `count`, the same field that holds the samples of mcmc; the
// name tells which meaning applies.
ErrorCode host_smc(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc > 1) return ErrorCode::Type;
  double particles = 1000;
  if (argc == 1) {
    if (!is_number(args[0])) return ErrorCode::Type;
    particles = args[0].value.as_number();
  }
  if (!valid_count(particles, 1)) return ErrorCode::InvalidParameters;
  return make_algorithm(vm, "smc", "", particles, 0, 0, out);
}

// A slot needs a counted handle and the caller has a plain reference, so the model is given a new
// Tensor object made by tensor_share. Failing to make that view returns its error before the model
// is called.
ErrorCode eval_log_density(Vm& vm, uint32_t model, const Tensor& params, const Tensor& data,
                           uint32_t dest, double& out) {
  auto view = tensor_share(vm.heap, params);
  if (!view) return view.error();
  return eval_log_density(vm, model, make_rc<Tensor>(std::move(*view)), data, dest, out);
}

// The model's prediction is compared with the data element by element. A prediction {1,2} against
// data {0,4} gives squares 1 and 4, so `out` is -2.5. The Gaussian's normalising constant is left
// out: it cancels in the difference run_mcmc takes and in the division by the total in run_smc.
ErrorCode eval_log_density(Vm& vm, uint32_t model, const Rc<Tensor>& params, const Tensor& data,
                           uint32_t dest, double& out) {
  std::array<Slot, 1> args = {Slot(Value::shared<Variant::Tensor>(params))};
  Slot result;
  if (ErrorCode e = call_function_passing_failure(vm, model, std::span<const Slot>(args), dest, result);
      e != ErrorCode::Ok)
    return e;
  if (!result.value.is(Variant::Tensor)) return ErrorCode::Type;
  const Rc<Tensor> prediction = result.value.share<Variant::Tensor>();
  const Tensor& p = *prediction;
  // Shapes must match exactly, with no broadcasting: a prediction of shape {3} is refused for data
  // of shape {1,3}. The loops below rely on this, since one k indexes both tensors.
  if (p.is_complex || p.rank != data.rank || p.shape != data.shape) return ErrorCode::Type;
  const uint64_t n = tensor_element_count(data);
  if (n == 0) {
    // Negative zero is what -0.5 * 0.0 yields, so the empty case agrees with the formula down to
    // the sign.
    out = -0.0;
    return ErrorCode::Ok;
  }
  double sum = 0;
  const bool flat = is_contiguous(p) && is_contiguous(data);
  if (flat && p.dtype == DType::F64 && data.dtype == DType::F64 && p.buffer && data.buffer &&
      p.buffer->bytes.size() / 8 >= p.offset + n && data.buffer->bytes.size() / 8 >= data.offset + n) {
    // The common case read straight from the buffers, in the same order.
    const double* a = reinterpret_cast<const double*>(p.buffer->bytes.data()) + p.offset;
    const double* b = reinterpret_cast<const double*>(data.buffer->bytes.data()) + data.offset;
    for (uint64_t k = 0; k < n; ++k) {
      const double d = a[k] - b[k];
      sum += d * d;
    }
    out = -0.5 * sum;
    return ErrorCode::Ok;
  }
  // Serves other element types and strided views. tensor_get_f64 is given a storage position, so
  // the offset has to be included here; when both tensors are contiguous the position is simply
  // offset + k, which avoids the divisions in storage_index.
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t ip = flat ? p.offset + k : storage_index(p, k);
    const uint64_t id = flat ? data.offset + k : storage_index(data, k);
    const double d = tensor_get_f64(p, ip) - tensor_get_f64(data, id);
    sum += d * d;
  }
  out = -0.5 * sum;
  return ErrorCode::Ok;
}

ErrorCode step_record_parts(Vm& vm, const Tensor& initial, const Tensor& data,
                            StepRecordParts& out) {
  auto step = shared_text(vm, "step");
  if (!step) return step.error();
  auto parameters = shared_text(vm, "parameters");
  if (!parameters) return parameters.error();
  auto log_likelihood = shared_text(vm, "log_likelihood");
  if (!log_likelihood) return log_likelihood.error();
  // The keys are moved out once all three exist, so an error leaves `out` untouched.
  out.step_key = std::move(*step);
  out.parameters_key = std::move(*parameters);
  out.log_likelihood_key = std::move(*log_likelihood);
  // The nodes' operands are plain views, the same for every step of the run.
  auto lhs = tensor_share(vm.heap, initial);
  auto rhs = tensor_share(vm.heap, data);
  auto words = derivation_words(vm, "infer_step", "", "infer", "none");
  // Nodes are optional, so a failure here still returns Ok. The two views and the words are set
  // together or not at all, because record_infer_step tests initial_view alone before using all
  // three.
  if (lhs && rhs && words) {
    out.initial_view = make_rc<Tensor>(std::move(*lhs));
    out.data_view = make_rc<Tensor>(std::move(*rhs));
    out.node_words = std::move(*words);
  }
  return ErrorCode::Ok;
}

ErrorCode record_infer_step(Vm& vm, SharedArray& steps, uint64_t index, const Tensor& params,
                            const StepRecordParts& parts, double log_likelihood) {
  auto map = new_map(vm.heap, 3);
  if (!map) return map.error();
  // The record needs its own elements: run_vi goes on changing its mean in place and run_mcmc
  // reuses its tensors, so sharing them would let later steps rewrite earlier records.
  auto copy = contiguous_copy(vm, params);
  if (!copy) return copy.error();
  Slot parameters = tensor_slot(std::move(*copy));
  // The node records no input nodes.
  if (parts.initial_view) {
    Derivation node = new_derivation(vm, kDerivationOperation, parts.node_words, {}, 0,
                                     kSampled, kOutcomeSuccess);
    node.tape_lhs = parts.initial_view;
    node.tape_rhs = parts.data_view;
    // When the node cannot be made, the record is still appended, with parameters that carry no
    // derivation.
    auto made = alloc_leaf_derivation(vm, std::move(node));
    if (made) parameters.derivation = std::move(*made);
  }
  MapObject& m = *map;
  // The step index is stored as a double, which is exact up to 2^53.
  if (ErrorCode e = append_new_entry(m, parts.step_key,
                                     Slot(Value::number(static_cast<double>(index))));
      e != ErrorCode::Ok)
    return e;
  if (ErrorCode e = append_new_entry(m, parts.parameters_key, std::move(parameters));
      e != ErrorCode::Ok)
    return e;
  if (ErrorCode e = append_new_entry(m, parts.log_likelihood_key,
                                     Slot(Value::number(log_likelihood)));
      e != ErrorCode::Ok)
    return e;
  Slot entry = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  // Locked last, once the entry is complete, so the lock covers nothing but the push and is still
  // held when the push's result is returned.
  auto guard = steps.lock.lock("array lock poisoned");
  return steps.object.slots().push(std::move(entry));
}

ErrorCode record_infer_step(Vm& vm, SharedArray& steps, uint64_t index, const Tensor& params,
                            const Tensor& initial, const Tensor& data, double log_likelihood) {
  // Suits a run with a single record, such as run_smc. A loop should build the parts once and pass
  // them in, as the other two runs do, or it repeats the key, view and word lookups at each step.
  StepRecordParts parts;
  if (ErrorCode e = step_record_parts(vm, initial, data, parts); e != ErrorCode::Ok) return e;
  return record_infer_step(vm, steps, index, params, parts, log_likelihood);
}

// Arguments are checked in full before the model is called: types first, then empty data, then the
// capability. `out` is written at the very end, so a failing run leaves it alone.
ErrorCode infer_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out) {
  if (argc != 4) return ErrorCode::Type;
  const Slot& model = args[1];
  if (!model.value.is(Variant::Function)) return ErrorCode::Type;
  const uint32_t index = model.value.as_function();
  const auto& functions = vm.program().functions;
  // The bound is tested before the table is indexed. The arity must be 1 because the runs call the
  // model with the parameter tensor as its sole argument.
  if (index >= functions.size() || functions[index].arity != 1) return ErrorCode::Type;
  auto real_tensor = [](const Slot& s) {
    return s.value.is(Variant::Tensor) && !s.value.share<Variant::Tensor>()->is_complex;
  };
  if (!real_tensor(args[0]) || !real_tensor(args[2])) return ErrorCode::Type;
  if (!args[3].value.is(Variant::InferenceAlgorithm)) return ErrorCode::Type;
  // These handles keep the tensors and the algorithm alive for the whole run, even if the model's
  // calls cause the argument slots to be overwritten.
  const Rc<Tensor> initial = args[0].value.share<Variant::Tensor>();
  const Rc<Tensor> data = args[2].value.share<Variant::Tensor>();
  const Rc<InferenceAlgorithm> algorithm = args[3].value.share<Variant::InferenceAlgorithm>();
  // Without data the log-density is the same for all parameters, so there would be nothing to
  // infer from.
  if (tensor_element_count(*data) == 0) return ErrorCode::InvalidParameters;
  if (ErrorCode e = require_capability(vm, kCapabilityInfer); e != ErrorCode::Ok) return e;

  PosteriorParts parts;
  const std::string_view name = algorithm->name->view();
  ErrorCode status;
  // The name also decides which stored counts matter: iterations for vi, count for smc, count and
  // burn_in for mcmc.
  if (name == "vi") {
    status = run_vi(vm, index, *initial, *data, algorithm->iterations, dest, parts);
  } else if (name == "smc") {
    status = run_smc(vm, index, *initial, *data, algorithm->count, dest, parts);
  } else if (name == "mcmc") {
    status = run_mcmc(vm, index, *initial, *data, algorithm->count, algorithm->burn_in, dest, parts);
  } else {
    return ErrorCode::InvalidParameters;
  }
  if (status != ErrorCode::Ok) return status;
  // Built after the run has succeeded. `samples` stays null after vi, which does not set it.
  Posterior p;
  p.mean = std::move(parts.mean);
  p.variance = std::move(parts.variance);
  p.steps = std::move(parts.steps);
  p.samples = std::move(parts.samples);
  p.seed = parts.seed;
  ManagedContext mc = managed_context(vm);
  auto made = alloc_posterior(mc, std::move(p));
  if (!made) return made.error();
  out = Slot(Value::shared<Variant::Posterior>(std::move(*made)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
