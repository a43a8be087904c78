// The running machine's collections: the stop-the-world entry and the rule applied before each
// instruction, checked on the objects they free and on programs that drop containers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vm/collector/collector_support.hpp"
#include "vm/values/heap.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/value_object.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::collector_trigger_test {
namespace {

using namespace tuvo::vm::testing;

constexpr uint64_t kMiB = 1024 * 1024;

struct ProgramRun {
  ErrorCode code = ErrorCode::Ok;
  std::unique_ptr<Vm> vm;
};

ProgramRun run_text(const std::string& text, uint64_t memory_limit,
                    uint64_t instruction_limit = kDefaultInstructionLimit) {
  ProgramRun r;
  r.vm = machine(assemble_text(text));
  r.vm->instruction_limit = instruction_limit;
  EXPECT_EQ(set_memory_limit(*r.vm, memory_limit), ErrorCode::Ok);
  r.code = run_vm(*r.vm);
  return r;
}

std::unique_ptr<Vm> idle_machine() { return machine(make_chunk({ins(Opcode::HALT)})); }

// Applies the rule before each of up to 100,000 instructions while a pass runs; true when the
// collector is idle at the end.
bool finish_pass(Vm& vm, Opcode op) {
  for (int i = 0; i < 100'000 && vm.collector_owner->collector_state.load() != 0; ++i) {
    if (collect_before_step(vm, op) != ErrorCode::Ok) return false;
  }
  return vm.collector_owner->collector_state.load() == 0;
}

// ---- collect_garbage -------------------------------------------------------------------------

TEST(CollectGarbage, FreesDroppedCyclesAndResetsTheInstanceCount) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->instance_count = 7;
  const uint64_t before = vm->instructions;
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(p.b.alive());
  EXPECT_EQ(vm->instance_count, 0u);
  EXPECT_GT(vm->instructions, before);  // the work is charged to the program
}

TEST(CollectGarbage, KeepsWhatIsHeldFromOutside) {
  auto vm = idle_machine();
  Rc<SharedArray> kept;
  Pair p = make_cycle(vm->heap, &kept);
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_TRUE(p.a.alive());
  EXPECT_TRUE(p.b.alive());
  EXPECT_EQ(length_of(kept), 1u);
}

// Tracing an array of objects without cells grows the graph's index while the array is
// traced; the array must keep its place in the index, so that its own element finds it.
TEST(CollectGarbage, ADroppedArrayHoldingItselfAfterManyUntrackedObjectsIsFreed) {
  auto vm = idle_machine();
  Weak<SharedArray> gone;
  {
    Rc<SharedArray> a = new_tracked_array(vm->heap, 4001);
    for (int i = 0; i < 4000; ++i) {
      push_slot(a, Slot(Value::shared<Variant::Possibility>(make_rc<Possibility>())));
    }
    push_slot(a, Slot(Value::shared<Variant::Array>(a)));
    gone = a.downgrade();
  }
  ASSERT_TRUE(gone.alive());  // pinned by its cell, and by itself
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_FALSE(gone.alive());
}

TEST(CollectGarbage, DoesNothingWhileTheGraphIsHeldElsewhere) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->instance_count = 3;
  {
    HeldElsewhere held(vm->collector_owner->mark_lock);
    EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    EXPECT_TRUE(p.a.alive());
    EXPECT_EQ(vm->instance_count, 3u);
  }
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_FALSE(p.a.alive());
}

TEST(CollectGarbage, DoesNothingDuringConstruction) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->construction_records.emplace_back();
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_TRUE(p.a.alive());
  vm->construction_records.clear();
  EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
  EXPECT_FALSE(p.a.alive());
}

TEST(CollectGarbage, BudgetErrorsEndTheCollection) {
  struct Case {
    const char* name;
    bool cancel;
    ErrorCode code;
  };
  for (const Case& c : {Case{"short budget", false, ErrorCode::Limit},
                        Case{"cancelled", true, ErrorCode::Cancelled}}) {
    auto vm = idle_machine();
    Pair p = make_cycle(vm->heap);
    vm->instruction_limit = vm->instructions;
    if (c.cancel) {
      vm->instruction_limit = ~uint64_t{0};
      vm->cancel_flag->set.store(true);
    }
    EXPECT_EQ(collect_garbage(*vm), c.code) << c.name;
    EXPECT_TRUE(p.a.alive()) << c.name;
  }
}

TEST(CollectGarbage, DroppedTextLeavesTheAccountWithTheObjectsHoldingIt) {
  // Rounds of a large result (an array of 4 KiB texts) dropped before the next is made: once
  // collected, neither the containers nor the texts they held may stay counted, or every
  // round would raise the level the trigger measures growth from.
  auto vm = idle_machine();
  const std::string text(4096, 'x');
  const uint64_t baseline = heap_used(*vm->heap);
  for (int round = 0; round < 4; ++round) {
    {
      Rc<SharedArray> result = new_tracked_array(vm->heap, 512);
      for (int i = 0; i < 512; ++i) {
        auto s = new_string(*vm->heap, text);
        ASSERT_TRUE(s.has_value());
        push_slot(result, Slot(Value::string(std::move(*s))));
      }
    }
    ASSERT_GT(heap_used(*vm->heap), baseline + 512 * text.size());  // held by the pin
    ASSERT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    EXPECT_EQ(heap_used(*vm->heap), baseline) << "round " << round;
  }
}

// ---- The rule before each instruction ----------------------------------------------------------

TEST(CollectBeforeStep, NoCollectionWithoutInstancesBelowThreeQuarters) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  for (Opcode op : {Opcode::MOVE, Opcode::ARRAY_NEW, Opcode::OBJECT_NEW}) {
    EXPECT_EQ(collect_before_step(*vm, op), ErrorCode::Ok);
  }
  EXPECT_TRUE(p.a.alive());
}

TEST(CollectBeforeStep, CountRuleNeedsSixtyFourNewInstancesAndAtMostAsManyOthers) {
  struct Case {
    uint64_t created, others;
    bool collects;
  };
  for (const Case& c : {Case{64, 0, true}, Case{63, 0, false}, Case{64, 64, true},
                        Case{64, 65, false}, Case{100, 90, true}}) {
    SCOPED_TRACE(std::to_string(c.created) + " new, " + std::to_string(c.others) + " others");
    auto vm = idle_machine();
    std::vector<Rc<ClassHandle>> instances;
    for (uint64_t i = 0; i < c.created + c.others; ++i) {
      Rc<ArenaEntry> entry = make_rc<ArenaEntry>();
      Rc<ClassHandle> instance = make_rc<ClassHandle>();
      instance->entry = entry.downgrade();
      instance->vm_identity = vm->vm_identity_token;
      entry->instance = instance.downgrade();
      entry->complete.store(1);
      vm->collector_owner->class_arena.push_back(entry);
      instances.push_back(instance);
    }
    vm->instance_count = c.created;
    Pair p = make_cycle(vm->heap);
    EXPECT_EQ(collect_before_step(*vm, Opcode::MOVE), ErrorCode::Ok);
    EXPECT_EQ(vm->collector_owner->collector_state.load(), c.collects ? 2 : 0);  // forced
    ASSERT_TRUE(finish_pass(*vm, Opcode::MOVE));
    EXPECT_EQ(p.a.alive(), !c.collects);
    EXPECT_EQ(vm->instance_count, c.collects ? 0u : c.created);
    EXPECT_EQ(vm->collector_owner->class_arena.size(), c.created + c.others);
  }
}

// A program that changes its containers between every two instructions makes each pass the
// memory rule starts restart. The rule then waits for another eighth of the limit before it
// starts the next, rather than running a pass's slice before every instruction to the limit.
// Sets the machine up so (above three quarters of a 4 MiB limit, grown by more than an eighth,
// with a dropped cycle) and applies the rule before 3,000 MOVEs, each followed by a change;
// true when exactly one pass started and the collector is idle and waiting at the end.
struct RestartedPasses {
  std::unique_ptr<Vm> vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  Rc<SharedArray> big;
  std::optional<HeapCharge> growth;

  ::testing::AssertionResult run() {
    if (set_memory_limit(*vm, 4 * kMiB) != ErrorCode::Ok) return ::testing::AssertionFailure();
    vm->reserved_bytes = 3 * kMiB;
    big = new_tracked_array(vm->heap, 4000);
    for (int i = 0; i < 4000; ++i) push_slot(big, Slot(Value::number(i)));
    auto charge = heap_charge(vm->heap, 5 * kMiB / 2);
    if (!charge.has_value()) return ::testing::AssertionFailure() << "no room for the growth";
    growth = std::move(*charge);
    uint64_t passes = 0;
    bool idle = true;
    for (int i = 0; i < 3000; ++i) {
      if (collect_before_step(*vm, Opcode::MOVE) != ErrorCode::Ok) {
        return ::testing::AssertionFailure() << "the rule failed";
      }
      const bool now_idle = vm->collector_owner->collector_state.load() == 0;
      if (idle && !now_idle) ++passes;
      idle = now_idle;
      vm->heap->mutations.fetch_add(1);  // what a write barrier on an old container does
    }
    if (passes != 1 || !idle) {
      return ::testing::AssertionFailure() << passes << " passes, idle " << idle;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(CollectBeforeStep, APassThatKeepsRestartingWaitsForGrowthThenCollectsInFull) {
  RestartedPasses r;
  ASSERT_TRUE(r.run());
  Vm& vm = *r.vm;
  EXPECT_EQ(vm.heap->pass_low_mark, vm.heap->used);
  EXPECT_TRUE(r.p.a.alive());

  // An eighth of the limit more, and the rule collects in full at once: another pass would
  // be restarted by the same changes, and what the program drops would stay to the limit.
  auto more = heap_charge(vm.heap, 4 * kMiB / 8);
  ASSERT_TRUE(more.has_value());
  ASSERT_EQ(collect_before_step(vm, Opcode::MOVE), ErrorCode::Ok);
  EXPECT_EQ(vm.collector_owner->collector_state.load(), 0);
  EXPECT_FALSE(r.p.a.alive());
  EXPECT_EQ(vm.heap->pass_low_mark, 0u);  // a completed collection ends the wait
  EXPECT_EQ(vm.heap->low_mark, vm.heap->used);
}

// The wait holds back passes only: an ARRAY_NEW during it still collects in full, which the
// program's changes cannot restart (a program that fills each new array by array_push and
// drops it reclaims its arrays this way).
TEST(CollectBeforeStep, AnArrayNewDuringTheWaitCollectsInFull) {
  RestartedPasses r;
  ASSERT_TRUE(r.run());
  Vm& vm = *r.vm;
  ASSERT_TRUE(r.p.a.alive());
  EXPECT_EQ(collect_before_step(vm, Opcode::ARRAY_NEW), ErrorCode::Ok);
  EXPECT_FALSE(r.p.a.alive());
  EXPECT_EQ(vm.collector_owner->collector_state.load(), 0);
  EXPECT_EQ(vm.heap->pass_low_mark, 0u);
  EXPECT_EQ(vm.heap->low_mark, vm.heap->used);
  vm.reserved_bytes = 0;
}

TEST(CollectBeforeStep, MemoryRuleCollectsAboveThreeQuarters) {
  // ARRAY_NEW collects in full; MOVE runs a pass, forced once the heap has grown by half the
  // limit since the last forced collection (only a forced pass records its level).
  struct Case {
    Opcode op;
    uint64_t after_collection;
    bool forced;
  };
  for (const Case& c : {Case{Opcode::ARRAY_NEW, kMiB, true}, Case{Opcode::MOVE, kMiB, false},
                        Case{Opcode::MOVE, 0, true}}) {
    SCOPED_TRACE(std::string(bytecode::opcode_name(c.op)) + " " + std::to_string(c.forced));
    auto vm = idle_machine();
    Pair p = make_cycle(vm->heap);
    // Reserved bytes push the level above three quarters without touching the heap's count.
    ASSERT_EQ(set_memory_limit(*vm, 4 * kMiB), ErrorCode::Ok);
    vm->reserved_bytes = 3 * kMiB;
    // Growth of at least an eighth of the limit over the low mark.
    auto growth = heap_charge(vm->heap, 5 * kMiB / 2);
    ASSERT_TRUE(growth.has_value());
    vm->heap->used_after_collection = c.after_collection;
    EXPECT_EQ(collect_before_step(*vm, c.op), ErrorCode::Ok);
    ASSERT_TRUE(finish_pass(*vm, c.op));
    EXPECT_FALSE(p.a.alive());
    EXPECT_EQ(vm->heap->used_after_collection == c.after_collection, !c.forced);
    vm->reserved_bytes = 0;
  }
}

TEST(CollectBeforeStep, ACollectionShortOfMemoryArmsTheRetryInsteadOfFailing) {
  auto vm = idle_machine();
  Heap& heap = *vm->heap;
  ASSERT_EQ(set_memory_limit(*vm, 4 * kMiB), ErrorCode::Ok);
  vm->reserved_bytes = 3 * kMiB;  // the level stays above three quarters throughout
  Pair p = make_cycle(vm->heap);
  // Objects without a cell reserve no graph room: collecting them grows the graph, which a
  // full heap refuses.
  Rc<SharedArray> holder = new_tracked_array(vm->heap, 4000);
  for (int i = 0; i < 4000; ++i) {
    push_slot(holder, Slot(Value::shared<Variant::Possibility>(make_rc<Possibility>())));
  }
  auto filler = heap_charge(vm->heap, 4 * kMiB - heap_used(heap) - 4096);
  ASSERT_TRUE(filler.has_value());

  // Each instruction runs: the pass stops at the graph's growth, and so does the full
  // collection tried after it.
  for (int i = 0; i < 1000 && !heap.collect_retry; ++i) {
    ASSERT_EQ(collect_before_step(*vm, Opcode::MOVE), ErrorCode::Ok);
  }
  EXPECT_TRUE(p.a.alive());
  EXPECT_TRUE(heap.collect_retry);
  EXPECT_EQ(heap.cells_created, 0u);
  EXPECT_EQ(heap.low_mark, heap.used);

  // With room again and an eighth of the limit grown, the armed retry collects though no
  // cell was made since.
  heap_release(*filler);
  ASSERT_TRUE(finish_pass(*vm, Opcode::MOVE));  // the failed pass lets its graph go
  EXPECT_EQ(collect_before_step(*vm, Opcode::MOVE), ErrorCode::Ok);  // lowers the low mark
  EXPECT_TRUE(p.a.alive());
  auto growth = heap_charge(vm->heap, kMiB / 2);
  ASSERT_TRUE(growth.has_value());
  EXPECT_EQ(heap.cells_created, 0u);
  EXPECT_EQ(collect_before_step(*vm, Opcode::MOVE), ErrorCode::Ok);
  ASSERT_TRUE(finish_pass(*vm, Opcode::MOVE));
  EXPECT_FALSE(p.a.alive());
  EXPECT_FALSE(heap.collect_retry);
  vm->reserved_bytes = 0;
}

TEST(CollectBeforeStep, NothingIsCollectedDuringConstruction) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->reserved_bytes = vm->memory_limit;
  vm->construction_records.emplace_back();
  EXPECT_EQ(collect_before_step(*vm, Opcode::ARRAY_NEW), ErrorCode::Ok);
  EXPECT_TRUE(p.a.alive());
  vm->construction_records.clear();
  vm->reserved_bytes = 0;
}

// ---- The incremental pass ----------------------------------------------------------------------

uint8_t pass_phase(const Vm& vm) { return vm.collector_owner->pending_arrays.pass.step; }
bool pass_idle(const Vm& vm) { return vm.collector_owner->collector_state.load() == 0; }

// Calls of the pass until it is idle (at most 100,000); the number of calls, or 0 when one
// failed.
uint64_t run_pass(Vm& vm, bool force, bool* completed = nullptr) {
  for (uint64_t calls = 1; calls <= 100'000; ++calls) {
    CyclesOutcome out = collect_cycles(vm, force);
    if (out.error) return 0;
    if (completed) *completed = out.completed;
    if (pass_idle(vm)) return calls;
  }
  return 0;
}

void set_phase(const Rc<SharedArray>& a, uint8_t phase) {
  ASSERT_TRUE(a && a->object.cell);
  a->object.cell->phase.store(phase);
}

TEST(CollectCycles, MinorPassesSpareOldObjectsAndForcedOnesDoNot) {
  struct Case {
    const char* name;
    bool force;
    uint8_t phase;
    bool freed;
  };
  for (const Case& c : {Case{"minor, young", false, 0, true}, Case{"minor, old", false, 1, false},
                        Case{"minor, shared", false, 2, false},
                        Case{"forced, old", true, 1, true}}) {
    SCOPED_TRACE(c.name);
    auto vm = idle_machine();
    Rc<SharedArray> a;
    Pair p = make_cycle(vm->heap, &a);
    set_phase(a, c.phase);
    set_phase(p.b.upgrade(), c.phase);
    a = Rc<SharedArray>();
    bool completed = false;
    ASSERT_NE(run_pass(*vm, c.force, &completed), 0u);
    EXPECT_TRUE(completed);
    EXPECT_EQ(p.a.alive(), !c.freed);
    EXPECT_EQ(p.b.alive(), !c.freed);
  }
}

TEST(CollectCycles, SurvivorsOfACompletedPassAreOld) {
  auto vm = idle_machine();
  Rc<SharedArray> kept;
  Pair p = make_cycle(vm->heap, &kept);
  ASSERT_NE(run_pass(*vm, false), 0u);
  EXPECT_EQ(kept->object.cell->phase.load(), 1);
  EXPECT_EQ(p.b.upgrade()->object.cell->phase.load(), 1);
}

TEST(CollectCycles, ALargeUnreachableArrayGoesOverManyBoundedCalls) {
  auto vm = idle_machine();
  vm->instruction_limit = ~uint64_t{0};
  Rc<SharedArray> big = new_tracked_array(vm->heap, 100'000);
  for (int i = 0; i < 100'000; ++i) push_slot(big, Slot(Value::number(i)));
  push_slot(big, slot_of(big));  // it holds itself, so only the collector frees it
  Weak<SharedArray> gone = big.downgrade();
  big = Rc<SharedArray>();
  uint64_t calls = 0, last = 100'001;
  while (gone.alive() && calls < 100'000) {
    CyclesOutcome out = collect_cycles(*vm, false);
    ASSERT_FALSE(out.error);
    ++calls;
    if (Rc<SharedArray> a = gone.upgrade()) {
      const uint64_t now = length_of(a);
      EXPECT_LE(last - now, kCollectorStepsPerCall);  // one element per step at most
      last = now;
    }
  }
  EXPECT_FALSE(gone.alive());
  EXPECT_GT(calls, 100'000 / kCollectorStepsPerCall);
}

TEST(CollectCycles, AChangeAfterTheCellsAreTakenRestartsThePass) {
  auto vm = idle_machine();
  Rc<SharedArray> kept = new_tracked_array(vm->heap);
  Pair p = make_cycle(vm->heap);
  // Enough cells that taking them lasts more than one call.
  std::vector<Rc<SharedArray>> filler;
  for (int i = 0; i < 300; ++i) filler.push_back(new_tracked_array(vm->heap));
  set_phase(kept, 1);  // changes to it count from the start

  // A change while the cells are taken is absorbed.
  ASSERT_FALSE(collect_cycles(*vm, false).error);
  ASSERT_EQ(pass_phase(*vm), 1);
  push_slot(kept, Slot(Value::number(1)));
  bool completed = false;
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(p.a.alive());

  // A later one makes the pass let its graph go and stop without completing.
  Pair q = make_cycle(vm->heap);
  while (pass_idle(*vm) || pass_phase(*vm) < 5) ASSERT_FALSE(collect_cycles(*vm, false).error);
  push_slot(kept, Slot(Value::number(2)));
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_FALSE(completed);
  EXPECT_TRUE(q.a.alive());
  EXPECT_EQ(vm->collector_owner->pending_arrays.nodes.size(), 0u);
  // The next call starts a new pass, which frees it.
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(q.a.alive());
}

TEST(CollectCycles, AHeldLockPausesAndTheNextCallGoesOn) {
  auto vm = idle_machine();
  Rc<SharedArray> a;
  Pair p = make_cycle(vm->heap, &a);
  {
    HeldElsewhere held(a->lock);
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(collect_cycles(*vm, false).error);
    EXPECT_FALSE(pass_idle(*vm));
    EXPECT_EQ(pass_phase(*vm), 4);  // waiting to trace the array
  }
  a = Rc<SharedArray>();
  bool completed = false;
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_TRUE(completed);
  EXPECT_FALSE(p.a.alive());
}

TEST(CollectCycles, BudgetErrorsSetThePassToRestart) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->instruction_limit = vm->instructions;
  CyclesOutcome out = collect_cycles(*vm, false);
  EXPECT_TRUE(out.error);
  EXPECT_EQ(out.code, ErrorCode::Limit);
  EXPECT_TRUE(vm->collector_owner->pending_arrays.pass.restart);
  vm->instruction_limit = ~uint64_t{0};
  bool completed = true;
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_FALSE(completed);
  EXPECT_TRUE(p.a.alive());
  ASSERT_NE(run_pass(*vm, false, &completed), 0u);
  EXPECT_FALSE(p.a.alive());
}

TEST(CollectCycles, NothingRunsDuringConstruction) {
  auto vm = idle_machine();
  Pair p = make_cycle(vm->heap);
  vm->construction_records.emplace_back();
  EXPECT_FALSE(collect_cycles(*vm, true).error);
  EXPECT_TRUE(pass_idle(*vm));
  EXPECT_TRUE(p.a.alive());
  vm->construction_records.clear();
}

// ---- Root registrations ------------------------------------------------------------------------

TEST(ScanSlotRoots, ValuesWithoutTracedObjectsGetNoHandle) {
  auto vm = idle_machine();
  Rc<StringObject> text = *new_string(*vm->heap, "abc");
  for (Slot s : {Slot(Value::number(4)), Slot(Value::string(std::move(text)))}) {
    RootedSlot r = scan_slot_roots(vm->collector_owner, std::move(s));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.handle);
    EXPECT_EQ(r.owner.get(), vm->collector_owner.get());
  }
  EXPECT_TRUE(vm->collector_owner->registrations.empty());
}

TEST(ScanSlotRoots, AnArrayStaysAliveUntilItsHandleIsDropped) {
  struct Case {
    const char* name;
    RootedSlot (*scan)(const Rc<CollectorOwner>&, Slot);
  };
  for (const Case& c : {Case{"scan_slot_roots", &scan_slot_roots},
                        Case{"scan_task_roots", &scan_task_roots}}) {
    SCOPED_TRACE(c.name);
    auto vm = idle_machine();
    Rc<SharedArray> kept;
    Pair p = make_cycle(vm->heap, &kept);
    const uint64_t before = heap_used(*vm->heap);
    RootedSlot r = c.scan(vm->collector_owner, slot_of(kept));
    kept = Rc<SharedArray>();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.handle);
    EXPECT_GE(heap_used(*vm->heap), before + 88);
    r.slot = Slot();
    EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    EXPECT_TRUE(p.a.alive());
    EXPECT_TRUE(p.b.alive());
    r.handle = Rc<RegistrationHandle>();
    EXPECT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    EXPECT_FALSE(p.a.alive());
    EXPECT_FALSE(p.b.alive());
  }
}

TEST(ScanSlotRoots, AnExhaustedIdSpaceGivesOom) {
  auto vm = idle_machine();
  Rc<SharedArray> a = new_tracked_array(vm->heap);
  vm->collector_owner->next_registration_id = ~uint64_t{0};
  RootedSlot r = scan_slot_roots(vm->collector_owner, slot_of(a));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrorCode::Oom);
}

TEST(ScanTaskRoots, ChecksWhatTheValueReachesBeforeRegistering) {
  auto vm = idle_machine();
  auto stranger = idle_machine();
  Rc<SharedArray> own = new_tracked_array(vm->heap);
  // Lives in the heap throughout: only what a value itself reaches is checked.
  Rc<SharedArray> foreign_holder = new_tracked_array(vm->heap);
  push_slot(foreign_holder, slot_of(new_tracked_array(stranger->heap)));
  auto instance = [](bool complete, const Rc<Heap>& heap, Rc<ArenaEntry>* keep) {
    return instance_slot(complete, heap, Rc<VmIdentityToken>(), keep);
  };
  Rc<ArenaEntry> e1, e2, e3;
  struct Case {
    const char* name;
    Slot value;
    ErrorCode expected;
    bool handle;
  } cases[] = {
      {"number", Slot(Value::number(3)), ErrorCode::Ok, false},
      {"string", Slot(Value::string(*new_string(*vm->heap, "t"))), ErrorCode::Ok, false},
      {"own array", slot_of(own), ErrorCode::Ok, true},
      {"complete instance", instance(true, vm->heap, &e1), ErrorCode::Ok, true},
      {"another heap's array", slot_of(foreign_holder), ErrorCode::Task, false},
      {"another heap's instance", instance(true, stranger->heap, &e2), ErrorCode::Task,
       false},
      {"incomplete instance", instance(false, vm->heap, &e3),
       ErrorCode::UnsupportedOperation, false},
      {"untracked possibility", Slot(Value::shared<Variant::Possibility>(make_rc<Possibility>())),
       ErrorCode::Task, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t records = vm->collector_owner->registrations.size();
    RootedSlot r = scan_task_roots(vm->collector_owner, clone_slot(c.value));
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.ok(), c.expected == ErrorCode::Ok);
    EXPECT_EQ(static_cast<bool>(r.handle), c.handle);
    EXPECT_EQ(vm->collector_owner->registrations.size(), records + (c.handle ? 1 : 0));
    if (r.ok()) {
      EXPECT_EQ(r.slot.value.identity(), c.value.value.identity());
    }
    EXPECT_EQ(vm->collector_owner->mark_arrays.nodes.size(), 0u);
  }
}

TEST(ScanTaskRoots, AGraphHeldByAnotherCollectionGives22) {
  auto vm = idle_machine();
  Rc<SharedArray> a = new_tracked_array(vm->heap);
  HeldElsewhere held(vm->collector_owner->mark_lock);
  RootedSlot r = scan_task_roots(vm->collector_owner, slot_of(a));
  EXPECT_EQ(r.error(), ErrorCode::UnsupportedOperation);
  EXPECT_TRUE(vm->collector_owner->registrations.empty());
}

TEST(GraphStorage, ACollectionThatFreesALargeArrayGivesItsGraphStorageBack) {
  struct Case {
    const char* name;
    bool incremental;
  };
  for (const Case& c : {Case{"collect_garbage", false}, Case{"collect_cycles", true}}) {
    SCOPED_TRACE(c.name);
    auto vm = idle_machine();
    Pair kept_pair = make_cycle(vm->heap);
    Rc<SharedArray> kept = new_tracked_array(vm->heap);
    const uint64_t before = heap_used(*vm->heap);
    Weak<SharedArray> big = new_tracked_array(vm->heap, 100'000).downgrade();
    ASSERT_TRUE(big.alive());  // pinned by its cell until a collection finds it unreachable
    // 100,000 slots reserve 500,000 edges in each of the two graph arrays.
    EXPECT_GT(heap_used(*vm->heap), before + 100'000 * 104 + 2 * 500'000 * 8);
    if (c.incremental) {
      bool done = false;
      for (int i = 0; i < 100'000 && !done; ++i) {
        CyclesOutcome out = collect_cycles(*vm, true);
        ASSERT_FALSE(out.error);
        done = out.completed;
      }
      ASSERT_TRUE(done);
    } else {
      ASSERT_EQ(collect_garbage(*vm), ErrorCode::Ok);
    }
    EXPECT_FALSE(big.alive());
    EXPECT_FALSE(kept_pair.a.alive());
    // Back to what the kept array needs (the freed pair's bytes go too).
    EXPECT_LE(heap_used(*vm->heap), before);
    auto g = vm->collector_owner->mark_lock.lock();
    EXPECT_LT(vm->collector_owner->mark_arrays.edges.capacity(), 1'000u);
  }
}

// ---- Programs that drop containers --------------------------------------------------------------

// 200,000 pairs of arrays that hold each other, each pair dropped when the next is made; with
// `keep`, every pair is chained to the one before, so the memory limit must be reached.
std::string pairs_program(bool keep) {
  std::string text =
      "LOAD_CONST R0 0\nLOAD_CONST R1 200000\nLOAD_CONST R2 1\nLOAD_CONST R3 0\nARRAY_NEW R8 R0 1\n"
      "next:\nCOMPARE R3 < R1 R4\nJUMP_IF_FALSE R4 done\n"
      "ARRAY_NEW R6 R0 2\nARRAY_NEW R7 R0 1\nARRAY_SET R6 R0 R7\nARRAY_SET R7 R0 R6\n";
  if (keep) text += "ARRAY_SET R6 R2 R8\nMOVE R8 R6\n";
  text += "BINARY R3 + R2 R3\nJUMP next\ndone:\nPRINT R3\nHALT\n";
  return text;
}

TEST(DroppedContainers, CyclesAreReclaimedWithinTheMemoryLimit) {
  ProgramRun r = run_text(pairs_program(false), 8 * kMiB);
  ASSERT_EQ(r.code, ErrorCode::Ok) << r.vm->error.message;
  EXPECT_LE(r.vm->heap->peak + r.vm->reserved_bytes, 8 * kMiB);
}

TEST(DroppedContainers, KeptCyclesStillReachTheLimit) {
  ProgramRun r = run_text(pairs_program(true), 8 * kMiB);
  EXPECT_EQ(r.code, ErrorCode::Oom);
}

TEST(DroppedContainers, AContainerHoldingItselfAtTheEndIsFreedWithTheMachine) {
  // Under the leak checker, what the machine leaves behind would be reported at exit.
  Weak<SharedArray> left;
  {
    ProgramRun r = run_text(
        "LOAD_CONST R0 0\nARRAY_NEW R1 R0 1\nARRAY_SET R1 R0 R1\nHALT\n", 8 * kMiB);
    ASSERT_EQ(r.code, ErrorCode::Ok) << r.vm->error.message;
    left = r.vm->frames.back().registers[1].value.share<Variant::Array>().downgrade();
    ASSERT_TRUE(left.alive());
  }
  EXPECT_FALSE(left.alive());
}

TEST(DroppedContainers, OverwrittenArrayIsReclaimed) {
  // A 100-element array (of registers the loop leaves alone) built in one register and
  // overwritten 300,000 times, some 3 GB in all. Tracing each dropped array's elements is
  // charged to the program, so the budget is raised past the default. Under the sanitizers,
  // whose allocator maps and unmaps the collector's growing arrays each time, a tenth of
  // that still passes the limit some forty times over.
#ifdef TUVO_SANITIZED
  constexpr int kArrays = 30'000;
#else
  constexpr int kArrays = 300'000;
#endif
  ProgramRun r = run_text(
      "LOAD_CONST R0 0\nLOAD_CONST R1 " + std::to_string(kArrays) +
          "\nLOAD_CONST R2 1\nLOAD_CONST R3 0\n"
          "next:\nCOMPARE R3 < R1 R4\nJUMP_IF_FALSE R4 done\nARRAY_NEW R5 R10 100\n"
          "BINARY R3 + R2 R3\nJUMP next\ndone:\nHALT\n",
      8 * kMiB, 1'000'000'000);
  ASSERT_EQ(r.code, ErrorCode::Ok) << r.vm->error.message;
  EXPECT_EQ(r.vm->frames.back().registers[3].value.as_number(), kArrays);
}

// Arrays that grow from empty by array_push and are then dropped: 300 of 1,000 elements,
// some 100 KiB charged each and 30 MiB in all, under a 4 MiB limit. Pushing numbers (the packed
// store) or a string (slots), through the loop's fast forms or one instruction at a time
// through the general step (the host call itself). Each push changes the array a pass is
// tracing, so the passes keep restarting; the ARRAY_NEW of the next array collects in full.
// An array made by the array_new host call has no such instruction: there a push that finds
// the heap full collects and tries again.
std::string push_program(bool strings, bool host_new) {
  return std::string("LOAD_CONST R0 0\nLOAD_CONST R1 300\nLOAD_CONST R6 1000\n"
                     "LOAD_CONST R2 1\nLOAD_CONST R3 0\nLOAD_CONST R11 \"text\"\n"
                     "outer:\nCOMPARE R3 < R1 R4\nJUMP_IF_FALSE R4 done\n") +
         (host_new ? "HOST_CALL array_new R0 1 R10\n" : "ARRAY_NEW R10 R0 0\n") +
         "LOAD_CONST R5 0\n"
         "inner:\nCOMPARE R5 < R6 R4\nJUMP_IF_FALSE R4 next\n" +
         (strings ? "" : "MOVE R11 R5\n") +
         "HOST_CALL array_push R10 2 R10\nBINARY R5 + R2 R5\nJUMP inner\n"
         "next:\nBINARY R3 + R2 R3\nJUMP outer\ndone:\nHALT\n";
}

// Runs the machine one instruction at a time, so that none takes a fast form.
ErrorCode run_in_single_steps(Vm& vm) {
  for (;;) {
    const bool ends = vm.code[vm.pc].opcode == Opcode::HALT;
    vm.running = true;
    if (ErrorCode e = interpret_loop(vm, true); e != ErrorCode::Ok || ends) return e;
  }
}

TEST(DroppedContainers, ArraysGrownByPushAreReclaimed) {
  struct Case {
    const char* name;
    bool strings;
    bool single_steps;
    bool host_new;
  };
  for (const Case& c : {Case{"numbers, fast forms", false, false, false},
                        Case{"strings, fast forms", true, false, false},
                        Case{"numbers, general step", false, true, false},
                        Case{"strings, general step", true, true, false},
                        Case{"array_new, numbers, fast forms", false, false, true},
                        Case{"array_new, strings, fast forms", true, false, true},
                        Case{"array_new, numbers, general step", false, true, true},
                        Case{"array_new, strings, general step", true, true, true}}) {
    SCOPED_TRACE(c.name);
    auto vm = machine(assemble_text(push_program(c.strings, c.host_new)));
    ASSERT_EQ(set_memory_limit(*vm, 4 * kMiB), ErrorCode::Ok);
    const ErrorCode code = c.single_steps ? run_in_single_steps(*vm) : run_vm(*vm);
    EXPECT_EQ(code, ErrorCode::Ok) << vm->error.message;
    if (code != ErrorCode::Ok) continue;
    EXPECT_EQ(vm->frames.back().registers[3].value.as_number(), 300);
    const Value& last = vm->frames.back().registers[10].value;
    EXPECT_TRUE(last.is(Variant::Array));
    if (last.is(Variant::Array)) {
      EXPECT_EQ(last.get<Variant::Array>()->object.size(), 1000u);
    }
    EXPECT_LE(vm->heap->peak + vm->reserved_bytes, 4 * kMiB);
  }
}

}  // namespace
}  // namespace tuvo::vm::collector_trigger_test
