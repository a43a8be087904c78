// Walk-forward evaluation: argument checks, rows, folds, predictions and the result.
#include "vm/eval/walk_forward.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fatal.hpp"
#include "vm/eval/eval_json.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/work_charge.hpp"

namespace tuvo::vm {

namespace eval {

// Cuts time-ordered rows into folds with a growing training window, runs the program's own `fit`
// and `predict` on each fold, and gathers predictions, metrics and model digests into one result
// map. evaluation_walk_forward first turns its arguments into plain C++ values: the model, then
// the split, then the rows, whose targets are checked against the model's labels. Engine::run then
// walks the folds, building new VM values for each call and checking what comes back before using
// it. Both program functions are reached through evaluation_call. The first error code ends the
// whole evaluation, and one Held counts the copies against the machine's heap.
ErrorCode evaluation_call(Vm& vm, uint32_t function, std::span<const Slot> args, uint32_t dest,
                          Slot& out) {
  if (vm.frames.empty()) fatal("VM always has at least one frame");
  // Kept as an index, not a reference, because the call pushes frames onto this same stack.
  const size_t caller = vm.frames.size() - 1;
  // The callee's return value lands in this register before it is copied to `out`, so the
  // program's own value is set aside here and put back below.
  Slot saved = vm.frames[caller].registers[dest];
  // Both counters are raised just for the call. Failures come back as codes, so the two decrements
  // below run on success and failure alike and keep the counters balanced.
  ++vm.host_call_depth;
  ++vm.restricted;
  const ErrorCode code = call_function(vm, function, args, dest, out);
  --vm.restricted;
  --vm.host_call_depth;
  vm.frames[caller].registers[dest] = std::move(saved);
  // A failed call must not leave a half-made or stale value with the handler.
  if (code != ErrorCode::Ok) drop_slot(out);
  return code;
}

}  // namespace eval

namespace {

using eval::Json;
using K = Json::Kind;

// Row counts above this give Limit before any row is converted.
constexpr uint64_t kMaxRows = 10000;
constexpr uint64_t kMaxFeatures = 64;
// Applies to classification, which also needs at least two labels; regression must pass an empty
// list.
constexpr uint64_t kMaxLabels = 128;
// A run may have exactly this many folds; if one more complete test window would still fit, the
// run fails with Limit and is not cut short.
constexpr uint64_t kMaxFolds = 100;
// Bounds row ids and feature names alike, in bytes and not characters.
constexpr uint64_t kMaxIdBytes = 128;
constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1

// Bytes the evaluation's own copies are charged for, a rough size of the tree.
uint64_t json_bytes(const Json& j) {
  uint64_t n = sizeof(Json) + j.text.size();
  for (const Json& e : j.array) n += json_bytes(e);
  // Each member costs its key, a flat 48 and its value's own size. For example, {"id": "abc"}
  // comes to 2 * sizeof(Json) + 2 + 48 + 3.
  for (const auto& [k, v] : j.object) n += k.size() + 48 + json_bytes(v);
  return n;
}

// What the call holds while it runs, charged to the machine's heap.
class Held {
 public:
  explicit Held(const Rc<Heap>& heap) : heap_(heap) {}
  [[nodiscard]] ErrorCode add(uint64_t bytes) {
    // The first call creates the charge; later calls grow that same charge to the new total, so
    // one object accounts for everything the evaluation holds.
    if (!charge_) {
      auto c = heap_charge(heap_, bytes);
      if (!c) return c.error();
      charge_ = std::move(*c);
      return ErrorCode::Ok;
    }
    return heap_recharge(charge_, charge_.bytes + bytes);
  }

 private:
  const Rc<Heap>& heap_;
  HeapCharge charge_;
};

// An integral number in [low, 2^53 - 1].
std::optional<int64_t> integral(const Json* j, double low) {
  if (!j || !j->is(K::Number)) return std::nullopt;
  const double d = j->number;
  // Written as a negated range test so that NaN fails it too. The range also makes the cast below
  // exact: each integer up to 2^53 - 1 has its own double.
  if (!(d >= low && d <= kMaxSafe) || std::floor(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}
// Times may be negative, down to -(2^53 - 1), and are compared only with one another, so the code
// assumes no unit.
std::optional<int64_t> time_value(const Json* j) { return integral(j, -kMaxSafe); }

// A linear search, enough for the handful of entries in a model or fitted map. The pointer is into
// `entries` and is valid only while that vector lives.
const Slot* entry(const std::vector<std::pair<std::string, Slot>>& entries, std::string_view k) {
  for (const auto& [key, slot] : entries) {
    if (key == k) return &slot;
  }
  return nullptr;
}

// The checked model argument. `fit` and `predict` are function indices in the program, and
// `label_texts` runs parallel to `labels`, giving the key under which each label's probability is
// looked up. Regression leaves both lists empty.
struct Model {
  uint32_t fit = 0;
  uint32_t predict = 0;
  bool regression = false;
  std::string kind;
  std::vector<Json> labels;
  std::vector<std::string> label_texts;
  std::string version;
};

// Row counts that place the folds, with the defaults for keys the program leaves out. Fold k tests
// `test_size` rows from initial_train + gap + k * step_size, and the `gap` rows just before them
// are not used for fitting.
struct Split {
  uint64_t initial_train = 100;
  uint64_t test_size = 20;
  uint64_t step_size = 20;
  uint64_t gap = 0;
  uint64_t seed = 0;
};

// One checked input row. `features` and `target` are also copied into `record`, the form handed to
// `fit`; `predict` receives `features` alone and so never sees the target.
struct Row {
  std::string id;
  int64_t observed_at = 0;
  int64_t target_at = 0;
  Json features;  // name -> value
  Json target;
  Json record;
};

// Reads the model map. Exactly five entries, together with a successful lookup of all five names,
// leaves no room for an unknown key. A wrong type for the map or its functions gives Type; other
// shape errors give Schema.
ErrorCode read_model(const Slot& arg, Model& model) {
  if (!arg.value.is(Variant::Map)) return ErrorCode::Type;
  auto entries = eval::copy_map_entries(arg.value);
  if (entries.size() != 5) return ErrorCode::Schema;
  for (auto [name, index] : {std::pair{"fit", &model.fit}, {"predict", &model.predict}}) {
    const Slot* f = entry(entries, name);
    if (!f) return ErrorCode::Schema;
    if (!f->value.is(Variant::Function)) return ErrorCode::Type;
    *index = f->value.as_function();
  }
  const Slot* kind = entry(entries, "kind");
  const Slot* labels = entry(entries, "labels");
  const Slot* version = entry(entries, "calculation_version");
  if (!kind || !labels || !version) return ErrorCode::Schema;
  auto kind_json = eval::evaluation_value_to_json(*kind);
  if (!kind_json) return kind_json.error();
  if (!kind_json->is(K::String) ||
      (kind_json->text != "regression" && kind_json->text != "classification")) {
    return ErrorCode::Schema;
  }
  model.kind = kind_json->text;
  model.regression = model.kind == "regression";
  auto labels_json = eval::evaluation_value_to_json(*labels);
  if (!labels_json) return labels_json.error();
  if (!labels_json->is(K::Array)) return ErrorCode::Schema;
  auto version_json = eval::evaluation_value_to_json(*version);
  if (!version_json) return version_json.error();
  if (!version_json->is(K::String) || version_json->text.empty()) return ErrorCode::Schema;
  model.version = version_json->text;
  model.labels = std::move(labels_json->array);
  // Labels have no meaning for regression, so a non-empty list is refused, not ignored.
  if (model.regression) return model.labels.empty() ? ErrorCode::Ok : ErrorCode::Schema;
  if (model.labels.size() < 2 || model.labels.size() > kMaxLabels) return ErrorCode::Schema;
  std::set<std::string> seen;
  for (const Json& label : model.labels) {
    auto text = eval::label_text(label);
    // Uniqueness is judged on the text, since probabilities are keyed by it: the bool true and the
    // string "true" would share one key and are refused together.
    if (!text || !seen.insert(*text).second) return ErrorCode::Schema;
    model.label_texts.push_back(*text);
  }
  return ErrorCode::Ok;
}

// A seed string: the exact decimal text of an unsigned 64-bit integer.
std::optional<uint64_t> seed_text(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Converting back and comparing rejects spellings that parse but are not exact: "007" parses to
  // 7, whose text "7" differs. Empty input, signs, trailing characters and overflow fail the
  // earlier tests.
  if (ec != std::errc() || end != s.data() + s.size() || std::to_string(v) != s) {
    return std::nullopt;
  }
  return v;
}

// Reads the optional settings over the defaults already in `split`. An unknown key is an error, so
// a misspelt setting cannot silently fall back to its default.
ErrorCode read_split(const Slot& arg, Split& split) {
  auto json = eval::evaluation_value_to_json(arg);
  if (!json) return json.error();
  if (!json->is(K::Object) || json->object.size() > 5) return ErrorCode::Schema;
  static constexpr std::string_view kKeys[] = {"initial_train", "test_size", "step_size", "gap",
                                               "seed"};
  for (const auto& [key, value] : json->object) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return ErrorCode::Schema;
    }
  }
  // The sizes start at 1: a zero step would repeat the same fold, and a zero test size would leave
  // a fold with no predictions to measure. Only the gap may be 0.
  for (auto [key, field, low] : {std::tuple{"initial_train", &split.initial_train, 1.0},
                                 {"test_size", &split.test_size, 1.0},
                                 {"step_size", &split.step_size, 1.0},
                                 {"gap", &split.gap, 0.0}}) {
    const Json* v = json->find(key);
    if (!v) continue;
    auto n = integral(v, low);
    if (!n) return ErrorCode::Schema;
    *field = static_cast<uint64_t>(*n);
  }
  if (const Json* seed = json->find("seed")) {
    // A string can carry any unsigned 64-bit seed, while a number stops at 2^53 - 1, beyond which
    // doubles skip integers.
    if (seed->is(K::String)) {
      auto v = seed_text(seed->text);
      if (!v) return ErrorCode::Schema;
      split.seed = *v;
    } else {
      auto n = integral(seed, 0);
      if (!n) return ErrorCode::Schema;
      split.seed = static_cast<uint64_t>(*n);
    }
  }
  return ErrorCode::Ok;
}

// Compares kind as well as content, so the string "true" does not match a bool label true.
bool contains_label(const Model& model, const Json& value) {
  for (const Json& label : model.labels) {
    if (eval::json_equal(label, value)) return true;
  }
  return false;
}

// Converts and checks one row against the model already read. Time has to run forward within the
// row: a feature may not become available after `observed_at`, and the target may not come before
// it. `row` is filled only once every check has passed.
ErrorCode read_row(const Slot& slot, const Model& model, Row& row) {
  auto json = eval::evaluation_value_to_json(slot);
  if (!json) return json.error();
  const Json& r = *json;
  if (!r.is(K::Object) || r.object.size() != 5) return ErrorCode::Schema;
  const Json* id = r.find("id");
  if (!id || !id->is(K::String) || id->text.empty() || id->text.size() > kMaxIdBytes) {
    return ErrorCode::Schema;
  }
  auto observed = time_value(r.find("observed_at"));
  if (!observed) return ErrorCode::Schema;
  auto target_at = time_value(r.find("target_at"));
  if (!target_at || *target_at < *observed) return ErrorCode::Schema;
  const Json* features = r.find("features");
  if (!features || !features->is(K::Object)) return ErrorCode::Schema;
  if (features->object.size() > kMaxFeatures) return ErrorCode::Limit;
  Json reduced = Json::of_object();
  for (const auto& [name, value] : features->object) {
    if (name.empty() || name.size() > kMaxIdBytes) return ErrorCode::Schema;
    if (!value.is(K::Object) || value.object.size() != 2) return ErrorCode::Schema;
    const Json* v = value.find("value");
    const Json* available = value.find("available_at");
    if (!v || !available) return ErrorCode::Schema;
    auto at = time_value(available);
    if (!at || *at > *observed) return ErrorCode::Schema;
    // The availability time has done its work in the check above; the program's functions see just
    // name and value.
    reduced.object.emplace(name, *v);
  }
  const Json* target = r.find("target");
  if (!target) return ErrorCode::Schema;
  // Regression takes a number as target; classification needs one of the declared labels.
  if (model.regression ? !target->is(K::Number) : !contains_label(model, *target)) {
    return ErrorCode::Schema;
  }
  row.id = id->text;
  row.observed_at = *observed;
  row.target_at = *target_at;
  row.features = std::move(reduced);
  row.target = *target;
  row.record = Json::of_object();
  row.record.object.emplace("features", row.features);
  row.record.object.emplace("id", Json::of_string(row.id));
  row.record.object.emplace("observed_at", Json::of_number(static_cast<double>(row.observed_at)));
  row.record.object.emplace("target", row.target);
  row.record.object.emplace("target_at", Json::of_number(static_cast<double>(row.target_at)));
  return ErrorCode::Ok;
}

// (observed_at, id) strictly increasing; ids as bytes, shorter first on a common prefix.
bool after(const Row& previous, const Row& row) {
  if (row.observed_at != previous.observed_at) return row.observed_at > previous.observed_at;
  return row.id > previous.id;
}

// Checks what `predict` returned. Regression wants a map with just a numeric `value`;
// classification wants a declared label and, when probabilities are given, a full distribution
// whose largest entry agrees with that label.
ErrorCode check_prediction(const Json& p, const Model& model) {
  if (!p.is(K::Object)) return ErrorCode::Schema;
  if (model.regression) {
    const Json* value = p.find("value");
    return p.object.size() == 1 && value && value->is(K::Number) ? ErrorCode::Ok
                                                                 : ErrorCode::Schema;
  }
  if (p.object.size() != 2) return ErrorCode::Schema;
  const Json* label = p.find("label");
  if (!label || !contains_label(model, *label)) return ErrorCode::Schema;
  const Json* probabilities = p.find("probabilities");
  if (!probabilities || probabilities->is(K::Null)) return ErrorCode::Ok;
  // Equal sizes here, plus a lookup of each label's text below, mean that no label is left out and
  // no extra key slips in.
  if (!probabilities->is(K::Object) || probabilities->object.size() != model.labels.size()) {
    return ErrorCode::Schema;
  }
  double sum = 0, best = -1;
  size_t best_index = 0;
  for (size_t i = 0; i < model.labels.size(); ++i) {
    const Json* q = probabilities->find(model.label_texts[i]);
    if (!q || !q->is(K::Number) || !(q->number >= 0 && q->number <= 1)) return ErrorCode::Schema;
    sum += q->number;
    // The strict comparison keeps the earliest label on a tie: with probabilities 0.5 and 0.5 the
    // prediction must name the first label in the model's order. Starting from -1 lets even a
    // probability of 0 become the first best.
    if (q->number > best) {
      best = q->number;
      best_index = i;
    }
  }
  // Leaves room for rounding: 0.1 added ten times does not give exactly 1 but is well within
  // 1e-12.
  if (!(std::fabs(sum - 1) <= 1e-12)) return ErrorCode::Schema;
  return eval::json_equal(*label, model.labels[best_index]) ? ErrorCode::Ok : ErrorCode::Schema;
}

// The row ids at the given indices, in the same order, for the fold's record of what it trained
// and validated on.
Json id_list(const std::vector<Row>& rows, const std::vector<size_t>& indices) {
  Json out = Json::of_array();
  out.array.reserve(indices.size());
  for (size_t i : indices) out.array.push_back(Json::of_string(rows[i].id));
  return out;
}

// Builds a new VM array from the stored records for each call, so nothing `fit` does to its
// arguments can alter `rows` or a later fold.
SlotResult array_of_records(Vm& vm, const std::vector<Row>& rows,
                            const std::vector<size_t>& indices) {
  Json list = Json::of_array();
  list.array.reserve(indices.size());
  for (size_t i : indices) list.array.push_back(rows[i].record);
  return eval::evaluation_json_to_value(vm, list);
}

// `fit`'s result: a map of exactly `payload` and `calculation_version`, the latter the
// model record's.
ErrorCode check_fitted(const Slot& fitted, const Model& model) {
  if (!fitted.value.is(Variant::Map)) return ErrorCode::Schema;
  auto entries = eval::copy_map_entries(fitted.value);
  const Slot* version = entry(entries, "calculation_version");
  if (entries.size() != 2 || !entry(entries, "payload") || !version) return ErrorCode::Schema;
  auto json = eval::evaluation_value_to_json(*version);
  if (!json) return json.error();
  return json->is(K::String) && json->text == model.version ? ErrorCode::Ok : ErrorCode::Schema;
}

// Assembles the final map. Without folds the status is "insufficient_evidence"; callers pass a
// null aggregate in that case.
Json result_record(const Model& model, Json aggregate, Json folds, uint64_t tail,
                   Json repeated) {
  const bool complete = !folds.array.empty();
  Json out = Json::of_object();
  out.object.emplace("aggregate", std::move(aggregate));
  out.object.emplace("calculation_version", Json::of_string(model.version));
  out.object.emplace("folds", std::move(folds));
  out.object.emplace("incomplete_tail_count", Json::of_number(static_cast<double>(tail)));
  out.object.emplace("repeated_test_ids", std::move(repeated));
  out.object.emplace("schema_version", Json::of_number(1));
  out.object.emplace("status",
                     Json::of_string(complete ? "complete" : "insufficient_evidence"));
  return out;
}

// What one run works with. Everything but `dest` is borrowed, so the objects in
// evaluation_walk_forward must outlive it; `rows` must already be in strict time order.
struct Engine {
  Vm& vm;
  const Model& model;
  const Split& split;
  const std::vector<Row>& rows;
  uint32_t dest;
  Held& held;

  ErrorCode run(Json& result);
};

ErrorCode Engine::run(Json& result) {
  const uint64_t n = rows.size();
  uint64_t base = 0;
  // The first test row comes after the initial window and the gap: with 100 and 5, testing starts
  // at index 105.
  if (__builtin_add_overflow(split.initial_train, split.gap, &base)) return ErrorCode::Limit;
  Json folds = Json::of_array();
  Json repeated = Json::of_array();
  std::set<std::string> tested, repeated_seen;
  std::vector<std::pair<Json, Json>> all_pairs;
  uint64_t tail_start = n;
  uint64_t last_end = 0;
  for (uint64_t k = 0;; ++k) {
    uint64_t offset = 0, test_start = 0, test_end = 0;
    const bool overflow = __builtin_mul_overflow(k, split.step_size, &offset) ||
                          __builtin_add_overflow(base, offset, &test_start) ||
                          __builtin_add_overflow(test_start, split.test_size, &test_end);
    if (k == kMaxFolds) {
      if (!overflow && test_end <= n) return ErrorCode::Limit;
      tail_start = last_end;
      break;
    }
    if (overflow) return ErrorCode::Limit;
    // The usual end of the loop. With the default split and 150 rows, folds test 100..119 and
    // 120..139; the next would end at 160, so tail_start is 140 and 10 rows are reported as tail.
    // With only 50 rows, min() gives 50 and a tail of 0.
    if (test_end > n) {
      tail_start = std::min(n, test_start);
      break;
    }
    // Equals initial_train + k * step_size, so it cannot go below zero. Training reaches back to
    // row 0 in each fold; the window grows and does not slide.
    const uint64_t window = test_start - split.gap;
    const int64_t cutoff = rows[test_start].observed_at;
    std::vector<size_t> admitted;
    for (size_t i = 0; i < window; ++i) {
      // A row counts only if its target was settled strictly before the first test row was
      // observed; otherwise fitting would use outcomes not yet known at that time.
      if (rows[i].target_at < cutoff) admitted.push_back(i);
    }
    const uint64_t l = admitted.size();
    // A fifth of the admitted rows, rounded up, but at least 20: 100 rows give 20 for validation,
    // 101 give 21.
    const uint64_t v = std::max<uint64_t>((l + 4) / 5, 20);
    // True up to 20 admitted rows; 21 leave one for training. Later folds admit at least the same
    // rows, as window and cutoff never move back, so this can happen only in the first fold and
    // discards no finished one.
    if (l <= v) {
      result = result_record(model, Json::null(), Json::of_array(), n - test_end,
                             Json::of_array());
      return ErrorCode::Ok;
    }
    uint64_t fold_seed = 0;
    // Each fold gets its own seed, split.seed + k. A seed of 2^64 - 1 works for fold 0 and gives
    // Limit at fold 1.
    if (__builtin_add_overflow(split.seed, k, &fold_seed)) return ErrorCode::Limit;
    const std::string seed_str = std::to_string(fold_seed);
    // Both parts stay in time order, with the most recent admitted rows kept for validation.
    std::vector<size_t> training(admitted.begin(), admitted.end() - static_cast<ptrdiff_t>(v));
    std::vector<size_t> validation(admitted.end() - static_cast<ptrdiff_t>(v), admitted.end());

    Slot fitted;
    {
      SlotResult train = array_of_records(vm, rows, training);
      if (!train.ok()) return train.error();
      SlotResult valid = array_of_records(vm, rows, validation);
      if (!valid.ok()) return valid.error();
      // Passed as text because a number is a double here and would lose digits of large seeds.
      SlotResult seed = eval::evaluation_json_to_value(vm, Json::of_string(seed_str));
      if (!seed.ok()) return seed.error();
      const Slot args[] = {std::move(train.slot), std::move(valid.slot), std::move(seed.slot)};
      if (ErrorCode e = eval::evaluation_call(vm, model.fit, args, dest, fitted);
          e != ErrorCode::Ok) {
        return e;
      }
    }
    if (ErrorCode e = check_fitted(fitted, model); e != ErrorCode::Ok) return e;
    // Taken before the first `predict` call, so it describes the model as `fit` returned it.
    auto digest = eval::model_digest(fitted);
    if (!digest) return digest.error();

    Json predictions = Json::of_array();
    std::vector<std::pair<Json, Json>> pairs;
    Json test_ids = Json::of_array();
    for (uint64_t i = test_start; i < test_end; ++i) {
      if (ErrorCode e = charge_work_unit(vm); e != ErrorCode::Ok) return e;
      const Row& row = rows[i];
      SlotResult features = eval::evaluation_json_to_value(vm, row.features);
      if (!features.ok()) return features.error();
      Slot returned;
      // `fitted` is copied because the next row needs it again; the features are built for this
      // call alone and can be moved.
      const Slot args[] = {fitted, std::move(features.slot)};
      if (ErrorCode e = eval::evaluation_call(vm, model.predict, args, dest, returned);
          e != ErrorCode::Ok) {
        return e;
      }
      auto prediction = eval::evaluation_value_to_json(returned);
      if (!prediction) return prediction.error();
      if (ErrorCode e = check_prediction(*prediction, model); e != ErrorCode::Ok) return e;
      // `tested` holds ids of earlier folds, so a hit means overlapping test windows, possible
      // when step_size is below test_size. Size 20 with step 10 makes fold 1 repeat rows 110..119.
      // The second set lists each id once, however many folds share it.
      if (tested.count(row.id) && repeated_seen.insert(row.id).second) {
        repeated.array.push_back(Json::of_string(row.id));
      }
      Json record = Json::of_object();
      record.object.emplace("id", Json::of_string(row.id));
      record.object.emplace("prediction", *prediction);
      record.object.emplace("target", row.target);
      // The record, the fold's pair and the aggregate's pair.
      if (ErrorCode e = held.add(3 * json_bytes(record)); e != ErrorCode::Ok) return e;
      predictions.array.push_back(std::move(record));
      pairs.emplace_back(*prediction, row.target);
      // The last use of the prediction, hence the move. A row tested in several folds adds one
      // pair here per fold.
      all_pairs.emplace_back(std::move(*prediction), row.target);
      test_ids.array.push_back(Json::of_string(row.id));
    }
    for (uint64_t i = test_start; i < test_end; ++i) tested.insert(rows[i].id);

    auto metrics = eval::walk_forward_metrics(pairs, model.kind);
    if (!metrics) return metrics.error();
    Json fold = Json::of_object();
    fold.object.emplace("metrics", std::move(*metrics));
    fold.object.emplace("model_digest", Json::of_string(std::move(*digest)));
    fold.object.emplace("predictions", std::move(predictions));
    fold.object.emplace("seed", Json::of_string(seed_str));
    // Both bounds are observation times, not indices, and this one belongs to the last tested row,
    // so the range is inclusive.
    fold.object.emplace("test_end",
                        Json::of_number(static_cast<double>(rows[test_end - 1].observed_at)));
    fold.object.emplace("test_ids", std::move(test_ids));
    fold.object.emplace("test_start",
                        Json::of_number(static_cast<double>(rows[test_start].observed_at)));
    fold.object.emplace("train_ids", id_list(rows, training));
    fold.object.emplace("validation_ids", id_list(rows, validation));
    if (ErrorCode e = held.add(json_bytes(fold.object["train_ids"]) +
                               json_bytes(fold.object["validation_ids"]) + 256);
        e != ErrorCode::Ok) {
      return e;
    }
    folds.array.push_back(std::move(fold));
    last_end = test_end;
  }
  Json aggregate = Json::null();
  if (!folds.array.empty()) {
    // Computed over all pairs together, not as an average of the folds' metrics.
    auto metrics = eval::walk_forward_metrics(all_pairs, model.kind);
    if (!metrics) return metrics.error();
    aggregate = std::move(*metrics);
  }
  result = result_record(model, std::move(aggregate), std::move(folds), n - tail_start,
                         std::move(repeated));
  return ErrorCode::Ok;
}

}  // namespace

// The order of checks decides which error is reported when several apply: argument types, row
// count, model, split, then the rows one by one. `out` is written only at the very end, so a
// failure leaves it untouched.
ErrorCode evaluation_walk_forward(Vm& vm, const Slot* args, uint64_t argc, uint32_t dest,
                                  Slot& out) {
  if (argc != 3 || !args[0].value.is(Variant::Array)) return ErrorCode::Type;
  std::vector<Slot> row_slots = eval::copy_array_slots(args[0].value);
  if (row_slots.size() > kMaxRows) return ErrorCode::Limit;
  Model model;
  if (ErrorCode e = read_model(args[1], model); e != ErrorCode::Ok) return e;
  Split split;
  if (ErrorCode e = read_split(args[2], split); e != ErrorCode::Ok) return e;

  Held held(vm.heap);
  std::vector<Row> rows;
  rows.reserve(row_slots.size());
  std::set<std::string> ids;
  for (const Slot& slot : row_slots) {
    if (ErrorCode e = charge_work_unit(vm); e != ErrorCode::Ok) return e;
    Row row;
    if (ErrorCode e = read_row(slot, model, row); e != ErrorCode::Ok) return e;
    // Needed besides the order check, which compares neighbours only and would miss an id that
    // returns at a later time.
    if (!ids.insert(row.id).second) return ErrorCode::Schema;
    // Engine::run relies on this order: it takes the first test row's time as the cutoff and
    // treats lower indices as the past.
    if (!rows.empty() && !after(rows.back(), row)) return ErrorCode::Schema;
    // Doubled because the row keeps features and target both on their own and inside the record.
    if (ErrorCode e = held.add(2 * json_bytes(row.record)); e != ErrorCode::Ok) return e;
    rows.push_back(std::move(row));
  }
  // The rows now live in plain copies, so these references need not be held while the program's
  // functions run.
  row_slots.clear();

  Json result;
  Engine engine{vm, model, split, rows, dest, held};
  if (ErrorCode e = engine.run(result); e != ErrorCode::Ok) return e;
  SlotResult value = eval::evaluation_json_to_value(vm, result);
  if (!value.ok()) return value.error();
  out = std::move(value.slot);
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
