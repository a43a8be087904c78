// The per-kind copy table: sharing and cycles kept, possibilities copied per reference, frozen
// flags, map keys, locks held elsewhere (waited for), tasks, state graphs, strings and states,
// and generators and futures under transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vm/capture/capture_support.hpp"
#include "vm/exec/vm_test_support.hpp"
#include "vm/dataset/dataset_plan.hpp"
#include "vm/tasks/futures.hpp"
#include "vm/tasks/generator.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/managed_alloc.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/exec/vm_accessors.hpp"

namespace tuvo::vm::snapshot_copy_test {
namespace {

using namespace capture_testing;

// Builds small graphs of managed values, captures them and compares object identities, which tells
// a part that was copied from one that is shared and from one copied twice. Within one context a
// map, string or state node that is met again leads to the copy already made, and this is what
// keeps sharing and cycles intact; a possibility is the exception. Each independent copy therefore
// needs a new context. Most transfer cases copy into a second machine, while Plain and Snapshot
// stay in the source machine.
constexpr Mode kAllModes[] = {Mode::Plain, Mode::Transfer, Mode::Snapshot};

TEST(SnapshotCopy, SharedPartsAndCyclesKeepTheirShape) {
  for (Mode m : kAllModes) {
    SCOPED_TRACE(mode_name(m));
    auto source = make_vm();
    auto other = make_vm();
    Vm& target = m == Mode::Transfer ? *other : *source;
    Slot map = map_with(*source, "k", num(1));
    // Both elements refer to one map, so the copy must hold one new map referred to twice, not two
    // equal maps.
    Slot twice = array_of(*source, {map, map});
    SnapshotContext ctx = context(m);
    SlotResult r = capture(target, twice, ctx);
    ASSERT_TRUE(r.ok());
    const auto& copy = elements(r.slot);
    EXPECT_NE(copy[0].value.identity(), map.value.identity());
    EXPECT_EQ(copy[0].value.identity(), copy[1].value.identity());

    if (m == Mode::Snapshot) continue;  // a cycle has no snapshot node to test beyond this
    Slot self = array_of(*source, {num(1)});
    // The pushed slot refers to the array itself: element 0 is 1 and element 1 is the array. A
    // capture that did not remember the array before copying its elements would go round without
    // end.
    ASSERT_EQ(self.value.get<Variant::Array>()->object.slots().push(clone_slot(self)),
              ErrorCode::Ok);
    SnapshotContext ctx2 = context(m);
    SlotResult c = capture(target, self, ctx2);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.slot.value.identity(), self.value.identity());
    // Element 1 of the copy must lead back to the copy, not to the source array.
    EXPECT_EQ(elements(c.slot)[1].value.identity(), c.slot.value.identity());
    // Break both cycles so the graphs are released.
    c.slot.value.get<Variant::Array>()->object.slots().clear();
    self.value.get<Variant::Array>()->object.slots().clear();
  }
}

TEST(SnapshotCopy, APossibilityMetTwiceIsCopiedTwice) {
  auto vm = make_vm();
  Possibility p;
  p.alternatives.push_back(num(1));
  p.alternatives.push_back(num(2));
  SlotResult poss = possibility_slot(*vm, std::move(p));
  ASSERT_TRUE(poss.ok());
  SnapshotContext ctx = context(Mode::Plain);
  // The same shape as the shared map in the first test, but here the two elements must come out as
  // different objects, both apart from the source.
  SlotResult r = capture(*vm, array_of(*vm, {poss.slot, poss.slot}), ctx);
  ASSERT_TRUE(r.ok());
  const auto& copy = elements(r.slot);
  EXPECT_NE(copy[0].value.identity(), copy[1].value.identity());
  EXPECT_NE(copy[0].value.identity(), poss.slot.value.identity());
  EXPECT_EQ(copy[1].value.get<Variant::Possibility>()->alternatives[1].value.as_number(), 2);
}

TEST(SnapshotCopy, FrozenFlags) {
  auto vm = make_vm();
  Slot open = array_of(*vm, {num(1)});
  Slot frozen = array_of(*vm, {num(1)});
  frozen.value.get<Variant::Array>()->object.frozen = true;
  auto frozen_after = [&](Mode m, const Slot& s) {
    SnapshotContext ctx = context(m);
    SlotResult r = capture(*vm, s, ctx);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(r.ok());
    return r.slot.value.get<Variant::Array>()->object.frozen;
  };
  EXPECT_TRUE(frozen_after(Mode::Snapshot, open));
  // Plain carries the flag over as it finds it, open or frozen, whereas a snapshot freezes an
  // array that was open.
  EXPECT_FALSE(frozen_after(Mode::Plain, open));
  EXPECT_TRUE(frozen_after(Mode::Plain, frozen));
}

TEST(SnapshotCopy, MapKeysAreRemadeOnlyUnderTransfer) {
  auto source = make_vm();
  auto target = make_vm();
  Slot map = map_with(*source, "key", num(1));
  // A borrowed pointer, good while the map holds the key. Comparing pointers shows whether the key
  // object itself was reused, which comparing the text could not.
  const StringObject* key = map.value.get<Variant::Map>()->object.entries[0].key.get();
  auto key_of = [](const SlotResult& r) {
    return r.slot.value.get<Variant::Map>()->object.entries[0].key.get();
  };
  SnapshotContext plain = context(Mode::Plain);
  SlotResult p = capture(*source, map, plain);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(key_of(p), key);
  SnapshotContext transfer = context(Mode::Transfer);
  SlotResult t = capture(*target, map, transfer);
  ASSERT_TRUE(t.ok());
  EXPECT_NE(key_of(t), key);
  EXPECT_EQ(key_of(t)->view(), "key");
}

// A container's lock held elsewhere is waited for, whether the container is the one copied
// or one inside it: the capture ends only once the holder has let go, with a whole copy. Only
// a poisoned lock gives 22.
TEST(SnapshotCopy, AContainerLockedElsewhereIsWaitedFor) {
  auto vm = make_vm();
  Slot inner = array_of(*vm, {num(1)});
  Slot map = map_with(*vm, "k", num(2));
  // The outer array refers to the same inner array and map as the slots above, so the lock
  // pointers below belong to objects the capture will reach.
  Slot outer = array_of(*vm, {num(0), inner, map});
  struct Held {
    const char* name;
    PoisonLock* lock;
  } held[] = {{"outer array", &outer.value.get<Variant::Array>()->lock},
              {"inner array", &inner.value.get<Variant::Array>()->lock},
              {"inner map", &map.value.get<Variant::Map>()->lock}};
  for (Mode m : kAllModes) {
    for (const Held& h : held) {
      SCOPED_TRACE(std::string(mode_name(m)) + ", " + h.name);
      // The flag taken is set under the lock, and the capture starts after it is seen, so the
      // capture cannot get in before the holder.
      std::atomic<bool> taken{false}, released{false};
      std::thread holder([&] {
        auto guard = h.lock->lock();
        taken = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set while the guard is still alive, as the guard ends with the lambda. A capture that
        // got the lock properly therefore finds it true, and one that did not wait for the 20 ms
        // sleep finds it false.
        released = true;
      });
      while (!taken) std::this_thread::yield();
      SnapshotContext ctx = context(m);
      SlotResult r = capture(*vm, outer, ctx);
      // Read before the join, since after the join the flag would be true whether or not the
      // capture had waited.
      EXPECT_TRUE(released.load());
      // Joined before the next ASSERT, because a failed ASSERT leaves the test and destroying a
      // thread that is still joinable ends the program.
      holder.join();
      ASSERT_TRUE(r.ok()) << static_cast<int>(r.error());
      const auto& copy = elements(r.slot);
      ASSERT_EQ(copy.size(), 3u);
      EXPECT_EQ(elements(copy[1]).size(), 1u);
      EXPECT_NE(copy[2].value.identity(), map.value.identity());
    }
  }
  Slot poisoned = array_of(*vm, {num(1)});
  Slot holding = array_of(*vm, {num(0), poisoned});
  // The poisoned array sits inside a healthy one, so its error must come out through the outer
  // array in each mode.
  poisoned.value.get<Variant::Array>()->lock.poison();
  for (Mode m : kAllModes) {
    SCOPED_TRACE(mode_name(m));
    SnapshotContext ctx = context(m);
    EXPECT_EQ(capture(*vm, holding, ctx).error(), ErrorCode::UnsupportedOperation);
  }
}

TEST(SnapshotCopy, ATaskAnywhereGives4) {
  auto source = make_vm();
  auto target = make_vm();
  // Snapshot is left out because it refuses a task with a different code, UnsupportedValue.
  for (Mode m : {Mode::Plain, Mode::Transfer}) {
    SCOPED_TRACE(mode_name(m));
    Vm& t = m == Mode::Transfer ? *target : *source;
    SnapshotContext top = context(m);
    EXPECT_EQ(capture(t, task_value(), top).error(), ErrorCode::Type);
    SnapshotContext nested = context(m);
    // The task lies two levels down, in a map inside an array, and must fail the whole capture
    // with the same code as a bare task.
    Slot deep = array_of(*source, {map_with(*source, "t", task_value())});
    EXPECT_EQ(capture(t, deep, nested).error(), ErrorCode::Type);
  }
}

TEST(SnapshotCopy, AStateGraphIsSharedUnderSnapshotAloneElseRebuilt) {
  auto vm = make_vm();
  Slot graph = two_node_graph(*vm, StateDist::kTransform);
  SnapshotContext snap = context(Mode::Snapshot);
  SlotResult s = capture(*vm, graph, snap);
  ASSERT_TRUE(s.ok());
  // The snapshot gives back the same root node, so nothing below it was copied either.
  EXPECT_EQ(s.slot.value.identity(), graph.value.identity());

  // An append node with the same child on both sides keeps that sharing in the copy.
  ManagedContext mc = managed_context(*vm);
  StateDist append;
  append.kind = StateDist::kAppend;
  // Each share adds an owner to the one transform node, so both sides of the append node point at
  // the same child.
  append.left.node = graph.value.share<Variant::StateDist>();
  append.right.node = graph.value.share<Variant::StateDist>();
  auto root = alloc_state_dist(mc, std::move(append));
  ASSERT_TRUE(root.has_value());
  SnapshotContext plain = context(Mode::Plain);
  SlotResult p = capture(*vm, Slot(Value::shared<Variant::StateDist>(*root)), plain);
  ASSERT_TRUE(p.ok());
  const StateDist& copy = *p.slot.value.get<Variant::StateDist>();
  EXPECT_NE(&copy, root->get());
  ASSERT_TRUE(copy.left.node);
  // Equal to each other but different from the source's node: the child was rebuilt once and used
  // for both sides.
  EXPECT_EQ(copy.left.node.get(), copy.right.node.get());
  EXPECT_NE(copy.left.node.get(), graph.value.get<Variant::StateDist>());
  EXPECT_EQ(copy.left.node->transform, 3u);
  // Goes through the rebuilt transform node to its leaf, to show that the copy reaches down to the
  // 0.25 the graph was built with.
  EXPECT_EQ(copy.left.node->child->state.as_state().p, 0.25);
}

TEST(SnapshotCopy, StringsAndStateSourcesUnderTransfer) {
  auto source = make_vm();
  auto target = make_vm();
  Slot text = str(*source, "hello");
  auto meta = make_rc<StateMetadata>();
  meta->present = StateMetadata::kSource;
  // The state's source is the same string object that also fills elements 0 and 1 of the array
  // below.
  meta->source = text.value.share<Variant::String>();
  Slot state(Value::state({0.5, 0.1, 0}, meta));
  SnapshotContext ctx = context(Mode::Transfer);
  SlotResult r = capture(*target, array_of(*source, {text, text, state}), ctx);
  ASSERT_TRUE(r.ok());
  const auto& copy = elements(r.slot);
  EXPECT_NE(copy[0].value.identity(), text.value.identity());
  EXPECT_EQ(copy[0].value.identity(), copy[1].value.identity());  // one copy per context
  const StateMetadata* copied = copy[2].value.state_metadata();
  ASSERT_NE(copied, nullptr);
  // The string inside the metadata must be the copy already made for element 0, so a string has
  // one copy per context wherever it is met.
  EXPECT_EQ(copied->source.get(), copy[0].value.as_string());
  EXPECT_EQ(copy[2].value.as_state().d_re, 0.1);
}

TEST(SnapshotCopy, SomeKindsAreRebuiltOnlyUnderTransfer) {
  auto source = make_vm();
  auto target = make_vm();
  auto generator = make_rc<GeneratorObject>();
  // A register holding an array lets the test see whether a rebuilt generator gets new register
  // contents or keeps pointing at the source's.
  generator->state.saved_registers.push_back(array_of(*source, {num(1)}));
  generator->state.resume_pc = 7;
  ManagedContext mc = managed_context(*source);
  DatasetPlan plan;
  plan.kind = PlanKind::Limit;
  plan.limit = num(10);
  plan.input = array_of(*source, {num(2)});
  // The plan is moved into the managed object, so the source's plan is read through the dataset
  // from here on.
  auto dataset = alloc_dataset(mc, std::move(plan));
  ASSERT_TRUE(dataset.has_value());
  const Slot values[] = {Slot(Value::shared<Variant::Generator>(generator)),
                         Slot(Value::shared<Variant::Dataset>(*dataset))};
  for (const Slot& v : values) {
    SCOPED_TRACE(variant_name(v.value.variant()));
    SnapshotContext plain = context(Mode::Plain);
    SlotResult shared = capture(*source, v, plain);
    ASSERT_TRUE(shared.ok());
    // Under Plain the copy is the same generator or dataset, so it shares its state with the
    // source.
    EXPECT_EQ(shared.slot.value.identity(), v.value.identity());
    SnapshotContext transfer = context(Mode::Transfer);
    SlotResult rebuilt = capture(*target, v, transfer);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_NE(rebuilt.slot.value.identity(), v.value.identity());
  }
  SnapshotContext transfer = context(Mode::Transfer);
  SlotResult g = capture(*target, values[0], transfer);
  ASSERT_TRUE(g.ok());
  const GeneratorState& state = g.slot.value.get<Variant::Generator>()->state;
  EXPECT_EQ(state.resume_pc, 7u);
  ASSERT_EQ(state.saved_registers.size(), 1u);
  // A new generator is not enough: the array in its saved register must be new as well, or the two
  // machines would share it.
  EXPECT_NE(state.saved_registers[0].value.identity(),
            generator->state.saved_registers[0].value.identity());
  SlotResult d = capture(*target, values[1], transfer);
  ASSERT_TRUE(d.ok());
  const DatasetPlan& copy = *d.slot.value.get<Variant::Dataset>();
  EXPECT_EQ(copy.kind, PlanKind::Limit);
  EXPECT_EQ(copy.limit.value.as_number(), 10);
  // The same holds for the dataset, whose input array must be copied along with the plan.
  EXPECT_NE(copy.input.value.identity(), (*dataset)->input.value.identity());
}

TEST(SnapshotCopy, TransferredFuturesKeepWaitingInTheTarget) {
  // Both machines run a chunk whose instruction 0 is AWAIT R1 -> R2.
  auto code = [] {
    return testing::make_chunk({testing::ins(bytecode::Opcode::AWAIT, 1, 2),
                                testing::ins(bytecode::Opcode::HALT)},
                               {}, {bytecode::FunctionInfo{"body", 0, 3, 0}});
  };
  // Both machines get the same chunk, so a resume position of 0 means the same AWAIT in the target
  // as in the source.
  auto source = new_vm(code());
  auto target = new_vm(code());
  FutureState inner_state;
  inner_state.function = kBuiltinFuture;
  inner_state.slots.push_back(str(*source, "race"));
  auto inner = new_future(*source, std::move(inner_state));
  ASSERT_TRUE(inner.has_value());
  FutureState outer_state;
  outer_state.function = 0;
  outer_state.resume_pc = 0;  // suspended at the AWAIT, whose register 1 holds `inner`
  outer_state.ready = false;
  outer_state.slots.resize(3);
  // The AWAIT reads register 1, so the future placed in this slot is the one the outer future
  // waits for.
  outer_state.slots[1] = Slot(Value::shared<Variant::Future>(*inner));
  auto outer = new_future(*source, std::move(outer_state));
  ASSERT_TRUE(outer.has_value());

  SnapshotContext ctx = context(Mode::Transfer);
  SlotResult r = capture(*target, Slot(Value::shared<Variant::Future>(*outer)), ctx);
  ASSERT_TRUE(r.ok());
  FutureRecord* copy = r.slot.value.get<Variant::Future>();
  EXPECT_NE(copy, outer->get());
  FutureRecord* inner_copy = copy->state.slots[1].value.get<Variant::Future>();
  EXPECT_NE(inner_copy, inner->get());
  // The target's waiters are keyed by the identity of the copied inner future, and the entry must
  // name the copied outer one; entries for the source's futures would be of no use there.
  auto it = target->future_waiters.find(future_identity(*inner_copy));
  ASSERT_NE(it, target->future_waiters.end());
  ASSERT_EQ(it->second.size(), 1u);
  EXPECT_EQ(it->second[0].get(), copy);

  // Suspended anywhere but at an AWAIT on one of its futures: 18.
  {
    // The state is changed under the future's lock, and the block ends the guard so that this
    // thread no longer holds it when the next capture starts.
    auto g = (*outer)->lock.lock();
    (*outer)->state.resume_pc = 1;
  }
  SnapshotContext again = context(Mode::Transfer);
  // Position 1 is the HALT, where there is no future to wait for, so the transfer is refused
  // although nothing else has changed.
  EXPECT_EQ(capture(*target, Slot(Value::shared<Variant::Future>(*outer)), again).error(),
            ErrorCode::Task);
  // Drops the entry that the first transfer left in the target, which still refers to the copied
  // outer future.
  target->future_waiters.clear();
}

}  // namespace
}  // namespace tuvo::vm::snapshot_copy_test
