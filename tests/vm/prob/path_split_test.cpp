// Splitting execution paths (PATH_SPLIT): plain and real entries, the path limit, the heap
// charge of the split stack, the copy of the frame stack, and programs that split and join.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/values/heap.hpp"
#include "vm/exec/path_entry.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/path_split.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/prob_opcodes.hpp"
#include "vm/exec/register_history.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "prob_values_support.hpp"
#include "vm/collector/collector_support.hpp"

namespace tuvo::vm::path_split_test {
namespace {

using namespace tuvo::vm::prob_testing;

// One machine per test with its pc moved to 5, so a condition that falls through (pc stays 5) can
// be told from one that jumps to the else target the tests pass, 40.
class PathSplitting : public ProbValues {
 protected:
  PathSplitting() { vm_->pc = 5; }
  Slot coin() { return possibility({boolean(true), boolean(false)}); }
  // The heap's limit set to what is in use plus `room` bytes.
  void heap_room(uint64_t room) {
    // The limit is counted from what is in use at the call, so a later call starts from the new
    // use. An assertion failing in this helper ends the helper only, not the test that called it.
    ASSERT_EQ(heap_set_limit(*vm_->heap, heap_used(*vm_->heap) + room), ErrorCode::Ok);
  }
};

// A condition with only one possible outcome still pushes an entry, so the PATH_JOIN that ends the
// branch has something to pop. A condition without alternatives takes the else branch, as false
// does.
TEST_F(PathSplitting, CertainConditionsPushPlainEntries) {
  Slot empty = ok(possibility_slot(*vm_, Possibility{}));
  struct Case {
    const char* name;
    Slot condition;
    bool jumps;
  } cases[] = {
      {"true", boolean(true), false},
      {"false", boolean(false), true},
      {"possibility of true", possibility({boolean(true)}), false},
      {"possibility of false", possibility({boolean(false)}), true},
      {"true of weight 1", distribution({{boolean(true), 1}}), false},
      {"no alternatives", empty, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm_->pc = 5;
    vm_->split_stack.clear();
    // Read after the stack is cleared, so the charge checked below is that of this case's entry
    // alone.
    const uint64_t used = heap_used(*vm_->heap);
    ASSERT_EQ(path_split(*vm_, c.condition, 40), ErrorCode::Ok);
    EXPECT_EQ(vm_->pc, c.jumps ? 40u : 5u);
    EXPECT_EQ(vm_->live_paths, 1u);
    ASSERT_EQ(vm_->split_stack.size(), 1u);
    const PathSplit& e = vm_->split_stack.back();
    EXPECT_FALSE(e.split);
    EXPECT_TRUE(e.saved_frames.empty());
    // A plain entry keeps nothing to go back to: no depth, target, source or saved path count.
    EXPECT_EQ(e.depth + e.else_target + e.source_id + e.saved_live_paths, 0u);
    EXPECT_EQ(e.p_true + e.p_false, 0);
    EXPECT_EQ(heap_used(*vm_->heap), used + kPathSplitRecordBytes);
  }
}

// The probability of a branch is its weight or, without weights, its share of the alternatives.
// True, false, true gives 2/3 and 1/3: a repeated alternative counts each time.
TEST_F(PathSplitting, UncertainConditionsSplit) {
  struct Case {
    const char* name;
    Slot condition;
    double p_true, p_false;
  } cases[] = {
      {"weighted", distribution({{boolean(true), 0.25}, {boolean(false), 0.75}}), 0.25, 0.75},
      {"unweighted", coin(), 0.5, 0.5},
      {"unweighted, true twice of three",
       ok(possibility_slot(*vm_, Possibility{{boolean(true), boolean(false), boolean(true)}, {}, 4})),
       2.0 / 3, 1.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a machine with one live path and an empty split stack. The fixture's
    // constructor does not run again, so the pc is set to 5 once more.
    vm_ = machine(make_chunk({ins(Opcode::HALT)}));
    vm_->pc = 5;
    // A mark in the frame, looked up below in the saved copy.
    vm_->top_frame().registers[3] = num(8);
    const uint64_t used = heap_used(*vm_->heap);
    ASSERT_EQ(path_split(*vm_, c.condition, 40), ErrorCode::Ok);
    EXPECT_EQ(vm_->pc, 5u);  // the true branch runs first
    EXPECT_EQ(vm_->live_paths, 2u);
    ASSERT_EQ(vm_->split_stack.size(), 1u);
    const PathSplit& e = vm_->split_stack.back();
    EXPECT_TRUE(e.split);
    EXPECT_EQ(e.phase, 0);
    EXPECT_DOUBLE_EQ(e.p_true, c.p_true);
    EXPECT_DOUBLE_EQ(e.p_false, c.p_false);
    // The entry remembers which value it split on; the merged paths value later takes the same id.
    EXPECT_EQ(e.source_id, c.condition.value.get<Variant::Possibility>()->id);
    EXPECT_EQ(e.else_target, 40u);
    // The count from before the split, which goes back into live_paths when the branches are
    // merged.
    EXPECT_EQ(e.saved_live_paths, 1u);
    ASSERT_EQ(e.depth, 1u);
    ASSERT_EQ(e.saved_frames.size(), 1u);
    // Filled only by the first join, when the true branch is over.
    EXPECT_TRUE(e.true_frames.empty());
    EXPECT_EQ(e.saved_frames[0].registers[3].value.as_number(), 8);
    const uint64_t registers = vm_->top_frame().registers.size();
    // A split pays for its record and for the saved copy of the frames at 144 bytes a register; a
    // frame of 10 registers would add 1440 bytes.
    EXPECT_EQ(heap_used(*vm_->heap) - used, kPathSplitRecordBytes + 144 * registers);
  }
}

// All cases share one machine, which works only because a refused split leaves the pc, the path
// count and the split stack as they were. The last two rows give too little room: 8 bytes do not
// hold a plain entry, and the record's size plus 8 bytes does not hold the copied frames.
TEST_F(PathSplitting, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Slot condition;
    uint64_t live_paths;
    uint64_t heap_room;
    ErrorCode code;
  } cases[] = {
      {"number", num(1), 1, 1 << 20, ErrorCode::Type},
      {"possibility holding 1", possibility({boolean(true), num(1)}), 1, 1 << 20, ErrorCode::Type},
      {"measured outcome", Slot(Value::distribution(0.5, 0.5)), 1, 1 << 20, ErrorCode::Type},
      {"past the path limit", coin(), 33, 1 << 20, ErrorCode::PathLimit},
      {"plain entry refused", boolean(false), 1, 8, ErrorCode::Oom},
      {"frames refused", coin(), 1, kPathSplitRecordBytes + 8, ErrorCode::Oom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A split doubles the live paths, so 33 would become 66, past the limit of 64.
    vm_->live_paths = c.live_paths;
    heap_room(c.heap_room);
    EXPECT_EQ(path_split(*vm_, c.condition, 40), c.code);
    EXPECT_EQ(vm_->pc, 5u);
    EXPECT_EQ(vm_->live_paths, c.live_paths);
    EXPECT_TRUE(vm_->split_stack.empty());
  }
  // At exactly half the limit a split still goes.
  heap_room(1 << 20);
  // Doubled, this is 64, the limit itself, which is still allowed.
  vm_->live_paths = 32;
  EXPECT_EQ(path_split(*vm_, coin(), 40), ErrorCode::Ok);
  EXPECT_EQ(vm_->live_paths, 64u);
}

TEST_F(PathSplitting, JoinsChargeTheTrueBranchAndGiveEverythingBack) {
  // The branches leave every register equal, so the merge makes no paths value and what the
  // split stack took is all that changes on the heap.
  Slot condition = coin();
  // Taken after the condition is made, so its own memory is not part of the comparison at the end.
  const uint64_t before = heap_used(*vm_->heap);
  ASSERT_EQ(path_split(*vm_, condition, 40), ErrorCode::Ok);
  const uint64_t split = heap_used(*vm_->heap);
  // The first join keeps the true branch's frames: refused, nothing changes.
  heap_room(16);
  // 16 bytes are less than the 144 needed for a single register. The entry stays in phase 0 with
  // no true frames, so the same join can be tried again once there is room.
  EXPECT_EQ(path_join(*vm_, 0), ErrorCode::Oom);
  EXPECT_EQ(vm_->split_stack.back().phase, 0);
  EXPECT_TRUE(vm_->split_stack.back().true_frames.empty());
  EXPECT_EQ(vm_->pc, 5u);
  heap_room(1 << 20);
  ASSERT_EQ(path_join(*vm_, 0), ErrorCode::Ok);
  // The first join does not go on to the next instruction but starts the second branch at its
  // target.
  EXPECT_EQ(vm_->pc, 40u);
  EXPECT_EQ(heap_used(*vm_->heap) - split, 144 * vm_->top_frame().registers.size());
  // The second join merges and pops the entry, giving back the record and both copies of the
  // frames.
  ASSERT_EQ(path_join(*vm_, 0), ErrorCode::Ok);
  EXPECT_TRUE(vm_->split_stack.empty());
  EXPECT_EQ(heap_used(*vm_->heap), before);
  // A plain entry gives its record back when it is popped.
  ASSERT_EQ(path_split(*vm_, boolean(true), 40), ErrorCode::Ok);
  ASSERT_EQ(path_join(*vm_, 0), ErrorCode::Ok);
  EXPECT_EQ(heap_used(*vm_->heap), before);
}

// Copying shares the values and leaves the charge to the caller, who learns the amount from
// frames_charge_bytes.
TEST_F(PathSplitting, FrameCopiesShareValuesAndTakeNoCharge) {
  Frame& top = vm_->top_frame();
  top.registers[2] = arr({num(1)});
  top.histories[2].mode = 1;
  top.histories[2].parameter = 4;
  ASSERT_EQ(history_reserve(*vm_, top.histories[2]), ErrorCode::Ok);
  history_record(top.histories[2], StateSnapshot{BinaryState{0.5, 0, 0}, {}});
  top.return_pc = 9;
  const uint64_t used = heap_used(*vm_->heap);
  std::vector<Frame> copy = copy_frame_stack({vm_->frames.begin(), vm_->frames.end()});
  EXPECT_EQ(heap_used(*vm_->heap), used);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].return_pc, 9u);
  // The same header on both sides means that the array was shared and not cloned.
  EXPECT_EQ(copy[0].registers[2].value.shared_header(), top.registers[2].value.shared_header());
  ASSERT_EQ(copy[0].histories[2].snapshots.size(), 1u);
  EXPECT_EQ(copy[0].histories[2].mode, 1u);
  // The snapshots are copied but the charge is not, so it stays with the machine's own history.
  EXPECT_FALSE(copy[0].histories[2].charge);
  // Registers alone are counted; the snapshot in R2's history adds nothing.
  EXPECT_EQ(frames_charge_bytes(copy), 144 * top.registers.size());
}

// After the true branch clears R1, only the saved frames still reach the cycle. Its members hold
// each other, so dropping those frames is not enough to free them: the end of the machine has to
// collect them as well.
TEST_F(PathSplitting, AMachineEndingInsideASplitFreesWhatOnlyTheSplitHeld) {
  Pair cycle;
  {
    // This reference must end with the block, or it would keep the cycle alive after the machine
    // is gone.
    Rc<SharedArray> kept;
    cycle = make_cycle(vm_->heap, &kept);
    vm_->top_frame().registers[1] = slot_of(kept);
  }
  ASSERT_EQ(path_split(*vm_, coin(), 40), ErrorCode::Ok);
  vm_->top_frame().registers[1] = Slot();  // the true branch drops it; the split keeps it
  EXPECT_TRUE(cycle.a.alive());
  vm_.reset();
  EXPECT_FALSE(cycle.a.alive());
  EXPECT_FALSE(cycle.b.alive());
}

// ---- Programs ---------------------------------------------------------------------------------

struct Ran {
  // Kept after the run so that a test can look at the registers, the split stack and the path
  // count.
  std::unique_ptr<Vm> vm;
  ErrorCode code;
  std::string output;
};

// Assembles and runs a whole program. A memory_limit of 0 leaves the machine's own limit in place;
// any other value is set before the first instruction runs.
Ran run_kept(const std::string& text, uint64_t memory_limit = 0) {
  Ran r;
  r.vm = machine(assemble_text(text));
  if (memory_limit != 0) {
    EXPECT_EQ(set_memory_limit(*r.vm, memory_limit), ErrorCode::Ok);
  }
  capture_output(*r.vm);
  r.code = run_vm(*r.vm);
  r.output = captured_output(*r.vm).value_or("");
  return r;
}

// Leaves an unweighted possibility of true and false in R3. There is no HALT, since each program
// adds its own instructions after it.
const std::string kCoin =
    ".version 5\nLOAD_CONST R0 true\nLOAD_CONST R1 false\nARRAY_NEW R2 R0 2\n"
    "POSSIBILITY_BUILD R2 R3\n";
// A distribution of true 0.25 and false 0.75 in R5.
const std::string kBiased =
    ".version 5\nLOAD_CONST R0 true\nLOAD_CONST R1 0.25\nARRAY_NEW R2 R0 2\n"
    "LOAD_CONST R0 false\nLOAD_CONST R1 0.75\nARRAY_NEW R3 R0 2\n"
    "ARRAY_NEW R4 R2 2\nDISTRIBUTION_BUILD R4 R5\n";

// After the join of a plain entry the run goes on with the next instruction. The true branch
// therefore needs its own HALT, or it would run on into ELSE.
TEST(PathPrograms, CertainSplitsJumpOrFallThrough) {
  for (bool condition : {true, false}) {
    SCOPED_TRACE(condition);
    Ran r = run_kept(std::string(".version 5\nLOAD_CONST R7 9\nLOAD_CONST R0 ") +
                     (condition ? "true" : "false") +
                     "\nPATH_SPLIT R0 ELSE\nPRINT R7\nPATH_JOIN\nHALT\n"
                     "ELSE:\nLOAD_CONST R7 3\nPATH_JOIN\nPRINT R7\nHALT\n");
    EXPECT_EQ(r.code, ErrorCode::Ok);
    EXPECT_EQ(r.output, condition ? "9\n" : "3\n");
    EXPECT_TRUE(r.vm->split_stack.empty());
    EXPECT_EQ(r.vm->live_paths, 1u);
  }
}

TEST(PathPrograms, BranchesMergeIntoWeightedPaths) {
  // The first PATH_JOIN saves R6 = 1 and goes to ELSE with the registers as they were at the
  // split. The second finds R6 = 2, merges the two and goes on to INFO_SAMPLE.
  Ran r = run_kept(kBiased +
                   "LOAD_CONST R7 5\nPATH_SPLIT R5 ELSE\nLOAD_CONST R6 1\nPATH_JOIN\n"
                   "ELSE:\nLOAD_CONST R6 2\nPATH_JOIN\nINFO_SAMPLE R6 R8\nPRINT R8\nHALT\n");
  ASSERT_EQ(r.code, ErrorCode::Ok);
  EXPECT_EQ(r.output, "2\n");
  EXPECT_TRUE(r.vm->split_stack.empty());
  EXPECT_EQ(r.vm->live_paths, 1u);
  const auto& regs = r.vm->top_frame().registers;
  EXPECT_EQ(regs[7].value.as_number(), 5);  // equal on both branches
  ASSERT_TRUE(regs[6].value.is(Variant::Paths));
  const PathSet& set = *regs[6].value.get<Variant::Paths>();
  EXPECT_EQ(set.id, regs[5].value.get<Variant::Possibility>()->id);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[0].value.value.as_number(), 1);
  EXPECT_EQ(set.entries[0].weight, 0.25);
  EXPECT_EQ(set.entries[0].branch, std::optional<bool>(true));
  EXPECT_EQ(set.entries[1].value.value.as_number(), 2);
  EXPECT_EQ(set.entries[1].weight, 0.75);
  EXPECT_EQ(set.entries[1].branch, std::optional<bool>(false));
}

// Six splits make 2, 4, 8, 16, 32 and 64 paths. The seventh would make 128 and is refused, which
// is why both runs end with 64 paths and six entries.
TEST(PathPrograms, TheSeventhNestedSplitPassesTheLimit) {
  for (int splits : {6, 7}) {
    SCOPED_TRACE(splits);
    std::string text = kCoin;
    for (int i = 0; i < splits; ++i) text += "PATH_SPLIT R3 E" + std::to_string(i) + "\n";
    text += "LOAD_CONST R9 1\n";
    // All else labels stand at the same place, just before HALT. No PATH_JOIN runs, so no second
    // branch starts and the entries are still there at the end.
    for (int i = 0; i < splits; ++i) text += "E" + std::to_string(i) + ":\n";
    Ran r = run_kept(text + "HALT\n");
    EXPECT_EQ(r.code, splits == 6 ? ErrorCode::Ok : ErrorCode::PathLimit);
    EXPECT_EQ(r.vm->live_paths, 64u);
    EXPECT_EQ(r.vm->split_stack.size(), 6u);
  }
}

// The condition is certain, so the path count stays at 1 and cannot stop the loop. Each round
// leaves one more plain entry, until the heap refuses its record.
TEST(PathPrograms, SplittingWithoutJoinsRunsOutOfMemory) {
  Ran r = run_kept(".version 5\nLOAD_CONST R0 true\nTOP:\nPATH_SPLIT R0 TOP\nJUMP TOP\nHALT\n",
                   1 << 20);
  EXPECT_EQ(r.code, ErrorCode::Oom);
  // Shows that the loop went round many times before it was refused.
  EXPECT_GT(r.vm->split_stack.size(), 100u);
  EXPECT_LE(r.vm->split_stack.size() * kPathSplitRecordBytes, uint64_t{1} << 20);
}

}  // namespace
}  // namespace tuvo::vm::path_split_test
