// Conversions, metrics and digests of walk-forward evaluation.
#include "vm/eval/eval_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/json.hpp"
#include "platform/sha256.hpp"
#include "vm/info/bits_text.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::eval {

namespace {

// Neither JSON form has a field for these attachments, so both converters refuse a slot that has
// one instead of silently dropping it.
bool carries_records(const Slot& slot) {
  return slot.information || slot.claim || slot.planned_effect;
}

// A state whose only content is p, d_re and d_im.
bool plain_state(const Value& v) {
  // A metadata record may exist and still say nothing, so one with `present` at 0 and no source
  // counts as plain too.
  const StateMetadata* meta = v.state_metadata();
  return meta == nullptr || (meta->present == 0 && !meta->source);
}

Json tagged(std::string_view tag) {
  Json j = Json::of_object();
  j.object.emplace("tag", Json::of_string(std::string(tag)));
  return j;
}

void write_string(std::string& out, std::string_view s) {
  platform::append_json_string(out, s, platform::JsonControls::Hex);
}

// Writes compact text without spaces. `model_digest` hashes this text, so a change to separators,
// escaping, number format or member order changes digests. The recursion has no depth limit of its
// own; for digests, the limit in `evaluation_value_json` bounds the nesting.
void write_json(std::string& out, const Json& j) {
  switch (j.kind) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += j.boolean ? "true" : "false"; return;
    case Json::Kind::Number: {
      char buf[32];
      // Seventeen significant digits are enough to read any finite double back exactly: 0.1
      // becomes 0.10000000000000001 and 3 stays 3. The longest finite result, such as
      // -1.7976931348623157e+308, has 24 characters and fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", j.number);
      out += buf;
      return;
    }
    case Json::Kind::String: write_string(out, j.text); return;
    case Json::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < j.array.size(); ++i) {
        if (i) out.push_back(',');
        write_json(out, j.array[i]);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.object) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_json(out, v);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Copies the slots under the lock and releases it on return, so callers can recurse into the
// elements without holding it. An array reached again through its own elements would otherwise
// meet a lock that is already held. The value must be an array, as the pointer is used unchecked.
std::vector<Slot> copy_array_slots(const Value& v) {
  SharedArray* a = v.get<Variant::Array>();
  auto guard = a->lock.lock();
  return std::vector<Slot>(a->object.slots().begin(), a->object.slots().end());
}

std::vector<std::pair<std::string, Slot>> copy_map_entries(const Value& v) {
  SharedMap* m = v.get<Variant::Map>();
  std::vector<std::pair<std::string, Slot>> out;
  // The lock is taken before the size is read, so the reserved room and the copied entries come
  // from the same state of the map.
  auto guard = m->lock.lock();
  out.reserve(m->object.entries.size());
  for (const MapEntry& e : m->object.entries) out.emplace_back(std::string(e.key->view()), e.value);
  return out;
}

// Returns null both for a missing key and for a value that is no object, so callers need not check
// the kind first. The pointer refers into this object and is good only while that member stays in
// place.
const Json* Json::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// Kinds must match before contents are compared, so the number 1, the string "1" and true all
// differ. Numbers use the ordinary double comparison: 0.0 equals -0.0, and NaN equals nothing,
// itself included.
bool json_equal(const Json& a, const Json& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return a.boolean == b.boolean;
    case Json::Kind::Number: return a.number == b.number;
    case Json::Kind::String: return a.text == b.text;
    case Json::Kind::Array:
      // Giving both end iterators makes arrays of different lengths unequal instead of reading
      // past the shorter one.
      return std::equal(a.array.begin(), a.array.end(), b.array.begin(), b.array.end(),
                        json_equal);
    case Json::Kind::Object:
      return std::equal(a.object.begin(), a.object.end(), b.object.begin(), b.object.end(),
                        [](const auto& x, const auto& y) {
                          return x.first == y.first && json_equal(x.second, y.second);
                        });
  }
  return false;
}

Expected<Json, ErrorCode> evaluation_value_to_json(const Slot& slot, uint32_t depth) {
  // Depth `kMaxDepth` itself is still accepted and one more gives Limit. The test also ends the
  // walk when an array or map contains itself.
  if (depth > kMaxDepth) return unexpected(ErrorCode::Limit);
  if (carries_records(slot)) return unexpected(ErrorCode::UnsupportedValue);
  const Value& v = slot.value;
  switch (v.variant()) {
    case Variant::Null: return Json::null();
    case Variant::Bool: return Json::of_bool(v.as_bool());
    case Variant::Number:
      // JSON has no spelling for NaN or the infinities, so they are refused here.
      if (!std::isfinite(v.as_number())) return unexpected(ErrorCode::UnsupportedValue);
      return Json::of_number(v.as_number());
    case Variant::String: return Json::of_string(std::string(v.string_view()));
    case Variant::Array: {
      std::vector<Slot> slots = copy_array_slots(v);
      Json out = Json::of_array();
      out.array.reserve(slots.size());
      for (const Slot& s : slots) {
        auto j = evaluation_value_to_json(s, depth + 1);
        if (!j) return unexpected(j.error());
        out.array.push_back(std::move(*j));
      }
      return out;
    }
    case Variant::Map: {
      auto entries = copy_map_entries(v);
      Json out = Json::of_object();
      for (auto& [key, s] : entries) {
        auto j = evaluation_value_to_json(s, depth + 1);
        if (!j) return unexpected(j.error());
        out.object.insert_or_assign(key, std::move(*j));
      }
      return out;
    }
    default: return unexpected(ErrorCode::UnsupportedValue);
  }
}

SlotResult evaluation_json_to_value(Vm& vm, const Json& json, uint32_t depth) {
  if (depth > kMaxDepth) return ErrorCode::Limit;
  switch (json.kind) {
    case Json::Kind::Null: return Slot();
    case Json::Kind::Bool: return Slot(Value::boolean(json.boolean));
    case Json::Kind::Number:
      if (!std::isfinite(json.number)) return ErrorCode::Schema;
      return Slot(Value::number(json.number));
    case Json::Kind::String: {
      auto s = new_string(*vm.heap, json.text);
      if (!s) return s.error();
      return Slot(Value::string(std::move(*s)));
    }
    case Json::Kind::Array: {
      std::vector<Slot> slots;
      slots.reserve(json.array.size());
      for (const Json& e : json.array) {
        SlotResult r = evaluation_json_to_value(vm, e, depth + 1);
        if (!r.ok()) return r.error();
        slots.push_back(std::move(r.slot));
      }
      return new_array_value(vm, std::move(slots));
    }
    case Json::Kind::Object: {
      // The map is filled while it is still a private object and becomes a `SharedMap` only once
      // every member is in. No lock is needed meanwhile, and a failure partway exposes no
      // half-filled map.
      auto map = new_map(vm.heap, json.object.size());
      if (!map) return map.error();
      for (const auto& [key, value] : json.object) {
        SlotResult r = evaluation_json_to_value(vm, value, depth + 1);
        if (!r.ok()) return r.error();
        if (ErrorCode e = map_insert(*map, key, std::move(r.slot), false); e != ErrorCode::Ok) {
          return e;
        }
      }
      return map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
    }
  }
  // Each case above returns, so this is reached only by a kind outside those listed.
  return ErrorCode::Schema;
}

// Gives the key under which a target's probability is looked up: true becomes "true", and a
// non-empty string stands for itself. Numbers, null, empty strings and containers give nothing,
// which `walk_forward_metrics` turns into Schema when it needs the key.
std::optional<std::string> label_text(const Json& json) {
  if (json.is(Json::Kind::Bool)) return std::string(json.boolean ? "true" : "false");
  if (json.is(Json::Kind::String) && !json.text.empty()) return json.text;
  return std::nullopt;
}

Expected<Json, ErrorCode> walk_forward_metrics(const std::vector<std::pair<Json, Json>>& pairs,
                                               std::string_view kind) {
  const size_t n = pairs.size();
  // Refusing an empty list here keeps the later divisions by `count` from dividing by zero.
  if (n == 0) return unexpected(ErrorCode::Schema);
  const auto count = static_cast<double>(n);
  Json out = Json::of_object();
  // Only this exact word selects the error metrics; any other `kind` is scored as classification
  // below.
  if (kind == "regression") {
    double abs_sum = 0, square_sum = 0;
    for (const auto& [prediction, target] : pairs) {
      const Json* value = prediction.find("value");
      if (!value || !value->is(Json::Kind::Number) || !target.is(Json::Kind::Number)) {
        return unexpected(ErrorCode::Schema);
      }
      const double e = value->number - target.number;
      abs_sum += std::fabs(e);
      square_sum += e * e;
    }
    // One check after the loop is enough, because a sum that has become infinite or NaN cannot
    // turn finite again. A single error of 1e200 squares to infinity and so fails the whole call
    // with Schema.
    if (!std::isfinite(abs_sum) || !std::isfinite(square_sum)) {
      return unexpected(ErrorCode::Schema);
    }
    out.object.emplace("count", Json::of_number(count));
    out.object.emplace("mae", Json::of_number(abs_sum / count));
    // For predictions 1 and 5 with both targets 2, the errors are -1 and 3: `mae` is 4 / 2 = 2 and
    // `rmse` is the root of 10 / 2, about 2.236.
    out.object.emplace("rmse", Json::of_number(std::sqrt(square_sum / count)));
    return out;
  }
  uint64_t correct = 0;
  bool unavailable = false, infinite = false;
  double loss = 0;
  for (const auto& [prediction, target] : pairs) {
    const Json* label = prediction.find("label");
    // A missing label counts as a wrong answer, not as a failure. The comparison is strict about
    // kind, so the label "true" does not match the target true, although the probability lookup
    // below does use the text "true" for it.
    if (label && json_equal(*label, target)) ++correct;
    const Json* probabilities = prediction.find("probabilities");
    if (!probabilities || !probabilities->is(Json::Kind::Object)) {
      // One pair without a probabilities object makes the log loss unavailable for the whole run,
      // but the loop goes on so that accuracy still covers every pair.
      unavailable = true;
      continue;
    }
    std::optional<std::string> text = label_text(target);
    if (!text) return unexpected(ErrorCode::Schema);
    const Json* p = probabilities->find(*text);
    if (!p || !p->is(Json::Kind::Number)) return unexpected(ErrorCode::Schema);
    // The negative logarithm of zero is infinite, so the case is flagged and kept out of the sum.
    if (p->number == 0) {
      infinite = true;
    } else {
      loss += -std::log(p->number);
    }
  }
  out.object.emplace("accuracy", Json::of_number(static_cast<double>(correct) / count));
  out.object.emplace("correct", Json::of_number(static_cast<double>(correct)));
  out.object.emplace("count", Json::of_number(count));
  // Unavailable outranks infinite when both occurred, and either one makes `log_loss` null.
  // Otherwise it is the mean: probabilities 0.5 and 0.25 add 0.6931 and 1.3863, giving about
  // 1.0397.
  const char* status = unavailable ? "unavailable" : infinite ? "infinite" : "finite";
  out.object.emplace("log_loss", unavailable || infinite ? Json::null()
                                                         : Json::of_number(loss / count));
  out.object.emplace("log_loss_status", Json::of_string(status));
  return out;
}

// Wraps each value in an object naming its kind, so the number 1 and the string "1" stay distinct
// in a digest. Numbers go in as text from `encode_f64_bits_hex`, never as JSON numbers, so the
// decimal formatting in `write_json` plays no part in model digests.
Expected<Json, ErrorCode> evaluation_value_json(const Slot& slot, uint32_t depth) {
  if (depth > kMaxDepth) return unexpected(ErrorCode::Limit);
  if (carries_records(slot)) return unexpected(ErrorCode::UnsupportedValue);
  const Value& v = slot.value;
  switch (v.variant()) {
    case Variant::Null: return tagged("null");
    case Variant::Number: {
      auto bits = encode_f64_bits_hex(v.as_number());
      if (!bits) return unexpected(bits.error());
      Json j = tagged("number");
      j.object.emplace("bits", Json::of_string(std::move(*bits)));
      return j;
    }
    case Variant::Bool: {
      Json j = tagged("bool");
      j.object.emplace("value", Json::of_bool(v.as_bool()));
      return j;
    }
    case Variant::String: {
      Json j = tagged("string");
      j.object.emplace("value", Json::of_string(std::string(v.string_view())));
      return j;
    }
    case Variant::State: {
      // The tagged form has room for the three numbers only. Dropping further metadata would give
      // states that differ just there the same digest, so such a state is refused.
      if (!plain_state(v)) return unexpected(ErrorCode::UnsupportedValue);
      const BinaryState s = v.as_state();
      Json j = tagged("state");
      for (auto [key, d] : {std::pair{"p", s.p}, {"d_re", s.d_re}, {"d_im", s.d_im}}) {
        auto bits = encode_f64_bits_hex(d);
        if (!bits) return unexpected(bits.error());
        j.object.emplace(key, Json::of_string(std::move(*bits)));
      }
      return j;
    }
    case Variant::Array: {
      std::vector<Slot> slots = copy_array_slots(v);
      Json items = Json::of_array();
      items.array.reserve(slots.size());
      for (const Slot& s : slots) {
        auto j = evaluation_value_json(s, depth + 1);
        if (!j) return unexpected(j.error());
        items.array.push_back(std::move(*j));
      }
      Json j = tagged("array");
      j.object.emplace("items", std::move(items));
      return j;
    }
    case Variant::Map: {
      auto entries = copy_map_entries(v);
      // Sorting by key makes the result independent of the order in which the map stores its
      // entries: b then a and a then b both list a first. Keys within a map are distinct, so no
      // ties arise.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      Json list = Json::of_array();
      list.array.reserve(entries.size());
      for (auto& [key, s] : entries) {
        auto j = evaluation_value_json(s, depth + 1);
        if (!j) return unexpected(j.error());
        // Each entry is a two-element array, key then tagged value, inside a list, which keeps the
        // sorted order when the text is written.
        list.array.push_back(Json::of_array({Json::of_string(key), std::move(*j)}));
      }
      Json j = tagged("map");
      j.object.emplace("entries", std::move(list));
      return j;
    }
    default: return unexpected(ErrorCode::UnsupportedValue);
  }
}

std::string digest_text(const Json& json) {
  std::string out;
  write_json(out, json);
  return out;
}

// Converts the slot from depth 0, writes the tagged form as text and returns the SHA-256 of that
// text in hex. A value that cannot be converted anywhere inside the slot fails the whole digest
// with that conversion's status.
Expected<std::string, ErrorCode> model_digest(const Slot& slot) {
  auto tagged_form = evaluation_value_json(slot, 0);
  if (!tagged_form) return unexpected(tagged_form.error());
  return platform::digest_to_hex(platform::sha256_digest(digest_text(*tagged_form)));
}

}  // namespace tuvo::vm::eval
