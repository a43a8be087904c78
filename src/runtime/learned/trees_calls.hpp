// The tree task host calls: save a verified fit result as the next version of its stored
// task, load a task's record at a revision, and predict or explain with a bare trees-v1
// model or with a stored task's active version. Each gives its result as a tree for the
// common exit; a failure changes nothing but the machine's instruction count.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {
struct RuntimeHost;
}

namespace tuvo::runtime::learned {

Expected<JsonTree, ErrorCode> trees_save_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc);
Expected<JsonTree, ErrorCode> trees_load_call(RuntimeHost& host, vm::Vm& vm, const vm::Slot* args,
                                              uint64_t argc);
// `explain` gives the explain record in place of the prediction record.
Expected<JsonTree, ErrorCode> trees_predict_call(vm::Vm& vm, const vm::Slot* args, uint64_t argc,
                                                 bool explain);

// The model a prediction uses: the argument itself, or a stored task's active version's model
// (its feature schema filled in from the task when it has none) with that task.
struct TreeModelArg {
  JsonTree model;
  std::optional<trees::Task> task;
};
// 22 for a record with no active version, 38 when the active version or its task cannot be
// read, the codes of the conversion and of decoding the record.
Expected<TreeModelArg, ErrorCode> trees_model_from_arg(const vm::Value& value, vm::Vm& vm);

// A feature record against a decoded model: with a task, the model's feature schema must be
// the task's (36); then each entry in name order: 36 for a name the schema lacks, 4 for a
// value its feature refuses.
[[nodiscard]] ErrorCode trees_check_model_input(const CompactTreeModel& model, const trees::Task* task,
                                                const FeatureValues& record);

}  // namespace tuvo::runtime::learned
