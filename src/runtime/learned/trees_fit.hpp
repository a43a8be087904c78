// The tree learner: one decision tree, a random forest or a boosted ensemble grown from a
// validated task, deterministic for a given seed, with every node and candidate split charged
// to the calling machine. The result is the fit artifact: the inputs, the trees-v1 model, the
// holdout reports and the status.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

// The fit's own PCG32 generator (XSH-RR output), seeded apart from the machine's.
class TreesPcg32 {
 public:
  explicit TreesPcg32(uint64_t seed) noexcept
      : state_(seed * vm::kPcgMultiplier + 0x8C63D050560A5992ULL) {}
  uint32_t next() noexcept { return vm::pcg32_draw(state_, vm::kPcgIncrement); }
  // The output modulo m, with no correction for bias; m must not be 0.
  uint32_t below(uint64_t m) noexcept { return static_cast<uint32_t>(next() % m); }

 private:
  uint64_t state_;
};

// A feature schema as an array of {categories, kind, name, nullable}.
JsonTree feature_schema_to_json(const std::vector<rules::Feature>& schema);
// The task written back: {feature_schema, id, labels, problem}.
JsonTree trees_task_to_json(const trees::Task& task);
// Each example as {features, id, target}, in order.
JsonTree examples_to_json(const std::vector<rules::Example>& examples);

// The 13-key fit artifact, or 17 (budget, node limits), 19 (cancelled), 36 (a value that is
// not finite) or a code of the walk and the holdout scoring. Inputs must have passed
// `trees_validate`.
Expected<JsonTree, ErrorCode> trees_fit_model(const trees::Task& task,
                                              const std::vector<rules::Example>& train,
                                              const std::vector<rules::Example>& holdout,
                                              const ValidatedTreeOptions& options, vm::Vm& vm);
// The same from lists the caller gives up: their examples are moved into the artifact.
Expected<JsonTree, ErrorCode> trees_fit_model(const trees::Task& task,
                                              std::vector<rules::Example>&& train,
                                              std::vector<rules::Example>&& holdout,
                                              const ValidatedTreeOptions& options, vm::Vm& vm);

// The host call's steps before the result is written: the four arguments (task, train,
// holdout, options) converted and decoded strictly in order, validated and fitted. With
// `measures` (two), the training and holdout lists are measured as they are read, for the
// artifact's "train" and "holdout" (see `learned_captured_result`).
Expected<JsonTree, ErrorCode> trees_fit_call(vm::Vm& vm, const vm::Slot* args,
                                             LearnedListMeasure* measures = nullptr);
// The same followed by the result: the artifact handed back as the dispatcher would.
ErrorCode trees_fit_result(vm::Vm& vm, const vm::Slot* args, vm::Slot& result);

}  // namespace tuvo::runtime::learned
