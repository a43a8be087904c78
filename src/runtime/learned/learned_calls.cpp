// The learned-model entry points. Calls whose learner is not built yet answer 22 once their
// argument count is right.
#include "runtime/learned/learned_calls.hpp"

#include <utility>

#include "runtime/learned/rules_learn.hpp"
#include "runtime/learned/rules_lifecycle.hpp"
#include "runtime/learned/rules_predict.hpp"
#include "runtime/learned/trees_fit.hpp"

namespace tuvo::runtime::learned {

namespace {

ErrorCode not_built(uint64_t argc, uint64_t count, ErrorCode count_code) {
  return argc != count ? count_code : ErrorCode::UnsupportedOperation;
}

constexpr ErrorCode kParams = ErrorCode::InvalidParameters;
constexpr ErrorCode kType = ErrorCode::Type;

ErrorCode finish(Expected<JsonTree, ErrorCode> tree, vm::Vm& vm, vm::Slot& result) {
  if (!tree) return tree.error();
  return learned_result(std::move(*tree), vm, result);
}

}  // namespace

ErrorCode rules_learn(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                      vm::Slot& result) {
  auto value = rules_learn_value(args, argc, vm, false);
  if (!value) return value.error();
  result = std::move(*value);
  return ErrorCode::Ok;
}
ErrorCode rules_predict(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                        vm::Slot& result) {
  return finish(rules_predict_tree(vm, args, argc), vm, result);
}
ErrorCode rules_save(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                     vm::Slot& result) {
  return finish(rules_save_call(host, vm, args, argc), vm, result);
}
ErrorCode rules_add_counterexample(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                   uint64_t argc, vm::Slot& result) {
  return finish(rules_add_counterexample_call(host, vm, args, argc), vm, result);
}
ErrorCode rules_inspect(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                        vm::Slot& result) {
  return finish(rules_inspect_call(host, vm, args, argc), vm, result);
}
ErrorCode rules_rollback(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                         vm::Slot& result) {
  return finish(rules_rollback_call(host, vm, args, argc), vm, result);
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
