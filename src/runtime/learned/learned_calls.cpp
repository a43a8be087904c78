// The learned-model entry points. Calls whose learner is not built yet answer 22 once their
// argument count is right.
#include "runtime/learned/learned_calls.hpp"

#include <utility>

#include "runtime/learned/rules_learn.hpp"
#include "runtime/learned/trees_fit.hpp"

namespace tuvo::runtime::learned {

namespace {

ErrorCode not_built(uint64_t argc, uint64_t count, ErrorCode count_code) {
  return argc != count ? count_code : ErrorCode::UnsupportedOperation;
}

constexpr ErrorCode kParams = ErrorCode::InvalidParameters;
constexpr ErrorCode kType = ErrorCode::Type;

}  // namespace

ErrorCode rules_learn(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                      vm::Slot& result) {
  auto value = rules_learn_value(args, argc, vm, false);
  if (!value) return value.error();
  result = std::move(*value);
  return ErrorCode::Ok;
}
ErrorCode rules_predict(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 2, kParams);
}
ErrorCode rules_save(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 4, kType);
}
ErrorCode rules_add_counterexample(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc,
                                   vm::Slot&) {
  return not_built(argc, 5, kType);
}
ErrorCode rules_inspect(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 3, kType);
}
ErrorCode rules_rollback(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 4, kType);
}
ErrorCode trees_fit(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                    vm::Slot& result) {
  if (argc != 4) return kParams;
  auto fit = trees_fit_call(vm, args);
  if (!fit) return fit.error();
  return learned_result(std::move(*fit), vm, result);
}
ErrorCode trees_predict(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 2, kParams);
}
ErrorCode trees_explain(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 2, kParams);
}
ErrorCode trees_save(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 4, kType);
}
ErrorCode trees_load(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t argc, vm::Slot&) {
  return not_built(argc, 3, kType);
}

}  // namespace tuvo::runtime::learned
