// The three equality relations over every kind, the scalar operators with their codes, and
// the element helpers.
#include "vm/values/equality.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/values/adt_object.hpp"
#include "vm/builtins/regex_program.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/tensor/optimizer.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm::equality_test {
namespace {

// Checks how value_eq, value_eq_strict and value_key_eq judge the same pairs, since a pair can be
// equal under one relation, unequal under another and refused by the strict one. A table covers
// the built-in kinds, while two fixtures build value objects, compared by structure, and class
// instances, compared by identity. Further tables drive apply_scalar_operator through its modes,
// operators and error codes. The remaining tests cover instance field writes, indexed access to
// container elements and bulk insertion into a set's value list.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Slot num(double d) { return Slot(Value::number(d)); }
Slot str(std::string_view s) { return Slot(Value::string(arc_str_from(s))); }
template <Variant V, class T = payload_t<V>>
Slot fresh() {
  // The payload is default-constructed, which is enough where only the kind or the identity of the
  // object matters.
  return Slot(Value::shared<V>(make_rc<T>()));
}
// Arrays, maps and sets sit in Shared wrappers, so these three helpers wrap an empty object
// explicitly. Each call makes a distinct object.
Slot fresh_array() { return Slot(Value::shared<Variant::Array>(make_rc<SharedArray>(ArrayObject{}))); }
Slot fresh_map() { return Slot(Value::shared<Variant::Map>(make_rc<SharedMap>(MapObject{}))); }
Slot fresh_set() { return Slot(Value::shared<Variant::Set>(make_rc<SharedSet>(SetObject{}))); }

// -1 stands for error 22, -2 for error 17.
int strict(const Slot& a, const Slot& b) {
  auto r = value_eq_strict(a, b);
  // Other errors become -3, which no expectation uses, so an unforeseen error fails the test and
  // cannot pass for "not equal".
  if (!r) return r.error() == ErrorCode::UnsupportedOperation ? -1 : r.error() == ErrorCode::Limit ? -2 : -3;
  return *r ? 1 : 0;
}

// One pair with the answer expected from each relation: eq for value_eq, strict for
// value_eq_strict folded to an int, key for value_key_eq. They are separate columns because they
// disagree: one map against itself is true, -1, true.
struct EqRow {
  const char* what;
  Slot a, b;
  bool eq;
  int strict;  // 1, 0, -1 (22), -2 (17)
  bool key;
};

std::vector<EqRow> equality_rows() {
  std::vector<EqRow> rows;
  // Copies one slot to both sides, so the pair refers to a single object. Rows built from two
  // separate calls test distinct objects instead.
  auto same = [](Slot s) { return std::make_pair(s, s); };
  rows.push_back({"null", Slot(), Slot(), true, 1, true});
  rows.push_back({"equal numbers", num(2), num(2), true, 1, true});
  // NaN differs from itself under all three relations, so it does not match itself as a key
  // either.
  rows.push_back({"NaN", num(kNaN), num(kNaN), false, 0, false});
  // Both zeros count as equal, as keys too, although their bits differ.
  rows.push_back({"zero and minus zero", num(0.0), num(-0.0), true, 1, true});
  rows.push_back({"different numbers", num(1), num(2), false, 0, false});
  rows.push_back({"bools", Slot(Value::boolean(true)), Slot(Value::boolean(true)), true, 1, true});
  // No conversion takes place between kinds: true is not the number 1, and further down 1 is not
  // the string "1".
  rows.push_back({"bool and number", Slot(Value::boolean(true)), num(1), false, 0, false});
  rows.push_back({"strings by bytes", str("ab"), str("ab"), true, 1, true});
  rows.push_back({"prefix string", str("ab"), str("abc"), false, 0, false});
  rows.push_back({"number and string", num(1), str("1"), false, 0, false});
  {
    auto meta = make_rc<StateMetadata>();
    meta->present = StateMetadata::kWeight;
    meta->weight = 3;
    // Only the left state carries metadata, yet all three relations call the pair equal; the three
    // numbers alone decide.
    rows.push_back({"states ignore metadata", Slot(Value::state({0.5, 0.1, 0}, meta)),
                    Slot(Value::state({0.5, 0.1, 0})), true, 1, true});
    rows.push_back({"states differ", Slot(Value::state({0.5, 0.1, 0})),
                    Slot(Value::state({0.5, 0.1, 0.2})), false, 0, false});
  }
  // Plain value_eq says no to identical distributions while the strict and key relations say yes.
  // Functions and a task compared with itself follow the same pattern.
  rows.push_back({"distributions", Slot(Value::distribution(0.5, 0.5)),
                  Slot(Value::distribution(0.5, 0.5)), false, 1, true});
  rows.push_back({"samples", Slot(Value::sample(1)), Slot(Value::sample(1)), true, 1, true});
  rows.push_back({"functions", Slot(Value::function(3)), Slot(Value::function(3)), false, 1, true});
  // Only the key relation matches equal lazy values, and the next row shows that it takes the
  // bound into account.
  rows.push_back({"lazy", Slot(Value::lazy(5, 1)), Slot(Value::lazy(5, 1)), false, 0, true});
  rows.push_back({"lazy bounds differ", Slot(Value::lazy(5, 1)), Slot(Value::lazy(6, 1)), false, 0, false});
  {
    auto [a, b] = same(fresh_array());
    rows.push_back({"one array", a, b, true, 1, true});
    // Both arrays are empty, so a comparison by content would call them equal; the expected false
    // shows that arrays go by identity.
    rows.push_back({"two arrays", fresh_array(), fresh_array(), false, 0, false});
  }
  {
    auto [a, b] = same(fresh<Variant::Task>());
    rows.push_back({"one task", a, b, false, 1, true});
  }
  {
    auto [a, b] = same(fresh_map());
    rows.push_back({"one map", a, b, true, -1, true});
    rows.push_back({"two maps", fresh_map(), fresh_map(), false, -1, false});
    // The strict relation refuses as soon as either side is a map, even where the kinds already
    // differ. Both orders are listed because the table is not run with its sides swapped.
    rows.push_back({"map and number", fresh_map(), num(1), false, -1, false});
    rows.push_back({"number and map", num(1), fresh_map(), false, -1, false});
  }
  {
    auto [a, b] = same(fresh<Variant::SharedCapability>());
    rows.push_back({"one capability", a, b, true, -1, true});
  }
  for (auto [name, s] : {std::make_pair("joint_state", fresh<Variant::JointState>()),
                         std::make_pair("state_dist", fresh<Variant::StateDist>()),
                         std::make_pair("possibility", fresh<Variant::Possibility>()),
                         std::make_pair("paths", fresh<Variant::Paths>())}) {
    // The same object on both sides: value_eq accepts it, the strict relation refuses the kind and
    // the key relation does not match it.
    rows.push_back({name, s, s, true, -1, false});
  }
  for (auto [name, s] : {std::make_pair("kernel", fresh<Variant::Kernel>()),
                         std::make_pair("network", fresh<Variant::Network>())}) {
    // Unlike the group above, value_eq also denies a kernel or network compared with itself.
    rows.push_back({name, s, s, false, -1, false});
  }
  for (auto [name, s] : {std::make_pair("adt", fresh<Variant::Adt>()),
                         std::make_pair("tensor", fresh<Variant::Tensor>()),
                         std::make_pair("regex", fresh<Variant::Regex>()),
                         std::make_pair("set", fresh_set())}) {
    // For these kinds identity counts only as a key. The strict relation answers "not equal"
    // without an error, even for one object against itself.
    rows.push_back({name, s, s, false, 0, true});
  }
  rows.push_back({"two sets", fresh_set(), fresh_set(), false, 0, false});
  {
    auto [a, b] = same(fresh<Variant::Optimizer>());
    // No relation matches an optimizer, not even with itself.
    rows.push_back({"optimizer", a, b, false, 0, false});
  }
  return rows;
}

TEST(Equality, TableOfKindsForTheThreeRelations) {
  for (const EqRow& r : equality_rows()) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(value_eq(r.a, r.b), r.eq);
    EXPECT_EQ(strict(r.a, r.b), r.strict);
    EXPECT_EQ(value_key_eq(r.a, r.b), r.key);
  }
}

// Value objects over one descriptor, nested `depth` levels below the root.
struct ValueObjects : ::testing::Test {
  // One descriptor is shared by the objects the tests make, so they have the same type unless a
  // test passes another. The fixture is built afresh for each test.
  DescriptorRef point = std::make_shared<bytecode::Descriptor>(
      bytecode::Descriptor{1, "value", "project/geo/Point", {{"x", "Number", "public", false, {}}}, {}, {}});
  // A null descriptor means point. The field count is not checked against the descriptor, so
  // make({}) gives an object with no fields although point declares x.
  Slot make(std::vector<Slot> fields, DescriptorRef d = nullptr) {
    ValueObject o;
    o.descriptor = d ? d : point;
    o.fields = std::move(fields);
    return Slot(Value::shared<Variant::ValueObject>(make_rc<ValueObject>(std::move(o))));
  }
  // Wraps the leaf in depth value objects, so the leaf ends up depth levels below the root:
  // nested(2, leaf) is an object holding an object holding the leaf.
  Slot nested(int depth, Slot leaf) {
    Slot s = std::move(leaf);
    for (int i = 0; i < depth; ++i) s = make({std::move(s)});
    return s;
  }
};

TEST_F(ValueObjects, EqualByStructure) {
  EXPECT_EQ(strict(make({num(1)}), make({num(1)})), 1);
  EXPECT_EQ(strict(make({num(1)}), make({num(2)})), 0);
  EXPECT_TRUE(value_eq(make({str("a")}), make({str("a")})));
  // Equal structure is not enough for the key relation, although the strict one accepts this same
  // pair.
  EXPECT_FALSE(value_key_eq(make({num(1)}), make({num(1)})));
  // An equal descriptor held apart counts as the same type; another type does not.
  auto copy = std::make_shared<bytecode::Descriptor>(*point);
  EXPECT_EQ(strict(make({num(1)}), make({num(1)}, copy)), 1);
  auto other = std::make_shared<bytecode::Descriptor>(*point);
  other->qualified_name = "project/geo/Other";
  EXPECT_EQ(strict(make({num(1)}), make({num(1)}, other)), 0);
  // A value object against another kind is an ordinary "not equal", not an error.
  EXPECT_EQ(strict(make({num(1)}), num(1)), 0);
}

TEST_F(ValueObjects, RefusedFieldsAndDepthLimit) {
  // The map is refused even though the field opposite is a number, so the fields are checked for
  // refused kinds and not just compared in pairs.
  EXPECT_EQ(strict(make({fresh_map()}), make({num(1)})), -1);
  // value_eq has no way to report an error, so a refusal reads as false here, and so does the
  // depth limit further down.
  EXPECT_FALSE(value_eq(make({fresh_map()}), make({fresh_map()})));
  // Two sets compared directly give 0 in the table, but as fields of a value object they are
  // refused.
  EXPECT_EQ(strict(make({fresh_set()}), make({fresh_set()})), -1);
  // A value object 63 levels below the root is allowed; one 64 levels below is not, and
  // neither is a field of the one 63 levels below.
  EXPECT_EQ(strict(nested(63, make({})), nested(63, make({}))), 1);
  EXPECT_EQ(strict(nested(64, make({})), nested(64, make({}))), -2);
  EXPECT_EQ(strict(nested(63, make({num(1)})), nested(63, make({num(1)}))), -2);
  EXPECT_FALSE(value_eq(nested(64, make({})), nested(64, make({}))));
  // The step budget of 100000 is shared by both tree checks and the comparison.
  std::vector<Slot> wide(30000, num(1));
  EXPECT_EQ(strict(make(wide), make(wide)), 1);
  std::vector<Slot> wider(34000, num(1));
  EXPECT_EQ(strict(make(wider), make(wider)), -2);
}

// Ownership is split here: the arena vector holds the strong reference to each entry, the returned
// slot owns the handle, and handle and entry point at each other weakly. Clearing the arena
// therefore reclaims an instance while a slot still refers to it.
struct ClassInstances : ::testing::Test {
  DescriptorRef klass = std::make_shared<bytecode::Descriptor>(
      bytecode::Descriptor{1, "class", "project/app/Counter", {}, {}, {}});
  // Every handle carries the same token, so two instances never differ by their VM identity.
  Rc<VmIdentityToken> token = make_rc<VmIdentityToken>();
  std::vector<Rc<ArenaEntry>> arena;
  Slot make(bool complete, size_t fields = 0) {
    auto entry = make_rc<ArenaEntry>();
    // Fields start as the empty slot, which stands for "not yet written".
    entry->fields.assign(fields, Slot::empty());
    entry->complete = complete ? 1 : 0;
    auto handle = make_rc<ClassHandle>();
    handle->klass = klass;
    handle->vm_identity = token;
    // If this were a strong reference, clearing the arena would no longer free the entry, and the
    // tests of reclaimed instances would find it alive.
    handle->entry = entry.downgrade();
    entry->instance = handle.downgrade();
    arena.push_back(entry);
    return Slot(Value::shared<Variant::Class>(std::move(handle)));
  }
};

TEST_F(ClassInstances, SameCompleteInstanceOnly) {
  Slot a = make(true);
  Slot b = make(true);
  EXPECT_EQ(strict(a, a), 1);
  EXPECT_EQ(strict(a, b), 0);
  EXPECT_TRUE(value_eq(a, Slot(a)));
  // An instance does not match even itself under the key relation.
  EXPECT_FALSE(value_key_eq(a, a));
  Slot building = make(false);
  // An instance not yet marked complete is refused by the strict relation, even against itself,
  // and value_eq turns that into false.
  EXPECT_EQ(strict(building, building), -1);
  EXPECT_FALSE(value_eq(building, building));
  arena.clear();  // reclaimed instances
  // The same comparison gave 1 above. With its entry gone, the handle alone is not enough and the
  // answer is a refusal.
  EXPECT_EQ(strict(a, a), -1);
}

TEST_F(ClassInstances, ElementsStopAtTheFirstUnwrittenField) {
  Slot c = make(true, 3);
  // The last entry in the arena belongs to c, the only instance made so far.
  set_instance_field(*arena.back(), 0, num(5));
  SlotResult f0 = collection_element_at(c.value, 0);
  ASSERT_TRUE(f0.ok());
  EXPECT_EQ(f0.slot.value.as_number(), 5);
  // The instance has three fields, but slot 1 was never written, so the index counts as past the
  // end.
  EXPECT_FALSE(collection_element_at(c.value, 1).ok());
  arena.clear();
  EXPECT_FALSE(collection_element_at(c.value, 0).ok());
}

TEST(InstanceFields, WriteCountsAMutationAndMarksDirtyDuringAPass) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  ArenaEntry e;
  // The entry is built by hand, and its charge, though zero bytes, is its link to the heap whose
  // mutation counter is read below.
  e.charge = heap_charge(heap, 0).value();
  e.fields.assign(1, Slot::empty());
  set_instance_field(e, 0, num(1));
  EXPECT_EQ(heap->mutations.load(), 1u);
  EXPECT_EQ(e.dirty.load(), 0);
  // Outside a pass the write above left dirty at 0. With the phase set, the next write must raise
  // the flag as well as the counter.
  e.phase = 1;
  set_instance_field(e, 0, num(2));
  EXPECT_EQ(heap->mutations.load(), 2u);
  EXPECT_EQ(e.dirty.load(), 1);
  EXPECT_EQ(e.fields[0].value.as_number(), 2);
}

// Mode 0 is arithmetic with a number as result: ops 0 to 5 are add, subtract, multiply, divide,
// minimum and maximum. Mode 1 is comparison with a boolean result: equal, not equal, less, less or
// equal, greater, greater or equal. The result field is ignored when code is an error.
struct OpRow {
  uint32_t mode, op;
  Slot l, r;
  ErrorCode code;
  Value result;
};

TEST(ScalarOperators, TableOfOperatorsAndRefusals) {
  const Value T = Value::boolean(true), F = Value::boolean(false);
  // Division by either zero is a Type error, not infinity. Minimum and maximum pass over a NaN
  // operand and return the other one, while ordering against NaN is false. Strings can be tested
  // for equality but not ordered. Op 6 and mode 7 match no operator and give Type even for two
  // numbers.
  std::vector<OpRow> rows = {
      {0, 0, num(2), num(3), ErrorCode::Ok, Value::number(5)},
      {0, 1, num(2), num(3), ErrorCode::Ok, Value::number(-1)},
      {0, 2, num(2), num(3), ErrorCode::Ok, Value::number(6)},
      {0, 3, num(3), num(2), ErrorCode::Ok, Value::number(1.5)},
      {0, 3, num(3), num(0.0), ErrorCode::Type, Value()},
      {0, 3, num(3), num(-0.0), ErrorCode::Type, Value()},
      {0, 4, num(2), num(3), ErrorCode::Ok, Value::number(2)},
      {0, 4, num(kNaN), num(2), ErrorCode::Ok, Value::number(2)},
      {0, 4, num(2), num(kNaN), ErrorCode::Ok, Value::number(2)},
      {0, 5, num(2), num(3), ErrorCode::Ok, Value::number(3)},
      {0, 5, num(kNaN), num(-1), ErrorCode::Ok, Value::number(-1)},
      {0, 6, num(1), num(1), ErrorCode::Type, Value()},
      {0, 0, str("a"), num(1), ErrorCode::Type, Value()},
      {0, 0, num(1), Slot(Value::boolean(true)), ErrorCode::Type, Value()},
      {1, 0, num(kNaN), num(kNaN), ErrorCode::Ok, F},
      {1, 0, num(0.0), num(-0.0), ErrorCode::Ok, T},
      {1, 1, num(1), num(2), ErrorCode::Ok, T},
      {1, 0, str("x"), str("x"), ErrorCode::Ok, T},
      {1, 1, str("x"), num(1), ErrorCode::Ok, T},
      {1, 0, fresh_map(), fresh_map(), ErrorCode::UnsupportedOperation, Value()},
      {1, 0, fresh_map(), num(1), ErrorCode::UnsupportedOperation, Value()},
      {1, 1, num(1), fresh<Variant::Kernel>(), ErrorCode::UnsupportedOperation, Value()},
      {1, 2, num(1), num(2), ErrorCode::Ok, T},
      {1, 3, num(2), num(2), ErrorCode::Ok, T},
      {1, 4, num(1), num(2), ErrorCode::Ok, F},
      {1, 5, num(2), num(2), ErrorCode::Ok, T},
      {1, 2, num(kNaN), num(2), ErrorCode::Ok, F},
      {1, 5, num(2), num(kNaN), ErrorCode::Ok, F},
      {1, 2, str("a"), str("b"), ErrorCode::Type, Value()},
      {7, 6, num(1), num(2), ErrorCode::Type, Value()},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const OpRow& r = rows[i];
    // The output starts with a recognisable number and a derivation, so a failing operator that
    // touched either would be noticed.
    Slot out(Value::number(99));
    out.derivation = make_rc<Derivation>();
    ErrorCode code = apply_scalar_operator(r.l, r.r, r.mode, r.op, out);
    EXPECT_EQ(code, r.code);
    if (code != ErrorCode::Ok) {
      EXPECT_EQ(out.value.as_number(), 99);  // unchanged on failure
      EXPECT_TRUE(out.derivation);
      continue;
    }
    // A successful result must not keep the derivation that was in the slot beforehand.
    EXPECT_FALSE(out.has_links());
    // Fatal on purpose: the reads below depend on the result's kind, so a mismatch must stop the
    // test first.
    ASSERT_EQ(out.value.variant(), r.result.variant());
    if (r.result.is_number()) {
      EXPECT_EQ(out.value.as_number(), r.result.as_number());
    } else {
      EXPECT_EQ(out.value.as_bool(), r.result.as_bool());
    }
  }
}

// One slot of every variant except number.
std::vector<Slot> every_other_kind() {
  // The payloads are empty or minimal because only the kind decides the outcome. The list is kept
  // by hand, so a new kind has to be added here to be covered.
  return {Slot(), Slot(Value::boolean(true)), str("s"), Slot(Value::state({1, 0, 0})),
          Slot(Value::distribution(1, 0)), Slot(Value::sample(0)), fresh<Variant::JointState>(),
          fresh<Variant::Kernel>(), fresh<Variant::Network>(), fresh_array(), Slot(Value::function(0)),
          fresh<Variant::Task>(), fresh<Variant::StateDist>(), fresh_map(), fresh<Variant::Possibility>(),
          fresh<Variant::Paths>(), fresh<Variant::SharedCapability>(), fresh<Variant::Adt>(),
          fresh<Variant::Tensor>(), Slot(Value::lazy(1, 0)), fresh_set(), fresh<Variant::Regex>(),
          fresh<Variant::Optimizer>()};
}

TEST(ScalarOperators, EveryOtherKindIsRefusedWithItsCode) {
  for (const Slot& v : every_other_kind()) {
    SCOPED_TRACE(type_of_value(v.value));
    // These are the kinds for which the equality table expects -1 from the strict relation, so the
    // two lists must change together.
    const bool refused = v.value.is(Variant::Map) || v.value.is(Variant::SharedCapability) ||
                         v.value.is(Variant::JointState) || v.value.is(Variant::StateDist) ||
                         v.value.is(Variant::Possibility) || v.value.is(Variant::Paths) ||
                         v.value.is(Variant::Kernel) || v.value.is(Variant::Network);
    Slot out;
    // Arithmetic is tried with the odd kind on each side in turn, so checking only the left
    // operand would not pass.
    for (uint32_t op = 0; op <= 5; ++op) {
      EXPECT_EQ(apply_scalar_operator(v, num(1), 0, op, out), ErrorCode::Type);
      EXPECT_EQ(apply_scalar_operator(num(1), v, 0, op, out), ErrorCode::Type);
    }
    for (uint32_t op = 2; op <= 5; ++op) {
      EXPECT_EQ(apply_scalar_operator(v, num(1), 1, op, out), ErrorCode::Type);
    }
    for (uint32_t op = 0; op <= 1; ++op) {
      // Refused kinds report an error for "not equal" as well as for "equal"; a refusal is not
      // turned into true.
      ErrorCode want = refused ? ErrorCode::UnsupportedOperation : ErrorCode::Ok;
      EXPECT_EQ(apply_scalar_operator(v, num(1), 1, op, out), want);
      EXPECT_EQ(apply_scalar_operator(num(1), v, 1, op, out), want);
      if (want == ErrorCode::Ok) {
        // Op 1 is "not equal", so its answer is true and that of op 0 is false. This includes the
        // boolean true, which does not equal 1.
        EXPECT_EQ(out.value.as_bool(), op == 1);  // never equal to the number 1
      }
    }
  }
}

TEST(Elements, ChildrenByContainerKind) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  // A joint state with 2 value slots, names x and y, and rows (1, 2) and (3, 4).
  JointState j;
  j.names = {arc_str_from("x"), arc_str_from("y")};
  j.components = {str("vx"), str("vy")};
  // Elements are numbered with the value slots first and then the rows, row by row. Index 5 is 5 -
  // 2 = 3 into the rows, which is row 1, column 1, the value 4. Two slots and four cells make six
  // elements, so index 6 is the first to fail.
  j.rows = {JointRow{{num(1), num(2)}, 0.5}, JointRow{{num(3), num(4)}, 0.5}};
  Value joint = Value::shared<Variant::JointState>(make_rc<JointState>(std::move(j)));
  EXPECT_EQ(collection_element_at(joint, 0).slot.value.string_view(), "vx");
  EXPECT_EQ(collection_element_at(joint, 1).slot.value.string_view(), "vy");
  EXPECT_EQ(collection_element_at(joint, 2).slot.value.as_number(), 1);
  EXPECT_EQ(collection_element_at(joint, 5).slot.value.as_number(), 4);
  EXPECT_FALSE(collection_element_at(joint, 6).ok());

  SlotResult arr = array_value_from_slots(heap, {num(7), num(8)});
  EXPECT_EQ(collection_element_at(arr.slot.value, 1).slot.value.as_number(), 8);
  EXPECT_FALSE(collection_element_at(arr.slot.value, 2).ok());

  auto m = new_map(heap, 2);
  ASSERT_EQ(map_insert(*m, "a", num(1), false), ErrorCode::Ok);
  ASSERT_EQ(map_insert(*m, "b", str("two"), false), ErrorCode::Ok);
  Value map = Value::shared<Variant::Map>(make_rc<SharedMap>(std::move(*m)));
  // Map elements are numbered by entry and give the value without its key; index 1 is the second
  // one inserted.
  EXPECT_EQ(collection_element_at(map, 1).slot.value.string_view(), "two");
  EXPECT_FALSE(collection_element_at(map, 2).ok());

  PathSet p;
  p.entries = {PathEntry{num(1), 0.5, true}, PathEntry{num(2), 0.5, false}};
  Value paths = Value::shared<Variant::Paths>(make_rc<PathSet>(std::move(p)));
  // A path entry yields just its value, without weight or flag.
  EXPECT_EQ(collection_element_at(paths, 1).slot.value.as_number(), 2);

  AdtObject a;
  a.fields = {num(3)};
  Value adt = Value::shared<Variant::Adt>(make_rc<AdtObject>(std::move(a)));
  EXPECT_EQ(collection_element_at(adt, 0).slot.value.as_number(), 3);
  EXPECT_FALSE(collection_element_at(adt, 1).ok());

  // A number has no elements, and neither has a kernel, so even index 0 fails.
  EXPECT_FALSE(collection_element_at(Value::number(1), 0).ok());
  EXPECT_FALSE(collection_element_at(fresh<Variant::Kernel>().value, 0).ok());
}

TEST(Elements, SetInsertAllKeepsWhatWasPushedBeforeAFailure) {
  // The heap limit is chosen so that three of the four numbers fit and the last one runs out of
  // memory.
  Rc<Heap> heap = new_heap(3 * 104);
  auto v = new_value_vec(heap, 2, 0);
  ASSERT_TRUE(v);
  Slot items[] = {num(1), num(2), num(3), num(4)};
  EXPECT_EQ(set_insert_all(*v, items, 4), ErrorCode::Oom);
  // There is no rollback: the caller gets Oom and still finds the first three items in order.
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[2].value.as_number(), 3);
}

}  // namespace
}  // namespace tuvo::vm::equality_test
