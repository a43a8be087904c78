// Holdout scoring and the tree learner's reports.
#include "runtime/learned/trees_report.hpp"

#include <cmath>

#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"

namespace tuvo::runtime::learned {

namespace {

// The caller works out the quotient before this call, so with no examples `x` arrives as 0 ÷ 0, a
// NaN. `any` marks that case, and a quotient that is not finite becomes null too.
JsonTree metric(double x, bool any) {
  return any && std::isfinite(x) ? JsonTree::of_float(x) : JsonTree::null();
}

// Goes into the result twice, at the top level and inside `training_report`, built from the same
// number so the two agree. Only the split count varies; the other two counters are fixed at 0.
JsonTree limits_object(uint64_t split_evaluations) {
  return json_object_of({{"candidate_evaluations", JsonTree::of_unsigned(0)},
                      {"predicate_visits", JsonTree::of_unsigned(0)},
                      {"split_evaluations", JsonTree::of_unsigned(split_evaluations)}});
}

// `into` is taken by value and appended to, so calls nest: `ids_of(holdout, ids_of(train))` lists
// the training ids first and the holdout ids after them, each in list order.
JsonTree ids_of(const std::vector<rules::Example>& list, JsonTree into = JsonTree::of_array()) {
  for (const rules::Example& e : list) into.array.push_back(JsonTree::of_string(e.id));
  return into;
}

}  // namespace

Expected<JsonTree, ErrorCode> trees_holdout_reports(const JsonTree& model, const trees::Task& task,
                                                    const std::vector<rules::Example>& train,
                                                    const std::vector<rules::Example>& holdout,
                                                    uint64_t split_evaluations, vm::Vm& vm) {
  // Decoded once here, so neither the batch nor the record-by-record path decodes the model again.
  auto compact = trees_decode_compact(model);
  if (!compact) return unexpected(compact.error());
  const bool classification = task.problem == "classification";
  const size_t labels = task.labels.size();
  std::vector<uint64_t> label_count(labels, 0), label_correct(labels, 0);
  uint64_t correct = 0;
  double abs_sum = 0, sq_sum = 0;
  JsonTree trace = JsonTree::of_array();
  // Classification scores every holdout record in one batch: nothing between two records'
  // predictions can fail, so the charges and the first failure are those of scoring them one
  // by one. A regression error sum can fail (36) between two records, so those are scored
  // one at a time, each failure at its own point.
  TreeScores scores;
  if (classification) {
    if (ErrorCode e = trees_predict_batch(*compact, std::span(holdout), vm, scores);
        e != ErrorCode::Ok) {
      return unexpected(e);
    }
  }
  for (size_t k = 0; k < holdout.size(); ++k) {
    const rules::Example& example = holdout[k];
    JsonTree scalar;
    if (classification) {
      // `scores.label` holds a position in the model's own label list, one per holdout record in
      // order, so row k belongs to `holdout[k]`. The label value is copied out because the
      // comparison below is by value against the task's labels.
      scalar = (*compact->labels)[scores.label[k]];
    } else {
      auto p = trees_predict_decoded(*compact, example.features, vm, false);
      if (!p) return unexpected(p.error());
      const JsonTree* predicted = json_find(p->prediction, "value");
      scalar = predicted ? *predicted : JsonTree::null();
    }
    if (classification) {
      for (size_t i = 0; i < labels; ++i) {
        // Counts go to the label the example really has, not to the predicted one. A wrong
        // prediction thus raises `label_count` of the true label and leaves both correct counts
        // alone.
        if (!json_tree_equal(task.labels[i], example.target)) continue;
        ++label_count[i];
        if (json_tree_equal(scalar, example.target)) {
          ++label_correct[i];
          ++correct;
        }
        break;
      }
    } else {
      // A target of 3 predicted as 1 gives e = 2, adding 2 to the absolute sum and 4 to the
      // squared sum.
      const double e = json_number_value(example.target) - json_number_value(scalar);
      abs_sum += std::fabs(e);
      // Tested after each addition so that the call ends at this record, before the next
      // prediction charges the vm. The squared sum needs its own test: an error of 1e200 leaves
      // `abs_sum` finite while its square overflows to infinity.
      if (!std::isfinite(abs_sum)) return unexpected(ErrorCode::Schema);
      sq_sum += e * e;
      if (!std::isfinite(sq_sum)) return unexpected(ErrorCode::Schema);
    }
    trace.array.push_back(json_object_of({{"id", JsonTree::of_string(example.id)},
                                       {"prediction", std::move(scalar)},
                                       {"target", example.target}}));
  }

  const size_t n = holdout.size();
  const double count = static_cast<double>(n);
  JsonTree metrics;
  // The status rests on the amount of evidence, not on how good the predictions are: a model with
  // low accuracy can still be validated.
  bool validated = n >= kValidationMinHoldout;
  if (classification) {
    JsonTree per_label = JsonTree::of_array();
    for (size_t i = 0; i < labels; ++i) {
      per_label.array.push_back(json_object_of({{"correct", JsonTree::of_unsigned(label_correct[i])},
                                             {"count", JsonTree::of_unsigned(label_count[i])},
                                             {"label", task.labels[i]}}));
      // Each label must occur in the holdout at least once. With two labels and 20 examples that
      // all carry the first, the size is enough but the status is still `insufficient_evidence`.
      if (label_count[i] == 0) validated = false;
    }
    metrics = json_object_of({{"accuracy", metric(static_cast<double>(correct) / count, n > 0)},
                           {"correct", JsonTree::of_unsigned(correct)},
                           {"count", JsonTree::of_unsigned(n)},
                           {"per_label", std::move(per_label)}});
  } else {
    // For two errors of 3 and 4 the sums are 7 and 25, giving mae 3.5 and rmse √12.5, about 3.54.
    metrics = json_object_of({{"count", JsonTree::of_unsigned(n)},
                           {"mae", metric(abs_sum / count, n > 0)},
                           {"rmse", metric(std::sqrt(sq_sum / count), n > 0)}});
  }

  return json_object_of(
      {{"limits_used", limits_object(split_evaluations)},
       {"mistakes", JsonTree::of_array()},
       {"source_ids", ids_of(holdout, ids_of(train))},
       {"status", JsonTree::of_string(validated ? "validated" : "insufficient_evidence")},
       {"training_report",
        json_object_of({{"limits_used", limits_object(split_evaluations)},
                     {"mistakes", JsonTree::of_array()},
                     {"rejections", JsonTree::of_array()},
                     {"search_status", JsonTree::null()},
                     {"training_ids", ids_of(train)}})},
       {"validation_report",
        json_object_of({{"holdout_trace", std::move(trace)}, {"metrics", std::move(metrics)}})}});
}

}  // namespace tuvo::runtime::learned
