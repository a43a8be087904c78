// The row encoder, the Tagged check and the leaf conversion.
#include "runtime/dataset/row_tagged.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "bytecode/chunk.hpp"
#include "vm/info/bits_text.hpp"
#include "vm/info/information_codec.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

namespace {

namespace codec = vm::information_codec;
using codec::Real;
using codec::TaggedKind;
using vm::Slot;
using vm::Variant;

// Turns run-time slots into Tagged rows and proves each result by rebuilding it. Both encoding
// entry points go through encode_unchecked, which walks arrays and maps, and then hand the
// finished tree to a LeafChecker. The checker sends leaves through rebuild_information_leaf and
// leaf_to_tagged and compares what comes back. The caller's RowEncodingContext carries the local
// ids and the open containers, so rows encoded with the same context agree on ids.
Unexpected<ErrorCode> fail(ErrorCode e) { return unexpected(e); }

// The kinds allowed as alternatives: possibility_tagged refuses any other with UnsupportedValue.
bool is_scalar(TaggedKind k) {
  return k == TaggedKind::Null || k == TaggedKind::Bool || k == TaggedKind::String ||
         k == TaggedKind::Number || k == TaggedKind::State;
}

// A joint cell of another kind gets the domain "unsupported" instead of an error, so joint_tagged
// itself does not refuse it.
std::string domain_of(TaggedKind k) {
  return is_scalar(k) ? std::string(codec::tagged_tag_name(k)) : "unsupported";
}

Real weight_bits(double w) { return Real::of_text(vm::f64_bits_text(w)); }

// A support value or joint cell: written by the information encoder.
Expected<Tagged, ErrorCode> scalar_tagged(const Slot& value, uint64_t depth) {
  return codec::encode_information(value, depth);
}

// A possibility or distribution under the local id `id`.
Expected<Tagged, ErrorCode> possibility_tagged(const vm::Possibility& p, std::string id,
                                               uint64_t depth) {
  const uint64_t n = p.alternatives.size();
  if (n == 0 || n > kRowLeafEntryLimit) return fail(ErrorCode::Limit);
  // The loop below indexes weights and alternatives by the same k, so unequal lengths must stop
  // here.
  if (p.weights && p.weights->size() != n) return fail(ErrorCode::Corruption);
  Tagged t;
  t.text = std::move(id);
  t.kind = p.weights ? TaggedKind::Distribution : TaggedKind::Possibility;
  for (uint64_t k = 0; k < n; ++k) {
    auto v = scalar_tagged(p.alternatives[k], depth + 1);
    if (!v) return fail(v.error());
    if (!is_scalar(v->kind)) return fail(ErrorCode::UnsupportedValue);
    if (p.weights) {
      t.rows.push_back(codec::TaggedRow{std::move(*v), weight_bits((*p.weights)[k])});
    } else {
      t.items.push_back(std::move(*v));
    }
  }
  return t;
}

// A table joint under the local id `id`.
Expected<Tagged, ErrorCode> joint_tagged(const vm::JointState& j, std::string id,
                                         uint64_t depth) {
  // Refusing an empty joint here is also what makes the read of joint_rows[0] below valid.
  if (j.rows.empty() || j.rows.size() > kRowLeafEntryLimit) return fail(ErrorCode::Limit);
  Tagged t;
  t.kind = TaggedKind::FiniteJoint;
  t.text = std::move(id);
  // A null name still takes a place, so names keep matching the cells by position.
  for (const auto& name : j.names) t.names.emplace_back(name ? name->view() : "");
  for (const vm::JointRow& row : j.rows) {
    codec::JointRow out;
    for (const Slot& cell : row.values) {
      auto v = scalar_tagged(cell, depth + 1);
      if (!v) return fail(v.error());
      out.values.push_back(std::move(*v));
    }
    out.weight = weight_bits(row.weight);
    t.joint_rows.push_back(std::move(out));
  }
  for (const Tagged& v : t.joint_rows[0].values) t.domains.push_back(domain_of(v.kind));
  return t;
}

// Ids count from one: a size of 0 gives "1", a size of 2 gives "3".
std::string local_id(uint64_t size) { return std::to_string(size + 1); }

// The machine that rebuilds leaves during one validation pass, made when first needed.
class LeafChecker {
 public:
  // Recurses through arrays and maps and ends at the first failure. Depth grows by one for each
  // container, starting from the depth the caller gives.
  ErrorCode check(const Tagged& value, uint64_t depth) {
    if (depth > codec::kMaxInformationDepth) return ErrorCode::Limit;
    switch (value.kind) {
      case TaggedKind::Array:
        for (const Tagged& item : value.items) {
          if (ErrorCode e = check(item, depth + 1); e != ErrorCode::Ok) return e;
        }
        return ErrorCode::Ok;
      case TaggedKind::Map:
        // A strict comparison of neighbours shows order and uniqueness at once: "a", "b", "b"
        // fails at k = 2. Starting at 1 lets an empty map through without a comparison.
        for (size_t k = 1; k < value.entries.size(); ++k) {
          if (!(value.entries[k - 1].first < value.entries[k].first)) {
            return ErrorCode::Corruption;
          }
        }
        for (const auto& entry : value.entries) {
          if (ErrorCode e = check(entry.second, depth + 1); e != ErrorCode::Ok) return e;
        }
        return ErrorCode::Ok;
      case TaggedKind::Definite: return ErrorCode::Corruption;
      // Sizes are tested before the round trip, so an oversized leaf costs no rebuild. An empty
      // possibility or distribution passes here and gets Limit from rebuild_information_leaf.
      case TaggedKind::Possibility:
        if (value.items.size() > kRowLeafEntryLimit) return ErrorCode::Limit;
        break;
      case TaggedKind::Distribution:
        if (value.rows.size() > kRowLeafEntryLimit) return ErrorCode::Limit;
        break;
      case TaggedKind::FiniteJoint:
        if (value.joint_rows.size() > kRowLeafEntryLimit) return ErrorCode::Limit;
        break;
      default: break;
    }
    return round_trip(value);
  }

 private:
  ErrorCode round_trip(const Tagged& leaf) {
    // Leaves checked by this object share the one machine; a tree of empty containers never makes
    // it.
    if (!scratch_) {
      scratch_ = vm::new_vm(std::make_shared<const bytecode::Chunk>());
    }
    vm::SlotResult built = rebuild_information_leaf(leaf, *scratch_);
    if (!built.ok()) return passed_on(built.error());
    auto again = leaf_to_tagged(built.slot, leaf);
    if (!again) return passed_on(again.error());
    return tagged_equal(*again, leaf) ? ErrorCode::Ok : ErrorCode::Corruption;
  }
  // Running out of memory or over a limit keeps its own code; any other failure means that the
  // leaf does not rebuild, so Type, for example, becomes Corruption.
  static ErrorCode passed_on(ErrorCode e) {
    return e == ErrorCode::Oom || e == ErrorCode::Limit ? e : ErrorCode::Corruption;
  }

  std::unique_ptr<vm::Vm> scratch_;
};

// Local ids follow the order of this walk, with map entries taken by sorted key. Ids given out
// before a failure stay in ctx.
Expected<Tagged, ErrorCode> encode_unchecked(RowEncodingContext& ctx, const Slot& slot,
                                             uint64_t depth) {
  if (depth > codec::kMaxInformationDepth) return fail(ErrorCode::Limit);
  // Side data is refused, not dropped, because the row would otherwise lose it silently.
  if (slot.information || slot.claim || slot.planned_effect) {
    return fail(ErrorCode::UnsupportedValue);
  }
  const vm::Value& v = slot.value;
  switch (v.variant()) {
    case Variant::Array: {
      vm::SharedArray* array = v.get<Variant::Array>();
      // A container that is already open contains itself. It is closed again on the way out, so an
      // array that merely appears twice side by side is encoded twice without error.
      if (!ctx.open_containers.insert(array).second) return fail(ErrorCode::UnsupportedValue);
      std::vector<Slot> items;
      {
        // The slots are copied under the lock and encoded after the guard ends, so this walk holds
        // at most one container lock at a time, however deep the nesting.
        auto guard = array->lock.lock("array lock poisoned");
        items.assign(array->object.slots().begin(), array->object.slots().end());
      }
      Tagged t;
      t.kind = TaggedKind::Array;
      t.items.reserve(items.size());
      for (const Slot& item : items) {
        auto e = encode_unchecked(ctx, item, depth + 1);
        if (!e) {
          // ctx outlives this call: an entry left behind would make a later use of the same array
          // look like a cycle.
          ctx.open_containers.erase(array);
          return fail(e.error());
        }
        t.items.push_back(std::move(*e));
      }
      ctx.open_containers.erase(array);
      return t;
    }
    case Variant::Map: {
      vm::SharedMap* map = v.get<Variant::Map>();
      if (!ctx.open_containers.insert(map).second) return fail(ErrorCode::UnsupportedValue);
      std::vector<std::pair<std::string, Slot>> entries;
      {
        auto guard = map->lock.lock("map lock poisoned");
        entries.reserve(map->object.entries.size());
        for (const vm::MapEntry& e : map->object.entries) {
          entries.emplace_back(std::string(e.key->view()), e.value);
        }
      }
      // LeafChecker demands strictly rising keys, and the sort also makes the local ids
      // independent of the map's stored order.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      Tagged t;
      t.kind = TaggedKind::Map;
      t.entries.reserve(entries.size());
      for (auto& [key, value] : entries) {
        auto e = encode_unchecked(ctx, value, depth + 1);
        if (!e) {
          ctx.open_containers.erase(map);
          return fail(e.error());
        }
        t.entries.push_back(codec::TaggedEntry{std::move(key), std::move(*e)});
      }
      ctx.open_containers.erase(map);
      return t;
    }
    case Variant::Possibility: {
      const vm::Possibility& p = *v.get<Variant::Possibility>();
      const uint64_t n = p.alternatives.size();
      // Tested before try_emplace so that a possibility refused for its size uses up no id.
      if (n == 0 || n > kRowLeafEntryLimit) return fail(ErrorCode::Limit);
      auto [it, fresh] = ctx.dependency_ids.try_emplace(p.id);
      // The new entry is already counted, hence the minus one: the first possibility sees size 1
      // and gets "1". A later one with the same p.id finds that entry and shares its text.
      if (fresh) it->second = local_id(ctx.dependency_ids.size() - 1);
      return possibility_tagged(p, it->second, depth);
    }
    case Variant::JointState: {
      const vm::JointState& j = *v.get<Variant::JointState>();
      // Only joints with dependency 1 get a local id; the others go to the information encoder
      // whole.
      if (j.dependency != 1) return codec::encode_information(slot, depth);
      if (j.rows.empty() || j.rows.size() > kRowLeafEntryLimit) return fail(ErrorCode::Limit);
      auto it = ctx.relationship_ids.find(&j);
      if (it == ctx.relationship_ids.end()) {
        // Nothing has been inserted yet, so the size is used as it is. Joints are counted apart
        // from possibilities, so a row may hold "1" of both.
        RowEncodingContext::Relationship r{Slot(v), local_id(ctx.relationship_ids.size())};
        it = ctx.relationship_ids.emplace(&j, std::move(r)).first;
      }
      return joint_tagged(j, it->second.id, depth);
    }
    default: return codec::encode_information(slot, depth);
  }
}

// The checker belongs to the caller, which lets a run over many rows keep a single machine.
Expected<Tagged, ErrorCode> encode_checked(RowEncodingContext& ctx, const Slot& slot,
                                           uint64_t depth, LeafChecker& checker) {
  auto t = encode_unchecked(ctx, slot, depth);
  if (!t) return t;
  if (ErrorCode e = checker.check(*t, depth); e != ErrorCode::Ok) return fail(e);
  return t;
}

}  // namespace

Expected<Tagged, ErrorCode> encode_row_value(RowEncodingContext& ctx, const Slot& slot,
                                             uint64_t depth) {
  LeafChecker checker;
  return encode_checked(ctx, slot, depth, checker);
}

ErrorCode check_tagged_value(const Tagged& value, uint64_t depth) {
  LeafChecker checker;
  return checker.check(value, depth);
}

Expected<std::vector<Tagged>, ErrorCode> collect_snapshot_rows(RowEncodingContext& ctx,
                                                               std::span<const Slot> rows) {
  // With one checker and one ctx for all rows, a possibility met in the first and third rows
  // carries the same id in both.
  LeafChecker checker;
  std::vector<Tagged> out;
  out.reserve(rows.size());
  for (const Slot& row : rows) {
    auto t = encode_checked(ctx, row, 0, checker);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// ---- The leaf conversion ---------------------------------------------------------------------

vm::SlotResult rebuild_information_leaf(const Tagged& leaf, vm::Vm& vm) {
  if (leaf.kind == TaggedKind::Possibility || leaf.kind == TaggedKind::Distribution) {
    // This function can be called without LeafChecker, so it tests the entry count itself.
    const uint64_t n =
        leaf.kind == TaggedKind::Possibility ? leaf.items.size() : leaf.rows.size();
    if (n == 0 || n > kRowLeafEntryLimit) return ErrorCode::Limit;
  }
  if (leaf.kind == TaggedKind::Distribution) {
    std::vector<Real> weights;
    weights.reserve(leaf.rows.size());
    for (const auto& row : leaf.rows) weights.push_back(row.second);
    // Weights are checked before decoding, so a bad weight is reported ahead of any decoder
    // failure.
    if (ErrorCode e = codec::check_real_sequence(weights); e != ErrorCode::Ok) return e;
  }
  return codec::decode_information(leaf, vm, true, 0);
}

Expected<Tagged, ErrorCode> leaf_to_tagged(const Slot& value, const Tagged& stored) {
  if (stored.kind == TaggedKind::Definite) {
    // The inner value sits one level below the definite, hence depth 1.
    auto inner = codec::encode_information(value, 1);
    if (!inner) return fail(inner.error());
    Tagged t;
    t.kind = TaggedKind::Definite;
    t.items.push_back(std::move(*inner));
    return t;
  }
  // The stored id is put back because the rebuilt value's run-time identity says nothing about the
  // local id in the row.
  if (value.value.is(Variant::Possibility)) {
    return possibility_tagged(*value.value.get<Variant::Possibility>(), stored.text, 0);
  }
  if (value.value.is(Variant::JointState)) {
    return joint_tagged(*value.value.get<Variant::JointState>(), stored.text, 0);
  }
  return codec::encode_information(value, 0);
}

}  // namespace tuvo::runtime
