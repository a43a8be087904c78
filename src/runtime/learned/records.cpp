// Decoding of the shared input records and the checks both learners apply.
#include "runtime/learned/records.hpp"

#include <algorithm>

#include <cmath>
#include <cstring>

namespace tuvo::runtime::learned {

namespace {

constexpr ErrorCode kSchema = ErrorCode::Schema;

// Wraps the code for functions that return `Expected`; the check functions return `kSchema`
// itself.
Unexpected<ErrorCode> schema_error() { return unexpected(kSchema); }

// Byte equality of two texts; short ones (names, categories) compared without a call.
inline bool same_text(std::string_view a, std::string_view b) {
  // The length test comes first because the loop and `memcmp` below read `a.size()` bytes from
  // both texts.
  if (a.size() != b.size()) return false;
  if (a.size() <= 16) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// On success the pointers in `out` lead into `tree`, so they last only as long as it does and
// nothing is copied. On failure `out` may be partly filled, so callers read it only after `Ok`.
ErrorCode record_fields(const JsonTree& tree, std::span<const RecordField> fields,
                        std::span<const JsonTree*> out) {
  if (out.size() != fields.size()) return kSchema;
  if (tree.type == JsonType::Array) {
    // The array form goes by position, so even an optional field must hold its place. With a
    // second field that is optional, `[1, null]` passes and `[1]` fails.
    if (tree.array.size() != fields.size()) return kSchema;
    for (size_t i = 0; i < fields.size(); ++i) {
      const JsonTree* v = &tree.array[i];
      // Only an optional field turns JSON null into a null pointer. A required one keeps its
      // pointer to the Null node, and the caller's type test decides about it.
      out[i] = fields[i].optional && v->type == JsonType::Null ? nullptr : v;
    }
    return ErrorCode::Ok;
  }
  if (tree.type != JsonType::Object) return kSchema;
  size_t found = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const JsonTree* v = json_find(tree, fields[i].name);
    if (v == nullptr) {
      if (!fields[i].optional) return kSchema;
    } else {
      // Counts the key before its null is dropped, because the final comparison is with the number
      // of keys present. An optional field written as null would otherwise make the record look as
      // if it had an unknown key.
      ++found;
      if (fields[i].optional && v->type == JsonType::Null) v = nullptr;
    }
    out[i] = v;
  }
  // Keys are distinct, so any further key is unknown.
  return found == tree.object.size() ? ErrorCode::Ok : kSchema;
}

Expected<uint64_t, ErrorCode> decode_unsigned_field(const JsonTree& value) {
  // The test is on how the number is held, not on its value: a Float node holding 3.0 fails too.
  if (value.type != JsonType::Unsigned) return schema_error();
  return value.u;
}

// One element that is no string fails the whole list. An empty array gives an empty list, and
// lengths and duplicates are not looked at here.
Expected<std::vector<std::string>, ErrorCode> decode_string_list(const JsonTree& value) {
  if (value.type != JsonType::Array) return schema_error();
  std::vector<std::string> out;
  out.reserve(value.array.size());
  for (const JsonTree& e : value.array) {
    if (e.type != JsonType::String) return schema_error();
    out.push_back(e.text);
  }
  return out;
}

// Settles types only. Whether the name, the kind text and the categories fit together is decided
// by `check_feature_schema`.
Expected<rules::Feature, ErrorCode> decode_feature(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"name"}, {"kind"}, {"nullable"}, {"categories"}};
  const JsonTree* f[4];
  // None of the four fields is optional, so after `Ok` every pointer is non-null and can be
  // dereferenced without a test.
  if (ErrorCode e = record_fields(tree, kFields, f); e != ErrorCode::Ok) return unexpected(e);
  if (f[0]->type != JsonType::String || f[1]->type != JsonType::String ||
      f[2]->type != JsonType::Bool) {
    return schema_error();
  }
  // The list is required for every kind: a number feature carries an empty array, and null fails
  // here.
  auto categories = decode_string_list(*f[3]);
  if (!categories) return unexpected(categories.error());
  return rules::Feature{f[0]->text, f[1]->text, f[2]->boolean, std::move(*categories)};
}

Expected<std::vector<rules::Feature>, ErrorCode> decode_feature_schema(const JsonTree& tree) {
  if (tree.type != JsonType::Array) return schema_error();
  std::vector<rules::Feature> out;
  out.reserve(tree.array.size());
  for (const JsonTree& e : tree.array) {
    auto feature = decode_feature(e);
    if (!feature) return unexpected(feature.error());
    out.push_back(std::move(*feature));
  }
  return out;
}

Expected<FeatureValues, ErrorCode> decode_feature_values(const JsonTree& tree) {
  if (tree.type != JsonType::Object) return schema_error();
  return tree;
}

Expected<rules::Example, ErrorCode> decode_example(const JsonTree& tree, bool boolean_target) {
  static constexpr RecordField kFields[] = {{"id"}, {"features"}, {"target"}};
  const JsonTree* f[3];
  if (ErrorCode e = record_fields(tree, kFields, f); e != ErrorCode::Ok) return unexpected(e);
  if (f[0]->type != JsonType::String) return schema_error();
  auto features = decode_feature_values(*f[1]);
  if (!features) return unexpected(features.error());
  // Without `boolean_target` even a null target passes, since a required field arrives as a Null
  // node and not as a null pointer.
  if (boolean_target && f[2]->type != JsonType::Bool) return schema_error();
  return rules::Example{f[0]->text, std::move(*features), *f[2]};
}

// Every check runs before the first move, so a failure leaves `tree` as it was. After success its
// id text, features and target are moved from and must not be read again.
Expected<rules::Example, ErrorCode> take_example(JsonTree& tree, bool boolean_target) {
  static constexpr RecordField kFields[] = {{"id"}, {"features"}, {"target"}};
  const JsonTree* f[3];
  if (ErrorCode e = record_fields(tree, kFields, f); e != ErrorCode::Ok) return unexpected(e);
  if (f[0]->type != JsonType::String) return schema_error();
  if (f[1]->type != JsonType::Object) return schema_error();
  if (boolean_target && f[2]->type != JsonType::Bool) return schema_error();
  // The fields are parts of `tree`, which is the caller's to give up.
  auto part = [](const JsonTree* p) { return std::move(*const_cast<JsonTree*>(p)); };
  return rules::Example{std::move(const_cast<JsonTree*>(f[0])->text), part(f[1]), part(f[2])};
}

Expected<std::vector<rules::Example>, ErrorCode> rules_decode_examples(const JsonTree& tree) {
  if (tree.type != JsonType::Array) return schema_error();
  std::vector<rules::Example> out;
  out.reserve(tree.array.size());
  for (const JsonTree& e : tree.array) {
    auto example = decode_example(e, true);
    if (!example) return unexpected(example.error());
    out.push_back(std::move(*example));
  }
  return out;
}

// Three levels deep: the list, its clauses, and atoms in either record form, such as `["age", op,
// 5, false]`. An empty list and an empty clause both decode. The constant may be of any type, and
// the feature name and operator are not compared with a schema here.
Expected<std::vector<rules::Clause>, ErrorCode> rules_decode_clauses(const JsonTree& tree) {
  static constexpr RecordField kFields[] = {{"feature"}, {"operator"}, {"constant"}, {"negated"}};
  if (tree.type != JsonType::Array) return schema_error();
  std::vector<rules::Clause> out;
  out.reserve(tree.array.size());
  for (const JsonTree& clause : tree.array) {
    if (clause.type != JsonType::Array) return schema_error();
    rules::Clause atoms;
    atoms.reserve(clause.array.size());
    for (const JsonTree& atom : clause.array) {
      const JsonTree* f[4];
      if (ErrorCode e = record_fields(atom, kFields, f); e != ErrorCode::Ok) return unexpected(e);
      if (f[0]->type != JsonType::String || f[1]->type != JsonType::String ||
          f[3]->type != JsonType::Bool) {
        return schema_error();
      }
      atoms.push_back(rules::Atom{f[0]->text, f[1]->text, *f[2], f[3]->boolean});
    }
    out.push_back(std::move(atoms));
  }
  return out;
}

bool is_valid_learned_name(std::string_view bytes) {
  // Length counts bytes, not characters: 64 two-byte characters just fit, 65 do not. The empty
  // test comes first, so `memchr` is not given the pointer of an empty view, which may be null.
  return !bytes.empty() && bytes.size() <= kLearnedNameMaxBytes &&
         std::memchr(bytes.data(), 0, bytes.size()) == nullptr;
}

bool feature_value_allowed(const JsonTree& value, const rules::Feature& feature) {
  // Kinds compared as views: a length test, then the bytes, without a length count of the
  // literal (the check runs over every feature of every example).
  const std::string_view kind = feature.kind;
  switch (value.type) {
    // Null depends on `nullable` alone, whatever the kind.
    case JsonType::Null: return feature.nullable;
    case JsonType::Bool: return kind == std::string_view("boolean");
    // An integer's double is always finite.
    case JsonType::Unsigned:
    case JsonType::Signed: return kind == std::string_view("number");
    case JsonType::Float: return kind == std::string_view("number") && std::isfinite(value.f);
    case JsonType::String:
      // A string is accepted only for a category feature and only when it equals a listed category
      // byte for byte, so case matters.
      if (kind != std::string_view("category")) return false;
      for (const std::string& c : feature.categories) {
        if (same_text(c, value.text)) return true;
      }
      return false;
    // Arrays and objects are not feature values of any kind.
    default: return false;
  }
}

ErrorCode check_feature_schema(std::span<const rules::Feature> schema) {
  if (schema.empty() || schema.size() > kMaxSchemaFeatures) return kSchema;
  // The set holds views into the schema's own strings, which stay in place for the whole call.
  std::unordered_set<std::string_view> names;
  for (const rules::Feature& f : schema) {
    if (!is_valid_learned_name(f.name)) return kSchema;
    // Distinct names matter later: `find_feature` stops at the first match, and
    // `check_example_features_by_name` pairs each member with one feature.
    if (!names.insert(f.name).second) return kSchema;
    if (f.kind == "category") {
      if (f.categories.empty() || f.categories.size() > kMaxCategories) return kSchema;
      // A new set for each feature, so two features may list the same category while one feature
      // may not list it twice.
      std::unordered_set<std::string_view> seen;
      for (const std::string& c : f.categories) {
        if (!is_valid_learned_name(c) || !seen.insert(c).second) return kSchema;
      }
    } else if (f.kind == "boolean" || f.kind == "number") {
      if (!f.categories.empty()) return kSchema;
    } else {
      return kSchema;
    }
  }
  return ErrorCode::Ok;
}

// The result points into the schema's storage and is valid only while that storage stays in place.
const rules::Feature* find_feature(std::span<const rules::Feature> schema, std::string_view name) {
  for (const rules::Feature& f : schema) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool features_have_unknown_key(const FeatureValues& features,
                               std::span<const rules::Feature> schema) {
  for (const auto& [key, value] : features.object) {
    if (find_feature(schema, key) == nullptr) return true;
  }
  return false;
}

// Checks both directions: no key outside the schema, then no schema feature without a key. A
// nullable feature still needs its key: with features `a` and `b`, a record of `a` alone fails
// even if `b` may be null.
ErrorCode check_example_features(const rules::Example& example,
                                 std::span<const rules::Feature> schema) {
  if (features_have_unknown_key(example.features, schema)) return kSchema;
  for (const rules::Feature& f : schema) {
    const JsonTree* v = json_find(example.features, f.name);
    if (v == nullptr || !feature_value_allowed(*v, f)) return kSchema;
  }
  return ErrorCode::Ok;
}

// The pointers refer to the schema's elements, so the schema must outlive the result and not be
// resized or reordered. `std::string` compares as unsigned bytes, which is the byte order that
// feature records use for their keys.
std::vector<const rules::Feature*> features_by_name(std::span<const rules::Feature> schema) {
  std::vector<const rules::Feature*> out;
  out.reserve(schema.size());
  for (const rules::Feature& f : schema) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [](const rules::Feature* a, const rules::Feature* b) { return a->name < b->name; });
  return out;
}

ErrorCode check_example_features_by_name(const rules::Example& example,
                                         std::span<const rules::Feature> schema,
                                         const std::vector<const rules::Feature*>& by_name) {
  const FeatureValues& record = example.features;
  const auto& members = record.object;
  // The usual record holds the schema's names in ascending order, one member each: then
  // member i is feature by_name[i] (the names are distinct, so each member is the first of
  // its name) and its value is checked at once. Any other record takes the general check.
  if (record.type == JsonType::Object && members.size() == by_name.size()) {
    size_t i = 0;
    for (; i < members.size(); ++i) {
      // A name that differs is not yet a failure, as the members may only be in another order. For
      // names `a`, `b`, the order `b`, `a` leaves at the first member and can still pass the
      // general check, which starts again from the beginning.
      if (!same_text(members[i].first, by_name[i]->name)) break;
      // Rejecting at once is sound because the general check would apply the same test to this
      // member and fail too.
      if (!feature_value_allowed(members[i].second, *by_name[i])) return kSchema;
    }
    if (i == members.size()) return ErrorCode::Ok;
  }
  return check_example_features(example, schema);
}

ErrorCode check_example_counts(size_t training, size_t holdout) {
  // Training needs at least one example while holdout may be empty. Both limits are inclusive:
  // 10000 passes and 10001 fails.
  if (training == 0 || training > kMaxTrainingExamples) return kSchema;
  if (holdout > kMaxHoldoutExamples) return kSchema;
  return ErrorCode::Ok;
}

ErrorCode ExampleIds::add(const std::string& id) {
  if (!is_valid_learned_name(id)) return kSchema;
  // `insert` reports false for an id already held, which makes a duplicate an error. Ids stay in
  // the set between calls, so one object must see both training and holdout to catch an id used in
  // both.
  return seen_.insert(id).second ? ErrorCode::Ok : kSchema;
}

}  // namespace tuvo::runtime::learned
