// The three equality relations, the scalar operators and the element helpers.
#include "vm/values/equality.hpp"

#include <cmath>
#include <cstring>

#include "vm/values/adt_object.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm {

namespace {

// Answers three questions about two slots: strict equality, which can refuse a pair with an error;
// value_eq, which turns each refusal into false; and key equality for lookups. All three settle
// null, number, bool, string and state through content_equal, then part ways on identity, content
// or refusal for the other kinds. value_key_hash and value_eq_hash must follow their relation, so
// that equal slots hash alike: a change to a kind's comparison needs the same change in its hash.
// The scalar operators use strict equality for their equal and unequal cases, and the element
// helpers read or write slots under the lock of the object that owns them, where it has one.
constexpr uint64_t kStructureSteps = 100000;
// The outermost value object has depth 0, so 64 nested levels pass and a slot at depth 64 gives
// Limit.
constexpr uint32_t kMaxStructureDepth = 63;

bool same_identity(const Value& a, const Value& b) { return a.shared_header() == b.shared_header(); }

// Lengths are compared first, so memcmp reads only bytes that both strings have; two empty strings
// are equal without their data being touched.
bool same_string(const Value& a, const Value& b) {
  const StringObject* x = a.as_string();
  const StringObject* y = b.as_string();
  return x->length == y->length &&
         (x->length == 0 || std::memcmp(x->data(), y->data(), x->length) == 0);
}

// The comparison is exact, with no tolerance. A NaN in one of the three numbers makes a state
// unequal even to itself.
bool same_state(const Value& a, const Value& b) {
  BinaryState x = a.as_state(), y = b.as_state();
  return x.p == y.p && x.d_re == y.d_re && x.d_im == y.d_im;
}

// The kinds whose content all three relations compare the same way; false when the variant
// is not one of them (the caller decides the rest).
bool content_equal(const Value& a, const Value& b, bool* decided) {
  *decided = true;
  // Only a's variant is looked at, and b is then read as the same one, so callers must have
  // compared the variants already.
  switch (a.variant()) {
    case Variant::Null: return true;
    // By the rules of floating point, 0 equals -0 and NaN equals nothing, itself included. A NaN
    // key is therefore not found again by key equality.
    case Variant::Number: return a.as_number() == b.as_number();
    case Variant::Bool: return a.as_bool() == b.as_bool();
    case Variant::String: return same_string(a, b);
    case Variant::State: return same_state(a, b);
    default: *decided = false; return false;
  }
}

// Distributions, samples and functions, which strict and key equality compare by content;
// false in `*decided` for every other variant.
bool plain_equal(const Value& a, const Value& b, bool* decided) {
  *decided = true;
  // As in content_equal, both values must already have the same variant. value_eq does not use
  // this function, because there distributions and functions are equal to nothing.
  switch (a.variant()) {
    case Variant::Distribution:
      return a.distribution_p0() == b.distribution_p0() &&
             a.distribution_p1() == b.distribution_p1();
    case Variant::Sample: return a.as_sample() == b.as_sample();
    case Variant::Function: return a.as_function() == b.as_function();
    default: *decided = false; return false;
  }
}

// The instance's entry when it still exists and is complete.
Rc<ArenaEntry> complete_entry(const Value& v) {
  // The handle holds only a weak reference, so the upgrade gives null once the entry is gone. The
  // strong reference returned keeps the entry alive while the caller compares it.
  Rc<ArenaEntry> e = v.get<Variant::Class>()->entry.upgrade();
  if (!e || e->complete.load(std::memory_order_acquire) != 1) return {};
  return e;
}

Expected<bool, ErrorCode> same_class_instance(const Value& a, const Value& b) {
  Rc<ArenaEntry> x = complete_entry(a);
  Rc<ArenaEntry> y = complete_entry(b);
  // An instance that is gone or not yet complete makes the comparison an error rather than false,
  // even when both handles lead to the same entry.
  if (!x || !y) return unexpected(ErrorCode::UnsupportedOperation);
  return x == y;
}

// value_eq_strict's kind rules for two values that are not value objects.
Expected<bool, ErrorCode> strict_kind_rules(const Value& a, const Value& b) {
  // Refusal comes before the variant test, so one refused operand gives an error even when the
  // kinds differ and the answer could have been false.
  if (variant_traits(a.variant()).refused_by_strict_equality ||
      variant_traits(b.variant()).refused_by_strict_equality) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  if (a.variant() != b.variant()) return false;
  bool decided;
  bool eq = content_equal(a, b, &decided);
  if (decided) return eq;
  eq = plain_equal(a, b, &decided);
  if (decided) return eq;
  switch (a.variant()) {
    case Variant::Array:
    case Variant::Task:
      return same_identity(a, b);
    case Variant::Class: return same_class_instance(a, b);
    default: return false;  // adt .. regex, lazy, optimizer .. dataset
  }
}

// Two null descriptors match, a null and a non-null one do not, and two separate descriptors match
// when their contents are equal.
bool same_descriptor(const ValueObject& x, const ValueObject& y) {
  if (x.descriptor == y.descriptor) return true;
  return x.descriptor && y.descriptor && *x.descriptor == *y.descriptor;
}

}  // namespace

// Walks a value object's tree before it is compared and costs one step per slot, the root
// included. A kind not listed here makes the whole comparison unsupported, however deep it sits.
// Arrays count as leaves because strict equality compares them by identity and does not read their
// elements.
ErrorCode value_tree_check(const Slot& v, uint32_t depth, uint64_t& budget) {
  // The budget is tested before it is lowered, so the unsigned count cannot wrap below zero.
  if (budget == 0 || depth > kMaxStructureDepth) return ErrorCode::Limit;
  --budget;
  switch (v.value.variant()) {
    case Variant::Null:
    case Variant::Number:
    case Variant::Bool:
    case Variant::String:
    case Variant::State:
    case Variant::Array:
      return ErrorCode::Ok;
    case Variant::ValueObject:
      for (const Slot& f : v.value.get<Variant::ValueObject>()->fields) {
        if (ErrorCode e = value_tree_check(f, depth + 1, budget); e != ErrorCode::Ok) return e;
      }
      return ErrorCode::Ok;
    default:
      return ErrorCode::UnsupportedOperation;
  }
}

// Compares two slots field by field, recursing where both are value objects. A value object
// against another kind is false, and two other values go to strict_kind_rules. Each pair visited
// costs one step of the same budget that value_tree_check draws on.
Expected<bool, ErrorCode> value_object_eq(const Slot& a, const Slot& b, uint32_t depth,
                                          uint64_t& budget) {
  if (budget == 0 || depth > kMaxStructureDepth) return unexpected(ErrorCode::Limit);
  --budget;
  const bool av = a.value.is(Variant::ValueObject);
  const bool bv = b.value.is(Variant::ValueObject);
  if (av && bv) {
    const ValueObject& x = *a.value.get<Variant::ValueObject>();
    const ValueObject& y = *b.value.get<Variant::ValueObject>();
    if (!same_descriptor(x, y)) return false;
    const size_t n = x.fields.size() < y.fields.size() ? x.fields.size() : y.fields.size();
    bool all = true;
    for (size_t i = 0; i < n; ++i) {
      auto r = value_object_eq(x.fields[i], y.fields[i], depth + 1, budget);
      if (!r) return r;
      // A difference does not end the loop. The remaining fields are still compared, so an error
      // from a later field is returned instead of false.
      all = all && *r;
    }
    return all;
  }
  if (av || bv) return false;
  return strict_kind_rules(a.value, b.value);
}

Expected<bool, ErrorCode> value_eq_strict(const Slot& a, const Slot& b) {
  // An empty slot equals nothing, not even another empty slot. This is settled before the refusal
  // test, so an empty operand gives false and no error.
  if (a.is_empty() || b.is_empty()) return false;
  const Value& x = a.value;
  const Value& y = b.value;
  if (variant_traits(x.variant()).refused_by_strict_equality ||
      variant_traits(y.variant()).refused_by_strict_equality) {
    return unexpected(ErrorCode::UnsupportedOperation);
  }
  // One value object is enough to have both sides checked, so a value object against a class
  // instance is an error and not false: value_tree_check does not admit the class.
  if (x.is(Variant::ValueObject) || y.is(Variant::ValueObject)) {
    // One budget covers all three walks. Two matching objects with three number fields each use 4
    // + 4 steps for the checks and 4 for the comparison, 12 in all.
    uint64_t budget = kStructureSteps;
    if (ErrorCode e = value_tree_check(a, 0, budget); e != ErrorCode::Ok) return unexpected(e);
    if (ErrorCode e = value_tree_check(b, 0, budget); e != ErrorCode::Ok) return unexpected(e);
    return value_object_eq(a, b, 0, budget);
  }
  return strict_kind_rules(x, y);
}

namespace {

// The kinds that value_eq compares by identity; value_eq_hash hashes them by address, so both
// read this one list.
bool eq_by_identity(Variant v) {
  switch (v) {
    case Variant::Array:
    case Variant::Map:
    case Variant::SharedCapability:
    case Variant::JointState:
    case Variant::StateDist:
    case Variant::Possibility:
    case Variant::Paths: return true;
    default: return false;
  }
}

}  // namespace

bool value_eq(const Slot& a, const Slot& b) {
  if (a.is_empty() || b.is_empty()) return false;
  const Value& x = a.value;
  const Value& y = b.value;
  if (x.variant() != y.variant()) return false;
  bool decided;
  bool eq = content_equal(x, y, &decided);
  if (decided) return eq;
  if (eq_by_identity(x.variant())) return same_identity(x, y);
  switch (x.variant()) {
    case Variant::Sample: return x.as_sample() == y.as_sample();
    case Variant::ValueObject:
    case Variant::Class: {
      // Strict equality may fail here, for a class instance that is gone or a tree that is too
      // deep. This relation has no error to return, so such a pair counts as unequal.
      auto r = value_eq_strict(a, b);
      return r && *r;
    }
    default:
      return false;  // distribution, function, task, kernel, network, adt .. regex, lazy, ...
  }
}

namespace {

// The kinds whose keys are equal only when they are the same object; value_key_hash hashes
// them by address, so both read this one list.
bool key_by_identity(Variant v) {
  switch (v) {
    case Variant::Array:
    case Variant::Task:
    case Variant::Map:
    case Variant::SharedCapability:
    case Variant::Adt:
    case Variant::Tensor:
    case Variant::NqubitState:
    case Variant::Povm:
    case Variant::Channel:
    case Variant::Observable:
    case Variant::Generator:
    case Variant::Future:
    case Variant::Set:
    case Variant::Regex: return true;
    default: return false;
  }
}

}  // namespace

// Key equality for two slots. Unlike value_eq it matches distributions and functions by content
// and tasks by identity, while value objects and class instances match nothing, not even
// themselves.
bool value_key_eq(const Slot& a, const Slot& b) {
  if (a.is_empty() || b.is_empty()) return false;
  const Value& x = a.value;
  const Value& y = b.value;
  if (x.variant() != y.variant()) return false;
  bool decided;
  bool eq = content_equal(x, y, &decided);
  if (decided) return eq;
  eq = plain_equal(x, y, &decided);
  if (decided) return eq;
  if (key_by_identity(x.variant())) return same_identity(x, y);
  switch (x.variant()) {
    case Variant::Lazy: {
      // Two lazy values are the same key when function and bound both match; value_key_hash mixes
      // the same two fields.
      LazySpec l = x.as_lazy(), r = y.as_lazy();
      return l.function == r.function && l.bound == r.bound;
    }
    default:
      return false;  // joint_state, state_dist, possibility, paths, kernel, network,
                     // optimizer .. dataset, value, class
  }
}

namespace {

uint64_t mix_hash(uint64_t h, uint64_t x) {
  // The shifted copies of h make the result depend on the order of the calls, so a hash must mix
  // its fields in a fixed order. The added constant lets even x = 0 change a hash of 0.
  h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t double_bits(double d) {
  // Equality treats 0 and -0 as the same number although their bits differ, so without this step
  // two equal keys would get different hashes.
  if (d == 0) d = 0;  // negative zero hashes as zero
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The hash of the kinds that content_equal decides; false in `*decided` for the others.
uint64_t content_hash(uint64_t h, const Value& x, bool* decided) {
  *decided = true;
  switch (x.variant()) {
    // Nulls are all equal, so nothing is added to the tag already mixed into h.
    case Variant::Null: return h;
    case Variant::Number: return mix_hash(h, double_bits(x.as_number()));
    case Variant::Bool: return mix_hash(h, x.as_bool() ? 1 : 0);
    case Variant::String: {
      const StringObject* s = x.as_string();
      uint64_t f = 0xCBF29CE484222325ULL;  // FNV-1a over the bytes
      for (uint64_t i = 0; i < s->length; ++i) {
        // The cast keeps bytes above 127 from being sign-extended: byte 0xFF enters as 255, where
        // a signed char would set all the upper bits too.
        f = (f ^ static_cast<unsigned char>(s->data()[i])) * 0x100000001B3ULL;
      }
      return mix_hash(h, f);
    }
    case Variant::State: {
      // These are the three numbers same_state compares. The state's metadata stays out of the
      // hash because equality ignores it as well.
      BinaryState s = x.as_state();
      h = mix_hash(h, double_bits(s.p));
      h = mix_hash(h, double_bits(s.d_re));
      return mix_hash(h, double_bits(s.d_im));
    }
    default: *decided = false; return h;
  }
}

}  // namespace

uint64_t value_key_hash(const Slot& a) {
  const Value& x = a.value;
  // The tag goes in first, so values with different tags start from different hashes even when
  // their contents have the same bits.
  uint64_t h = mix_hash(0x51ED270B27D2A4C1ULL, x.raw_tag());
  if (key_by_identity(x.variant())) {
    return mix_hash(h, reinterpret_cast<uintptr_t>(x.shared_header()));
  }
  bool decided;
  const uint64_t content = content_hash(h, x, &decided);
  if (decided) return content;
  switch (x.variant()) {
    case Variant::Distribution:
      h = mix_hash(h, double_bits(x.distribution_p0()));
      return mix_hash(h, double_bits(x.distribution_p1()));
    case Variant::Sample: return mix_hash(h, static_cast<uint32_t>(x.as_sample()));
    case Variant::Function: return mix_hash(h, x.as_function());
    case Variant::Lazy: {
      LazySpec l = x.as_lazy();
      return mix_hash(mix_hash(h, l.function), l.bound);
    }
    default:
      // Values that reach this point are equal to nothing under value_key_eq, so a hash made from
      // the tag alone is correct, though all those with one tag collide.
      return h;
  }
}

uint64_t value_eq_hash(const Slot& a) {
  const Value& x = a.value;
  const uint64_t h = mix_hash(0x2545F4914F6CDD1DULL, x.raw_tag());
  bool decided;
  const uint64_t content = content_hash(h, x, &decided);
  if (decided) return content;
  if (eq_by_identity(x.variant())) {
    return mix_hash(h, reinterpret_cast<uintptr_t>(x.shared_header()));
  }
  if (x.is(Variant::Sample)) return mix_hash(h, static_cast<uint32_t>(x.as_sample()));
  // Two value objects at different addresses can still be equal, so their address must not enter
  // the hash. Sharing one hash per tag keeps equal ones together at the cost of collisions.
  return h;  // value objects, class instances, and kinds equal to nothing
}

// With mode 0 the operators 0 to 5 are add, subtract, multiply, divide, minimum and maximum. With
// another mode they are equal, unequal, less, less or equal, greater, and greater or equal. `out`
// is written only on success.
ErrorCode apply_scalar_operator(const Slot& left, const Slot& right, uint32_t mode, uint32_t op,
                                Slot& out) {
  // This bound is what lets the default cases below stand for operator 5 alone.
  if (op > 5) return ErrorCode::Type;
  Value result;
  if (mode != 0 && op <= 1) {
    auto eq = value_eq_strict(left, right);
    if (!eq) return eq.error();
    // Only these two operators accept operands that are not numbers. An empty operand compares as
    // false, so the unequal operator gives true even for two empty slots.
    result = Value::boolean(op == 0 ? *eq : !*eq);
  } else {
    if (!left.value.is_number() || !right.value.is_number()) return ErrorCode::Type;
    const double l = left.value.as_number();
    const double r = right.value.as_number();
    if (mode == 0) {
      switch (op) {
        case 0: result = Value::number(l + r); break;
        case 1: result = Value::number(l - r); break;
        case 2: result = Value::number(l * r); break;
        case 3:
          // Negative zero also compares equal to 0, so it is refused as a divisor too.
          if (r == 0) return ErrorCode::Type;
          result = Value::number(l / r);
          break;
        // A NaN operand gives way to the other one: NaN and 3 give 3, and only two NaNs give NaN.
        // On a tie the left operand is kept.
        case 4: result = Value::number(std::isnan(l) ? r : std::isnan(r) ? l : (r < l ? r : l)); break;
        default: result = Value::number(std::isnan(l) ? r : std::isnan(r) ? l : (r > l ? r : l)); break;
      }
    } else {
      // With a NaN operand all four comparisons are false, so `l >= r` cannot be replaced by the
      // negation of `l < r`.
      switch (op) {
        case 2: result = Value::boolean(l < r); break;
        case 3: result = Value::boolean(l <= r); break;
        case 4: result = Value::boolean(l > r); break;
        default: result = Value::boolean(l >= r); break;
      }
    }
  }
  out = Slot(std::move(result));
  return ErrorCode::Ok;
}

SlotResult collection_element_at(const Value& c, uint64_t index) {
  // An index past the end gives an empty slot, not an error. The locked cases call this while
  // their guard is alive, so the clone is made before the list can change.
  auto at = [&](const auto& list) -> SlotResult {
    if (index >= list.size()) return Slot::empty();
    return clone_slot(list[index]);
  };
  switch (c.variant()) {
    case Variant::Array: {
      SharedArray* a = c.get<Variant::Array>();
      auto g = a->lock.lock("array lock poisoned");
      return at(a->object.slots());
    }
    case Variant::Set: {
      SharedSet* s = c.get<Variant::Set>();
      auto g = s->lock.lock("set lock poisoned");
      return at(s->object.values);
    }
    case Variant::Map: {
      SharedMap* m = c.get<Variant::Map>();
      auto g = m->lock.lock("map lock poisoned");
      if (index >= m->object.entries.size()) return Slot::empty();
      // A map is indexed by the position of its entries, and the result is the entry's value
      // without its key.
      return clone_slot(m->object.entries[index].value);
    }
    case Variant::Possibility: return at(c.get<Variant::Possibility>()->alternatives);
    case Variant::Paths: {
      const PathSet* p = c.get<Variant::Paths>();
      if (index >= p->entries.size()) return Slot::empty();
      return clone_slot(p->entries[index].value);
    }
    case Variant::Adt: return at(c.get<Variant::Adt>()->fields);
    case Variant::ValueObject: return at(c.get<Variant::ValueObject>()->fields);
    case Variant::JointState: {
      const JointState* j = c.get<Variant::JointState>();
      // The index runs through the components first and then through the rows, one cell per name.
      // With 2 components and 3 names, index 6 leaves k = 4, which is row 1, cell 1.
      if (index < j->components.size()) return clone_slot(j->components[index]);
      const uint64_t names = j->names.size();
      // Without names there are no cells to index, and the division below would be by zero.
      if (names == 0) return Slot::empty();
      const uint64_t k = index - j->components.size();
      const uint64_t row = k / names, cell = k % names;
      if (row >= j->rows.size() || cell >= j->rows[row].values.size()) return Slot::empty();
      return clone_slot(j->rows[row].values[cell]);
    }
    case Variant::Class: {
      // The strong reference is declared before the guard, so the lock is released before the
      // entry can be freed.
      Rc<ArenaEntry> e = c.get<Variant::Class>()->entry.upgrade();
      if (!e) return Slot::empty();
      auto g = e->lock.lock("class instance lock poisoned");
      return at(e->fields);
    }
    default:
      return Slot::empty();
  }
}

// Replaces one field of an instance. The heap's mutation count and the dirty mark are updated
// before the field itself changes, and the mark is set only while phase reads 1.
void set_instance_field(ArenaEntry& entry, uint64_t index, Slot slot) {
  if (entry.charge.heap) entry.charge.heap->mutations.fetch_add(1, std::memory_order_acq_rel);
  if (entry.phase.load(std::memory_order_acquire) == 1) {
    entry.dirty.store(1, std::memory_order_release);
  }
  auto g = entry.lock.lock("class instance lock poisoned");
  // The length is read under the lock that guards the fields. A bad index ends in fatal, so
  // callers must pass one that exists.
  if (index >= entry.fields.size()) fatal("class instance field index out of range");
  entry.fields[index] = std::move(slot);
}

ErrorCode set_insert_all(AccountedVec<Slot>& values, const Slot* slots, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // A failed push stops the loop and leaves the slots already added in `values`.
    if (ErrorCode e = push_value(values, clone_slot(slots[i])); e != ErrorCode::Ok) return e;
  }
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
