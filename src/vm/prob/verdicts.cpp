// The schema map's entries are copied under its lock, which is then released; every other
// map or array is locked alone while read. A schema that is its own value or holds itself as
// "constraints" therefore needs no reentrant lock, and two tasks validating each other's maps
// cannot deadlock.
#include "vm/prob/verdicts.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::vm {

namespace {

// Checks a value against a schema map and builds the small result maps for verdicts and
// expectations. validate_value copies the schema entries it needs, then tests in a fixed order and
// returns at the first failure, so the order decides which reason is reported. A malformed schema
// comes back as an error code, a failing value as a verdict map. The lookup helpers return copies
// or a bool, so none of them leaves a lock held for its caller.
constexpr ErrorCode kOk = ErrorCode::Ok;

// A null slot and a value that is not a string both count as no match.
bool is_text(const Slot* s, std::string_view text) {
  return s && s->value.is(Variant::String) && s->value.string_view() == text;
}

// The entries of a map, looked up under its lock.
template <size_t N>
std::array<Slot, N> map_entries(const Slot& map, const std::array<std::string_view, N>& keys) {
  SharedMap& m = *map.value.get<Variant::Map>();
  auto guard = m.lock.lock("map lock poisoned");
  // A key that is absent leaves a default Slot in its place. Callers test the variant of what they
  // get, so an absent optional entry is treated like one of the wrong kind.
  std::array<Slot, N> out;
  for (size_t i = 0; i < N; ++i) {
    if (const Slot* s = map_lookup(m.object.entries, keys[i])) out[i] = *s;
  }
  return out;
}

bool map_has(const Slot& map, std::string_view key) {
  SharedMap& m = *map.value.get<Variant::Map>();
  auto guard = m.lock.lock("map lock poisoned");
  return map_has_key(m.object.entries, key);
}

// Returning a copy lets the caller loop over the elements and lock another map for each, with the
// array's lock already released.
std::vector<Slot> array_copy(const Slot& array) {
  SharedArray& a = *array.value.get<Variant::Array>();
  auto guard = a.lock.lock("array lock poisoned");
  return std::vector<Slot>(a.object.slots().begin(), a.object.slots().end());
}

Expected<Slot, ErrorCode> text_slot(Vm& vm, std::string_view s) {
  auto str = new_string(*vm.heap, s);
  if (!str) return unexpected(str.error());
  return Slot(Value::string(std::move(*str)));
}

// The values are moved into the new map, and the first failed insert abandons it. The keys are
// views, so their text must last for the call; the callers pass literals.
SlotResult map_of(Vm& vm, std::vector<std::pair<std::string_view, Slot>> entries) {
  auto m = new_map(vm.heap, entries.size());
  if (!m) return m.error();
  for (auto& [key, value] : entries) {
    if (ErrorCode e = map_insert(*m, key, std::move(value), false); e != kOk) return e;
  }
  return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
}

// Both texts are allocated before the map, so running out of memory surfaces as an error and not
// as a verdict.
SlotResult verdict(Vm& vm, std::string_view status, std::string_view reason) {
  auto s = text_slot(vm, status);
  if (!s) return s.error();
  auto r = text_slot(vm, reason);
  if (!r) return r.error();
  return map_of(vm, {{"status", std::move(*s)},
                     {"reason", std::move(*r)},
                     {"schema_version", Slot(Value::number(1))}});
}

// The expected variant of a type name; none for "any"; false when the name is unknown.
bool expected_variant(std::string_view type, std::optional<Variant>* out) {
  static constexpr std::pair<std::string_view, Variant> kTypes[] = {
      {"number", Variant::Number}, {"bool", Variant::Bool},   {"string", Variant::String},
      {"state", Variant::State},   {"array", Variant::Array}, {"map", Variant::Map}};
  // "any" succeeds with an empty variant, which the caller reads as no type restriction; an
  // unknown name returns false and leaves `*out` alone.
  if (type == "any") {
    out->reset();
    return true;
  }
  for (const auto& [name, v] : kTypes) {
    if (name == type) {
      *out = v;
      return true;
    }
  }
  return false;
}

// The first failing bound of a number against [lo, hi] (each used only when a number).
std::string_view bound_reason(double x, const Slot& lo, const Slot& hi, std::string_view below,
                              std::string_view above) {
  // Both bounds are inclusive, so x equal to `lo` or `hi` passes. The lower one is tested first:
  // with min 5 and max 3, a value of 4 is reported as below.
  if (lo.value.is_number() && x < lo.value.as_number()) return below;
  if (hi.value.is_number() && x > hi.value.as_number()) return above;
  return {};
}

}  // namespace

SlotResult validate_value(Vm& vm, const Slot& value, const Slot& schema) {
  if (!schema.value.is(Variant::Map)) return ErrorCode::Schema;
  auto [type, required, constraints, exactness] = map_entries<4>(
      schema, {"type", "required", "constraints", "exactness"});
  if (!type.value.is(Variant::String)) return ErrorCode::Schema;
  std::optional<Variant> want;
  if (!expected_variant(type.value.string_view(), &want)) return ErrorCode::Schema;

  const Derivation* node = value.derivation.get();
  // Comes before the type test, so a value with an unresolved derivation reports insufficient
  // evidence even when its type is wrong too. Schema errors found above still win.
  if (node && node->outcome == 1) return verdict(vm, "insufficient_evidence", "unresolved_derivation");
  const Variant kind = value.value.variant();
  if (want && *want != kind) return verdict(vm, "invalid", "type_mismatch");

  // A "required" entry that is not an array, or a value that is not a map, skips this step. The
  // first missing key ends it, so a later key that is not a text goes unreported.
  if (kind == Variant::Map && required.value.is(Variant::Array)) {
    for (const Slot& key : array_copy(required)) {
      if (!key.value.is(Variant::String)) return ErrorCode::Schema;
      if (!map_has(value, key.value.string_view())) {
        return verdict(vm, "invalid", "missing_required_field");
      }
    }
  }

  if (constraints.value.is(Variant::Map)) {
    if (kind == Variant::Number) {
      auto [lo, hi] = map_entries<2>(constraints, {"min", "max"});
      auto r = bound_reason(value.value.as_number(), lo, hi, "below_minimum", "above_maximum");
      if (!r.empty()) return verdict(vm, "invalid", r);
    } else if (kind == Variant::String) {
      auto [lo, hi] = map_entries<2>(constraints, {"min_length", "max_length"});
      // The length is counted in bytes, not characters: "é" in UTF-8 counts as 2.
      auto r = bound_reason(static_cast<double>(value.value.string_view().size()), lo, hi,
                            "below_minimum_length", "above_maximum_length");
      if (!r.empty()) return verdict(vm, "invalid", r);
    }
  }

  // Only a derivation marked with nonzero exactness fails here; a value without any derivation
  // passes an "exact" schema.
  if (is_text(&exactness, "exact") && node && node->exactness != 0) {
    return verdict(vm, "invalid", "exactness_mismatch");
  }
  return verdict(vm, "valid", "none");
}

// Records `p1` as given, without any evaluation here. `sample_count` and `seed` are present but
// hold empty slots, so a reader finds all six keys.
SlotResult expectation_record(Vm& vm, const Slot&, double p1) {
  auto method = text_slot(vm, "exact");
  if (!method) return method.error();
  auto observable = text_slot(vm, "probability");
  if (!observable) return observable.error();
  auto provenance = text_slot(vm, "exact");
  if (!provenance) return provenance.error();
  return map_of(vm, {{"method", std::move(*method)},
                     {"value", Slot(Value::number(p1))},
                     {"observable", std::move(*observable)},
                     {"provenance", std::move(*provenance)},
                     {"sample_count", Slot()},
                     {"seed", Slot()}});
}

}  // namespace tuvo::vm
