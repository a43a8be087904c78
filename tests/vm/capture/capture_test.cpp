// capture_value: the checks of the transfer and snapshot modes, what a snapshot refuses, reads
// through cells and the node it attaches, and claims under snapshot and transfer.
#include <gtest/gtest.h>

#include "vm/capture/capture_support.hpp"
#include "vm/prob/derivation_build.hpp"

namespace tuvo::vm::capture_test {
namespace {

using namespace capture_testing;

// Captures small values built by hand and checks the error code or the copy's links, along with
// the counters a capture moves: instructions used, heap use and the context's depth. Machines
// gives one case two fresh machines, and target() picks the second for Transfer and the first
// otherwise, so a transfer crosses between heaps while a snapshot stays in its own. A context
// carries its depth and the claims it has made from one value to the next, so unrelated captures
// here start from new contexts.
struct Machines {
  std::unique_ptr<Vm> source = make_vm();
  std::unique_ptr<Vm> other = make_vm();
  // The machine a capture of the mode copies into.
  Vm& target(Mode m) { return m == Mode::Transfer ? *other : *source; }
};

TEST(CaptureChecks, TransferAndSnapshotModes) {
  for (Mode m : {Mode::Transfer, Mode::Snapshot}) {
    SCOPED_TRACE(mode_name(m));
    {
      Machines ms;
      SnapshotContext ctx = context(m);
      // 64 levels are the most a capture may open. A context already at 64 refuses even a bare
      // number, and the refusal must leave the depth as it found it.
      ctx.depth = 64;
      EXPECT_EQ(capture(ms.target(m), num(1), ctx).error(), ErrorCode::Limit);
      EXPECT_EQ(ctx.depth, 64u);
    }
    {
      Machines ms;
      // The flag is raised on the machine copied into, and it stays raised, which is one reason
      // each block builds its own machines.
      ms.target(m).cancel_flag->raise();
      SnapshotContext ctx = context(m);
      EXPECT_EQ(capture(ms.target(m), num(1), ctx).error(), ErrorCode::Cancelled);
    }
    {
      Machines ms;
      Vm& t = ms.target(m);
      Slot value = array_of(*ms.source, {num(1)});
      t.instruction_limit = 10;
      t.instructions = 10;
      // Read after the array is built, because under Snapshot the source and the target are one
      // machine and the array itself counts in this heap.
      const uint64_t used = heap_used(*t.heap);
      SnapshotContext ctx = context(m);
      EXPECT_EQ(capture(t, value, ctx).error(), ErrorCode::Limit);
      // A refused unit is not charged: with 10 of 10 used, the count stays 10 and does not become
      // 11.
      EXPECT_EQ(t.instructions, 10u);
      EXPECT_EQ(heap_used(*t.heap), used);  // nothing was copied
    }
    {
      // Every captured value, nested ones included, takes one unit: the outer array, 1, 2,
      // the inner array and 3.
      Machines ms;
      Slot value = array_of(*ms.source, {num(1), num(2), array_of(*ms.source, {num(3)})});
      Vm& t = ms.target(m);
      const uint64_t before = t.instructions;
      SnapshotContext ctx = context(m);
      ASSERT_TRUE(capture(t, value, ctx).ok());
      EXPECT_EQ(t.instructions - before, 5u);
      // A finished capture hands the depth back as it got it, so the same context can serve
      // another value from level 0.
      EXPECT_EQ(ctx.depth, 0u);
    }
    {
      Machines ms;
      SnapshotContext ctx = context(m);
      // The innermost of 65 arrays would be entered at depth 64, the case refused in the first
      // block; with 64 arrays it is entered at depth 63 and passes.
      EXPECT_EQ(capture(ms.target(m), nested_arrays(*ms.source, 65), ctx).error(),
                ErrorCode::Limit);
      SnapshotContext ok = context(m);
      EXPECT_TRUE(capture(ms.target(m), nested_arrays(*ms.source, 64), ok).ok());
    }
  }
}

TEST(CaptureChecks, PlainModeChecksNothing) {
  auto vm = make_vm();
  // The spent budget, the raised flag and the 100 levels would each fail a transfer or a snapshot;
  // Plain must pass all three and charge nothing.
  vm->instructions = vm->instruction_limit;
  vm->cancel_flag->raise();
  SnapshotContext ctx = context(Mode::Plain);
  SlotResult r = capture(*vm, nested_arrays(*vm, 100), ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(vm->instructions, vm->instruction_limit);
}

TEST(Snapshot, RefusesKindsWithoutAnImmutableForm) {
  auto vm = make_vm();
  // The claim and the effect hang on a number that a snapshot accepts by itself, so a refusal can
  // come from the link alone.
  Slot with_claim = num(1);
  with_claim.claim = make_rc<ClaimRecord>();
  Slot with_effect = num(1);
  with_effect.planned_effect = make_rc<PlannedEffect>();
  auto klass = make_rc<ClassHandle>();
  const struct {
    const char* name;
    Slot value;
  } cases[] = {
      {"claim link", with_claim},
      {"planned-effect link", with_effect},
      {"set", empty_set(*vm)},
      {"function", Slot(Value::function(0))},
      {"task", task_value()},
      {"class instance", Slot(Value::shared<Variant::Class>(klass))},
      {"two-outcome distribution", Slot(Value::distribution(0.5, 0.5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotContext top = context(Mode::Snapshot);
    EXPECT_EQ(capture(*vm, c.value, top).error(), ErrorCode::UnsupportedValue);
    SnapshotContext nested = context(Mode::Snapshot);
    // The refusal of one element must become the result of the whole array, although the number
    // before it can be captured.
    EXPECT_EQ(capture(*vm, array_of(*vm, {num(1), c.value}), nested).error(),
              ErrorCode::UnsupportedValue);
  }
}

TEST(Snapshot, TopLevelCopyCarriesASnapshotNode) {
  auto vm = make_vm();
  // Set to something other than 0 so that a node taking the machine's revision would show up as 9
  // in the check below.
  vm->revision = 9;
  SnapshotContext ctx = context(Mode::Snapshot);
  SlotResult r = capture(*vm, array_of(*vm, {num(1)}), ctx);
  ASSERT_TRUE(r.ok());
  const Derivation* node = r.slot.derivation.get();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->kind, kDerivationOperation);
  EXPECT_EQ(node->operation->view(), "snapshot");
  EXPECT_EQ(node->summary->view(), "immutable_capture");
  EXPECT_EQ(node->reason->view(), "none");
  EXPECT_EQ(node->label->view(), "");
  EXPECT_EQ(node->line, 0u);
  EXPECT_EQ(node->revision, 0u);  // no input node: revision 0
  EXPECT_TRUE(node->inputs.empty());
  EXPECT_TRUE(r.slot.value.get<Variant::Array>()->object.frozen);
  // Elements not read from cells carry no node of their own.
  EXPECT_FALSE(elements(r.slot)[0].derivation);
}

TEST(Snapshot, ReadsThroughACellAndTakesItsRevision) {
  auto vm = make_vm();
  // The slot's own number and the cell's current one differ, so the 42 below proves that the cell
  // was read.
  Slot bound = bound_to_cell(num(1), num(42), 7);
  SnapshotContext ctx = context(Mode::Snapshot);
  SlotResult r = capture(*vm, bound, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.slot.value.as_number(), 42);
  // The copy has no link to the cell, so a later change of the cell cannot reach it.
  EXPECT_FALSE(r.slot.information);
  ASSERT_TRUE(r.slot.derivation);
  EXPECT_EQ(r.slot.derivation->revision, 7u);

  // Nested in an array, a value read from a cell still gets its node.
  SnapshotContext nested = context(Mode::Snapshot);
  SlotResult a = capture(*vm, array_of(*vm, {bound}), nested);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(elements(a.slot)[0].derivation);
  EXPECT_EQ(elements(a.slot)[0].derivation->revision, 7u);
}

TEST(Snapshot, TakesExactnessFromTheNodeOfTheValueRead) {
  auto vm = make_vm();
  auto node = new_derivation(*vm, kDerivationAssumption, "assume", {}, "x", 3, kApproximate,
                             "root", kOutcomeSuccess, "none");
  ASSERT_TRUE(node.has_value());
  // With no cell involved, the copy's revision must come from this node: 5 here, against 0 for a
  // value that has no node.
  node->revision = 5;
  auto link = alloc_derivation(*vm, std::move(*node));
  ASSERT_TRUE(link.has_value());
  Slot value = num(2);
  value.derivation = *link;
  SnapshotContext ctx = context(Mode::Snapshot);
  SlotResult r = capture(*vm, value, ctx);
  ASSERT_TRUE(r.ok());
  const Derivation& d = *r.slot.derivation;
  EXPECT_EQ(d.exactness, kApproximate);
  EXPECT_EQ(d.revision, 5u);
  ASSERT_EQ(d.inputs.size(), 1u);
  // The new node points at the very node of the value read, not at a copy of it.
  EXPECT_EQ(d.inputs[0].get(), link->get());
}

TEST(Snapshot, ACellLockedElsewhereGives22) {
  auto vm = make_vm();
  Slot bound = bound_to_cell(num(1), num(2), 1);
  // The holder lets go once the body has returned, so a capture that waited for the cell would
  // hang here. It must give up at once, unlike the capture of a locked array or map, which waits.
  while_held_elsewhere(bound.information->lock, [&] {
    SnapshotContext ctx = context(Mode::Snapshot);
    EXPECT_EQ(capture(*vm, bound, ctx).error(), ErrorCode::UnsupportedOperation);
  });
}

TEST(Transfer, CarriesAClaimAsANewClaimOfItsOwn) {
  auto source = make_vm();
  auto target = make_vm();
  Slot value = num(3);
  auto claim = make_rc<ClaimRecord>();
  claim->claimed = str(*source, "claimed");
  claim->proposition = arc_str_from("positive");
  claim->tolerance = 0.25;
  value.claim = claim;
  SnapshotContext snap = context(Mode::Snapshot);
  EXPECT_EQ(capture(*source, value, snap).error(), ErrorCode::UnsupportedValue);

  SnapshotContext ctx = context(Mode::Transfer);
  // The same claim is met twice in one capture, which lets the checks tell one shared new claim
  // from two separate ones.
  SlotResult r = capture(*target, array_of(*source, {value, value}), ctx);
  ASSERT_TRUE(r.ok());
  const Slot& first = elements(r.slot)[0];
  ASSERT_TRUE(first.claim);
  EXPECT_NE(first.claim.get(), claim.get());
  EXPECT_EQ(first.claim.get(), elements(r.slot)[1].claim.get());  // made once per context
  // The two claims share the proposition's text, while the claimed value is a string of the source
  // machine and is made anew.
  EXPECT_EQ(first.claim->proposition.get(), claim->proposition.get());
  EXPECT_EQ(first.claim->tolerance, 0.25);
  EXPECT_EQ(first.claim->claimed.value.string_view(), "claimed");
  EXPECT_NE(first.claim->claimed.value.identity(), claim->claimed.value.identity());
}

TEST(Transfer, ACellBoundValueArrivesAsASnapshotOfTheCell) {
  auto source = make_vm();
  auto target = make_vm();
  // The cell holds an open array, so the frozen flag below shows that a transfer captures a cell's
  // content the way a snapshot does.
  Slot bound = bound_to_cell(num(1), array_of(*source, {num(5)}), 4);
  SnapshotContext ctx = context(Mode::Transfer);
  SlotResult r = capture(*target, bound, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.slot.information);
  ASSERT_TRUE(r.slot.value.is(Variant::Array));
  EXPECT_TRUE(r.slot.value.get<Variant::Array>()->object.frozen);
  EXPECT_EQ(elements(r.slot)[0].value.as_number(), 5);
  ASSERT_TRUE(r.slot.derivation);
  EXPECT_EQ(r.slot.derivation->revision, 4u);
  EXPECT_EQ(ctx.depth, 0u);
}

}  // namespace
}  // namespace tuvo::vm::capture_test
