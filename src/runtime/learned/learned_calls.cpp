// The learned-model entry points.
#include "runtime/learned/learned_calls.hpp"

#include <utility>

#include "runtime/learned/rules_learn.hpp"
#include "runtime/learned/rules_lifecycle.hpp"
#include "runtime/learned/rules_predict.hpp"
#include "runtime/learned/trees_calls.hpp"
#include "runtime/learned/trees_fit.hpp"

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kParams = ErrorCode::InvalidParameters;

// Common tail of the entry points whose helper yields a tree. A failed tree returns its own code
// with the result slot untouched. Otherwise learned_result turns integers beyond 2^53 into
// doubles, refuses non-finite numbers, checks the text size and assigns the slot only once the
// value is built. For example, 9007199254740993 becomes the double 9007199254740992 and reaches
// the program as a number, where the value builder alone would give a string of digits.
ErrorCode finish(Expected<JsonTree, ErrorCode> tree, vm::Vm& vm, vm::Slot& result) {
  if (!tree) return tree.error();
  return learned_result(std::move(*tree), vm, result);
}

}  // namespace

ErrorCode rules_learn(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                      vm::Slot& result) {
  // The helper already yields a machine slot, not a tree, so this call bypasses finish and its
  // number and size checks.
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
  // The helper has returned before finish starts, so an error code here can come from the call
  // itself or from building its value afterwards.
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
  // trees_fit_result is not given argc, so the count must be settled here before it gets the
  // argument slots.
  if (argc != 4) return kParams;
  // The dispatcher hands the value back as it is: the result is its capture copy.
  return trees_fit_result(vm, args, result);
}
ErrorCode trees_predict(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                        vm::Slot& result) {
  // Shares its helper with trees_explain; only the last flag differs.
  return finish(trees_predict_call(vm, args, argc, false), vm, result);
}
ErrorCode trees_explain(RuntimeHost&, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                        vm::Slot& result) {
  return finish(trees_predict_call(vm, args, argc, true), vm, result);
}
ErrorCode trees_save(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                     vm::Slot& result) {
  return finish(trees_save_call(host, vm, args, argc), vm, result);
}
ErrorCode trees_load(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                     vm::Slot& result) {
  return finish(trees_load_call(host, vm, args, argc), vm, result);
}

}  // namespace tuvo::runtime::learned
