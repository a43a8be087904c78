// The exact tagged scalar forms and the version walks.
#include "runtime/learned/exact_scalars.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kOk = ErrorCode::Ok;
constexpr ErrorCode kSchema = ErrorCode::Schema;
constexpr ErrorCode kCorruption = ErrorCode::Corruption;

JsonTree tagged(std::string_view tag) {
  return json_object({{"tag", JsonTree::of_string(std::string(tag))}});
}

// Replaces a scalar with its tagged object: true becomes {"tag":"bool","value":true}. Arrays and
// objects give Schema, so a value that is already tagged cannot be tagged twice.
ErrorCode to_tagged(JsonTree& value) {
  switch (value.type) {
    case JsonType::Null: value = tagged("null"); return kOk;
    case JsonType::Bool: {
      JsonTree t = tagged("bool");
      json_set(t, "value", JsonTree::of_bool(value.boolean));
      value = std::move(t);
      return kOk;
    }
    case JsonType::String: {
      JsonTree t = tagged("string");
      json_set(t, "value", JsonTree::of_string(std::move(value.text)));
      value = std::move(t);
      return kOk;
    }
    case JsonType::Unsigned:
    case JsonType::Signed:
    case JsonType::Float: {
      // All three number types go through the same bits text, so the integer type is not kept:
      // to_plain gives back a float.
      auto bits = encode_f64_bits_hex(json_number_value(value));
      if (!bits) return kSchema;
      JsonTree t = tagged("number");
      json_set(t, "bits", JsonTree::of_string(std::move(*bits)));
      value = std::move(t);
      return kOk;
    }
    default: return kSchema;
  }
}

// Accepts only the exact shapes to_tagged writes. The member count is checked as well as the
// names, so an extra member is refused, and each mismatch gives Corruption. tag points into value
// and must not be read after value is assigned.
ErrorCode to_plain(JsonTree& value) {
  const JsonTree* tag = json_find(value, "tag");
  if (tag == nullptr || tag->type != JsonType::String) return kCorruption;
  const size_t n = value.object.size();
  if (tag->text == "null") {
    if (n != 1) return kCorruption;
    value = JsonTree::null();
    return kOk;
  }
  if (n != 2) return kCorruption;
  if (tag->text == "bool") {
    const JsonTree* v = json_find(value, "value");
    if (v == nullptr || v->type != JsonType::Bool) return kCorruption;
    value = JsonTree::of_bool(v->boolean);
    return kOk;
  }
  if (tag->text == "string") {
    JsonTree* v = json_find(value, "value");
    if (v == nullptr || v->type != JsonType::String) return kCorruption;
    // v points into value, so the text is moved out to a separate tree before value is
    // overwritten.
    JsonTree plain = JsonTree::of_string(std::move(v->text));
    value = std::move(plain);
    return kOk;
  }
  if (tag->text == "number") {
    const JsonTree* bits = json_find(value, "bits");
    if (bits == nullptr || bits->type != JsonType::String) return kCorruption;
    auto d = read_bits_text(bits->text);
    if (!d) return kCorruption;
    value = JsonTree::of_float(*d);
    return kOk;
  }
  return kCorruption;
}

// Walks an array of clauses, each an array of atoms, and converts every atom's constant in place.
// Empty arrays pass; an atom without a constant gives Schema.
ErrorCode convert_clauses(JsonTree& clauses, ScalarDirection direction) {
  if (clauses.type != JsonType::Array) return kSchema;
  for (JsonTree& clause : clauses.array) {
    if (clause.type != JsonType::Array) return kSchema;
    for (JsonTree& atom : clause.array) {
      JsonTree* constant = json_find(atom, "constant");
      if (constant == nullptr) return kSchema;
      if (ErrorCode e = convert_tagged_scalar(*constant, direction); e != kOk) return e;
    }
  }
  return kOk;
}

// A metric towards bits text (36 unless a finite number) or back (`bad_text` unless bits text).
ErrorCode convert_metric(JsonTree& metric, ScalarDirection direction, ErrorCode bad_text) {
  if (direction == ScalarDirection::ToTagged) {
    if (!metric.is_number()) return kSchema;
    auto bits = encode_f64_bits_hex(json_number_value(metric));
    if (!bits) return kSchema;
    metric = JsonTree::of_string(std::move(*bits));
    return kOk;
  }
  if (metric.type != JsonType::String) return bad_text;
  auto d = read_bits_text(metric.text);
  if (!d) return bad_text;
  metric = JsonTree::of_float(*d);
  return kOk;
}

JsonTree* member_or_null(JsonTree& object, std::string_view key) {
  return json_find(object, key);
}

}  // namespace

// Reads exactly 16 hex digits, most significant first, as the bits of a double: "3ff0000000000000"
// is 1.0. Uppercase digits are refused, so each number has a single accepted spelling.
std::optional<double> read_bits_text(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t bits = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bits = bits << 4 | static_cast<uint64_t>(d);
  }
  // An exponent field of all ones means an infinity or a NaN; neither is accepted.
  if ((bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL) return std::nullopt;
  // This pattern is negative zero. Refusing it leaves sixteen '0' digits as the only text for
  // zero.
  if (bits == 0x8000000000000000ULL) return std::nullopt;
  return std::bit_cast<double>(bits);
}

// Uses the same reader as to_plain but reports bad text as Schema, where to_plain reports
// Corruption.
Expected<double, ErrorCode> decode_f64_bits_hex(const JsonTree& value) {
  if (value.type != JsonType::String) return unexpected(kSchema);
  auto d = read_bits_text(value.text);
  if (!d) return unexpected(kSchema);
  return *d;
}

// Converts in place, as do the walks built on it. When a walk fails, the scalars before the
// failing one stay converted, so the tree then holds both forms.
ErrorCode convert_tagged_scalar(JsonTree& value, ScalarDirection direction) {
  return direction == ScalarDirection::ToTagged ? to_tagged(value) : to_plain(value);
}

// Each example needs a features object, which may be empty, and a target. The keys of features are
// kept and only their values change.
ErrorCode convert_example_scalars(JsonTree& examples, ScalarDirection direction) {
  if (examples.type != JsonType::Array) return kSchema;
  for (JsonTree& example : examples.array) {
    JsonTree* features = json_find(example, "features");
    if (features == nullptr || features->type != JsonType::Object) return kSchema;
    for (auto& [key, v] : features->object) {
      if (ErrorCode e = convert_tagged_scalar(v, direction); e != kOk) return e;
    }
    JsonTree* target = json_find(example, "target");
    if (target == nullptr) return kSchema;
    if (ErrorCode e = convert_tagged_scalar(*target, direction); e != kOk) return e;
  }
  return kOk;
}

// Converts the examples of both lists, then the constants of split nodes, then the report's
// metrics. Lists, model, trees and nodes are required and give Schema when absent; report and
// metrics are optional.
ErrorCode trees_convert_version_scalars(JsonTree& version, ScalarDirection direction) {
  for (std::string_view list : {"train", "holdout"}) {
    JsonTree* examples = json_find(version, list);
    if (examples == nullptr) return kSchema;
    if (ErrorCode e = convert_example_scalars(*examples, direction); e != kOk) return e;
  }
  JsonTree* model = json_find(version, "model");
  JsonTree* trees = model ? json_find(*model, "trees") : nullptr;
  if (trees == nullptr || trees->type != JsonType::Array) return kSchema;
  for (JsonTree& tree : trees->array) {
    JsonTree* nodes = json_find(tree, "nodes");
    if (nodes == nullptr || nodes->type != JsonType::Array) return kSchema;
    for (JsonTree& node : nodes->array) {
      const JsonTree* kind = json_find(node, "kind");
      // Any node not marked "split" is passed over without an error, including one whose kind is
      // missing or not a string.
      if (kind == nullptr || kind->type != JsonType::String || kind->text != "split") continue;
      JsonTree* constant = json_find(node, "constant");
      if (constant == nullptr) return kSchema;
      if (ErrorCode e = convert_tagged_scalar(*constant, direction); e != kOk) return e;
    }
  }
  JsonTree* report = json_find(version, "report");
  JsonTree* metrics = report ? json_find(*report, "metrics") : nullptr;
  // Metrics of another type are left alone here, whereas the rules walk refuses them unless they
  // are null.
  if (metrics != nullptr && metrics->type == JsonType::Object) {
    for (std::string_view key : {"accuracy", "mae", "rmse"}) {
      JsonTree* m = member_or_null(*metrics, key);
      if (m == nullptr || m->type == JsonType::Null) continue;
      // A metric turns into bare bits text, not a tagged object. Absent and null metrics were
      // skipped above, so they look the same in both directions.
      if (ErrorCode e = convert_metric(*m, direction, kSchema); e != kOk) return e;
    }
  }
  return kOk;
}

// Converts the known facts, the examples, the model's clauses, the clauses of rejected candidates
// and finally the accuracy. The parts that hold clauses share convert_clauses, so their atoms
// follow the same rules.
ErrorCode rules_convert_version_scalars(JsonTree& version, ScalarDirection direction) {
  JsonTree* task = json_find(version, "task");
  JsonTree* facts = task ? json_find(*task, "known_facts") : nullptr;
  if (facts == nullptr || facts->type != JsonType::Object) return kSchema;
  for (auto& [key, v] : facts->object) {
    if (ErrorCode e = convert_tagged_scalar(v, direction); e != kOk) return e;
  }
  for (std::string_view list : {"train", "holdout"}) {
    JsonTree* examples = json_find(version, list);
    if (examples == nullptr) return kSchema;
    if (ErrorCode e = convert_example_scalars(*examples, direction); e != kOk) return e;
  }
  JsonTree* model = json_find(version, "model");
  if (model == nullptr) return kSchema;
  // The model member must be present but may be null, in which case it has no clauses to convert.
  if (model->type != JsonType::Null) {
    JsonTree* clauses = json_find(*model, "clauses");
    if (clauses == nullptr) return kSchema;
    if (ErrorCode e = convert_clauses(*clauses, direction); e != kOk) return e;
  }
  JsonTree* report = json_find(version, "report");
  JsonTree* rejections = report ? json_find(*report, "rejections") : nullptr;
  // Rejections are required even when empty. Passing this test also proves that report is not
  // null, which the metrics lookup below depends on.
  if (rejections == nullptr || rejections->type != JsonType::Array) return kSchema;
  for (JsonTree& rejection : rejections->array) {
    JsonTree* candidate = json_find(rejection, "candidate");
    // A rejection without a candidate is allowed, but a candidate that is present must have
    // clauses.
    if (candidate == nullptr || candidate->type == JsonType::Null) continue;
    JsonTree* clauses = json_find(*candidate, "clauses");
    if (clauses == nullptr) return kSchema;
    if (ErrorCode e = convert_clauses(*clauses, direction); e != kOk) return e;
  }
  JsonTree* metrics = json_find(*report, "metrics");
  if (metrics == nullptr || metrics->type == JsonType::Null) return kOk;
  if (metrics->type != JsonType::Object) return kSchema;
  JsonTree* accuracy = json_find(*metrics, "accuracy");
  if (accuracy != nullptr && accuracy->type != JsonType::Null) {
    // The last argument matters only on the way back to plain: malformed bits text gives
    // Corruption here but Schema in the trees walk.
    return convert_metric(*accuracy, direction, kCorruption);
  }
  return kOk;
}

}  // namespace tuvo::runtime::learned
