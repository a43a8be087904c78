// The typed input records both learners share (features, examples, feature values, rule
// atoms), their decoding from JSON trees, learned names, the feature-value rule and the
// checks and limits that the rule learner and the tree learner apply alike. Every decoding
// failure and every failed check is 36.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "runtime/learned/learned_json.hpp"

namespace tuvo::runtime::learned {

// Limits common to both learners.
inline constexpr size_t kLearnedNameMaxBytes = 128;
inline constexpr size_t kMaxSchemaFeatures = 64;
inline constexpr size_t kMaxCategories = 64;
inline constexpr size_t kMaxTrainingExamples = 10000;
inline constexpr size_t kMaxHoldoutExamples = 10000;

// A JSON object from feature name to JSON value, keys in byte order.
using FeatureValues = JsonTree;

namespace rules {

struct Feature {
  std::string name;
  std::string kind;  // "boolean", "number" or "category" once checked
  bool nullable = false;
  std::vector<std::string> categories;
};

struct Example {
  std::string id;
  FeatureValues features;
  JsonTree target;  // a boolean for the rule learner, any value for the tree learner
};

struct Atom {
  std::string feature;
  std::string op;  // the record's `operator`
  JsonTree constant;
  bool negated = false;
};

using Clause = std::vector<Atom>;

}  // namespace rules

// The typed record mapping: the fields of a record found in an object with exactly its field
// names (an optional one may be missing or null) or in an array of exactly one value per
// field, in field order. `out` gets one pointer per field, null for an absent optional field.
struct RecordField {
  std::string_view name;
  bool optional = false;
};
[[nodiscard]] ErrorCode record_fields(const JsonTree& tree, std::span<const RecordField> fields,
                                      std::span<const JsonTree*> out);
// An integer field: a non-negative number held as an integer.
Expected<uint64_t, ErrorCode> decode_unsigned_field(const JsonTree& value);
// A list of strings.
Expected<std::vector<std::string>, ErrorCode> decode_string_list(const JsonTree& value);

Expected<rules::Feature, ErrorCode> decode_feature(const JsonTree& tree);
Expected<std::vector<rules::Feature>, ErrorCode> decode_feature_schema(const JsonTree& tree);
// An object, its entries taken unchanged.
Expected<FeatureValues, ErrorCode> decode_feature_values(const JsonTree& tree);
// An example whose target is any JSON value (`boolean_target` demands a boolean).
Expected<rules::Example, ErrorCode> decode_example(const JsonTree& tree, bool boolean_target);
// `decode_example` that moves the example's parts out of a tree the caller no longer needs.
Expected<rules::Example, ErrorCode> take_example(JsonTree& tree, bool boolean_target);
// An array of examples with boolean targets.
Expected<std::vector<rules::Example>, ErrorCode> rules_decode_examples(const JsonTree& tree);
// An array of clauses, each an array of atoms of four fields.
Expected<std::vector<rules::Clause>, ErrorCode> rules_decode_clauses(const JsonTree& tree);

// 1 to 128 bytes, no NUL byte.
bool is_valid_learned_name(std::string_view bytes);
bool feature_value_allowed(const JsonTree& value, const rules::Feature& feature);
// 1 to 64 features, learned names, distinct; categories by kind.
[[nodiscard]] ErrorCode check_feature_schema(std::span<const rules::Feature> schema);
// Every features key names a schema feature; every schema feature has an allowed entry.
[[nodiscard]] ErrorCode check_example_features(const rules::Example& example,
                                               std::span<const rules::Feature> schema);
const rules::Feature* find_feature(std::span<const rules::Feature> schema, std::string_view name);
// The schema's features by ascending name, for `check_example_features_by_name`.
std::vector<const rules::Feature*> features_by_name(std::span<const rules::Feature> schema);
// `check_example_features` of a schema with distinct names, ordered by `features_by_name`: a
// record holding exactly those names in that order is checked in one pass beside it.
[[nodiscard]] ErrorCode check_example_features_by_name(
    const rules::Example& example, std::span<const rules::Feature> schema,
    const std::vector<const rules::Feature*>& by_name);
bool features_have_unknown_key(const FeatureValues& features,
                               std::span<const rules::Feature> schema);
// 1 to 10,000 training examples and at most 10,000 holdout examples.
[[nodiscard]] ErrorCode check_example_counts(size_t training, size_t holdout);

// The example ids of one call: training and holdout share the namespace.
class ExampleIds {
 public:
  // 36 unless the id is a learned name not seen before.
  [[nodiscard]] ErrorCode add(const std::string& id);
  // Room for `n` ids, so adding them never rehashes.
  void reserve(size_t n) { seen_.reserve(n); }

 private:
  std::unordered_set<std::string> seen_;
};

}  // namespace tuvo::runtime::learned
