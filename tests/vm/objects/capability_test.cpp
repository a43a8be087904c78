// has_capability over shared cells made directly: names compared byte for byte, the use right
// of a record of the cell's own, revocation, and the codes of a missing capability.
#include <gtest/gtest.h>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/objects/capability.hpp"
#include "vm/values/shared_capability.hpp"

namespace tuvo::vm::capability_test {
namespace {

using namespace hostcall_testing;

// A cell holding `value` with one record per entry of `rights`.
Rc<SharedCell> cell_with(Slot value, std::vector<uint32_t> rights) {
  // The cell has to exist before its records, because each record is made with a reference to it.
  auto cell = make_rc<SharedCell>();
  cell->base_value = std::move(value);
  // The history starts without states, and in that case the base value counts as the current one.
  cell->history.emplace();
  uint64_t id = 1;
  for (uint32_t r : rights) cell->capabilities.push_back(make_rc<SharedCapability>(cell, id++, r));
  return cell;
}

// Cells hold their capabilities and capabilities their cells; the test breaks the cycles.
struct Cells {
  std::vector<Rc<SharedCell>> list;
  ~Cells() {
    // Doing this in the destructor also covers a test that returns early on a failed assertion.
    for (auto& c : list) c->capabilities.clear();
  }
};

TEST(Capabilities, Table) {
  auto vm = make_vm();
  const struct {
    const char* what;
    // Each pair is a cell's value and the rights of its records, one record per number.
    std::vector<std::pair<Slot, std::vector<uint32_t>>> cells;
    const char* name;
    bool held;
  } cases[] = {
      {"no cells", {}, "infer", false},
      {"exact name with use", {{str(*vm, "infer"), {kRightRead}}}, "infer", true},
      {"trailing blank", {{str(*vm, "infer "), {kRightRead}}}, "infer", false},
      {"capital letter", {{str(*vm, "Infer"), {kRightRead}}}, "infer", false},
      {"number value", {{num(1), {kRightRead}}}, "infer", false},
      {"admin alone", {{str(*vm, "net"), {kRightAdmin}}}, "net", false},
      {"observe alone", {{str(*vm, "net"), {kRightObserve}}}, "net", false},
      {"read among others", {{str(*vm, "net"), {kRightAdmin, kRightRead | kRightObserve}}},
       "net", true},
      {"second train cell has the record",
       {{str(*vm, "train"), {kRightAdmin}}, {str(*vm, "train"), {kRightAdmin, kRightRead}}},
       "train",
       true},
  };
  // Only the read right counts as use; admin or observe alone does not. The search must go on past
  // a cell or record that doesn't qualify, since in the train case the deciding record is the
  // second one of the second cell.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cells cells;
    for (const auto& [value, rights] : c.cells) cells.list.push_back(cell_with(value, rights));
    EXPECT_EQ(has_capability(cells.list, c.name), c.held);
  }
}

TEST(Capabilities, RevocationAndForeignRecordsWithdrawIt) {
  auto vm = make_vm();
  Cells cells;
  cells.list.push_back(cell_with(str(*vm, "net"), {kRightAdmin, kRightRead}));
  EXPECT_TRUE(has_capability(cells.list, "net"));
  // Index 1 is the read record. The admin record that remains is not enough to hold the
  // capability.
  cells.list[0]->capabilities[1]->revoked.store(1, std::memory_order_release);
  EXPECT_FALSE(has_capability(cells.list, "net"));

  // A use record that names another cell grants nothing here.
  Cells other;
  other.list.push_back(cell_with(str(*vm, "net"), {}));
  other.list.push_back(cell_with(str(*vm, "x"), {}));
  // The record sits in the first cell's list but was made for the second cell, so being in the
  // list is not sufficient.
  other.list[0]->capabilities.push_back(make_rc<SharedCapability>(other.list[1], 9, kRightRead));
  EXPECT_FALSE(has_capability(other.list, "net"));
}

TEST(Capabilities, TheCurrentStateIsTheLastHistoryState) {
  auto vm = make_vm();
  Cells cells;
  cells.list.push_back(cell_with(str(*vm, "old"), {kRightRead}));
  // A state in the history replaces the base value outright: the old name stops counting although
  // base_value still holds it.
  cells.list[0]->history->states.push_back(SharedObservation{1, 1, str(*vm, "ffi")});
  EXPECT_TRUE(has_capability(cells.list, "ffi"));
  EXPECT_FALSE(has_capability(cells.list, "old"));
}

TEST(Capabilities, MissingCodes) {
  auto vm = make_vm();
  EXPECT_EQ(require_capability(*vm, kCapabilityInfer), ErrorCode::Capability);
  EXPECT_EQ(require_capability(*vm, kCapabilityTrain), ErrorCode::Capability);
  EXPECT_EQ(require_capability(*vm, kCapabilityNet), ErrorCode::Capability);
  // A missing ffi capability is reported as External, unlike the three above.
  EXPECT_EQ(require_capability(*vm, kCapabilityFfi), ErrorCode::External);
  vm->shared_cells.push_back(cell_with(str(*vm, "ffi"), {kRightRead}));
  EXPECT_EQ(require_capability(*vm, kCapabilityFfi), ErrorCode::Ok);
  // This cell is not in a Cells object, so its reference cycle has to be broken by hand.
  vm->shared_cells.back()->capabilities.clear();
}

}  // namespace
}  // namespace tuvo::vm::capability_test
