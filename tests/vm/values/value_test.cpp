// Value and Slot: kind tables over every variant, sharing of payloads by copies, link
// counting of slots, and reference counts under concurrent clone and drop.
#include "vm/values/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "vm/values/adt_object.hpp"
#include "vm/builtins/regex_program.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/inference_algorithm.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/kernel.hpp"
#include "vm/prob/network.hpp"
#include "vm/prob/nqubit_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tasks/task_handle.hpp"
#include "vm/tensor/optimizer.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/value_object.hpp"

namespace tuvo::vm::value_test {
namespace {

Value string_value(std::string_view s) { return Value::string(arc_str_from(s)); }

// One value of every variant, in variant order (payloads built bare, unregistered).
std::vector<Value> one_of_each() {
  // The position in this vector is the contract: entry i must hold the variant whose number is i,
  // because the kind test pairs values[i] with kRows[i]. A new variant therefore needs an entry at
  // the same index in both lists; an entry in the wrong place makes the variant() check fail for
  // each entry it shifts.
  std::vector<Value> v;
  v.push_back(Value::null());
  v.push_back(Value::number(1.5));
  v.push_back(Value::boolean(true));
  v.push_back(string_value("text"));
  v.push_back(Value::state({0.25, 0.1, 0.0}));
  v.push_back(Value::distribution(0.75, 0.25));
  v.push_back(Value::sample(1));
  v.push_back(Value::shared<Variant::JointState>(make_rc<JointState>()));
  v.push_back(Value::shared<Variant::Kernel>(make_rc<Kernel>()));
  v.push_back(Value::shared<Variant::Network>(make_rc<Network>()));
  v.push_back(Value::shared<Variant::Array>(make_rc<SharedArray>(ArrayObject{})));
  v.push_back(Value::function(3));
  v.push_back(Value::shared<Variant::Task>(make_rc<TaskHandle>()));
  v.push_back(Value::shared<Variant::StateDist>(make_rc<StateDist>()));
  v.push_back(Value::shared<Variant::Map>(make_rc<SharedMap>(MapObject{})));
  v.push_back(Value::shared<Variant::Possibility>(make_rc<Possibility>()));
  v.push_back(Value::shared<Variant::Paths>(make_rc<PathSet>()));
  v.push_back(Value::shared<Variant::SharedCapability>(make_rc<SharedCapability>()));
  v.push_back(Value::shared<Variant::Adt>(make_rc<AdtObject>()));
  v.push_back(Value::shared<Variant::Tensor>(make_rc<Tensor>()));
  v.push_back(Value::shared<Variant::NqubitState>(make_rc<NqubitState>()));
  v.push_back(Value::shared<Variant::Povm>(make_rc<Povm>()));
  v.push_back(Value::shared<Variant::Channel>(make_rc<Channel>()));
  v.push_back(Value::shared<Variant::Observable>(make_rc<Observable>()));
  v.push_back(Value::lazy(10, 2));
  v.push_back(Value::shared<Variant::Generator>(make_rc<GeneratorObject>()));
  v.push_back(Value::shared<Variant::Future>(make_rc<FutureRecord>()));
  v.push_back(Value::shared<Variant::Set>(make_rc<SharedSet>(SetObject{})));
  v.push_back(Value::shared<Variant::Regex>(make_rc<RegexProgram>()));
  v.push_back(Value::shared<Variant::Optimizer>(make_rc<Optimizer>()));
  v.push_back(Value::shared<Variant::TrainingResult>(make_rc<TrainingResult>()));
  v.push_back(Value::shared<Variant::InferenceAlgorithm>(make_rc<InferenceAlgorithm>()));
  v.push_back(Value::shared<Variant::Posterior>(make_rc<Posterior>()));
  v.push_back(Value::shared<Variant::Dataset>(make_rc<DatasetPlan>()));
  v.push_back(Value::shared<Variant::ValueObject>(make_rc<ValueObject>()));
  v.push_back(Value::shared<Variant::Class>(make_rc<ClassHandle>()));
  return v;
}

// One row of expected answers for a single variant. The row carries no variant number of its own,
// as its index in kRows supplies that.
struct KindRow {
  std::string_view name;       // type_of_value
  std::string_view host_name;  // the type_of host call
  uint8_t kind;                // value_kind
  uint64_t collector;          // slot_managed_ref with a value selector; 0 = none
  // Expected is_shared(). It is independent of the collector column: a string is shared yet has
  // collector 0. State is false here even though a state value can carry counted metadata.
  bool shared;
};

// Indexed by variant number, which is not the value_kind number. Kernel and network sit at indices
// 8 and 9 but have kinds 32 and 33, so array at index 10 has kind 8. Too many rows would not
// compile, while a missing one would leave a zeroed last row with an empty name. Only the paths
// row has a host name that differs from its type name.
constexpr KindRow kRows[kVariantCount] = {
    {"null", "null", 0, 0, false},
    {"number", "number", 1, 0, false},
    {"bool", "bool", 2, 0, false},
    {"string", "string", 3, 0, true},
    {"state", "state", 4, 0, false},
    {"distribution", "distribution", 5, 0, false},
    {"sample", "sample", 6, 0, false},
    {"joint_state", "joint_state", 7, 6, true},
    {"kernel", "kernel", 32, 7, true},
    {"network", "network", 33, 8, true},
    {"array", "array", 8, 3, true},
    {"function", "function", 9, 0, false},
    {"task", "task", 10, 21, true},
    {"state_dist", "state_dist", 11, 22, true},
    {"map", "map", 12, 4, true},
    {"possibility", "possibility", 13, 9, true},
    {"paths", "path_set", 14, 10, true},
    {"shared_capability", "shared_capability", 15, 0, true},
    {"adt", "adt", 16, 11, true},
    {"tensor", "tensor", 17, 0, true},
    {"nqubit_state", "nqubit_state", 18, 0, true},
    {"povm", "povm", 19, 0, true},
    {"channel", "channel", 20, 0, true},
    {"observable", "observable", 21, 0, true},
    {"lazy", "lazy", 22, 0, false},
    {"generator", "generator", 23, 13, true},
    {"future", "future", 30, 14, true},
    {"set", "set", 24, 5, true},
    {"regex", "regex", 25, 0, true},
    {"optimizer", "optimizer", 26, 0, true},
    {"training_result", "training_result", 27, 15, true},
    {"inference_algorithm", "inference_algorithm", 28, 0, true},
    {"posterior", "posterior", 29, 16, true},
    {"dataset", "dataset", 31, 17, true},
    {"value", "value", 34, 12, true},
    {"class", "class", 35, 1, true},
};

// Walks the value list and the table in step and asks each classifying function about the same
// value, so a disagreement between any two of them shows up under the row's name in the trace.
TEST(ValueKinds, EveryVariantHasItsNameKindAndCollectorKind) {
  std::vector<Value> values = one_of_each();
  // Must be an ASSERT, since the loop below runs to kVariantCount and would index past the end of
  // a shorter list.
  ASSERT_EQ(values.size(), kVariantCount);
  for (uint32_t i = 0; i < kVariantCount; ++i) {
    SCOPED_TRACE(kRows[i].name);
    const Value& v = values[i];
    EXPECT_EQ(static_cast<uint32_t>(v.variant()), i);
    EXPECT_EQ(type_of_value(v), kRows[i].name);
    EXPECT_EQ(type_of_host_name(v), kRows[i].host_name);
    EXPECT_EQ(static_cast<uint8_t>(value_kind(v)), kRows[i].kind);
    EXPECT_EQ(v.is_shared(), kRows[i].shared);
    // The slot is built from a copy, so v still holds the payload and its header can be compared
    // below. No links are set, which leaves the value as the only thing selector 4 can report.
    Slot slot(v);
    ManagedRef r = slot_managed_ref(slot, 4);
    if (kRows[i].collector == 0) {
      EXPECT_FALSE(r.present());
      EXPECT_FALSE(r.object);
    } else {
      EXPECT_EQ(static_cast<uint64_t>(r.kind), kRows[i].collector);
      // Stops the test before header() is called on an absent object. The header comparison that
      // follows is by address: the reference must name the very payload the value holds, not an
      // equal one.
      ASSERT_TRUE(r.object);
      EXPECT_EQ(r.object.header(), v.shared_header());
    }
  }
}

// Both values are of the Possibility variant, and the presence of weights alone changes the
// answer. With weights {0.5, 0.5} the type name and value_kind become distribution, while the host
// name stays possibility. Code that branches on the variant and code that branches on the kind can
// thus disagree about the same value.
TEST(ValueKinds, PossibilityWithWeightsIsADistribution) {
  Possibility weighted;
  weighted.weights = std::vector<double>{0.5, 0.5};
  Value with = Value::shared<Variant::Possibility>(make_rc<Possibility>(std::move(weighted)));
  Value without = Value::shared<Variant::Possibility>(make_rc<Possibility>());
  EXPECT_EQ(type_of_value(with), "distribution");
  EXPECT_EQ(value_kind(with), ValueKind::Distribution);
  EXPECT_EQ(type_of_host_name(with), "possibility");
  EXPECT_EQ(type_of_value(without), "possibility");
  EXPECT_EQ(value_kind(without), ValueKind::Possibility);
}

TEST(ValueKinds, InlinePayloadsRoundTrip) {
  EXPECT_EQ(Value::number(-0.0).as_number(), 0.0);
  // The equality above cannot see the sign, because -0.0 == 0.0 holds in floating point. Only
  // signbit shows that the stored bits kept it.
  EXPECT_TRUE(std::signbit(Value::number(-0.0).as_number()));
  EXPECT_EQ(Value::sample(-7).as_sample(), -7);
  EXPECT_EQ(Value::function(42).as_function(), 42u);
  // The bound 1 << 40 does not fit in 32 bits and would be cut to 0 if it were narrowed on the way
  // in or out.
  LazySpec lz = Value::lazy(1ull << 40, 9).as_lazy();
  EXPECT_EQ(lz.bound, 1ull << 40);
  EXPECT_EQ(lz.function, 9u);
  Value d = Value::distribution(0.3, 0.7);
  // Exact comparison is right here because no arithmetic takes place. 0.3 has no exact binary
  // form, so a trip through float would already make this fail.
  EXPECT_EQ(d.distribution_p0(), 0.3);
  EXPECT_EQ(d.distribution_p1(), 0.7);
  BinaryState s = Value::state({0.5, 0.25, -0.25}).as_state();
  EXPECT_EQ(s.p, 0.5);
  EXPECT_EQ(s.d_re, 0.25);
  EXPECT_EQ(s.d_im, -0.25);
  EXPECT_EQ(string_value("abc").string_view(), "abc");
  EXPECT_EQ(string_value("").string_view(), "");
}

// Tracks the strong count through one clone and one drop (1, 2, 1), and in between writes through
// one handle and reads through the other to show that a clone is an alias rather than a deep copy.
TEST(ValueCopies, CloneOfAnArraySharesThePayload) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  SlotResult made = array_value_from_slots(heap, {});
  ASSERT_TRUE(made.ok());
  Value a = made.slot.value;
  // Overwriting the result releases the reference its slot still held. Without this step the count
  // below would be 2, one for made and one for a.
  made = SlotResult(ErrorCode::Ok);
  EXPECT_EQ(a.shared_header()->strong.load(), 1u);
  Value b = clone_value(a);
  EXPECT_EQ(a.shared_header()->strong.load(), 2u);
  EXPECT_EQ(a.identity(), b.identity());
  {
    // The block limits the life of the lock guard. Both handles lead to the same SharedArray and
    // so to the same lock, which must be released before the next block takes it through a.
    SharedArray* arr = b.get<Variant::Array>();
    auto g = arr->lock.lock();
    ASSERT_EQ(push_value(arr->object.slots(), Slot(Value::number(7))), ErrorCode::Ok);
  }
  {
    SharedArray* arr = a.get<Variant::Array>();
    auto g = arr->lock.lock();
    ASSERT_EQ(arr->object.size(), 1u);
    EXPECT_EQ(arr->object.slots()[0].value.as_number(), 7);
  }
  drop_value(b);
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(a.shared_header()->strong.load(), 1u);
}

// The metadata count serves as the probe for state copies: the local handle and s give 2, the copy
// t makes 3, and dropping t returns it to 2. A state made without metadata must report a null
// pointer, also after a copy.
TEST(ValueCopies, InlineScalarsTouchNoCountAndStateMetadataIsShared) {
  auto meta = make_rc<StateMetadata>();
  meta->present = StateMetadata::kSource;
  meta->source = arc_str_from("sensor");
  Value s = Value::state({1, 0, 0}, meta);
  EXPECT_EQ(meta.strong_count(), 2u);
  Value t = s;
  EXPECT_EQ(meta.strong_count(), 3u);
  ASSERT_NE(t.state_metadata(), nullptr);
  EXPECT_EQ(t.state_metadata()->source->view(), "sensor");
  drop_value(t);
  EXPECT_EQ(meta.strong_count(), 2u);

  Value plain = Value::state({1, 0, 0});
  Value plain2 = plain;
  EXPECT_EQ(plain2.state_metadata(), nullptr);
  Value n = Value::number(3);
  Value n2 = n;
  EXPECT_EQ(n2.as_number(), 3);
}

TEST(ValueCopies, MovesLeaveNullAndSelfAssignmentKeepsTheValue) {
  Value a = string_value("x");
  // A borrowed pointer that adds no reference. It stays valid to the end of the test because the
  // string always has an owner, first a and then b.
  RcHeader* h = a.shared_header();
  Value b = std::move(a);
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(h->strong.load(), 1u);
  Value& alias = b;
  // A self-assignment made through a reference. The count is 1 here, so an assignment that
  // released the old payload before taking the new one would free the string it is about to keep.
  b = alias;
  EXPECT_EQ(b.string_view(), "x");
  EXPECT_EQ(h->strong.load(), 1u);
}

// Holds one handle to each link record and fills the slot with a second one, so each link count
// starts at 2. The map is created inside SetUp and is owned by the slot alone, so its count starts
// at 1.
struct LinkedSlot : ::testing::Test {
  Rc<Derivation> d = make_rc<Derivation>();
  Rc<InformationRecord> info = make_rc<InformationRecord>();
  Rc<ClaimRecord> claim = make_rc<ClaimRecord>();
  Rc<PlannedEffect> effect = make_rc<PlannedEffect>();
  Slot slot;
  void SetUp() override {
    slot.value = Value::shared<Variant::Map>(make_rc<SharedMap>(MapObject{}));
    slot.derivation = d;
    slot.information = info;
    slot.claim = claim;
    slot.planned_effect = effect;
  }
  // The order is derivation, information, claim, planned effect, then the value's payload, and the
  // expected lists depend on it. Call it only while the slot holds a shared value, as the header
  // is dereferenced without a check.
  std::vector<uint64_t> counts() const {
    return {d.strong_count(), info.strong_count(), claim.strong_count(), effect.strong_count(),
            slot.value.shared_header()->strong.load()};
  }
};

// A clone must raise all five counts by exactly one, from {2, 2, 2, 2, 1} to {3, 3, 3, 3, 2}. A
// link copied without counting, or left behind by the drop, changes one position in the list.
TEST_F(LinkedSlot, CloneAddsOneReferencePerLinkAndDropRestores) {
  EXPECT_EQ(counts(), (std::vector<uint64_t>{2, 2, 2, 2, 1}));
  Slot copy = clone_slot(slot);
  EXPECT_EQ(counts(), (std::vector<uint64_t>{3, 3, 3, 3, 2}));
  drop_slot(copy);
  EXPECT_EQ(counts(), (std::vector<uint64_t>{2, 2, 2, 2, 1}));
  EXPECT_TRUE(copy.value.is_null());
  EXPECT_FALSE(copy.has_links());
}

TEST_F(LinkedSlot, ManagedRefSelectorsNameTheLinks) {
  struct Row {
    uint32_t selector;
    uint64_t kind;
    RcHeader* header;
  };
  // Selectors 0 to 3 pick the links and 4 picks the value. The row with 99 fixes the fallback: a
  // selector outside the known range also answers with the value. Kind 4 for the map agrees with
  // its collector number in kRows.
  const Row rows[] = {{0, 18, info.header()}, {1, 19, claim.header()},
                      {2, 20, effect.header()}, {3, 23, d.header()},
                      {4, 4, slot.value.shared_header()}, {99, 4, slot.value.shared_header()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selector);
    ManagedRef m = slot_managed_ref(slot, r.selector);
    EXPECT_EQ(static_cast<uint64_t>(m.kind), r.kind);
    EXPECT_EQ(m.object.header(), r.header);
  }
  Slot bare(Value::number(1));
  // A number has no collector object and this slot has no links, so every selector must give an
  // absent reference instead of falling through to some other field.
  for (uint32_t sel = 0; sel <= 4; ++sel) EXPECT_FALSE(slot_managed_ref(bare, sel).present());
  EXPECT_FALSE(slot_managed_ref(Slot::empty(), 4).present());
}

TEST(EmptySlot, CarriesItsCodeAndNoValue) {
  Slot e = Slot::empty(ErrorCode::Oom);
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(e.empty_code(), ErrorCode::Oom);
  Slot copy = e;
  EXPECT_TRUE(copy.is_empty());
  // A default slot is not an empty one. Emptiness is a separate state that carries an error code
  // and survives copying, so it cannot be inferred from a null value.
  EXPECT_FALSE(Slot().is_empty());
  SlotResult failed(ErrorCode::Type);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ErrorCode::Type);
  SlotResult fine(Slot(Value::number(1)));
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.error(), ErrorCode::Ok);
}

TEST(WeakReferences, UpgradeFailsOnceTheObjectIsGone) {
  Rc<StringObject> s = arc_str_from("gone");
  Weak<StringObject> w = s.downgrade();
  // Only w is counted. If the strong side keeps a weak reference of its own, weak_count() must not
  // show it.
  EXPECT_EQ(s.weak_count(), 1u);
  Rc<StringObject> again = w.upgrade();
  EXPECT_EQ(s.strong_count(), 2u);
  again.reset();
  // Both strong handles have to go before the object dies, since the upgrade took a reference of
  // its own. From here on w must still answer alive() and upgrade() without touching the destroyed
  // string.
  s.reset();
  EXPECT_FALSE(w.alive());
  EXPECT_FALSE(w.upgrade());
}

TEST(ValueThreads, ConcurrentCloneAndDropKeepCountsExact) {
  Rc<Heap> heap = new_heap(kDefaultHeapLimit);
  SlotResult arr = array_value_from_slots(heap, {Slot(Value::number(1))});
  ASSERT_TRUE(arr.ok());
  auto meta = make_rc<StateMetadata>();
  Slot linked(string_value("shared text"));
  linked.derivation = make_rc<Derivation>();
  // The list copies the slots and so adds references, which is why the baseline counts are read
  // only after it is built. The three entries cover a shared payload, a shared payload with a
  // link, and an inline state whose only counted part is its metadata.
  const std::vector<Slot> sources = {arr.slot, linked,
                                     Slot(Value::state({0.5, 0, 0}, meta))};
  std::vector<uint64_t> before;
  // An inline state has no shared header, so its entry falls back to the metadata count. The
  // comparison after the threads end makes the same choice.
  for (const Slot& s : sources) before.push_back(s.value.shared_header()
                                                     ? s.value.shared_header()->strong.load()
                                                     : meta.strong_count());
  const uint64_t deriv_before = linked.derivation.strong_count();

  // Both threads only read sources and keep their copies local, so the reference counts are the
  // contended data. Together they make 2 * 20000 * 3 = 120000 clones, and a single lost update
  // would leave a final count off.
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::vector<Slot> copies;
      for (const Slot& s : sources) copies.push_back(clone_slot(s));
      // Takes one slot out before the clear, so its reference is released by the destructor of
      // moved at the end of the iteration while the other two go with the vector. The moved-from
      // entry must release nothing.
      Slot moved = std::move(copies[0]);
      copies.clear();
    }
  };
  std::thread t1(work), t2(work);
  // Both joins must come before the counts are read, as a running thread may hold clones that
  // would make them too high.
  t1.join();
  t2.join();
  for (size_t i = 0; i < sources.size(); ++i) {
    uint64_t now = sources[i].value.shared_header() ? sources[i].value.shared_header()->strong.load()
                                                    : meta.strong_count();
    EXPECT_EQ(now, before[i]);
  }
  EXPECT_EQ(linked.derivation.strong_count(), deriv_before);
}

}  // namespace
}  // namespace tuvo::vm::value_test

namespace tuvo::vm::value_test {
namespace {

// The kind questions the machine asks, for the kinds where two of them part ways.
TEST(VariantTraits, EachUseHasItsOwnKindSet) {
  struct Case {
    Variant v;
    bool shown_by_element, holds_checked_values, collector_traced, refused_by_strict;
  };
  // The rows show that no flag can stand in for another. Map and Array differ only in strict
  // equality, Kernel is traced without holding checked values, and SharedCapability is refused by
  // strict equality though it is not traced.
  const Case cases[] = {
      {Variant::Array, true, true, true, false},
      {Variant::Map, true, true, true, true},
      {Variant::Adt, true, true, true, false},
      {Variant::ValueObject, false, true, true, false},
      {Variant::Class, false, true, true, false},
      {Variant::Kernel, false, false, true, true},
      {Variant::SharedCapability, false, false, false, true},
      {Variant::Tensor, false, false, false, false},
      {Variant::Number, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.v));
    const VariantTraits& t = variant_traits(c.v);
    EXPECT_EQ(t.shown_by_element, c.shown_by_element);
    EXPECT_EQ(t.holds_checked_values, c.holds_checked_values);
    EXPECT_EQ(t.collector_traced, c.collector_traced);
    EXPECT_EQ(t.refused_by_strict_equality, c.refused_by_strict);
  }
  // Every kind shown element by element is also visited by the isolation check.
  for (uint32_t i = 0; i < kVariantCount; ++i) {
    const VariantTraits& t = variant_traits(static_cast<Variant>(i));
    if (t.shown_by_element) {
      EXPECT_TRUE(t.holds_checked_values) << i;
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::value_test
