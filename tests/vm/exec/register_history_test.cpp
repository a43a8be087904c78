// Register histories: HISTORY_CONFIG and its trimming modes, PREVIOUS, CHANGE and VELOCITY,
// the history travelling with MOVE and staying put under other writes. States are written
// through the state write, as the state-building opcodes do.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "vm/exec/frames.hpp"
#include "vm/values/heap.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::register_history_test {
namespace {

using namespace tuvo::vm::testing;

// A machine whose entry frame has R0 (the state register), R1 (the parameter) and R2 (the
// destination), run one instruction at a time through the general step.
class HistoryOpcodes : public ::testing::Test {
 protected:
  // No test of this fixture calls run_vm, so the chunk only supplies a machine with an entry
  // frame. The tests pass their own instructions to execute_instruction one by one. The -7 in R2
  // is read back after refused instructions to show that the destination was not written.
  HistoryOpcodes() {
    vm_ = machine(make_chunk({ins(Opcode::MOVE, 3, 3), ins(Opcode::HALT)}));
    frame().registers[2] = Slot(Value::number(-7));  // the destination's old value
  }

  // Looks the frame up on each call, so the helpers keep no reference to it between instructions.
  Frame& frame() { return vm_->frames.back(); }
  RegisterHistory& history(uint32_t r = 0) { return frame().histories[r]; }
  const Value& reg(uint32_t r) { return frame().registers[r].value; }

  // Writes R0 through write_state_register, so a snapshot is recorded whenever R0's history is on.
  // Without a timestamp or source the metadata stays a null Rc; otherwise the bits in present tell
  // which fields are set. The ASSERT inside ends only this helper, not the calling test.
  void write(double p, std::optional<double> timestamp = std::nullopt, const char* source = nullptr) {
    Rc<StateMetadata> meta;
    if (timestamp || source) {
      meta = make_rc<StateMetadata>();
      if (timestamp) {
        meta->present |= StateMetadata::kTimestamp;
        meta->timestamp = *timestamp;
      }
      if (source) {
        meta->present |= StateMetadata::kSource;
        meta->source = arc_str_from(source);
      }
    }
    ASSERT_EQ(write_state_register(*vm_, 0, BinaryState{p, 0, 0}, std::move(meta)), ErrorCode::Ok);
  }

  // Overwrites R1 with the parameter, then runs HISTORY_CONFIG on R0 with the mode as third
  // operand. The code is returned rather than asserted, because several tests expect a refusal.
  ErrorCode config(double parameter, uint32_t mode) {
    frame().registers[1] = Slot(Value::number(parameter));
    return execute_instruction(*vm_, ins(Opcode::HISTORY_CONFIG, 0, 1, mode));
  }
  // PREVIOUS, CHANGE and VELOCITY share one operand shape: the register whose history is read,
  // then the destination.
  ErrorCode read(Opcode op) { return execute_instruction(*vm_, ins(op, 0, 2)); }

  // Lists the kept snapshots oldest first, so comparing the whole vector checks both which ones
  // survived and their order.
  std::vector<double> probabilities() {
    std::vector<double> out;
    for (const StateSnapshot& s : history().snapshots) out.push_back(s.state.p);
    return out;
  }

  std::unique_ptr<Vm> vm_;
};

TEST_F(HistoryOpcodes, ConfigRefusals) {
  struct Case {
    const char* name;
    bool state;
    double parameter;
    uint32_t mode;
    ErrorCode code;
  } cases[] = {{"non-state register", false, 2, 1, ErrorCode::History},
               {"parameter 0", true, 0, 1, ErrorCode::History},
               {"parameter -1", true, -1, 1, ErrorCode::History},
               {"mode 3", true, 2, 3, ErrorCode::History},
               {"NaN passes", true, std::nan(""), 2, ErrorCode::Ok},
               {"mode 0 records nothing", true, 1, 0, ErrorCode::Ok}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // R0 goes back to a plain number, so that the case without a state cannot meet one; the other
    // cases then write 0.5 over it.
    frame().registers[0] = Slot(Value::number(1));
    // The history is emptied before the write, or the snapshot taken by the accepted mode 2 case
    // would still be counted in the mode 0 case after it.
    reset_history(history());
    if (c.state) write(0.5);
    EXPECT_EQ(config(c.parameter, c.mode), c.code);
    // A refused configuration must leave the mode at 0 instead of storing the bad request.
    EXPECT_EQ(history().mode, c.code == ErrorCode::Ok ? c.mode : 0u);
    // Accepting mode 1 or 2 records the register's current state at once, hence one snapshot
    // without a further write.
    EXPECT_EQ(history().snapshots.size(), c.code == ErrorCode::Ok && c.mode != 0 ? 1u : 0u);
  }
}

TEST_F(HistoryOpcodes, CountModeKeepsTheNewestAndPreviousCarriesMetadata) {
  // A fractional count is cut down to a whole one: 2.7 keeps two snapshots, just as 2 does.
  for (double parameter : {2.0, 2.7}) {
    SCOPED_TRACE(parameter);
    reset_history(history());
    // Written before the history is on, 0.1 enters it only through the configuration. The writes
    // of 0.2 and 0.3 then make three snapshots, and the oldest, 0.1, is dropped.
    write(0.1);
    ASSERT_EQ(config(parameter, 1), ErrorCode::Ok);
    write(0.2, 4.0, "sensor");
    write(0.3);
    EXPECT_EQ(probabilities(), (std::vector<double>{0.2, 0.3}));
    // PREVIOUS gives the snapshot before the newest, so 0.2 and not the current 0.3. Only the 0.2
    // write had metadata, so finding it in R2 shows that it came from that same snapshot.
    ASSERT_EQ(read(Opcode::PREVIOUS), ErrorCode::Ok);
    ASSERT_TRUE(reg(2).is(Variant::State));
    EXPECT_EQ(reg(2).as_state().p, 0.2);
    const StateMetadata* meta = reg(2).state_metadata();
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->present, StateMetadata::kTimestamp | StateMetadata::kSource);
    EXPECT_EQ(meta->timestamp, 4.0);
    EXPECT_EQ(meta->source->view(), "sensor");
  }
}

TEST_F(HistoryOpcodes, TimeWindowDropsOnlyOlderTimestampedSnapshots) {
  write(0.1, 0.0);
  ASSERT_EQ(config(10, 2), ErrorCode::Ok);
  write(0.2, 5.0);
  // With a window of 10, the write at 12 keeps timestamps from 2 on: the snapshot at 0 goes and
  // the one at 5 stays.
  write(0.3, 12.0);
  EXPECT_EQ(probabilities(), (std::vector<double>{0.2, 0.3}));
  write(0.4);  // no timestamp: nothing removed
  EXPECT_EQ(probabilities(), (std::vector<double>{0.2, 0.3, 0.4}));
}

TEST_F(HistoryOpcodes, ChangeAndVelocity) {
  write(0.2, 1.0);
  ASSERT_EQ(config(5, 1), ErrorCode::Ok);
  EXPECT_EQ(read(Opcode::CHANGE), ErrorCode::History);  // one snapshot
  EXPECT_EQ(read(Opcode::PREVIOUS), ErrorCode::History);
  EXPECT_EQ(reg(2).as_number(), -7);
  write(0.6, 3.0);
  ASSERT_EQ(read(Opcode::CHANGE), ErrorCode::Ok);
  // The change is newest minus previous, 0.6 - 0.2 = 0.4, compared with a tolerance because these
  // decimals have no exact binary form.
  EXPECT_NEAR(reg(2).as_number(), 0.4, 1e-12);
  ASSERT_EQ(read(Opcode::VELOCITY), ErrorCode::Ok);
  // Velocity divides the change by the time between the two snapshots: 0.4 / (3 - 1) = 0.2.
  EXPECT_NEAR(reg(2).as_number(), 0.2, 1e-12);

  // CHANGE and VELOCITY have overwritten R2, so the old value is put back before the refusals are
  // checked.
  frame().registers[2] = Slot(Value::number(-7));
  for (std::optional<double> t : {std::optional<double>(3.0), std::optional<double>(2.0),
                                  std::optional<double>()}) {
    write(0.7, t);  // equal, earlier or missing timestamp
    EXPECT_EQ(read(Opcode::VELOCITY), ErrorCode::History);
    EXPECT_EQ(reg(2).as_number(), -7);
    // Makes 0.6 at time 3 the newest snapshot again, so the next pass also measures its timestamp
    // against 3.
    write(0.6, 3.0);
  }
}

TEST_F(HistoryOpcodes, KeptSnapshotsAreChargedWhileKept) {
  write(0.1);
  // Taken once the state is already in R0, so later differences are the charges of snapshots
  // alone.
  const uint64_t before = heap_used(*vm_->heap);
  ASSERT_EQ(config(2, 1), ErrorCode::Ok);
  EXPECT_EQ(heap_used(*vm_->heap) - before, kHistorySnapshotBytes);
  write(0.2);
  write(0.3);  // trimmed to two: the charge follows
  EXPECT_EQ(heap_used(*vm_->heap) - before, 2 * kHistorySnapshotBytes);
  reset_history(history());  // as dropping the frame does
  EXPECT_EQ(heap_used(*vm_->heap), before);
}

TEST_F(HistoryOpcodes, AFullHeapRefusesTheStateWriteAndChangesNothing) {
  write(0.1);
  ASSERT_EQ(config(5, 1), ErrorCode::Ok);
  // The limit equals what is in use, so any further charge fails. The history holds one of five
  // snapshots, so the next write has to add one and cannot make room by trimming.
  ASSERT_EQ(set_memory_limit(*vm_, memory_in_use(*vm_)), ErrorCode::Ok);
  const uint64_t transitions = vm_->state_transitions;
  EXPECT_EQ(write_state_register(*vm_, 0, BinaryState{0.9, 0, 0}, {}), ErrorCode::Oom);
  // The refusal has to come before any effect: register, history and transition count all keep
  // their earlier values.
  EXPECT_EQ(reg(0).as_state().p, 0.1);
  EXPECT_EQ(probabilities(), (std::vector<double>{0.1}));
  EXPECT_EQ(vm_->state_transitions, transitions);
  // HISTORY_CONFIG records too, and is refused alike.
  EXPECT_EQ(config(5, 1), ErrorCode::Oom);
  EXPECT_EQ(probabilities(), (std::vector<double>{0.1}));
  // A register without history takes no charge.
  EXPECT_EQ(write_state_register(*vm_, 4, BinaryState{0.9, 0, 0}, {}), ErrorCode::Ok);
}

// MOVE carries the history and LOAD_CONST of a number leaves it, through the loop's fast
// forms and through the general step alike.
TEST(HistoryRun, MoveCarriesItAndOtherWritesLeaveIt) {
  // PREVIOUS reads R1, which has a history only if MOVE brought it along. CHANGE reads R0 after
  // LOAD_CONST has put 9 there, so it works only if that write left the snapshots in place.
  auto chunk = make_chunk({ins(Opcode::MOVE, 1, 0), ins(Opcode::PREVIOUS, 1, 2),
                           ins(Opcode::LOAD_CONST, 0, 0, 0, 0), ins(Opcode::CHANGE, 0, 3),
                           ins(Opcode::HALT)},
                          {Constant::number(9)});
  for (bool general : {false, true}) {
    SCOPED_TRACE(general);
    auto vm = machine(chunk);
    if (general) vm->instance_count = 1'000'000;  // keeps every instruction on the general step
    Frame& f = vm->frames.back();
    f.registers[5] = Slot(Value::number(2));
    // Setting the fields directly records nothing, unlike HISTORY_CONFIG, so the two writes below
    // give exactly the snapshots 0.25 and 0.75.
    f.histories[0].mode = 1;
    f.histories[0].parameter = 3;
    ASSERT_EQ(write_state_register(*vm, 0, BinaryState{0.25, 0, 0}, {}), ErrorCode::Ok);
    ASSERT_EQ(write_state_register(*vm, 0, BinaryState{0.75, 0, 0}, {}), ErrorCode::Ok);
    ASSERT_EQ(run_vm(*vm), ErrorCode::Ok);
    Frame& g = vm->frames.back();
    ASSERT_TRUE(g.registers[2].value.is(Variant::State));
    EXPECT_EQ(g.registers[2].value.as_state().p, 0.25);
    EXPECT_EQ(g.registers[0].value.as_number(), 9);
    EXPECT_EQ(g.histories[0].snapshots.size(), 2u);
    // 0.75 - 0.25, computed from the history although R0 itself now holds a number.
    EXPECT_EQ(g.registers[3].value.as_number(), 0.5);
  }
}

TEST(HistoryRun, AMoveOfAHistoryIntoAFullHeapFails) {
  auto chunk = make_chunk({ins(Opcode::MOVE, 1, 0), ins(Opcode::HALT)});
  for (bool general : {false, true}) {
    SCOPED_TRACE(general);
    auto vm = machine(chunk);
    if (general) vm->instance_count = 1'000'000;
    Frame& f = vm->frames.back();
    f.histories[0].mode = 1;
    f.histories[0].parameter = 3;
    ASSERT_EQ(write_state_register(*vm, 0, BinaryState{0.25, 0, 0}, {}), ErrorCode::Ok);
    f.registers[1] = Slot(Value::number(3));
    // Eight spare bytes are too few for the charge of the one snapshot that MOVE has to copy.
    ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 8), ErrorCode::Ok);
    EXPECT_EQ(run_vm(*vm), ErrorCode::Oom);
    Frame& g = vm->frames.back();
    // The failed MOVE leaves both halves of the destination alone: the old number stays and no
    // snapshot arrives.
    EXPECT_EQ(g.registers[1].value.as_number(), 3);
    EXPECT_TRUE(g.histories[1].snapshots.empty());
  }
}

// CALL hands the argument's history to the callee with a charge of its own; a heap that
// cannot take it refuses the call with 16 and no frame is pushed. Both routes agree.
TEST(HistoryRun, CallCarriesTheHistoryWithItsOwnCharge) {
  // main calls function 1 with R0 as its single argument and takes the result in R1. f starts at
  // instruction 2 and returns the PREVIOUS of its parameter, which needs the caller's two
  // snapshots.
  auto chunk = make_chunk({ins(Opcode::CALL, 1, 1, 0, 1), ins(Opcode::HALT),
                           ins(Opcode::PREVIOUS, 0, 1), ins(Opcode::RETURN, 1)},
                          {}, {FunctionInfo{"main", 0, 4, 0}, FunctionInfo{"f", 2, 2, 1}});
  for (bool general : {false, true}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "general " << general << " full " << full);
      auto vm = machine(chunk);
      if (general) vm->instance_count = 1'000'000;
      Frame& f = vm->frames.back();
      f.histories[0].mode = 1;
      f.histories[0].parameter = 3;
      ASSERT_EQ(write_state_register(*vm, 0, BinaryState{0.25, 0, 0}, {}), ErrorCode::Ok);
      ASSERT_EQ(write_state_register(*vm, 0, BinaryState{0.75, 0, 0}, {}), ErrorCode::Ok);
      if (full) {
        ASSERT_EQ(set_memory_limit(*vm, memory_in_use(*vm) + 8), ErrorCode::Ok);
      }
      // Read after the setup and just before the run, so both outcomes can be held to the same
      // figure: a refused call leaves no partial charge behind.
      const uint64_t before = heap_used(*vm->heap);
      ErrorCode e = run_vm(*vm);
      if (full) {
        EXPECT_EQ(e, ErrorCode::Oom);
        EXPECT_EQ(vm->frames.size(), 1u);
        EXPECT_EQ(heap_used(*vm->heap), before);
        continue;
      }
      ASSERT_EQ(e, ErrorCode::Ok);
      Frame& g = vm->frames.back();
      ASSERT_TRUE(g.registers[1].value.is(Variant::State));
      EXPECT_EQ(g.registers[1].value.as_state().p, 0.25);
      EXPECT_EQ(heap_used(*vm->heap), before);  // the callee's copy went with its frame
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::register_history_test
