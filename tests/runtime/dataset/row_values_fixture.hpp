// A machine and builders of row values for the tests of the row encoder and information
// rows: maps, arrays, possibilities, distributions and correlated joints, and provenance.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/info/tagged.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/derivation_build.hpp"

namespace tuvo::runtime::testing_rows {

using vm::Slot;
using vm::Value;

// Builds runtime values on one machine, so a test can write a nested row as a single expression.
// The simple helpers feed the larger ones: distribution and joint first turn their rows into array
// slots and then hand them to the vm builders, and snapshot attaches a node made by node. The
// helpers return values, so they check with EXPECT: an ASSERT contains a bare return and compiles
// only in a void function.
struct RowValues : ::testing::Test {
  std::unique_ptr<vm::Vm> machine = vm::hostcall_testing::make_vm();

  Slot num(double d) { return Slot(Value::number(d)); }
  Slot str(std::string_view s) { return vm::hostcall_testing::str(*machine, s); }
  Slot array(std::vector<Slot> items) {
    return vm::hostcall_testing::array_of(*machine, std::move(items));
  }
  Slot map(std::vector<std::pair<std::string, Slot>> entries) {
    auto m = vm::new_map(machine->heap, entries.size());
    EXPECT_TRUE(m.has_value());
    for (auto& [k, v] : entries) EXPECT_EQ(vm::map_insert(*m, k, v, false), ErrorCode::Ok);
    return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*m)));
  }
  Slot possibility(std::vector<Slot> alternatives) {
    vm::SlotResult r = vm::build_possibility(*machine, alternatives);
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot distribution(std::vector<std::pair<Slot, double>> rows) {
    std::vector<Slot> pairs;
    // The builder takes pairs as arrays, value first and weight second, so a row {v, 0.25} goes in
    // as [v, 0.25].
    for (auto& [v, w] : rows) pairs.push_back(array({v, num(w)}));
    vm::SlotResult r = vm::build_distribution(*machine, pairs);
    EXPECT_TRUE(r.ok()) << error_code_name(r.error());
    return r.slot;
  }
  // A correlated joint over `names` ("a,b") from rows [v1 .. vk, weight].
  Slot joint(std::string_view names, std::vector<std::vector<Slot>> rows) {
    std::vector<Slot> table;
    for (auto& row : rows) table.push_back(array(std::move(row)));
    vm::SlotResult r = vm::build_finite_joint(*machine, array(std::move(table)), names);
    EXPECT_TRUE(r.ok()) << error_code_name(r.error());
    return r.slot;
  }
  vm::Rc<vm::Derivation> node(std::string_view operation,
                              std::vector<vm::Rc<vm::Derivation>> inputs = {},
                              std::string_view label = "", std::string_view details = "") {
    auto d = vm::new_derivation(*machine, vm::kDerivationOperation, operation, inputs, label, 3,
                                0, details, 0, "none");
    EXPECT_TRUE(d.has_value());
    auto n = vm::alloc_derivation(*machine, std::move(*d));
    EXPECT_TRUE(n.has_value());
    return *n;
  }
  // The value with a "snapshot" node attached.
  Slot snapshot(Slot s) {
    // The slot is taken by value, so the caller's own slot keeps its derivation. The new node has
    // no inputs, so a derivation the value already had is replaced, not linked.
    s.derivation = node("snapshot");
    return s;
  }
  static std::string text_of(const vm::information_codec::Tagged& t) {
    // The placeholder lets a comparison fail with readable text instead of dereferencing an empty
    // result.
    auto s = vm::information_codec::tagged_to_text(t);
    return s ? *s : "<unwritable>";
  }
};

}  // namespace tuvo::runtime::testing_rows
