// Class instances: arena growth and charges, identity, adoption into another machine,
// descriptor equality, reachability while under construction, and the declared-type and
// object-value checks.
#include <gtest/gtest.h>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/objects/object_model_support.hpp"
#include "vm/objects/class_instances.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/objects/declared_types.hpp"
#include "vm/values/equality.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::class_instances_test {
namespace {

using hostcall_testing::array_of;
using hostcall_testing::num;
using hostcall_testing::str;
using object_testing::descriptor;
using object_testing::field;
using object_testing::json;
using object_testing::method;

// Creates class instances on small machines and checks their charges, their behaviour when copied
// or moved between machines, and which values the type and object checks accept. klass makes a
// descriptor whose fields are public numbers named f0, f1 and so on, and complete_instance
// allocates from it, fills the fields and then sets the complete flag. Tests that need an
// unfinished instance call alloc_class_instance themselves and set the flag or fields by hand. A
// handle doesn't hold its arena entry strongly, so the entry is upgraded before its fields are
// touched.
DescriptorRef klass(const std::string& name, size_t fields) {
  auto d = std::make_shared<bytecode::Descriptor>();
  d->kind = "class";
  d->qualified_name = name;
  for (size_t i = 0; i < fields; ++i) {
    d->fields.push_back(bytecode::Field{"f" + std::to_string(i), "number", "public", true, {}});
  }
  return d;
}

std::unique_ptr<Vm> fresh_vm() {
  auto vm = new_vm(object_testing::assemble_v6("HALT\n"));
  vm->workers_enabled = false;
  // The type table is optional in the machine. It is created empty here so that the declared-type
  // test can add entries to it directly.
  vm->object_types.emplace();
  return vm;
}

Rc<ClassHandle> complete_instance(Vm& vm, const DescriptorRef& d, std::vector<Slot> fields) {
  auto h = alloc_class_instance(vm, d);
  EXPECT_TRUE(h.has_value());
  Rc<ArenaEntry> e = (*h)->entry.upgrade();
  for (size_t i = 0; i < fields.size(); ++i) set_instance_field(*e, i, fields[i]);
  // The flag goes up after the fields are written, since it marks the instance as ready for use.
  // Adoption refuses an entry without the flag, and also one that has it while a field is unset.
  e->complete.store(1);
  return *h;
}

// The slot gets its own reference to the same handle, so slots made from one handle share one
// instance.
Slot instance_slot(const Rc<ClassHandle>& h) { return Slot(Value::shared<Variant::Class>(Rc<ClassHandle>(h))); }

TEST(ClassInstanceModel, ArenaGrowthAndCharges) {
  auto vm = fresh_vm();
  CollectorOwner& owner = *vm->collector_owner;
  const uint64_t before = heap_used(*vm->heap);
  auto h = alloc_class_instance(*vm, klass("project/a/P", 3));
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(owner.class_arena.size(), 1u);
  // Capacity starts at 4 and doubles to 8 when the fifth instance arrives. The arena's reservation
  // follows capacity and not length, at 8 bytes per place: 32 and later 64.
  EXPECT_EQ(owner.class_arena.capacity(), 4u);
  EXPECT_EQ(owner.arena_reservation->charge.bytes, 32u);
  const ArenaEntry& e = *owner.class_arena[0];
  EXPECT_EQ(e.charge.bytes, 104u * 4);
  EXPECT_EQ(e.charge.reserved_nodes, 2u);
  EXPECT_EQ(e.charge.reserved_edges, 16u);
  EXPECT_EQ(e.fields.size(), 3u);
  // A new instance has its fields in place but empty, and its complete flag is 0.
  EXPECT_TRUE(e.fields[0].is_empty());
  EXPECT_EQ(e.complete.load(), 0);
  // The 32 bytes are the arena's reservation and 416 is the entry's charge of 104 * 4. The test is
  // for at least that much, so further charges don't break it.
  EXPECT_GE(heap_used(*vm->heap) - before, 32u + 416u);
  EXPECT_EQ(vm->instance_count, 1u);
  std::vector<Rc<ClassHandle>> keep;
  for (int i = 0; i < 4; ++i) keep.push_back(*alloc_class_instance(*vm, klass("project/a/P", 0)));
  EXPECT_EQ(owner.class_arena.size(), 5u);
  EXPECT_EQ(owner.class_arena.capacity(), 8u);
  EXPECT_EQ(owner.arena_reservation->charge.bytes, 64u);
  // A refused charge leaves the arena's length alone.
  ASSERT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap) + 100), ErrorCode::Ok);
  EXPECT_EQ(alloc_class_instance(*vm, klass("project/a/P", 1)).error(), ErrorCode::Oom);
  EXPECT_EQ(owner.class_arena.size(), 5u);
}

TEST(ClassInstanceModel, CopiesShareOneInstance) {
  auto vm = fresh_vm();
  Rc<ClassHandle> h = complete_instance(*vm, klass("project/a/P", 1), {num(1)});
  Slot a = instance_slot(h);
  // Copying a slot copies the reference and not the fields, so the write made through b is visible
  // through a.
  Slot b = a;
  set_instance_field(*b.value.get<Variant::Class>()->entry.upgrade(), 0, num(5));
  EXPECT_EQ(collection_element_at(a.value, 0).slot.value.as_number(), 5);
}

TEST(ClassInstanceModel, AdoptionIntoAnotherMachine) {
  auto source = fresh_vm();
  auto target = fresh_vm();
  DescriptorRef d = klass("project/a/P", 1);
  Rc<ClassHandle> h = complete_instance(*source, d, {num(7)});
  // One context serves the whole transfer, and the array holds the same instance twice so that the
  // test can check that both places still share one instance afterwards.
  SnapshotContext ctx = new_snapshot_context();
  ctx.transfer = true;
  SlotResult carried = transfer_value(*target, array_of(*source, {instance_slot(h), instance_slot(h)}), ctx);
  ASSERT_TRUE(carried.ok());
  const auto& items = carried.slot.value.get<Variant::Array>()->object.slots();
  const ClassHandle* c0 = items[0].value.get<Variant::Class>();
  EXPECT_EQ(c0, items[1].value.get<Variant::Class>());  // one instance for two occurrences
  EXPECT_NE(c0, h.get());
  // The adopted handle carries the identity token of the target machine, not that of the source.
  EXPECT_EQ(c0->vm_identity.get(), target->vm_identity_token.get());
  Rc<ArenaEntry> e = c0->entry.upgrade();
  EXPECT_EQ(e->complete.load(), 1);
  EXPECT_EQ(e->fields[0].value.as_number(), 7);
  // Within its own machine an instance adopts as itself.
  SnapshotContext own = new_snapshot_context();
  // No transfer flag is set here, and the same handle comes back without a copy.
  EXPECT_EQ(adopt_class_instance(*source, h, own)->get(), h.get());

  // The three refusals differ in code: an instance not yet complete is UnsupportedOperation, a
  // complete one with an empty field is Type, and one whose entry has gone is Task.
  const struct {
    const char* what;
    ErrorCode code;
  } cases[] = {{"unfinished", ErrorCode::UnsupportedOperation},
               {"unset field", ErrorCode::Type},
               {"reclaimed", ErrorCode::Task}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rc<ClassHandle> x = *alloc_class_instance(*source, d);
    Rc<ArenaEntry> entry = x->entry.upgrade();
    if (std::string_view(c.what) != "unfinished") entry->complete.store(1);
    if (std::string_view(c.what) == "reclaimed") {
      // The local reference has to go first, or it would keep the entry alive after the arena
      // drops its own. pop_back removes the right entry because this instance was the last one
      // allocated.
      entry.reset();
      source->collector_owner->class_arena.pop_back();
    }
    SnapshotContext t = new_snapshot_context();
    t.transfer = true;
    EXPECT_EQ(adopt_class_instance(*target, x, t).error(), c.code);
  }
}

TEST(ClassInstanceModel, DescriptorEqualityCoversEveryMember) {
  const json base = descriptor("value", "project/a/V", json::array({field("n", "number")}),
                               json::array({method("m", {}, "number", 1)}));
  // Goes through JSON text and the real descriptor parser, then takes the first descriptor found.
  // Comparing two separate parses of the same base shows that equality looks at contents.
  auto parse = [](const json& j) {
    auto map = bytecode::parse_object_descriptor({bytecode::Constant::string(j.dump())});
    EXPECT_TRUE(map.has_value());
    return map->begin()->second;
  };
  // Each variant changes a single nested member, so a comparison that skipped method masks or
  // field types would be caught.
  json other_mask = base;
  other_mask["methods"][0]["effect_mask"] = 4;
  json other_field = base;
  other_field["fields"][0]["type"] = "string";
  EXPECT_TRUE(descriptor_equal(*parse(base), *parse(base)));
  EXPECT_FALSE(descriptor_equal(*parse(base), *parse(other_mask)));
  EXPECT_FALSE(descriptor_equal(*parse(base), *parse(other_field)));
}

// An instance whose complete flag is still 0 passes the check only if it is on the construction
// stack and all its fields are set. The steps below meet these conditions one at a time; the flag
// itself is never set on this instance.
TEST(ClassInstanceModel, ReachabilityWhileUnderConstruction) {
  auto vm = fresh_vm();
  DescriptorRef d = klass("project/a/P", 2);
  Rc<ClassHandle> h = *alloc_class_instance(*vm, d);
  // The instance is wrapped in an array so that the check has to walk to it.
  Slot held = array_of(*vm, {instance_slot(h)});
  EXPECT_EQ(check_reachable_objects(*vm, held), ErrorCode::UnsupportedOperation);  // not constructing
  vm->construction_stack.push_back(h);
  Rc<ArenaEntry> e = h->entry.upgrade();
  set_instance_field(*e, 0, num(1));
  EXPECT_EQ(check_reachable_objects(*vm, held), ErrorCode::UnsupportedOperation);  // one field unset
  set_instance_field(*e, 1, num(2));
  EXPECT_EQ(check_reachable_objects(*vm, held), ErrorCode::Ok);
  // An instance of another machine.
  auto other = fresh_vm();
  Rc<ClassHandle> foreign = complete_instance(*other, d, {num(1), num(2)});
  // Being complete doesn't help here, because the instance belongs to a different machine.
  EXPECT_EQ(check_reachable_objects(*vm, instance_slot(foreign)), ErrorCode::Task);
  // The budget.
  vm->instruction_limit = vm->instructions;
  EXPECT_EQ(check_reachable_objects(*vm, held), ErrorCode::Limit);
}

// ---- Declared types and object values -------------------------------------------------------

Slot possibility_of(Vm& vm, std::vector<Slot> alternatives, std::optional<std::vector<double>> w = {}) {
  // The callers here leave the weights unset, which makes the alternatives unweighted.
  Possibility p;
  p.alternatives = std::move(alternatives);
  p.weights = std::move(w);
  return possibility_slot(vm, std::move(p)).slot;
}

// The slot is taken by value, so the caller's own slot keeps its derivation. The operation name is
// what the checks below tell apart.
Slot derived(Vm& vm, Slot s, std::string_view operation) {
  auto d = make_rc<Derivation>();
  d->operation = *new_string(*vm.heap, operation);
  s.derivation = d;
  return s;
}

TEST(DeclaredTypes, Conformance) {
  auto vm = fresh_vm();
  DescriptorRef point = klass("project/geo/Point", 1);
  DescriptorRef line = klass("project/geo/Line", 1);
  auto value_type = std::make_shared<bytecode::Descriptor>();
  value_type->kind = "value";
  value_type->qualified_name = "project/geo/V";
  (*vm->object_types)[1] = point;
  Slot p = instance_slot(complete_instance(*vm, point, {num(1)}));
  Slot bound = num(1);
  // A number with an information record attached passes as Dynamic but not as number, where it is
  // reported as UnresolvedValue.
  bound.information = make_rc<InformationRecord>();
  Slot v = Slot(Value::shared<Variant::ValueObject>(
      make_rc<ValueObject>(ValueObject{value_type, {}})));
  std::vector<Slot> extents;
  // The extents run from 0 to 31, so a zero extent is accepted as well. One more makes 33, which
  // is over the limit of 32.
  for (int i = 0; i < 32; ++i) extents.push_back(num(i));
  Slot shape32 = array_of(*vm, extents);
  extents.push_back(num(1));
  Slot shape33 = array_of(*vm, extents);
  // The owner is the class in whose context the type name is read. It gives Self its meaning, and
  // it lets Line refer to Point by its short name, both being under project/geo.
  const struct {
    const char* what;
    Slot slot;
    const char* type;
    const bytecode::Descriptor* owner;
    ErrorCode code;
  } cases[] = {
      {"Dynamic, information-bound", bound, "Dynamic", point.get(), ErrorCode::Ok},
      {"number, information-bound", bound, "number", point.get(), ErrorCode::UnresolvedValue},
      {"short class name", p, "Point", line.get(), ErrorCode::Ok},
      {"another class's name", p, "Line", point.get(), ErrorCode::Type},
      {"Self inside its class", p, "Self", point.get(), ErrorCode::Ok},
      {"value object without an equal type here", v, "V", point.get(), ErrorCode::Type},
      {"possibility of numbers", possibility_of(*vm, {num(1), num(2)}), "Information<number>",
       point.get(), ErrorCode::Ok},
      {"possibility with a string", possibility_of(*vm, {num(1), str(*vm, "a")}),
       "Information<number>", point.get(), ErrorCode::Type},
      {"snapshot-derived number", derived(*vm, num(1), "snapshot"), "Information<number>",
       point.get(), ErrorCode::Ok},
      {"plain number", num(1), "Information<number>", point.get(), ErrorCode::Type},
      {"number of another derivation", derived(*vm, num(1), "binary"), "Information<number>",
       point.get(), ErrorCode::Type},
      {"Shape of 32", shape32, "Shape", point.get(), ErrorCode::Ok},
      {"Shape of 33", shape33, "Shape", point.get(), ErrorCode::InvalidParameters},
      {"Shape with a fraction", array_of(*vm, {num(1.5)}), "Shape", point.get(),
       ErrorCode::InvalidParameters},
      {"Shape with a string", array_of(*vm, {str(*vm, "a")}), "Shape", point.get(), ErrorCode::Type},
      {"string as number", str(*vm, "a"), "number", point.get(), ErrorCode::Type},
  };
  // Information<number> accepts a possibility whose alternatives are all numbers, or a number
  // derived by a snapshot; a plain number or one from another operation is a Type error. For
  // Shape, an element that isn't a number gives Type, while a fraction or too many extents gives
  // InvalidParameters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_declared_type(*vm, c.slot, c.type, *c.owner), c.code);
  }
  (*vm->object_types)[2] = value_type;
  // The same value object that failed in the table passes once its descriptor is registered with
  // the machine.
  EXPECT_EQ(check_declared_type(*vm, v, "V", *point), ErrorCode::Ok);
}

TEST(DeclaredTypes, ObjectValues) {
  auto vm = fresh_vm();
  Slot self = array_of(*vm, {num(1)});
  {
    SharedArray& a = *self.value.get<Variant::Array>();
    // The array receives a slot that refers to itself, so a walk without cycle detection would not
    // end.
    ASSERT_EQ(push_value(a.object.slots(), self), ErrorCode::Ok);
  }
  Slot with_claim = num(1);
  with_claim.claim = make_rc<ClaimRecord>();
  Slot nested = array_of(*vm, {num(1)});  // the number sits 64 levels down
  // The first array is made above and this loop adds 63 more, for 64 in total.
  for (int i = 1; i < 64; ++i) nested = array_of(*vm, {nested});
  Slot instance = instance_slot(complete_instance(*vm, klass("project/a/P", 0), {}));
  // Class instances, functions and claims are refused wherever they turn up, including inside an
  // array. A possibility is accepted when a snapshot derivation is attached to it and refused
  // without one.
  const struct {
    const char* what;
    Slot slot;
    ErrorCode code;
  } cases[] = {
      {"numbers in arrays", array_of(*vm, {num(1), array_of(*vm, {num(2)})}), ErrorCode::Ok},
      {"an array containing itself", self, ErrorCode::UnsupportedValue},
      {"a class instance", array_of(*vm, {instance}), ErrorCode::UnsupportedValue},
      {"a function", array_of(*vm, {Slot(Value::function(0))}), ErrorCode::UnsupportedValue},
      {"a claim", with_claim, ErrorCode::UnsupportedValue},
      {"64 nested arrays", nested, ErrorCode::Limit},
      {"a plain possibility", possibility_of(*vm, {num(1)}), ErrorCode::UnsupportedValue},
      {"a snapshot possibility", derived(*vm, possibility_of(*vm, {num(1)}), "snapshot"),
       ErrorCode::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_object_value(*vm, c.slot), c.code);
  }
  // Break the cycle so the test leaves nothing behind.
  self.value.get<Variant::Array>()->object.slots()[1] = Slot();
}

}  // namespace
}  // namespace tuvo::vm::class_instances_test
