// VALIDATE's verdicts against schema maps (kinds, required keys, bounds, exactness, the order
// of the checks, self-referring schemas) and EXPECT's record.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "vm/values/display.hpp"
#include "vm/values/heap.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_report.hpp"
#include "vm/prob/verdicts.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::verdicts_test {
namespace {

using namespace tuvo::vm::testing;

// Validates values against schemas that are themselves maps, and compares the displayed verdict,
// or the error number, as one string. The helpers build strings, maps and arrays on the machine's
// heap; check runs the validation and verdict writes the expected text. A value that breaks its
// schema still yields a verdict record, whereas a malformed schema yields an error. The last test
// checks the record of an expectation in the same way.
class Verdicts : public ::testing::Test {
 protected:
  Verdicts() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  Slot text(std::string_view s) { return Slot(Value::string(*new_string(*vm_->heap, s))); }
  static Slot num(double x) { return Slot(Value::number(x)); }
  Slot map(std::vector<std::pair<std::string, Slot>> entries) {
    auto m = new_map(vm_->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    // The values are moved out of the entries, and a failed insertion is reported without stopping
    // the test.
    for (auto& [k, v] : entries) EXPECT_EQ(map_insert(*m, k, std::move(v), false), ErrorCode::Ok);
    return map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }
  Slot array(std::vector<Slot> values) {
    return std::move(array_value_from_slots(vm_->heap, std::move(values)).slot);
  }
  // Folds success and failure into one string, so a test needs a single comparison either way.
  // Errors appear by the number of their code, so renumbering the codes changes the expected
  // texts.
  std::string shown(const SlotResult& r) {
    if (!r.ok()) return "error " + std::to_string(static_cast<int>(r.error()));
    return *display_value(r.slot, 4096);
  }
  std::string check(const Slot& value, const Slot& schema) {
    return shown(validate_value(*vm_, value, schema));
  }
  // Status and reason stand without quotes because the display leaves them out inside the record.
  // Key order matters too, since the text is compared whole.
  static std::string verdict(const char* status, const char* reason) {
    return std::string("{\"status\": ") + status + ", \"reason\": " + reason +
           ", \"schema_version\": 1}";
  }

  std::unique_ptr<Vm> vm_;
};

TEST_F(Verdicts, NumberAndStringBounds) {
  Slot numbers = map({{"type", text("number")},
                      {"constraints", map({{"min", num(0)}, {"max", num(1)}})}});
  EXPECT_EQ(check(num(0.5), numbers), verdict("valid", "none"));
  EXPECT_EQ(check(num(2), numbers), verdict("invalid", "above_maximum"));
  EXPECT_EQ(check(num(-1), numbers), verdict("invalid", "below_minimum"));
  EXPECT_EQ(check(text("x"), numbers), verdict("invalid", "type_mismatch"));
  // NaN is neither below 0 nor above 1, so no bound rejects it.
  EXPECT_EQ(check(num(NAN), numbers), verdict("valid", "none"));

  Slot strings = map({{"type", text("string")}, {"constraints", map({{"min_length", num(3)}})}});
  EXPECT_EQ(check(text("ab"), strings), verdict("invalid", "below_minimum_length"));
  // The euro sign is one character but three bytes in UTF-8. It meets a minimum of 3, so the
  // length is counted in bytes.
  EXPECT_EQ(check(text("\xE2\x82\xAC"), strings), verdict("valid", "none"));
  Slot short_strings =
      map({{"type", text("string")}, {"constraints", map({{"max_length", num(1)}})}});
  EXPECT_EQ(check(text("ab"), short_strings), verdict("invalid", "above_maximum_length"));
  // "any" takes the bounds of the value's own kind.
  Slot any = map({{"type", text("any")}, {"constraints", map({{"max", num(1)}})}});
  EXPECT_EQ(check(num(2), any), verdict("invalid", "above_maximum"));
}

TEST_F(Verdicts, RequiredKeys) {
  Slot schema = map({{"type", text("map")}, {"required", array({text("a"), text("b")})}});
  EXPECT_EQ(check(map({{"a", num(1)}}), schema), verdict("invalid", "missing_required_field"));
  // The extra key c does no harm: required lists what must be present, not all that may be.
  EXPECT_EQ(check(map({{"a", num(1)}, {"b", num(2)}, {"c", num(3)}}), schema),
            verdict("valid", "none"));
  // A required entry that is not a string is a fault of the schema, so the result is an error and
  // not a verdict about the empty map.
  Slot bad = map({{"type", text("map")}, {"required", array({num(1)})}});
  EXPECT_EQ(check(map({}), bad), "error 36");
}

TEST_F(Verdicts, SchemaErrors) {
  // The four malformed schemas are a number in place of a map, a map without a type, an unknown
  // type name, and a type that is not a string.
  EXPECT_EQ(check(num(1), num(1)), "error 36");
  EXPECT_EQ(check(num(1), map({})), "error 36");
  EXPECT_EQ(check(num(1), map({{"type", text("integer")}})), "error 36");
  EXPECT_EQ(check(num(1), map({{"type", num(1)}})), "error 36");
}

TEST_F(Verdicts, DerivationsDecideFirstAndLast) {
  Slot exact = map({{"type", text("any")}, {"exactness", text("exact")}});
  SlotResult assumed = assume_value(*vm_, num(1), "guess", false, 1);
  SlotResult evidenced = assume_value(*vm_, num(1), "seen", true, 1);
  ASSERT_TRUE(assumed.ok() && evidenced.ok());
  // An assumption without evidence does not count as exact. The evidenced one does, and so does a
  // plain number with no derivation at all.
  EXPECT_EQ(check(assumed.slot, exact), verdict("invalid", "exactness_mismatch"));
  EXPECT_EQ(check(evidenced.slot, exact), verdict("valid", "none"));
  EXPECT_EQ(check(num(1), exact), verdict("valid", "none"));

  // The string would also fail the number type below. Getting the unresolved verdict shows that
  // the derivation is looked at before the type.
  Slot unresolved = text("x");
  Derivation d;
  d.outcome = 1;
  unresolved.derivation = make_rc<Derivation>(std::move(d));
  EXPECT_EQ(check(unresolved, map({{"type", text("number")}})),
            verdict("insufficient_evidence", "unresolved_derivation"));
}

TEST_F(Verdicts, SelfReferringSchemasFinish) {
  Slot schema = map({{"type", text("map")}, {"required", array({text("type")})}});
  // The schema is itself a map with a type key, so it satisfies its own requirement.
  EXPECT_EQ(check(schema, schema), verdict("valid", "none"));
  // A schema whose "constraints" is itself.
  Slot looped = map({{"type", text("number")}});
  {
    SharedMap& m = *looped.value.get<Variant::Map>();
    // The guard ends with this block, so the lock is no longer held when the validation below
    // reads the map.
    auto guard = m.lock.lock("map lock poisoned");
    ASSERT_EQ(map_insert(m.object, "constraints", looped, false), ErrorCode::Ok);
  }
  // Read as constraints, the map has only the keys type and constraints and no bounds, so the
  // number passes and the check ends instead of following the loop.
  EXPECT_EQ(check(num(1), looped), verdict("valid", "none"));
  // Break the cycle so the test leaks nothing.
  SharedMap& m = *looped.value.get<Variant::Map>();
  auto guard = m.lock.lock("map lock poisoned");
  // The map holds a counted reference to itself, which would keep it alive for good. Overwriting
  // the entry with an empty slot releases that reference.
  ASSERT_EQ(map_insert(m.object, "constraints", Slot(), false), ErrorCode::Ok);
}

TEST_F(Verdicts, ExpectationRecord) {
  // Nothing is sampled for an exact expectation, so sample_count and seed are null, but both keys
  // are still present.
  EXPECT_EQ(shown(expectation_record(*vm_, Slot(), 0.3)),
            "{\"method\": exact, \"value\": 0.3, \"observable\": probability, \"provenance\": "
            "exact, \"sample_count\": null, \"seed\": null}");
}

}  // namespace
}  // namespace tuvo::vm::verdicts_test
