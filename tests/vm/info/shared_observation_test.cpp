// Observing shared cells, their history, and waiting on them: replay in order of at, the
// checks on at and on repeated observations, errors that leave a cell unchanged, the
// runtime host's cells, and waits that end by a commit, a revoke, a time-out or a cancel.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "platform/wake_word.hpp"
#include "vm/info/shared_cells.hpp"
#include "vm/info/shared_copy.hpp"
#include "vm/info/shared_observation.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "shared_cell_fixture.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::testing::shared_observation_test {
namespace {

class SharedObservationTest : public SharedCellTest {
 protected:
  SharedObservationTest() { use_recording_observe(); }

  struct Caps {
    Slot admin, reader, observer;
  };
  Caps cell_over(Slot value) {
    Caps c;
    c.admin = root(std::move(value));
    c.reader = granted(c.admin, "read");
    c.observer = granted(c.admin, "observe");
    return c;
  }
  double observe(const Slot& cap, Slot value, double at) {
    return number("shared_observe", {cap, std::move(value), num(at)});
  }
  std::string at_json(const Slot& cap, double at) {
    Slot out;
    EXPECT_EQ(call("shared_at", {cap, num(at)}, &out), ErrorCode::Ok);
    return json(out);
  }
};

TEST_F(SharedObservationTest, AFreshCellReadsAsItsBase) {
  Caps c = cell_over(num(5));
  EXPECT_EQ(number("shared_revision", {c.reader}), 0);
  EXPECT_EQ(number("shared_revision", {c.admin}), 0);  // no right needed
  EXPECT_EQ(snapshot_json(c.reader), "5");
  EXPECT_EQ(at_json(c.reader, 0), "5");
  EXPECT_EQ(at_json(c.reader, 1e15), "5");
}

TEST_F(SharedObservationTest, ObservationsApplyInOrderOfAtWhateverTheirArrival) {
  Caps late_first = cell_over(num(0));
  const double r1 = observe(late_first.observer, num(5), 5);
  const double r2 = observe(late_first.observer, num(3), 3);
  EXPECT_GT(r2, r1);
  EXPECT_EQ(number("shared_revision", {late_first.reader}), r2);
  Caps in_order = cell_over(num(0));
  observe(in_order.observer, num(3), 3);
  observe(in_order.observer, num(5), 5);
  EXPECT_EQ(snapshot_json(late_first.reader), "[[0,3],5]");
  EXPECT_EQ(snapshot_json(in_order.reader), "[[0,3],5]");

  EXPECT_EQ(at_json(late_first.reader, 4), "[0,3]");
  EXPECT_EQ(at_json(late_first.reader, 3), "[0,3]");
  EXPECT_EQ(at_json(late_first.reader, 2), "0");
  EXPECT_EQ(at_json(late_first.reader, 9), "[[0,3],5]");

  const SharedCell& cell = *capability(late_first.admin).cell;
  ASSERT_EQ(cell.observations.size(), 2u);
  EXPECT_EQ(cell.observations[0].at, 5);  // commit order
  EXPECT_EQ(cell.observations[0].sequence, 1u);
  ASSERT_EQ(cell.history->states.size(), 2u);
  EXPECT_EQ(cell.history->states[0].at, 3);  // at order
  EXPECT_EQ(cell.history->states[0].sequence, 2u);
  EXPECT_EQ(cell.next_observation_sequence, 3u);
  EXPECT_EQ(cell.wait_word.load(), 2u);
}

TEST_F(SharedObservationTest, TheSameAtAcceptsOnlyAnEqualValue) {
  Caps c = cell_over(num(0));
  const double r = observe(c.observer, num(1), 4);
  const uint64_t mutations = vm().heap->mutations.load();
  EXPECT_EQ(observe(c.observer, num(1), 4), r);  // equal: the current revision, no change
  EXPECT_EQ(vm().heap->mutations.load(), mutations);
  EXPECT_EQ(call("shared_observe", {c.observer, num(2), num(4)}), ErrorCode::Conflict);
  // Arrays compare by identity, so an equal-looking array is a different value.
  EXPECT_EQ(call("shared_observe", {c.observer, array({num(1)}), num(4)}), ErrorCode::Conflict);
  EXPECT_EQ(capability(c.admin).cell->observations.size(), 1u);
  EXPECT_EQ(number("shared_revision", {c.reader}), r);
}

TEST_F(SharedObservationTest, RightsAndNumberArguments) {
  Caps c = cell_over(num(0));
  EXPECT_EQ(call("shared_observe", {c.reader, num(1), num(1)}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_observe", {c.admin, num(1), num(1)}), ErrorCode::Capability);
  EXPECT_EQ(call("shared_snapshot", {c.observer}), ErrorCode::Capability);
  const struct {
    const char* what;
    Slot at;
    ErrorCode code;
  } cases[] = {
      {"largest whole", num(9007199254740991.0), ErrorCode::Ok},
      {"negative zero", num(-0.0), ErrorCode::Ok},
      {"one past", num(9007199254740992.0), ErrorCode::Type},
      {"negative", num(-1), ErrorCode::Type},
      {"fraction", num(1.5), ErrorCode::Type},
      {"infinite", num(INFINITY), ErrorCode::Type},
      {"not a number", num(NAN), ErrorCode::Type},
      {"a string", str("1"), ErrorCode::Type},
  };
  double value = 10;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.what);
    EXPECT_EQ(call("shared_observe", {c.observer, num(value++), c2.at}), c2.code);
    EXPECT_EQ(call("shared_at", {c.reader, c2.at}), c2.code);
    EXPECT_EQ(call("shared_wait", {c.reader, c2.at, num(1)}) == ErrorCode::Type,
              c2.code == ErrorCode::Type);
  }
  EXPECT_EQ(call("shared_observe", {num(1), num(1), num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("shared_observe", {c.observer, num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("shared_wait", {c.reader, num(0), num(-1)}), ErrorCode::Type);
  EXPECT_EQ(call("shared_wait", {num(0), num(0), num(0)}), ErrorCode::Type);
}

TEST_F(SharedObservationTest, AFailedObservationLeavesTheCellAsItWas) {
  Caps c = cell_over(num(0));
  const double r = observe(c.observer, num(1), 1);
  const SharedCell& cell = *capability(c.admin).cell;
  const uint32_t word = cell.wait_word.load();
  // The observation step's refusal is returned unchanged.
  EXPECT_EQ(call("shared_observe", {c.observer, str("refuse"), num(2)}),
            ErrorCode::InvalidConditioning);
  // The replay reapplies every observation: one refused among them fails the new one too.
  EXPECT_EQ(call("shared_observe", {c.observer, str("refuse"), num(0)}),
            ErrorCode::InvalidConditioning);
  // The grown lists cannot be paid for.
  ASSERT_EQ(set_memory_limit(vm(), heap_used(*vm().heap)), ErrorCode::Ok);
  EXPECT_EQ(call("shared_observe", {c.observer, num(2), num(2)}), ErrorCode::Oom);
  ASSERT_EQ(set_memory_limit(vm(), kDefaultMemoryLimit), ErrorCode::Ok);
  // A cancelled machine gives up before its replay.
  vm().cancel_flag->raise();
  EXPECT_EQ(call("shared_observe", {c.observer, num(2), num(2)}), ErrorCode::Cancelled);
  vm().cancel_flag->set.store(false);

  EXPECT_EQ(cell.observations.size(), 1u);
  EXPECT_EQ(cell.history->states.size(), 1u);
  EXPECT_EQ(cell.history->revision, r);
  EXPECT_EQ(cell.wait_word.load(), word);
  EXPECT_EQ(snapshot_json(c.reader), "[0,1]");
}

// The machine's own observation route: a cell over a plain value takes two-element arrays,
// a possibility takes one of its alternatives.
TEST_F(SharedObservationTest, TheMachinesRouteAdmitsArraysAndAlternatives) {
  vm().prob_services = nullptr;
  Caps plain = cell_over(array({num(1), num(2)}));
  observe(plain.observer, array({num(3), num(4)}), 5);
  observe(plain.observer, array({num(5), num(6)}), 2);
  EXPECT_EQ(snapshot_json(plain.reader), "[3,4]");
  EXPECT_EQ(at_json(plain.reader, 4), "[5,6]");
  EXPECT_EQ(at_json(plain.reader, 1), "[1,2]");
  EXPECT_EQ(call("shared_observe", {plain.observer, num(7), num(7)}),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(call("shared_observe", {plain.observer, array({num(7)}), num(7)}),
            ErrorCode::InvalidParameters);

  Possibility p;
  p.alternatives = {num(1), num(2), num(3)};
  p.id = vm().next_dependency_id++;
  SlotResult made = possibility_slot(vm(), std::move(p));
  ASSERT_TRUE(made.ok());
  Caps choice = cell_over(made.slot);
  const double r = observe(choice.observer, num(2), 1);
  EXPECT_EQ(snapshot_json(choice.reader), "2");
  EXPECT_EQ(observe(choice.observer, num(2), 1), r);
  EXPECT_EQ(call("shared_observe", {choice.observer, num(3), num(1)}), ErrorCode::Conflict);
  // Replayed before the observation at 1, 4 meets the possibility: none of its alternatives.
  EXPECT_EQ(call("shared_observe", {choice.observer, num(4), num(0)}),
            ErrorCode::InvalidConditioning);
  // After it, the state is the plain value 2, which takes only two-element arrays.
  EXPECT_EQ(call("shared_observe", {choice.observer, num(4), num(2)}),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(capability(choice.admin).cell->observations.size(), 1u);
  EXPECT_EQ(number("shared_revision", {choice.reader}), r);
}

TEST_F(SharedObservationTest, TheReplayObservesACopyMarkedShared) {
  Caps c = cell_over(num(0));
  observe(c.observer, num(1), 1);
  const SharedCell& cell = *capability(c.admin).cell;
  const Slot& state = cell.history->states[0].value;
  ASSERT_TRUE(state.information);
  EXPECT_NE(state.information.get(), cell.base_value.information.get());
  EXPECT_EQ(state.information->state.shared, 1u);
  EXPECT_EQ(state.information->state.information_id,
            cell.base_value.information->state.information_id);
  EXPECT_EQ(cell.base_value.information->state.shared, 0u);  // the base is never changed
  EXPECT_EQ(json(cell.base_value), "0");
}

TEST_F(SharedObservationTest, ARuntimeCellGainsAHistoryAtItsFirstCommit) {
  Rc<SharedCapability> made = new_runtime_cell();
  Slot admin(Value::shared<Variant::SharedCapability>(made));
  Slot reader = granted(admin, "read");
  Slot observer = granted(admin, "observe");
  EXPECT_EQ(capability(reader).id, 0u);  // its grants count from 0
  EXPECT_EQ(number("shared_revision", {reader}), 0);
  EXPECT_EQ(snapshot_json(reader), "null");
  EXPECT_EQ(at_json(reader, 3), "null");
  EXPECT_EQ(call("shared_wait", {reader, num(0), num(1)}), ErrorCode::Timeout);

  // The base carries no record: the observation step is handed the copy as it is, and its
  // refusal is the call's.
  EXPECT_EQ(call("shared_observe", {observer, num(1), num(1)}), ErrorCode::Format);
  EXPECT_FALSE(made->cell->history.has_value());

  // A base with a record (as the runtime host may set) is observed and gets a history.
  made->cell->base_value = ok("information_new", {num(0)});
  const double r = observe(observer, num(1), 1);
  ASSERT_TRUE(made->cell->history.has_value());
  EXPECT_EQ(made->cell->history->revision, r);
  EXPECT_EQ(made->cell->observations[0].sequence, 0u);
  EXPECT_EQ(snapshot_json(reader), "[0,1]");
  made->cell->capabilities.clear();  // nothing else breaks this loop for a runtime cell
}

// ---- Waiting -------------------------------------------------------------------------------

TEST_F(SharedObservationTest, WaitReturnsAtOnceWhenTheRevisionIsPast) {
  Caps c = cell_over(num(0));
  const double r = observe(c.observer, num(1), 1);
  Slot out;
  ASSERT_EQ(call("shared_wait", {c.reader, num(r - 1), num(0)}, &out), ErrorCode::Ok);
  EXPECT_EQ(json(out), "[0,1]");
  EXPECT_EQ(call("shared_wait", {c.observer, num(r - 1), num(0)}), ErrorCode::Capability);
}

TEST_F(SharedObservationTest, WaitTimesOutWithoutACommit) {
  Caps c = cell_over(num(0));
  const uint64_t start = platform::monotonic_nanoseconds();
  EXPECT_EQ(call("shared_wait", {c.reader, num(0), num(50)}), ErrorCode::Timeout);
  EXPECT_GE(platform::monotonic_nanoseconds() - start, 50'000'000u);
}

// Runs `body` on a thread of its own while the test's machine waits; joined on every path.
class Beside {
 public:
  explicit Beside(std::function<void()> body) : thread_(std::move(body)) {}
  ~Beside() { thread_.join(); }

 private:
  std::thread thread_;
};

// Bounded: gives up after about five seconds.
void await_sleepers(const std::atomic<bool>& started) {
  for (int i = 0; i < 500 && !started.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(SharedObservationTest, ACommitWakesAWaiter) {
  Caps c = cell_over(num(0));
  auto observer_vm = machine(make_chunk({ins(Opcode::HALT)}));
  observer_vm->prob_services = &recording_services();
  std::atomic<bool> started{false};
  Slot observer = c.observer;
  Slot result;
  {
    Beside commit([&] {
      await_sleepers(started);
      Slot args[] = {observer, num(1), num(1)};
      Slot r;
      EXPECT_EQ(info::shared_observe(*observer_vm, args, 3, r), ErrorCode::Ok);
    });
    started = true;
    EXPECT_EQ(call("shared_wait", {c.reader, num(0), num(0)}, &result), ErrorCode::Ok);
  }
  EXPECT_EQ(json(result), "[0,1]");
}

TEST_F(SharedObservationTest, ARevokeWakesTheWaiterWithCapability) {
  Caps c = cell_over(num(0));
  std::atomic<bool> started{false};
  Slot reader = c.reader;
  {
    Beside revoke([&] {
      await_sleepers(started);
      revoke_capability(capability(reader));
    });
    started = true;
    EXPECT_EQ(call("shared_wait", {c.reader, num(0), num(0)}), ErrorCode::Capability);
  }
}

TEST_F(SharedObservationTest, ACancelEndsAWaitWithoutADeadline) {
  Caps c = cell_over(num(0));
  std::atomic<bool> started{false};
  Rc<CancelFlag> flag = vm().cancel_flag;
  {
    Beside cancel([&] {
      await_sleepers(started);
      flag->raise();
    });
    started = true;
    EXPECT_EQ(call("shared_wait", {c.reader, num(0), num(0)}), ErrorCode::Cancelled);
  }
}

// ---- Several machines ----------------------------------------------------------------------

TEST_F(SharedObservationTest, TwoMachinesObserveOneCellAtOnce) {
  Caps c = cell_over(num(0));
  std::unique_ptr<Vm> machines[2] = {machine(make_chunk({ins(Opcode::HALT)})),
                                     machine(make_chunk({ins(Opcode::HALT)}))};
  double revisions[2] = {0, 0};
  {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      machines[i]->prob_services = &recording_services();
      // Each machine holds its own copy of the capability value.
      Slot cap;
      ASSERT_EQ(copy_shared_fresh(*machines[i], c.observer, cap), ErrorCode::Ok);
      threads.emplace_back([&, i, cap] {
        ++ready;
        for (int k = 0; k < 1000 && ready.load() < 2; ++k) std::this_thread::yield();
        Slot args[] = {cap, Slot(Value::number(i + 1)), Slot(Value::number(10 * (i + 1)))};
        Slot r;
        EXPECT_EQ(info::shared_observe(*machines[i], args, 3, r), ErrorCode::Ok);
        revisions[i] = r.value.as_number();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_NE(revisions[0], revisions[1]);
  const SharedCell& cell = *capability(c.admin).cell;
  ASSERT_EQ(cell.history->states.size(), 2u);
  EXPECT_EQ(cell.history->states[0].at, 10);
  EXPECT_EQ(cell.history->states[1].at, 20);
  EXPECT_EQ(snapshot_json(c.reader), "[[0,1],2]");
  EXPECT_EQ(number("shared_revision", {c.reader}), std::max(revisions[0], revisions[1]));
}

TEST_F(SharedObservationTest, StressOfObserversWaitersAndGrants) {
  Caps c = cell_over(num(0));
  constexpr int kObservers = 4;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<Vm>> machines;
  for (int i = 0; i < kObservers + 3; ++i) {
    machines.push_back(machine(make_chunk({ins(Opcode::HALT)})));
    machines.back()->prob_services = &recording_services();
  }
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kObservers; ++i) {
    threads.emplace_back([&, i] {
      Vm& m = *machines[i];
      for (int k = 0; k < kRounds; ++k) {
        Slot args[] = {c.observer, Slot(Value::number(k)),
                       Slot(Value::number(static_cast<double>(k * kObservers + i)))};
        Slot r;
        const ErrorCode e = info::shared_observe(m, args, 3, r);
        EXPECT_TRUE(e == ErrorCode::Ok || e == ErrorCode::Conflict) << static_cast<int>(e);
        if (e == ErrorCode::Ok) ++committed;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Vm& m = *machines[kObservers + i];
      double seen = 0;
      for (int k = 0; k < 200 && !done.load(); ++k) {
        Slot args[] = {c.reader, Slot(Value::number(seen)), Slot(Value::number(20))};
        Slot r;
        const ErrorCode e = info::shared_wait(m, args, 3, r);
        EXPECT_TRUE(e == ErrorCode::Ok || e == ErrorCode::Timeout) << static_cast<int>(e);
        Slot rev;
        ASSERT_EQ(info::shared_revision(m, args, 1, rev), ErrorCode::Ok);
        seen = rev.value.as_number();
      }
    });
  }
  threads.emplace_back([&] {
    Vm& m = *machines[kObservers + 2];
    for (int k = 0; k < 50 && !done.load(); ++k) {
      Slot args[] = {c.admin, str("read")};
      Slot g;
      ASSERT_EQ(info::shared_grant(m, args, 2, g), ErrorCode::Ok);
      Slot one[] = {g};
      Slot out;
      ASSERT_EQ(info::revoke(m, one, 1, out), ErrorCode::Ok);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kObservers; ++i) threads[i].join();
  done = true;
  for (size_t i = kObservers; i < threads.size(); ++i) threads[i].join();

  const SharedCell& cell = *capability(c.admin).cell;
  EXPECT_EQ(static_cast<int>(cell.observations.size()), committed.load());
  ASSERT_EQ(cell.history->states.size(), cell.observations.size());
  for (size_t i = 1; i < cell.history->states.size(); ++i) {
    EXPECT_LT(cell.history->states[i - 1].at, cell.history->states[i].at);
  }
  EXPECT_GT(committed.load(), 0);
}

// ---- Forked writers ----------------------------------------------------------------------

// A program in which `writers` writers each observe [k, k] at 1000 i + k, for every k below
// `count`, on one cell; forked and joined together, or called one after the other. It prints
// what the writers return (their counts) and the cell's final state.
std::string writers_program(int writers, int count, bool forked) {
  std::string t =
      ".function main 0 40\nLOAD_CONST R1 0\nLOAD_CONST R2 0\nARRAY_NEW R3 R1 2\n"
      "HOST_CALL shared_information R3 1 R5\nMOVE R6 R5\nLOAD_CONST R7 observe\n"
      "HOST_CALL shared_grant R6 2 R8\nLOAD_CONST R7 read\nHOST_CALL shared_grant R6 2 R9\n";
  for (int i = 0; i < writers; ++i) {
    t += "MOVE R10 R8\nLOAD_CONST R11 " + std::to_string(1000 * i) + "\n";
    t += std::string(forked ? "FORK" : "CALL") + " writer R10 2 R" + std::to_string(20 + i) + "\n";
  }
  t += "ARRAY_NEW R30 R20 " + std::to_string(writers) + "\n";
  t += forked ? "JOIN_ALL R30 R31\n" : "MOVE R31 R30\n";
  t += "PRINT R31\nHOST_CALL shared_snapshot R9 1 R16\nHOST_CALL snapshot R16 1 R17\nPRINT R17\n"
       "HALT\n"
       ".function writer 2 14\nLOAD_CONST R2 0\nLOAD_CONST R3 " +
       std::to_string(count) +
       "\nLOAD_CONST R4 1\nloop:\nCOMPARE R2 < R3 R5\nJUMP_IF_FALSE R5 done\nMOVE R9 R2\n"
       "MOVE R10 R2\nMOVE R6 R0\nARRAY_NEW R7 R9 2\nBINARY R1 + R2 R8\n"
       "HOST_CALL shared_observe R6 3 R11\nBINARY R2 + R4 R2\nJUMP loop\ndone:\nRETURN R2\n";
  return t;
}

struct ProgramRun {
  ErrorCode code;
  std::string output;
  std::string message;
};

ProgramRun run_writers(const std::string& text, uint64_t workers) {
  auto vm = new_vm(assemble_text(text));
  vm->workers = workers;
  capture_output(*vm);
  ProgramRun r;
  r.code = run_vm(*vm);
  r.output = captured_output(*vm).value_or("");
  r.message = vm->error.message;
  return r;
}

// Writers forked onto one cell give what the same writers give one after the other, on every
// run: a lock of the other writer's (or of a finished task's collection) is waited for, and
// observers that overlap take turns instead of using up each other's attempts.
TEST(SharedObserveStress, ForkedWritersGiveTheSequentialResult) {
  struct Form {
    int writers, count;
    const char* output;
  } forms[] = {{2, 30, "[30, 30]\n[29, 29]\n"}, {4, 15, "[15, 15, 15, 15]\n[14, 14]\n"}};
  constexpr uint64_t kWorkers[] = {1, 2, 8};
  // Each run replays the whole history at every observation, a second or more a run under
  // the sanitizers; they look for memory faults, which ten runs a form show as well as fifty.
#ifdef TUVO_SANITIZED
  constexpr int kRuns = 10;
#else
  constexpr int kRuns = 50;
#endif
  for (const Form& f : forms) {
    SCOPED_TRACE(std::to_string(f.writers) + " writers");
    ProgramRun sequential = run_writers(writers_program(f.writers, f.count, false), 1);
    ASSERT_EQ(sequential.code, ErrorCode::Ok) << sequential.message;
    ASSERT_EQ(sequential.output, f.output);
    const std::string forked = writers_program(f.writers, f.count, true);
    for (int run = 0; run < kRuns; ++run) {
      ProgramRun r = run_writers(forked, kWorkers[run % 3]);
      ASSERT_EQ(r.code, ErrorCode::Ok) << "run " << run << ": " << r.message;
      ASSERT_EQ(r.output, f.output) << "run " << run;
    }
  }
}

}  // namespace
}  // namespace tuvo::vm::testing::shared_observation_test
