// The information codec: machine values to Tagged and back.
#include "vm/info/information_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "vm/values/equality.hpp"
#include "vm/values/heap.hpp"
#include "vm/info/bits_text.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::information_codec {

namespace {

using vm::JointState;

// Turns machine slots into Tagged trees and builds slots back from them, recursing through arrays
// and maps with a depth count. Encoding takes plain data only. Decoding starts at
// decode_information, which deals with the information kinds at the top and hands other kinds to
// decode_plain; the possibility, distribution and joint decoders check the description, decode its
// scalars through decode_plain and give the results to the matching builder. Floats are encoded as
// bit-pattern text with negative zero folded into zero. A failure at one level ends the whole
// conversion with an error code.
Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// The 16 lowercase hexadecimal digits of a float's bit pattern; negative zero as zero.
Real bits_of(double d) { return Real::of_text(f64_bits_text(d)); }

// The condition every two-level state meets: finite parts, 0 <= p <= 1, a coherence of
// length at most 1 (each square rounded before the sum), and none at p = 0 or 1.
bool valid_state(double p, double d_re, double d_im) {
  // A NaN in p would pass the comparisons below, so finiteness is tested first.
  if (!std::isfinite(p) || !std::isfinite(d_re) || !std::isfinite(d_im)) return false;
  if (p < 0 || p > 1) return false;
  volatile double re2 = d_re * d_re;  // rounded on its own: no fused multiply-add
  volatile double im2 = d_im * d_im;
  const double sum = re2 + im2;
  // Finite parts can still overflow when squared: 1e200 gives an infinite sum. Parts of 1 and 0.5
  // sum to 1.25 and fail too.
  if (!std::isfinite(sum) || sum > 1) return false;
  // Negative zero compares equal to 0, so p = 1 with a coherence of -0.0 is accepted.
  if ((p == 0 || p == 1) && (d_re != 0 || d_im != 0)) return false;
  return true;
}

// Both zeros compare equal to 0, so -0.0 comes back as 0.0 and other values pass unchanged.
double positive_zero(double d) { return d == 0 ? 0.0 : d; }

}  // namespace

Expected<Tagged, ErrorCode> encode_information(const Slot& slot, uint64_t depth) {
  // Depth 64 is still accepted: a number inside 64 nested arrays encodes, one inside 65 gives
  // Limit. The check also ends the recursion for a container that reaches itself.
  if (depth > kMaxInformationDepth) return fail(ErrorCode::Limit);
  // Nested items pass through here too, so a record anywhere inside an array or map refuses the
  // whole value. A derivation is not tested and leaves no trace in the Tagged.
  if (slot.information || slot.claim || slot.planned_effect) return fail(ErrorCode::UnsupportedValue);
  const Value& v = slot.value;
  Tagged t;
  switch (v.variant()) {
    case Variant::Null: t.kind = TaggedKind::Null; return t;
    case Variant::Bool:
      t.kind = TaggedKind::Bool;
      t.boolean = v.as_bool();
      return t;
    case Variant::String:
      t.kind = TaggedKind::String;
      t.text = std::string(v.string_view());
      return t;
    case Variant::Number:
      if (!std::isfinite(v.as_number())) return fail(ErrorCode::UnsupportedValue);
      t.kind = TaggedKind::Number;
      t.bits = bits_of(v.as_number());
      return t;
    case Variant::State: {
      const BinaryState s = v.as_state();
      if (!valid_state(s.p, s.d_re, s.d_im)) return fail(ErrorCode::UnsupportedValue);
      t.kind = TaggedKind::State;
      t.p = bits_of(s.p);
      t.d_re = bits_of(s.d_re);
      t.d_im = bits_of(s.d_im);
      return t;
    }
    case Variant::Array: {
      // The slots are copied in a block of their own so that the guard is gone before the
      // recursion below. Encoding an item may take the locks of other containers, and none is held
      // meanwhile.
      std::vector<Slot> items;
      {
        SharedArray& a = *v.get<Variant::Array>();
        auto g = a.lock.lock("array lock poisoned");
        items.assign(a.object.slots().begin(), a.object.slots().end());
      }
      t.kind = TaggedKind::Array;
      t.items.reserve(items.size());
      for (const Slot& item : items) {
        auto e = encode_information(item, depth + 1);
        if (!e) return fail(e.error());
        t.items.push_back(std::move(*e));
      }
      return t;
    }
    case Variant::Map: {
      // As for arrays, the entries are copied under the lock and encoded after its release; the
      // keys become owned strings because they are moved into the Tagged later.
      std::vector<std::pair<std::string, Slot>> entries;
      {
        SharedMap& m = *v.get<Variant::Map>();
        auto g = m.lock.lock("map lock poisoned");
        for (const MapEntry& e : m.object.entries) {
          entries.emplace_back(std::string(e.key->view()), e.value);
        }
      }
      t.kind = TaggedKind::Map;
      for (auto& [key, value] : entries) {
        auto e = encode_information(value, depth + 1);
        if (!e) return fail(e.error());
        t.entries.push_back(TaggedEntry{std::move(key), std::move(*e)});
      }
      // Sorting makes the result independent of the order of insertion: entries "b", "a" come out
      // as "a", "b". decode_plain refuses a map whose keys are not ascending, so this step is
      // needed for a round trip.
      std::stable_sort(t.entries.begin(), t.entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      return t;
    }
    default: return fail(ErrorCode::UnsupportedValue);
  }
}

namespace {

// Accepts the decimal form of an unsigned 64-bit number, written in just one way: "0" and "42"
// pass, while "", "007" and "+1" fail.
bool canonical_id(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  // At the full 20 digits both strings have equal length, so comparing text is the same as
  // comparing numbers: 18446744073709551616 is one too large and fails.
  return s.size() < 20 || s <= "18446744073709551615";
}

// A state counts as a scalar although it has three parts. Only these kinds may be an alternative
// or a joint cell.
bool is_scalar(TaggedKind k) {
  return k == TaggedKind::Null || k == TaggedKind::Bool || k == TaggedKind::String ||
         k == TaggedKind::Number || k == TaggedKind::State;
}

// Gives the spelling a joint's domain list must use for a cell of this kind. Kinds that are not
// scalar give an empty name, so callers test is_scalar first or an empty domain would match.
std::string_view domain_name(TaggedKind k) {
  switch (k) {
    case TaggedKind::Null: return "null";
    case TaggedKind::Bool: return "bool";
    case TaggedKind::String: return "string";
    case TaggedKind::Number: return "number";
    case TaggedKind::State: return "state";
    default: return {};
  }
}

SlotResult decode_plain(const Tagged& t, Vm& vm, uint64_t depth);

SlotResult decode_possibility(const Tagged& t, Vm& vm, uint64_t depth) {
  // The id is checked for its form only and does not reach the built value.
  if (!canonical_id(t.text)) return ErrorCode::Schema;
  // All kinds are checked before the first item is decoded, so an unsupported one is reported
  // before strings are made on the heap.
  for (const Tagged& item : t.items) {
    if (!is_scalar(item.kind)) return ErrorCode::UnsupportedValue;
  }
  std::vector<Slot> support;
  support.reserve(t.items.size());
  for (const Tagged& item : t.items) {
    SlotResult r = decode_plain(item, vm, depth + 1);
    if (!r.ok()) return r.error();
    support.push_back(std::move(r.slot));
  }
  SlotResult built = build_possibility(vm, support);
  if (!built.ok()) return built;
  // Merged alternatives: the possibility would not be the one described.
  if (built.slot.value.get<Variant::Possibility>()->alternatives.size() < t.items.size()) {
    return ErrorCode::Schema;
  }
  return built;
}

SlotResult decode_distribution(const Tagged& t, Vm& vm, uint64_t depth) {
  if (!canonical_id(t.text)) return ErrorCode::Schema;
  std::vector<Slot> pairs;
  pairs.reserve(t.rows.size());
  // Each row becomes a two-element array of value and weight, the shape in which
  // build_distribution is given its input.
  for (const auto& [value, weight] : t.rows) {
    if (!is_scalar(value.kind)) return ErrorCode::UnsupportedValue;
    SlotResult r = decode_plain(value, vm, depth + 1);
    if (!r.ok()) return r.error();
    auto w = real_value(weight);
    if (!w) return w.error();
    std::vector<Slot> pair;
    pair.push_back(std::move(r.slot));
    pair.push_back(Slot(Value::number(positive_zero(*w))));
    SlotResult a = array_value_from_slots(vm.heap, std::move(pair));
    if (!a.ok()) return a.error();
    pairs.push_back(std::move(a.slot));
  }
  return build_distribution(vm, pairs);
}

SlotResult decode_joint(const Tagged& t, Vm& vm, uint64_t depth) {
  if (!canonical_id(t.text)) return ErrorCode::Schema;
  if (t.names.empty() || t.names.size() != t.domains.size()) return ErrorCode::Schema;
  std::string joined;
  for (size_t k = 0; k < t.names.size(); ++k) {
    const std::string& n = t.names[k];
    // The names are joined with commas for the builder, so "a,b" as one name would read as two.
    // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before
    // it.
    if (n.empty() || n.find_first_of(std::string_view(",:\0", 3)) != std::string::npos) {
      return ErrorCode::Schema;
    }
    // Strictly ascending order also rules out duplicates: "a", "a" fails just as "b", "a" does.
    if (k > 0 && !(t.names[k - 1] < n)) return ErrorCode::Schema;
    if (k > 0) joined += ',';
    joined += n;
  }
  std::vector<Slot> rows;
  std::vector<double> given;
  for (const JointRow& row : t.joint_rows) {
    if (row.values.size() != t.names.size()) return ErrorCode::Schema;
    std::vector<Slot> cells;
    for (size_t k = 0; k < row.values.size(); ++k) {
      const Tagged& value = row.values[k];
      // Each cell must have the kind its column declares, so a null in a "number" column is
      // refused.
      if (!is_scalar(value.kind) || domain_name(value.kind) != t.domains[k]) {
        return ErrorCode::Schema;
      }
      SlotResult r = decode_plain(value, vm, depth + 1);
      if (!r.ok()) return r.error();
      cells.push_back(std::move(r.slot));
    }
    auto w = real_value(row.weight);
    // An unreadable weight becomes Schema here, whereas decode_distribution passes on the code of
    // real_value.
    if (!w) return ErrorCode::Schema;
    // The weight goes into the row for the builder and is also kept in `given`, one per row, to be
    // written back after building.
    given.push_back(positive_zero(*w));
    cells.push_back(Slot(Value::number(given.back())));
    SlotResult a = array_value_from_slots(vm.heap, std::move(cells));
    if (!a.ok()) return a.error();
    rows.push_back(std::move(a.slot));
  }
  if (rows.empty()) return ErrorCode::Format;
  SlotResult table = array_value_from_slots(vm.heap, std::move(rows));
  if (!table.ok()) return table.error();
  SlotResult built = build_finite_joint(vm, table.slot, joined);
  if (!built.ok()) return built;
  // The builder merges equal rows and trims names: the joint must be the one described.
  const JointState& joint = *built.slot.value.get<Variant::JointState>();
  if (joint.rows.size() != given.size() || joint.names.size() != t.names.size()) {
    return ErrorCode::Schema;
  }
  for (size_t k = 0; k < t.names.size(); ++k) {
    if (joint.names[k]->view() != t.names[k]) return ErrorCode::Schema;
  }
  // The weights are about to change, so the joint is first taken out of the slot. The reference
  // `joint` must not be used from here on.
  auto unique = reclaim_unique_joint(built.slot);
  if (!unique) return unique.error();
  // Puts the described weights in place of those the builder left. The row counts were compared
  // above, so the index stays in range; matching by position relies on the builder keeping the row
  // order.
  for (size_t r = 0; r < given.size(); ++r) unique->rows[r].weight = given[r];
  return joint_state_slot(vm, std::move(*unique));
}

SlotResult decode_plain(const Tagged& t, Vm& vm, uint64_t depth) {
  if (depth > kMaxInformationDepth) return ErrorCode::Limit;
  switch (t.kind) {
    case TaggedKind::Null: return Slot();
    case TaggedKind::Bool: return Slot(Value::boolean(t.boolean));
    case TaggedKind::String: {
      auto s = new_string(*vm.heap, t.text);
      if (!s) return s.error();
      return Slot(Value::string(std::move(*s)));
    }
    case TaggedKind::Number: {
      auto d = real_value(t.bits);
      if (!d) return d.error();
      return Slot(Value::number(*d));
    }
    case TaggedKind::State: {
      auto p = real_value(t.p);
      if (!p) return p.error();
      auto re = real_value(t.d_re);
      if (!re) return re.error();
      auto im = real_value(t.d_im);
      if (!im) return im.error();
      // The check runs before the zeros are folded, which is harmless since -0.0 is not below 0.
      // An invalid state is Schema here but UnsupportedValue when encoding.
      if (!valid_state(*p, *re, *im)) return ErrorCode::Schema;
      return Slot(Value::state(BinaryState{positive_zero(*p), positive_zero(*re), positive_zero(*im)}));
    }
    case TaggedKind::Array: {
      std::vector<Slot> items;
      items.reserve(t.items.size());
      for (const Tagged& item : t.items) {
        SlotResult r = decode_plain(item, vm, depth + 1);
        if (!r.ok()) return r.error();
        items.push_back(std::move(r.slot));
      }
      return array_value_from_slots(vm.heap, std::move(items));
    }
    case TaggedKind::Map: {
      // Demands the order that encode_information produces and thereby refuses duplicate keys.
      // Starting at 1 lets empty and single-entry maps through.
      for (size_t k = 1; k < t.entries.size(); ++k) {
        if (!(t.entries[k - 1].first < t.entries[k].first)) return ErrorCode::Schema;
      }
      auto m = new_map(vm.heap, t.entries.size());
      if (!m) return m.error();
      for (const auto& [key, value] : t.entries) {
        SlotResult r = decode_plain(value, vm, depth + 1);
        if (!r.ok()) return r.error();
        if (ErrorCode e = map_insert(*m, key, std::move(r.slot), false); e != ErrorCode::Ok) return e;
      }
      return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
    }
    default: return ErrorCode::UnsupportedValue;  // an information kind where none may be
  }
}

}  // namespace

SlotResult decode_information(const Tagged& tagged, Vm& vm, bool allow_information,
                              uint64_t depth) {
  // Needed besides the check in decode_plain, because a possibility without items would never get
  // there.
  if (depth > kMaxInformationDepth) return ErrorCode::Limit;
  switch (tagged.kind) {
    case TaggedKind::Definite: {
      // The wrapper uses up a level: its content starts at depth 1. The content goes to
      // decode_plain, so a definite inside a definite is unsupported.
      if (!allow_information) return ErrorCode::UnsupportedValue;
      if (tagged.items.size() != 1) return ErrorCode::Schema;
      return decode_plain(tagged.items[0], vm, depth + 1);
    }
    case TaggedKind::Possibility:
      if (!allow_information) return ErrorCode::UnsupportedValue;
      return decode_possibility(tagged, vm, depth);
    case TaggedKind::Distribution:
      if (!allow_information) return ErrorCode::UnsupportedValue;
      return decode_distribution(tagged, vm, depth);
    case TaggedKind::FiniteJoint:
      if (!allow_information) return ErrorCode::UnsupportedValue;
      return decode_joint(tagged, vm, depth);
    default: return decode_plain(tagged, vm, depth);
  }
}

}  // namespace tuvo::vm::information_codec
