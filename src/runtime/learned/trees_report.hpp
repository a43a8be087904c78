// Holdout scoring of a finished tree model and the report entries of the fit result: the
// training and validation reports, the limits used, the source ids and the status that
// decides whether the model may become a stored task's active version.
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

// Holdout examples needed before a model can be validated.
inline constexpr size_t kValidationMinHoldout = 20;

// An object of `limits_used`, `mistakes`, `source_ids`, `status`, `training_report` and
// `validation_report`. A prediction's failure is returned; an error sum that stops being
// finite gives 36.
Expected<JsonTree, ErrorCode> trees_holdout_reports(const JsonTree& model, const trees::Task& task,
                                                    const std::vector<rules::Example>& train,
                                                    const std::vector<rules::Example>& holdout,
                                                    uint64_t split_evaluations, vm::Vm& vm);

}  // namespace tuvo::runtime::learned
