// Observation of information cells: which values a source cell admits, the evidence route,
// the recomputation of the derived cells the machine reaches, in dependency order and under
// one revision, and that a failure anywhere changes nothing.
#include <memory>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/info/info_calls.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/registered_cell.hpp"
#include "vm/prob/builders.hpp"
#include "vm/values/equality.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/observe_cell.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm::hostcall_testing::observe_cell_test {
namespace {

ErrorCode code_of(const SlotResult& r) { return r.ok() ? ErrorCode::Ok : r.error(); }

// A number, or the alternatives of a possibility of numbers.
std::vector<double> numbers(const Slot& s) {
  if (s.value.is_number()) return {s.value.as_number()};
  std::vector<double> out;
  for (const Slot& a : s.value.get<Variant::Possibility>()->alternatives) {
    out.push_back(a.value.as_number());
  }
  return out;
}

class ObserveCell : public ::testing::Test {
 protected:
  explicit ObserveCell(int version = 4)
      : vm_(make_vm(".version " + std::to_string(version) + "\nHALT\n")) {}

  Vm& vm() { return *vm_; }
  Slot& reg(size_t i) { return vm_->top_frame().registers.at(i); }

  Slot possibility(std::vector<Slot> xs) {
    SlotResult r = build_possibility(vm(), xs);
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot distribution_123() {
    std::vector<Slot> pairs = {array_of(vm(), {num(1), num(0.2)}),
                               array_of(vm(), {num(2), num(0.3)}),
                               array_of(vm(), {num(3), num(0.5)})};
    SlotResult r = build_distribution(vm(), pairs);
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot source(const Slot& value) {
    Slot out;
    EXPECT_EQ(info::information_new(vm(), &value, 1, out), ErrorCode::Ok);
    return out;
  }
  Slot binary(const Slot& l, uint32_t op, const Slot& r) {
    Slot out;
    EXPECT_EQ(apply_value_operation(vm(), l, r, 0, op, out), ErrorCode::Ok);
    return out;
  }

  static InformationState& state(const Slot& s) { return s.information->state; }
  static Slot current(const Slot& s) { return resolve_slot(s); }

  std::unique_ptr<Vm> vm_;
};

TEST_F(ObserveCell, SourceSetAndDerivedRecomputed) {
  reg(0) = source(possibility({num(1), num(2), num(3)}));
  reg(1) = binary(reg(0), 0, num(10));
  EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{11, 12, 13}));
  Rc<CollectorCell> collector = registered_cell_of(vm(), reg(1).information.header());
  ASSERT_TRUE(collector);
  const uint64_t charged = collector->object_charge.bytes;

  SlotResult r = observe_cell(vm(), reg(0), num(2), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.slot.information.get(), reg(0).information.get());
  EXPECT_EQ(numbers(current(reg(0))), (std::vector<double>{2}));
  EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{12}));
  EXPECT_EQ(vm().revision, 1u);
  EXPECT_EQ(vm().observations, 1u);
  // Room for the history entry: collector edges, and 112 bytes for its slot.
  EXPECT_GE(collector->charge.reserved_edges, 5u * 6);
  EXPECT_EQ(collector->object_charge.bytes, charged + 112);
  EXPECT_EQ(state(reg(1)).history.capacity(), 1u);
}

// Every refusal leaves the cells, their histories and both counters as they were.
TEST_F(ObserveCell, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    int target;  // 0 the source cell, 1 the derived cell, 2 an unbound value
    Slot observed;
    uint64_t live_paths;
    bool shared;
    ErrorCode code;
  };
  reg(0) = source(possibility({num(1), num(2), num(3)}));
  reg(1) = binary(reg(0), 0, num(10));
  const Slot inner = possibility({num(1), num(2)});
  std::vector<Case> cases = {
      {"not an alternative", 0, num(4), 1, false, ErrorCode::InvalidConditioning},
      {"a string for a number", 0, str(vm(), "2"), 1, false, ErrorCode::InvalidConditioning},
      {"an uncertain observed value", 0, inner, 1, false, ErrorCode::UnresolvedValue},
      {"a derived cell", 1, num(12), 1, false, ErrorCode::Format},
      {"no cell at all", 2, num(1), 1, false, ErrorCode::Format},
      {"paths are split", 0, num(2), 2, false, ErrorCode::UnresolvedValue},
      {"shared, not an alternative", 0, array_of(vm(), {num(1), num(2)}), 1, true,
       ErrorCode::InvalidConditioning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm().live_paths = c.live_paths;
    state(reg(0)).shared = c.shared ? 1 : 0;
    const Slot target = c.target == 2 ? num(1) : reg(c.target);
    EXPECT_EQ(code_of(observe_cell(vm(), target, c.observed, 0)), c.code);
    EXPECT_EQ(numbers(current(reg(0))), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{11, 12, 13}));
    EXPECT_TRUE(state(reg(0)).history.empty());
    EXPECT_TRUE(state(reg(1)).history.empty());
    EXPECT_EQ(vm().revision, 0u);
    EXPECT_EQ(vm().observations, 0u);
  }
}

TEST_F(ObserveCell, DefiniteAndSharedCells) {
  struct Case {
    const char* name;
    bool shared;
    Slot observed;
    ErrorCode code;
  } cases[] = {
      {"unshared: an equal number", false, num(5), ErrorCode::Ok},
      {"unshared: another number", false, num(6), ErrorCode::InvalidConditioning},
      {"unshared: a pair", false, array_of(vm(), {num(1), num(2)}), ErrorCode::InvalidConditioning},
      {"shared: a pair", true, array_of(vm(), {num(1), num(2)}), ErrorCode::Ok},
      {"shared: the equal number", true, num(5), ErrorCode::InvalidParameters},
      {"shared: three elements", true, array_of(vm(), {num(1), num(2), num(3)}),
       ErrorCode::InvalidParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slot cell = source(num(5));
    state(cell).shared = c.shared ? 1 : 0;
    reg(0) = cell;
    EXPECT_EQ(code_of(observe_cell(vm(), cell, c.observed, 0)), c.code);
    if (c.code == ErrorCode::Ok) {
      EXPECT_EQ(current(cell).value.variant(), c.observed.value.variant());
      EXPECT_EQ(state(cell).history.size(), 1u);
    } else {
      EXPECT_EQ(current(cell).value.as_number(), 5);
    }
  }
}

// a → b = a + 1 → c = b × 2, and d = b + c over both: each is recomputed after its inputs,
// all under one revision, each with one more history entry holding its old value.
TEST_F(ObserveCell, ChainRecomputedInDependencyOrderUnderOneRevision) {
  vm().revision = 7;
  reg(0) = source(possibility({num(1), num(2), num(3)}));
  reg(1) = binary(reg(0), 0, num(1));
  reg(2) = binary(reg(1), 2, num(2));
  reg(3) = binary(reg(1), 0, reg(2));
  ASSERT_TRUE(observe_cell(vm(), reg(0), num(3), 0).ok());
  EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{4}));
  EXPECT_EQ(numbers(current(reg(2))), (std::vector<double>{8}));
  EXPECT_EQ(numbers(current(reg(3))), (std::vector<double>{12}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const InformationState& st = state(reg(i));
    EXPECT_EQ(st.revision, 8u);
    ASSERT_EQ(st.history.size(), 1u);
    EXPECT_EQ(st.history[0].first, 7u);
    EXPECT_EQ(numbers(st.history[0].second).size(), 3u);
  }
  EXPECT_EQ(vm().revision, 8u);
  EXPECT_EQ(vm().observations, 1u);

  // A second observation appends a second entry to each.
  ASSERT_TRUE(observe_cell(vm(), reg(0), num(3), 0).ok());
  EXPECT_EQ(state(reg(3)).history.size(), 2u);
  EXPECT_EQ(state(reg(3)).history[1].first, 8u);
  EXPECT_EQ(vm().revision, 9u);
}

TEST_F(ObserveCell, UnreachableDerivedCellKeepsItsValue) {
  reg(0) = source(possibility({num(1), num(2), num(3)}));
  Slot kept = binary(reg(0), 0, num(1));   // held by the test only
  reg(1) = binary(reg(0), 0, num(100));   // reachable through a register
  Slot nested = binary(reg(0), 0, num(5));  // reachable only inside an array in the result
  vm().result = array_of(vm(), {array_of(vm(), {nested})});
  ASSERT_TRUE(observe_cell(vm(), reg(0), num(1), 0).ok());
  EXPECT_EQ(numbers(current(kept)), (std::vector<double>{2, 3, 4}));
  EXPECT_TRUE(state(kept).history.empty());
  EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{101}));
  EXPECT_EQ(numbers(current(nested)), (std::vector<double>{6}));
}

// The engine itself: a failure in any stage leaves every cell and the revision as they were.
TEST_F(ObserveCell, EngineFailuresChangeNoCell) {
  reg(0) = source(num(2));
  reg(1) = binary(reg(0), 0, num(1));  // 3
  reg(2) = binary(num(1), 3, reg(0));  // 1 / a = 0.5
  auto unchanged = [&] {
    EXPECT_EQ(current(reg(0)).value.as_number(), 2);
    EXPECT_EQ(current(reg(1)).value.as_number(), 3);
    EXPECT_EQ(current(reg(2)).value.as_number(), 0.5);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(state(reg(i)).history.empty());
    EXPECT_EQ(vm().revision, 0u);
  };
  // The second dependent divides by zero.
  EXPECT_EQ(propagate_observation(vm(), reg(0).information, num(0), 0), ErrorCode::Type);
  unchanged();

  // No heap room for the history entries.
  ASSERT_EQ(set_memory_limit(vm(), memory_in_use(vm())), ErrorCode::Ok);
  EXPECT_EQ(propagate_observation(vm(), reg(0).information, num(4), 0), ErrorCode::Oom);
  unchanged();
  ASSERT_EQ(set_memory_limit(vm(), kDefaultMemoryLimit), ErrorCode::Ok);

  // A dependent the collector does not know.
  Rc<InformationRecord> stray = make_rc<InformationRecord>();
  stray->state.recompute_mode = 1;
  stray->state.first_dependency = reg(0).information;
  stray->state.second_operand = num(1);
  stray->state.current = num(3);
  reg(3) = num(3);
  reg(3).information = stray;
  EXPECT_EQ(propagate_observation(vm(), reg(0).information, num(4), 0), ErrorCode::Task);
  unchanged();

  // A dependent that claims to be a source cell.
  stray->state.recompute_mode = 0;
  EXPECT_EQ(propagate_observation(vm(), reg(0).information, num(4), 0),
            ErrorCode::UnsupportedOperation);
  unchanged();

  reg(3) = Slot();
  ASSERT_EQ(propagate_observation(vm(), reg(0).information, num(4), 0), ErrorCode::Ok);
  EXPECT_EQ(current(reg(2)).value.as_number(), 0.25);
  EXPECT_EQ(vm().revision, 1u);
}

class ObserveCellV5 : public ObserveCell {
 protected:
  ObserveCellV5() : ObserveCell(5) {}
};

TEST_F(ObserveCellV5, UnsharedCellIsConditionedOnTheEvidence) {
  reg(0) = source(distribution_123());
  const uint64_t id = current(reg(0)).value.get<Variant::Possibility>()->id;
  reg(1) = binary(reg(0), 0, num(10));
  ASSERT_TRUE(observe_cell(vm(), reg(0), possibility({num(2), num(3)}), 0).ok());
  const Slot now = current(reg(0));
  ASSERT_TRUE(now.value.is(Variant::Possibility));
  const Possibility& p = *now.value.get<Variant::Possibility>();
  EXPECT_EQ(numbers(now), (std::vector<double>{2, 3}));
  ASSERT_TRUE(p.weights.has_value());
  EXPECT_NEAR((*p.weights)[0], 0.375, 1e-15);
  EXPECT_NEAR((*p.weights)[1], 0.625, 1e-15);
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(numbers(current(reg(1))), (std::vector<double>{12, 13}));

  EXPECT_EQ(code_of(observe_cell(vm(), reg(0), num(1), 0)), ErrorCode::InvalidConditioning);
  EXPECT_EQ(vm().observations, 1u);
}

TEST_F(ObserveCellV5, SharedCellTakesTheValueRoute) {
  reg(0) = source(num(5));
  state(reg(0)).shared = 1;
  EXPECT_EQ(code_of(observe_cell(vm(), reg(0), num(5), 0)), ErrorCode::InvalidParameters);
  ASSERT_TRUE(observe_cell(vm(), reg(0), array_of(vm(), {num(1), num(2)}), 0).ok());
  EXPECT_TRUE(current(reg(0)).value.is(Variant::Array));
}

// Through the step: register b gets the target still bound to its cell and the "observe"
// node; a failure leaves register b as it was.
TEST(ObserveCellStep, DestinationAndNode) {
  // The map form exists from version 5 on, where the cell is conditioned on the evidence.
  struct Case {
    int version;
    const char* observe;
    const char* summary;
    ErrorCode code;
  } cases[] = {
      {4, "OBSERVE R5 R9 x R8\n", "x", ErrorCode::Ok},
      {5, "OBSERVE_MAP R5 R9 R8\n", "evidence_map", ErrorCode::Ok},
      {4, "OBSERVE R5 R9 x R10\n", "", ErrorCode::InvalidConditioning},
      {5, "OBSERVE_MAP R5 R9 R10\n", "", ErrorCode::InvalidConditioning},
      {4, "OBSERVE R7 R9 x R8\n", "", ErrorCode::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.observe);
    auto vm = make_vm(".version " + std::to_string(c.version) +
                      "\n"
                      "LOAD_CONST R0 1\nLOAD_CONST R1 2\nLOAD_CONST R2 3\n"
                      "ARRAY_NEW R3 R0 3\nPOSSIBILITY_BUILD R3 R4\n"
                      "HOST_CALL information_new R4 1 R5\n"
                      "LOAD_CONST R6 10\nBINARY R5 + R6 R7\n"
                      "LOAD_CONST R8 2\nLOAD_CONST R9 -1\nLOAD_CONST R10 7\n" +
                      c.observe + "HALT\n");
    ASSERT_EQ(run_steps(*vm), c.code);
    const auto& regs = vm->top_frame().registers;
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(regs[9].value.as_number(), -1);
      EXPECT_FALSE(regs[9].information);
      EXPECT_EQ(vm->observations, 0u);
      continue;
    }
    EXPECT_EQ(regs[9].information.get(), regs[5].information.get());
    EXPECT_EQ(numbers(resolve_slot(regs[7])), (std::vector<double>{12}));
    const Derivation* node = regs[9].derivation.get();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, kDerivationObservation);
    EXPECT_EQ(node->operation->view(), "observe");
    EXPECT_EQ(node->summary->view(), c.summary);
    // Inputs: the target's node (POSSIBILITY_BUILD's) and the observed value's (none).
    ASSERT_EQ(node->inputs.size(), 1u);
    EXPECT_EQ(node->inputs[0].get(), regs[5].derivation.get());
    EXPECT_EQ(vm->observations, 1u);
    EXPECT_EQ(vm->revision, 1u);
  }
}

// Chains far deeper than the native stack could recurse: every cell is recomputed and
// committed.
TEST_F(ObserveCell, ChainOfOneHundredThousandCells) {
  constexpr int kCells = 100000;
  reg(0) = source(num(1));
  Slot last = reg(0);
  for (int i = 0; i < kCells; ++i) last = binary(last, 0, num(1));
  reg(1) = last;
  ASSERT_TRUE(observe_cell(vm(), reg(0), num(1), 0).ok());
  EXPECT_EQ(current(reg(1)).value.as_number(), 1.0 + kCells);
  EXPECT_EQ(state(reg(1)).history.size(), 1u);
  EXPECT_EQ(state(reg(1)).revision, 1u);
  // Taken apart from the far end, so that no release recurses down the chain.
  Rc<InformationRecord> cell = std::move(reg(1).information);
  last = Slot();
  while (cell) {
    Rc<InformationRecord> next = std::move(cell->state.first_dependency);
    cell = std::move(next);
  }
}

}  // namespace
}  // namespace tuvo::vm::hostcall_testing::observe_cell_test
