// Inference: the algorithm values `mcmc`, `vi` and `smc`, the `infer` host call, the
// Gaussian log-density of data around a model's prediction, and the step records.
#pragma once

#include <cstdint>

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

struct Vm;
struct Tensor;
struct SharedArray;
struct StringObject;

// What a run hands to the posterior: mean, variance, steps, optional samples and the seed.
struct PosteriorParts {
  Rc<Tensor> mean;
  Rc<Tensor> variance;
  Rc<SharedArray> steps;
  Rc<Tensor> samples;
  uint64_t seed = 0;
};

// The algorithm constructors (handlers): argument checks give 4, invalid counts or family
// 39, and a refused 56-byte reservation against the memory limit 16.
ErrorCode host_mcmc(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_vi(Vm& vm, const Slot* args, uint64_t argc, Slot& out);
ErrorCode host_smc(Vm& vm, const Slot* args, uint64_t argc, Slot& out);

// infer (initial, model, data, algorithm): the dedicated route, given the destination register.
ErrorCode infer_call(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest, Slot& out);

// Reserves `n` bytes against the machine's memory limit (16 when refused).
[[nodiscard]] ErrorCode reserve_inference_bytes(Vm& vm, uint64_t n);
// Gives back bytes reserved by a run and raises the heap's limit again.
void release_inference_bytes(Vm& vm, uint64_t n);

// −0.5 Σ (model(params) − data)² over the elements in row-major order. 4 when the model's
// result is not a real tensor of the data's shape; a failing call returns its code.
[[nodiscard]] ErrorCode eval_log_density(Vm& vm, uint32_t model, const Tensor& params,
                                         const Tensor& data, uint32_t dest, double& out);
// The same handing the model `params` itself rather than a view of it.
[[nodiscard]] ErrorCode eval_log_density(Vm& vm, uint32_t model, const Rc<Tensor>& params,
                                         const Tensor& data, uint32_t dest, double& out);

// What every step record of one run shares: the three keys (the machine's shared texts)
// and the views of the initial parameters and the data that the "infer_step" nodes hold.
struct StepRecordParts {
  Rc<StringObject> step_key;
  Rc<StringObject> parameters_key;
  Rc<StringObject> log_likelihood_key;
  Rc<Tensor> initial_view;  // null when the views or the words could not be made: no node
  Rc<Tensor> data_view;
  DerivationWords node_words;
};
// The parts for a run over `initial` and `data`; 16 when a key cannot be made.
[[nodiscard]] ErrorCode step_record_parts(Vm& vm, const Tensor& initial, const Tensor& data,
                                          StepRecordParts& out);

// Appends {"step", "parameters", "log_likelihood"} to `steps`; the parameters are a
// contiguous copy carrying an "infer_step" node when one can be made.
[[nodiscard]] ErrorCode record_infer_step(Vm& vm, SharedArray& steps, uint64_t index,
                                          const Tensor& params, const StepRecordParts& parts,
                                          double log_likelihood);
// The same with parts made for this one record.
[[nodiscard]] ErrorCode record_infer_step(Vm& vm, SharedArray& steps, uint64_t index,
                                          const Tensor& params, const Tensor& initial,
                                          const Tensor& data, double log_likelihood);

// The three algorithms. Counts arrive as doubles; one that does not fit gives 16.
[[nodiscard]] ErrorCode run_mcmc(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                                 double samples, double burn_in, uint32_t dest,
                                 PosteriorParts& out);
[[nodiscard]] ErrorCode run_vi(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                               double iterations, uint32_t dest, PosteriorParts& out);
[[nodiscard]] ErrorCode run_smc(Vm& vm, uint32_t model, const Tensor& initial, const Tensor& data,
                                double particles, uint32_t dest, PosteriorParts& out);

}  // namespace tuvo::vm
