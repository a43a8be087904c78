// Prediction with a trees-v1 model: every tree walked to a leaf and the leaves combined by the
// model's family, giving the prediction record and, per tree, the path and leaf behind it.
#pragma once

#include <span>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"
#include "runtime/learned/trees_model.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime::learned {

struct TreePrediction {
  JsonTree prediction;     // `label`, `probabilities`, `calibration`, or `value`, `calibration`
  JsonTree contributions;  // array of {path, leaf}, one per tree in model order
};

// Decodes the model, charges its whole node count (17 with nothing charged when it does not
// fit, 19 when cancelled), walks every tree and combines the leaves.
Expected<TreePrediction, ErrorCode> trees_predict_model(const JsonTree& model,
                                                        const FeatureValues& record, vm::Vm& vm);
// The same over a compact model: callers scoring many records decode once. The charges and
// codes are those of `trees_predict_model`; without `with_contributions` the contributions
// stay empty.
Expected<TreePrediction, ErrorCode> trees_predict_decoded(const CompactTreeModel& model,
                                                          const FeatureValues& record, vm::Vm& vm,
                                                          bool with_contributions = true);

// The scores of many records: per record the chosen label's position and one row of label
// probabilities (classification) or the value (regression).
struct TreeScores {
  size_t width = 0;  // probabilities per record: the label count, 0 for regression
  std::vector<uint32_t> label;
  std::vector<double> probabilities;
  std::vector<double> value;
};

// `trees_predict_decoded` without contributions for each record in order, with the same bits,
// charges and codes, stopping at the first failure (`out` then holds the records before it).
// The records are walked in blocks, one tree at a time over a block, then charged in order.
ErrorCode trees_predict_batch(const CompactTreeModel& model, std::span<const FeatureValues> records,
                              vm::Vm& vm, TreeScores& out);
// The same over the examples' feature records, read where they are.
ErrorCode trees_predict_batch(const CompactTreeModel& model, std::span<const rules::Example> examples,
                              vm::Vm& vm, TreeScores& out);

// The prediction record of one record's scores.
JsonTree trees_prediction_of(const CompactTreeModel& model, const TreeScores& scores, size_t row);

// The explain record: {aggregation, contributions, prediction}.
JsonTree trees_explain_record(TreePrediction prediction, const JsonTree& model);

}  // namespace tuvo::runtime::learned
