// Shared cells and their capabilities: the root capability, grants and their word tables,
// revocation, identities, and the copies that move values into and out of a cell.
#include <thread>

#include "vm/info/shared_cells.hpp"
#include "vm/info/shared_copy.hpp"
#include "vm/info/shared_observation.hpp"
#include "vm/capture/snapshot.hpp"
#include "vm/tasks/task_handle.hpp"
#include "shared_cell_fixture.hpp"

namespace tuvo::vm::testing::shared_cells_test {
namespace {

// Ids are handed out per cell in grant order: the root takes 1, the reader 2 and the observer 3,
// so the two grants below must stay in this order.
TEST_F(SharedCellTest, TheRootCapabilityAdministersButCannotReadOrObserve) {
  Slot cap = root(num(5));
  ASSERT_TRUE(cap.value.is(Variant::SharedCapability));
  EXPECT_FALSE(cap.has_links());
  EXPECT_EQ(capability(cap).id, 1u);
  EXPECT_EQ(capability(cap).rights, kRightAdmin);
  ASSERT_EQ(vm().shared_cells.size(), 1u);
  // The machine's list and the capability point at the same cell object, so changes made through
  // either are seen by both.
  EXPECT_EQ(vm().shared_cells[0].get(), capability(cap).cell.get());
  // The base value is an information value made from a copy of the argument.
  EXPECT_TRUE(capability(cap).cell->base_value.information);

  // The admin right does not imply the other two. The same cell answers once narrower capabilities
  // are granted, which shows that the refusal comes from the rights and not from the cell.
  EXPECT_EQ(call("shared_snapshot", {cap}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_observe", {cap, num(1), num(1)}), ErrorCode::Capability);
  Slot reader = granted(cap, "read");
  Slot observer = granted(cap, "observe");
  EXPECT_EQ(capability(reader).id, 2u);
  EXPECT_EQ(capability(observer).id, 3u);
  EXPECT_EQ(capability(reader).rights, kRightRead);
  EXPECT_EQ(capability(observer).rights, kRightObserve);
  EXPECT_EQ(snapshot_json(reader), "5");
  // Grants advance the access epoch but do not wake waiters.
  EXPECT_EQ(capability(cap).cell->access_epoch, 2u);
  // A waiter sleeps on this word, so a grant that moved it would wake waiters with nothing new to
  // read. Commits and revocations do move it.
  EXPECT_EQ(capability(cap).cell->wait_word.load(), 0u);
}

// The two grant calls have separate vocabularies: "use" is a word of grant alone and yields the
// read right, while "read" and "observe" belong to shared_grant. Only "admin" is common to both,
// and case matters.
TEST_F(SharedCellTest, RightWordTables) {
  Slot cap = root(num(1));
  const struct {
    const char* call;
    const char* word;
    ErrorCode code;
    uint32_t rights;
  } cases[] = {
      {"shared_grant", "read", ErrorCode::Ok, kRightRead},
      {"shared_grant", "observe", ErrorCode::Ok, kRightObserve},
      {"shared_grant", "admin", ErrorCode::Ok, kRightAdmin},
      {"shared_grant", "use", ErrorCode::Type, 0},
      {"shared_grant", "Read", ErrorCode::Type, 0},
      {"grant", "use", ErrorCode::Ok, kRightRead},
      {"grant", "admin", ErrorCode::Ok, kRightAdmin},
      {"grant", "read", ErrorCode::Type, 0},
      {"grant", "observe", ErrorCode::Type, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.word);
    Slot out;
    EXPECT_EQ(call(c.call, {cap, str(c.word)}, &out), c.code);
    // The result is looked at only on success, because capability() dereferences the slot's
    // pointer without checking that it holds a capability.
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(capability(out).rights, c.rights);
    }
  }
  // Each of these breaks one argument: a number where the word belongs, a number where the
  // capability belongs, and no word.
  EXPECT_EQ(call("shared_grant", {cap, num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("grant", {num(1), str("use")}), ErrorCode::Type);
  EXPECT_EQ(call("grant", {cap}), ErrorCode::Type);
}

TEST_F(SharedCellTest, OnlyALiveAdminGrantsAndRevokes) {
  Slot cap = root(num(1));
  Slot reader = granted(cap, "read");
  EXPECT_EQ(call("shared_grant", {reader, str("read")}), ErrorCode::Capability);
  Slot admin = granted(cap, "admin");
  EXPECT_EQ(capability(granted(admin, "read")).rights, kRightRead);  // an admin grants any right

  // revoke takes just the capability to end, while shared_revoke takes an admin capability and
  // then its target. Here the granted admin ends itself, and cap stays live.
  ok("revoke", {admin});
  EXPECT_EQ(call("shared_grant", {admin, str("read")}), ErrorCode::Capability);
  EXPECT_EQ(call("grant", {admin, str("use")}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_revoke", {admin, reader}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_revoke", {reader, reader}), ErrorCode::Capability);  // no admin right

  // Two cells: refused even though the first is a valid admin of its own cell.
  Slot other = root(num(2));
  Slot other_reader = granted(other, "read");
  EXPECT_EQ(call("shared_revoke", {cap, other_reader}), ErrorCode::Capability);
  // The refused call must leave its target usable, not merely return an error.
  EXPECT_FALSE(capability(other_reader).is_revoked());
}

TEST_F(SharedCellTest, ARevokedCapabilityLosesEveryRightButKeepsItsIdentity) {
  Slot cap = root(num(1));
  Slot reader = granted(cap, "read");
  Slot observer = granted(cap, "observe");
  // Read before the revocation so that it can be compared afterwards: identity and revision need
  // no right and still answer for a revoked capability.
  const double id = number("shared_identity", {reader});
  SharedCell& cell = *capability(cap).cell;
  const uint32_t word = cell.wait_word.load();

  // The result starts as 9, so finding null afterwards proves that the call wrote it. The same is
  // done again for revoke.
  Slot out = num(9);
  ASSERT_EQ(call("shared_revoke", {cap, reader}, &out), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  // Each revocation moves the wait word by one, which is how a sleeping waiter comes to recheck
  // its right. With the second one below the total is word + 2.
  EXPECT_EQ(cell.wait_word.load(), word + 1);
  out = num(9);
  ASSERT_EQ(call("revoke", {observer}, &out), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(cell.wait_word.load(), word + 2);

  EXPECT_EQ(call("shared_snapshot", {reader}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_at", {reader, num(1)}), ErrorCode::Capability);
  // The cell is at revision 0, so waiting for one past 5 would run out its 10 milliseconds.
  // Getting Capability instead of Timeout shows that the right is checked.
  EXPECT_EQ(call("shared_wait", {reader, num(5), num(10)}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_observe", {observer, num(1), num(1)}), ErrorCode::Capability);
  EXPECT_EQ(number("shared_identity", {reader}), id);
  EXPECT_EQ(number("shared_revision", {reader}), 0);
  // Revoking again succeeds and advances the epoch again.
  const uint64_t epoch = cell.access_epoch;
  EXPECT_EQ(call("shared_revoke", {cap, reader}), ErrorCode::Ok);
  EXPECT_EQ(cell.access_epoch, epoch + 1);
  // The root may give up its own capability.
  EXPECT_EQ(call("shared_revoke", {cap, cap}), ErrorCode::Ok);
  EXPECT_EQ(call("shared_grant", {cap, str("read")}), ErrorCode::Capability);
}

TEST_F(SharedCellTest, CellIdsComeFromOneProcessCounter) {
  const double a = number("shared_identity", {root(num(1))});
  const double b = number("shared_identity", {root(num(2))});
  // Only the difference is checked, since cells made by earlier tests in the same process have
  // already moved the counter. A cell made between these two calls would break the equality.
  EXPECT_EQ(b, a + 1);
  // The runtime host's cells take their ids from the same counter.
  Rc<SharedCapability> runtime = new_runtime_cell();
  EXPECT_EQ(runtime->cell->cell_id, static_cast<uint64_t>(b) + 1);
  // A runtime cell's first capability carries the cell's own id, unlike a root made by
  // shared_information, which has id 1. It is also not listed among the cell's capabilities.
  EXPECT_EQ(runtime->id, runtime->cell->cell_id);
  EXPECT_EQ(runtime->rights, kRightAdmin);
  EXPECT_TRUE(runtime->cell->capabilities.empty());
  EXPECT_FALSE(runtime->cell->history.has_value());
  EXPECT_TRUE(runtime->cell->base_value.value.is_null());
  EXPECT_EQ(number("shared_identity", {Slot(Value::shared<Variant::SharedCapability>(runtime))}),
            b + 1);
}

TEST_F(SharedCellTest, ATraceRefusalMakesNoCell) {
  Slot arr = array({num(1), array({num(2)})});
  // The limit is set to the count already used, so any further step exceeds it. The nested array
  // gives the walk something to visit.
  vm().instruction_limit = vm().instructions;  // the walk cannot pay for its first step
  EXPECT_EQ(call("shared_information", {arr}), ErrorCode::Limit);
  EXPECT_TRUE(vm().shared_cells.empty());
  // Restored so that the next refusal can come only from the missing argument.
  vm().instruction_limit = kDefaultInstructionLimit;
  EXPECT_EQ(call("shared_information", {}), ErrorCode::Type);
}

TEST_F(SharedCellTest, AnInformationValueKeepsItsRecordAsTheBase) {
  Slot info = ok("information_new", {num(3)});
  Slot cap = root(info);
  const SharedCell& cell = *capability(cap).cell;
  ASSERT_TRUE(cell.base_value.information);
  // Records are matched by id, not by address, so this holds even if the cell keeps a copy. A
  // plain argument, by contrast, is wrapped in a new record.
  EXPECT_EQ(cell.base_value.information->state.information_id,
            info.information->state.information_id);
  EXPECT_EQ(vm().next_information_id, 2u);  // no second record was made
}

// ---- Copies --------------------------------------------------------------------------------

class SharedCopyTest : public SharedCellTest {
 protected:
  // The pointer is borrowed from the slot and serves to compare identity. It stays valid only
  // while something still holds the array.
  SharedArray* array_of(const Slot& s) { return s.value.get<Variant::Array>(); }
  Slot element(const Slot& s, size_t i) { return elements(s)[i]; }
};

TEST_F(SharedCopyTest, CopiesKeepSharingAndCycles) {
  Slot inner = array({num(1)});
  Slot outer = array({inner, inner});
  Slot cycle = array({num(7)});
  {
    // Afterwards cycle is [7, itself], so index 1 is the self-reference checked below. The block
    // ends the guard, releasing the lock before the array is copied.
    SharedArray& a = *array_of(cycle);
    auto g = a.lock.lock();
    ASSERT_EQ(push_value(a.object.slots(), cycle), ErrorCode::Ok);
  }
  Slot both = array({outer, cycle});
  Slot reader = granted(root(both), "read");
  Slot copy;
  // The value is copied on its way into the cell and again on its way out, so sharing and cycles
  // must survive both copies.
  ASSERT_EQ(call("shared_snapshot", {reader}, &copy), ErrorCode::Ok);
  Slot value = resolved(copy);
  ASSERT_TRUE(value.value.is(Variant::Array));
  Slot outer_copy = element(value, 0);
  Slot cycle_copy = element(value, 1);
  // Held twice: one copy, held twice; and not the source's array.
  EXPECT_EQ(array_of(element(outer_copy, 0)), array_of(element(outer_copy, 1)));
  EXPECT_NE(array_of(element(outer_copy, 0)), array_of(inner));
  // Contains itself: so does the copy.
  EXPECT_EQ(array_of(element(cycle_copy, 1)), array_of(cycle_copy));
  EXPECT_NE(array_of(cycle_copy), array_of(cycle));
  // The copies are the machine's: its collector frees their cycles (the leak check sees it).
}

TEST_F(SharedCopyTest, RecordsKeepTheirIdentityAndAreMarkedShared) {
  Slot info = ok("information_new", {array({num(1), str("x")})});
  // Values a new record would not have, so the equalities below show that the fields were carried
  // over and not set afresh.
  info.information->state.revision = 4;  // as if observed
  info.information->state.has_dependents = 1;
  Slot copy;
  ASSERT_EQ(copy_shared_fresh(vm(), info, copy), ErrorCode::Ok);
  ASSERT_TRUE(copy.information);
  ASSERT_NE(copy.information.get(), info.information.get());
  const InformationState& a = info.information->state;
  const InformationState& b = copy.information->state;
  EXPECT_EQ(b.information_id, a.information_id);
  EXPECT_EQ(b.source_id, a.source_id);
  EXPECT_EQ(b.revision, 4u);
  EXPECT_EQ(b.has_dependents, 1u);
  EXPECT_EQ(b.shared, 1u);
  // The mark goes on the copy alone; the source record remains private to its machine.
  EXPECT_EQ(a.shared, 0u);
  EXPECT_NE(b.current.value.get<Variant::Array>(), a.current.value.get<Variant::Array>());
  EXPECT_EQ(json(copy), "[1,\"x\"]");
}

TEST_F(SharedCopyTest, ATaskCannotBeCopied) {
  // The task sits behind a number that can be copied, and the refusal must still leave no partial
  // result in copy.
  Slot holder = array({num(1), Slot(Value::shared<Variant::Task>(make_rc<TaskHandle>()))});
  Slot copy = num(3);
  EXPECT_EQ(copy_shared_fresh(vm(), holder, copy), ErrorCode::Type);
  EXPECT_TRUE(copy.value.is_number());  // untouched
  EXPECT_EQ(call("shared_information", {holder}), ErrorCode::Type);
}

TEST_F(SharedCopyTest, CopiesLandInTheReadingMachine) {
  Slot reader = granted(root(array({str("text")})), "read");
  auto other = machine(make_chunk({ins(Opcode::HALT)}));
  Slot copy;
  // Called directly because the fixture's call() runs on its own machine, while here a second
  // machine must do the reading.
  ASSERT_EQ(info::shared_snapshot(*other, &reader, 1, copy), ErrorCode::Ok);
  Slot value = resolved(copy);
  Slot s = element(value, 0);
  // Charged to the other machine's heap: a different string object with the same text.
  EXPECT_EQ(s.value.string_view(), "text");
  const SharedCell& cell = *capability(reader).cell;
  Slot base = resolved(cell.base_value);
  // Character addresses are compared, since equal text alone would not tell a copy from the string
  // held in the cell.
  EXPECT_NE(element(base, 0).value.string_view().data(), s.value.string_view().data());
}

}  // namespace
}  // namespace tuvo::vm::testing::shared_cells_test
