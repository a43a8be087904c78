// The tree learner's inputs: the task, the options and their joint validation with defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/learned/records.hpp"

namespace tuvo::runtime::learned {

inline constexpr size_t kMaxTreeLabels = 128;

namespace trees {

struct Task {
  std::string id;
  std::vector<rules::Feature> feature_schema;
  std::string problem;  // "classification" or "regression" once validated
  std::vector<JsonTree> labels;
};

struct Options {
  std::optional<std::string> family;
  std::optional<uint64_t> seed;
  std::optional<uint64_t> max_depth;
  std::optional<uint64_t> min_leaf;
  std::optional<uint64_t> ensemble_size;
};

}  // namespace trees

struct ValidatedTreeOptions {
  std::string family;
  uint64_t seed = 0;
  uint64_t max_depth = 6;
  uint64_t min_leaf = 2;
  uint64_t ensemble_size = 1;
};

Expected<trees::Task, ErrorCode> trees_decode_task(const JsonTree& tree);
// An array of examples whose targets are any JSON value.
Expected<std::vector<rules::Example>, ErrorCode> decode_examples(const JsonTree& tree);
// The same, moving the examples' parts out of a tree the caller no longer needs.
Expected<std::vector<rules::Example>, ErrorCode> decode_examples(JsonTree&& tree);
Expected<trees::Options, ErrorCode> trees_decode_options(const JsonTree& tree);

// The labels rule of a tree model or task: none for regression; for classification 2 to 128,
// each a boolean or a learned name, distinct.
[[nodiscard]] ErrorCode check_tree_labels(const std::string& problem,
                                          const std::vector<JsonTree>& labels);

// 36 for any failed check; 22 for boosted classification without exactly two labels.
Expected<ValidatedTreeOptions, ErrorCode> trees_validate(const trees::Task& task,
                                                         const std::vector<rules::Example>& train,
                                                         const std::vector<rules::Example>& holdout,
                                                         const trees::Options& options);

}  // namespace tuvo::runtime::learned
