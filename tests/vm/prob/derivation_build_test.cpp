// The derivation constructors: numbering and stamping, skipped inputs, the shared words of
// tape nodes, attaching to a register, and provenance that tolerates a full heap.
#include <gtest/gtest.h>

#include <array>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/heap.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/prob/detach_capture.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/claim_record.hpp"

namespace tuvo::vm::derivation_build_test {
namespace {

using namespace hostcall_testing;

// Builds derivation nodes at several levels and checks what they take from the machine.
// new_derivation returns a plain value that is numbered and stamped, and alloc_derivation moves
// such a value into a shared cell. new_provenance_value returns a shared node directly, and
// attach_derivation stores one on a register of the top frame. The machine's serial counter, its
// shared words and its heap accounting link these calls, so the tests compare serials, string
// addresses and used bytes before and after. The last test checks which links a detached copy
// keeps.
TEST(NewDerivation, AFreshMachineNumbersFromOne) {
  auto vm = make_vm();
  // With no frame left there is no function to name, and the node falls back to "<main>".
  vm->frames.clear();
  auto d = new_derivation(*vm, kDerivationEvidence, "evidence", {}, "label", 4, kExact, "root",
                          kOutcomeSuccess, "none");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->function->view(), "<main>");
  EXPECT_EQ(d->serial, 1u);
  EXPECT_EQ(d->lineage, 0u);
  EXPECT_EQ(d->revision, 0u);
  EXPECT_EQ(d->label->view(), "label");
  EXPECT_EQ(d->line, 4u);
  EXPECT_EQ(d->tape_op, ~uint32_t{0});
  EXPECT_TRUE(d->gradient);
  // The counter holds the last serial handed out, so it equals the serial of the node just made.
  EXPECT_EQ(vm->last_derivation_id, 1u);
}

TEST(NewDerivation, AbsentInputsAreSkippedAndTapeWordsShared) {
  auto vm = make_vm();
  Rc<Derivation> second = new_provenance_value(*vm, kDerivationOperation, "op", {}, "", 0, "pure",
                                               "none");
  ASSERT_TRUE(second);
  // The first input is an empty pointer. It is left out, so the node ends up with one input and
  // not with a null entry.
  std::array<Rc<Derivation>, 2> inputs{Rc<Derivation>(), second};
  auto d = new_derivation(*vm, kDerivationOperation, "binary", inputs, "", 0, kExact, "pure",
                          kOutcomeSuccess, "none");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->inputs.size(), 1u);
  EXPECT_EQ(d->inputs[0].get(), second.get());

  // For an autodiff node the label passed in is dropped: "ignored" comes back as an empty text.
  auto a = new_derivation(*vm, kDerivationOperation, "autodiff", {}, "ignored", 0, kExact,
                          "autodiff", kOutcomeSuccess, "none");
  auto b = new_derivation(*vm, kDerivationOperation, "autodiff", {}, "", 0, kExact, "autodiff",
                          kOutcomeSuccess, "none");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Addresses are compared, not texts: both nodes point to the same string. Their serials must
  // still differ.
  EXPECT_EQ(a->operation.get(), b->operation.get());
  EXPECT_EQ(a->label->view(), "");
  EXPECT_NE(a->serial, b->serial);
}

TEST(NewDerivation, WordsAreOneHeapStringPerTextOfTheMachine) {
  auto vm = make_vm();
  auto make = [&](std::string_view summary) {
    auto d = new_derivation(*vm, kDerivationOperation, "train_step", {}, "", 0, kExact, summary,
                            kOutcomeSuccess, "none");
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  };
  Derivation a = make("pure");
  // Counted after the first node has brought in its words, so a second node with the same words
  // must leave the number unchanged.
  const uint64_t strings = vm->heap->strings.size();
  Derivation b = make("pure");
  EXPECT_EQ(vm->heap->strings.size(), strings);  // nothing new for the same words
  for (auto field : {&Derivation::operation, &Derivation::label, &Derivation::function,
                     &Derivation::summary, &Derivation::reason}) {
    EXPECT_EQ((a.*field).get(), (b.*field).get());
  }
  EXPECT_EQ(b.operation->view(), "train_step");
  EXPECT_EQ(b.reason->view(), "none");
  // A text carrying a number is the call's own string.
  Derivation c = make("epoch=1 batch=0");
  Derivation d = make("epoch=1 batch=0");
  EXPECT_EQ(c.summary->view(), "epoch=1 batch=0");
  EXPECT_NE(c.summary.get(), d.summary.get());
  // Only the text with the number gets a string of its own; the operation word of the same node is
  // still the shared one.
  EXPECT_EQ(c.operation.get(), a.operation.get());
}

TEST(AllocDerivation, TapeNodesCarryTheirChargeAndOthersAreRegistered) {
  auto vm = make_vm();
  auto registered = [&] {
    ManagedContext ctx = managed_context(*vm);
    return ctx.retained_cells->size();
  };
  const uint64_t cells = registered();
  // Sweeping first keeps strings that are already dead out of the baseline, which would otherwise
  // hide growth in the later comparison.
  heap_sweep(*vm->heap);
  const uint64_t before = heap_used(*vm->heap);
  {
    auto node = new_derivation(*vm, kDerivationOperation, "autodiff", {}, "", 0, kExact,
                               "autodiff", kOutcomeSuccess, "none");
    ASSERT_TRUE(node.has_value());
    auto tape = alloc_derivation(*vm, std::move(*node));
    ASSERT_TRUE(tape.has_value());
    // A tape node carries its own charge of 360 bytes and is not entered among the retained cells.
    // An ordinary node, at the end of the test, has no charge and adds one cell.
    EXPECT_EQ((*tape)->charge.bytes, 360u);
    EXPECT_EQ(registered(), cells);
    EXPECT_GE(heap_used(*vm->heap), before + 360);
  }
  heap_sweep(*vm->heap);
  // The node's bytes left with it; only the machine's shared function name stays.
  EXPECT_LE(heap_used(*vm->heap), before + 16);
  Rc<Derivation> other = new_provenance_value(*vm, kDerivationOperation, "op", {}, "", 0, "pure",
                                              "none");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->charge);
  EXPECT_EQ(registered(), cells + 1);
}

TEST(AttachDerivation, StoresTheNodeOrKeepsTheOldLink) {
  auto vm = make_vm();
  vm->top_frame().registers[3] = num(1);
  ASSERT_EQ(attach_derivation(*vm, 3, kDerivationObservation, "observe", {}, 9, kExact, "x"),
            ErrorCode::Ok);
  // This copy keeps the first node alive, so the address comparison after the failed attach is
  // meaningful.
  Rc<Derivation> first = vm->top_frame().registers[3].derivation;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kDerivationObservation);
  EXPECT_EQ(first->reason->view(), "none");

  // The limit is set to what is already in use, so no further byte can be charged.
  // attach_derivation then reports Oom and leaves the old link in place, while
  // new_provenance_value has no error code and returns an empty pointer.
  ASSERT_EQ(heap_set_limit(*vm->heap, vm->heap->used), ErrorCode::Ok);
  EXPECT_EQ(attach_derivation(*vm, 3, kDerivationOperation, "again", {}, 0, kExact, "x"),
            ErrorCode::Oom);
  EXPECT_EQ(vm->top_frame().registers[3].derivation.get(), first.get());
  EXPECT_FALSE(new_provenance_value(*vm, kDerivationOperation, "http", {}, "", 0, "fetch", "none"));
}

TEST(DetachAndCapture, ReadsThroughTheCellAndKeepsOnlyTheDerivation) {
  auto vm = make_vm();
  Slot bound = num(1);
  auto cell = make_rc<InformationRecord>();
  // The slot itself holds 1 and its cell holds 6. The copy must show 6, which proves it read the
  // cell.
  cell->state.current = num(6);
  bound.information = cell;
  bound.claim = make_rc<ClaimRecord>();
  Rc<Derivation> node = new_provenance_value(*vm, kDerivationOperation, "op", {}, "", 0, "pure",
                                             "none");
  // The node hangs on the cell's current value, not on bound itself, so the copy has to fetch the
  // derivation from there too.
  cell->state.current.derivation = node;
  Slot out;
  detached_copy(out, *vm, bound);
  ASSERT_FALSE(out.is_empty());
  EXPECT_EQ(out.value.as_number(), 6);
  EXPECT_EQ(out.derivation.get(), node.get());
  EXPECT_FALSE(out.information);
  EXPECT_FALSE(out.claim);
}

}  // namespace
}  // namespace tuvo::vm::derivation_build_test
