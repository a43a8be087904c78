// The step's share of the probabilistic opcodes, run against fake services that record what
// the step passes them: the step's own refusals (which call nothing), the passing through of
// service failures, the derivation each result gets, and path_join on entries the tests push.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/exec/frames.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/prob/prob_opcodes.hpp"
#include "vm/prob/services.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::prob_opcodes_test {
namespace {

using namespace tuvo::vm::testing;

// What the fakes saw, and what they answer.
struct Recorder {
  // Names of the services in the order they were called. The two that attach derivations are not
  // listed here; they go to `attaches`.
  std::vector<std::string> calls;
  ErrorCode fail = ErrorCode::Ok;  // every service answers this when set
  // Separate from `fail`, so that a service can succeed while the derivation of its result is
  // refused.
  ErrorCode attach_code = ErrorCode::Ok;
  // The arguments of one attached derivation, with the inputs reduced to their number.
  struct Attach {
    uint32_t dest, kind;
    std::string operation;
    size_t inputs;
    uint32_t exactness;
    std::string summary;
  };
  std::vector<Attach> attaches;
};
// The fakes capture nothing, so they reach the current test's recorder through this pointer. The
// fixture sets it before any fake can run and clears it at the end.
Recorder* g_rec = nullptr;

// The call is recorded before the failure is answered, so a failing service still shows up in
// `calls`.
SlotResult answer(const char* name, Value v) {
  g_rec->calls.push_back(name);
  if (g_rec->fail != ErrorCode::Ok) return g_rec->fail;
  return Slot(std::move(v));
}
// The same for services that return something other than a slot, such as a state or a probability.
template <class T>
Expected<T, ErrorCode> answer_as(const char* name, T v) {
  g_rec->calls.push_back(name);
  if (g_rec->fail != ErrorCode::Ok) return unexpected(g_rec->fail);
  return v;
}
StateSnapshot half() { return StateSnapshot{BinaryState{0.5, 0, 0}, {}}; }

// Starts from the default table, so a service that is not replaced here keeps its real behaviour.
// Most fakes answer with a fixed value of their own, and a number found in the destination tells
// which service it came from.
ProbabilisticServices fake_services() {
  ProbabilisticServices s = default_probabilistic_services();
  s.normalize_binary_state = [](double p, double, double) {
    return answer_as("normalize", BinaryState{p, 0, 0});
  };
  s.apply_binary_transform = [](uint32_t, BinaryState st) { return answer_as("transform", st); };
  s.transform_state_dist = [](Vm&, uint32_t, const Slot&) { return answer("transform_dist", Value::number(1)); };
  // Writes the destination itself instead of returning a value. On failure it returns before the
  // write, so the old value stays.
  s.measure_by_mode = [](Vm& vm, uint32_t dest, uint32_t, double p) {
    g_rec->calls.push_back("measure_by_mode");
    if (g_rec->fail != ErrorCode::Ok) return g_rec->fail;
    vm.top_frame().registers[dest] = Slot(Value::number(p));
    return ErrorCode::Ok;
  };
  // Passes on the p of the state it is given, so the probability that reaches measure_by_mode
  // shows which state the step used.
  s.basis_probability = [](uint32_t, BinaryState st) { return answer_as("basis", st.p); };
  s.state_dist_probability = [](Vm&, const Slot&) { return answer_as("dist_probability", 0.25); };
  s.collapse_state_dist = [](Vm&, const Slot&) { return answer_as("collapse", half()); };
  s.estimate_measure_probability = [](Vm&, const Slot&, uint32_t, uint32_t) {
    return answer_as("estimate", 0.75);
  };
  s.mix = [](Vm&, const Slot&, const Slot&, double) { return answer_as("mix", half()); };
  s.trace_distance = [](Vm&, const Slot&, const Slot&) { return answer_as("trace_distance", 0.5); };
  // Answers with the probability it receives, which shows that the step asked
  // state_dist_probability first and handed its 0.25 on.
  s.expect = [](Vm&, const Slot&, double p) { return answer("expect", Value::number(p)); };
  s.joint_sample = [](Vm&, const Slot&) { return answer("joint_sample", Value::number(3)); };
  s.resolve = [](Vm&, const Slot&) { return answer("resolve", Value::number(4)); };
  // Answers with the number of elements, so a test can see that the step unpacked the array: two
  // elements give 2.
  s.possibility_build = [](Vm&, std::span<const Slot> xs) {
    return answer("possibility", Value::number(static_cast<double>(xs.size())));
  };
  s.distribution_build = [](Vm&, std::span<const Slot> xs) {
    return answer("distribution", Value::number(static_cast<double>(xs.size())));
  };
  // One service for both forms of observation; the recorded name tells whether the step set
  // map_form.
  s.observe = [](Vm&, const Slot&, const Slot&, std::string_view, bool map_form, uint32_t) {
    return answer(map_form ? "observe_map" : "observe", Value::number(5));
  };
  s.joint_condition_map = [](Vm&, const Slot&, const Slot&) {
    return answer("condition_map", Value::number(6));
  };
  s.info_sample = [](Vm&, const Slot&) { return answer("info_sample", Value::number(7)); };
  // Records the request without touching the destination, so what a test reads there is the
  // service's own result.
  s.attach_derivation = [](Vm&, uint32_t dest, uint32_t kind, std::string_view op,
                           std::span<const Rc<Derivation>> inputs, uint32_t, uint32_t exactness,
                           std::string_view summary) {
    g_rec->attaches.push_back({dest, kind, std::string(op), inputs.size(), exactness,
                               std::string(summary)});
    return g_rec->attach_code;
  };
  // This service is given neither a kind nor an exactness. The 99 in both places marks the record
  // as coming from here and not from attach_derivation; the 2 stands for its two input
  // derivations.
  s.derive_binary_result = [](Vm&, uint32_t dest, std::string_view op, const Rc<Derivation>&,
                              const Rc<Derivation>&, uint32_t, std::string_view summary) {
    g_rec->attaches.push_back({dest, 99, std::string(op), 2, 99, std::string(summary)});
    return g_rec->attach_code;
  };
  return s;
}

Value state_value(double p) { return Value::state(BinaryState{p, 0, 0}); }
// An empty distribution is enough, because the step looks only at the kind of value and the fakes
// ignore the contents.
Value dist_value() { return Value::shared<Variant::StateDist>(make_rc<StateDist>()); }

// A machine with fake services; R9 is the destination with its old value 42.
class ProbOpcodes : public ::testing::Test {
 protected:
  // The constants are 0.5 at index 0, the text a,b at 1 and the number 0 at 2; the test tables
  // refer to them by these indexes. The chunk's HALT is never run, as the tests hand single
  // instructions to the step.
  ProbOpcodes() {
    g_rec = &rec_;
    services_ = fake_services();
    vm_ = machine(make_chunk({ins(Opcode::HALT)},
                             {Constant::number(0.5), Constant::string("a,b"), Constant::number(0)}));
    vm_->prob_services = &services_;
    reg(9) = Slot(Value::number(42));
  }
  // Runs before the members are destroyed, so no fake may be called while the machine is being
  // taken down.
  ~ProbOpcodes() override { g_rec = nullptr; }

  Slot& reg(uint32_t r) { return vm_->frames.back().registers[r]; }
  // The place of the destination depends on the opcode: STATE_NEW, MIX and EXPECT name it in a,
  // MEASURE, RESOLVE and OBSERVE in b, and STATE_BUILD in imm. This is why the 9 moves about in
  // the tables.
  ErrorCode run(Opcode op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t imm = 0) {
    return execute_instruction(*vm_, ins(op, a, b, c, imm, 7));
  }
  Slot array_of(std::vector<Slot> items) {
    SlotResult r = new_array_value(*vm_, std::move(items));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }

  Recorder rec_;
  // The machine keeps a pointer to this table. It is declared before vm_ and so is destroyed after
  // it.
  ProbabilisticServices services_;
  std::unique_ptr<Vm> vm_;
};

// A refused instruction calls no service and leaves 42 in R9. The one row that succeeds,
// MEASURE_BASIS of a state_dist in mode 2, shows the order of the work: the distribution is
// collapsed to one state, the basis gives that state's probability, and measure_by_mode writes the
// result.
TEST_F(ProbOpcodes, TheStepsOwnChecks) {
  auto capability = make_rc<SharedCapability>();
  struct Case {
    const char* name;
    Opcode op;
    uint32_t a, b, c, imm;
    Value r1, r2;
    ErrorCode code;
    std::vector<std::string> calls;
  } cases[] = {
      {"STATE_NEW with a string constant", Opcode::STATE_NEW, 9, 0, 1, 0, {}, {}, ErrorCode::Type, {}},
      {"STATE_BUILD of a string", Opcode::STATE_BUILD, 1, 1, 1, 9, Value::boolean(true), {}, ErrorCode::Type, {}},
      {"MAP with transform 2", Opcode::MAP, 9, 1, 2, 0, dist_value(), {}, ErrorCode::Transform, {}},
      {"MAP of a state", Opcode::MAP, 9, 1, 0, 0, state_value(0.5), {}, ErrorCode::Type, {}},
      {"MIX of a state_dist", Opcode::MIX, 9, 1, 2, 3, dist_value(), state_value(0.5), ErrorCode::UnsupportedOperation, {}},
      {"MIX of a number", Opcode::MIX, 9, 1, 2, 3, Value::number(1), state_value(0.5), ErrorCode::Type, {}},
      {"MIX with a non-number weight", Opcode::MIX, 9, 1, 2, 4, state_value(0.5), state_value(0.5), ErrorCode::Type, {}},
      {"TRACE_DISTANCE of a state_dist", Opcode::TRACE_DISTANCE, 9, 1, 2, 0, state_value(0.5), dist_value(), ErrorCode::UnsupportedOperation, {}},
      {"TRACE_DISTANCE of a number", Opcode::TRACE_DISTANCE, 9, 1, 2, 0, state_value(0.5), Value::number(2), ErrorCode::Type, {}},
      {"EXPECT with observable 1", Opcode::EXPECT, 9, 1, 0, 1, dist_value(), {}, ErrorCode::UnsupportedOperation, {}},
      {"MEASURE_BASIS of a state_dist in mode 0", Opcode::MEASURE_BASIS, 1, 9, 0, 0, dist_value(), {}, ErrorCode::UnsupportedExactMeasurement, {}},
      {"MEASURE_BASIS of a state_dist in mode 2", Opcode::MEASURE_BASIS, 1, 9, 0, 2, dist_value(), {}, ErrorCode::Ok, {"collapse", "basis", "measure_by_mode"}},
      {"MEASURE of a number", Opcode::MEASURE, 1, 9, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"TRANSFORM of a number", Opcode::TRANSFORM, 9, 1, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"SAMPLE_STATE_DIST of a state", Opcode::SAMPLE_STATE_DIST, 1, 9, 0, 0, state_value(0.5), {}, ErrorCode::Type, {}},
      {"ESTIMATE of a state", Opcode::ESTIMATE_MEASURE_PROBABILITY, 1, 9, 0, 5, state_value(0.5), {}, ErrorCode::Type, {}},
      {"REVISION without a derivation", Opcode::REVISION, 9, 1, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"REVISION of a shared_capability", Opcode::REVISION, 9, 1, 0, 0, Value::shared<Variant::SharedCapability>(capability), {}, ErrorCode::Type, {}},
      {"JOINT_SAMPLE of a number", Opcode::JOINT_SAMPLE, 1, 9, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"JOINT_PROJECT with a number constant", Opcode::JOINT_PROJECT, 1, 9, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"POSSIBILITY_BUILD of a number", Opcode::POSSIBILITY_BUILD, 1, 9, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"DISTRIBUTION_BUILD of a number", Opcode::DISTRIBUTION_BUILD, 1, 9, 0, 0, Value::number(1), {}, ErrorCode::Type, {}},
      {"APPEND_REDUNDANT with a non-number strength", Opcode::APPEND_REDUNDANT, 1, 2, 9, 4, state_value(0.5), state_value(0.5), ErrorCode::Type, {}},
      {"ATTENUATE with a non-number factor", Opcode::ATTENUATE, 9, 1, 4, 0, state_value(0.5), {}, ErrorCode::Type, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.calls.clear();
    // Put back for each case, since the row that succeeds overwrites it with 0.5.
    reg(9) = Slot(Value::number(42));
    reg(1) = Slot(c.r1);
    reg(2) = Slot(c.r2);
    // R3 holds a usable number and R4 a boolean. A row that names register 4 as its weight,
    // strength or factor is refused for that operand alone.
    reg(3) = Slot(Value::number(0.25));
    reg(4) = Slot(Value::boolean(false));
    // Both REVISION rows must fail for different reasons: the number because it has no derivation,
    // the shared_capability although it has one.
    if (c.op == Opcode::REVISION) {
      reg(1).derivation = make_rc<Derivation>();
      if (c.r1.is_number()) reg(1).derivation = {};
    }
    EXPECT_EQ(run(c.op, c.a, c.b, c.c, c.imm), c.code);
    EXPECT_EQ(rec_.calls, c.calls);
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(reg(9).value.as_number(), 42);
    }
  }
}

// With the operands valid, each instruction gets past the step's own checks and fails in its
// service. The service's code comes back unchanged, except for TRACE_DISTANCE.
TEST_F(ProbOpcodes, ServiceFailuresPassThroughAndLeaveTheDestination) {
  // Sets the answer of the value services only. attach_code stays Ok, so an empty `attaches` below
  // means that the step did not go on to derive a result.
  rec_.fail = ErrorCode::UnresolvedValue;
  reg(1) = Slot(state_value(0.5));
  reg(2) = Slot(state_value(0.25));
  // A failing trace distance is reported as an invalid state.
  EXPECT_EQ(run(Opcode::TRACE_DISTANCE, 9, 1, 2), ErrorCode::InvalidState);
  EXPECT_EQ(reg(9).value.as_number(), 42);
  struct Case {
    Opcode op;
    uint32_t a, b, c, imm;
  } cases[] = {{Opcode::RESOLVE, 1, 9, 0, 0},      {Opcode::INFO_SAMPLE, 1, 9, 0, 0},
               {Opcode::MIX, 9, 1, 2, 3},          {Opcode::MEASURE, 1, 9, 0, 0},
               {Opcode::OBSERVE, 1, 9, 1, 2},      {Opcode::STATE_NEW, 9, 0, 0, 0},
               {Opcode::OBSERVE_MAP, 1, 9, 2, 0}};
  // Needed by MIX, which would otherwise stop at the weight check and never reach its service.
  reg(3) = Slot(Value::number(0.5));
  for (const Case& c : cases) {
    SCOPED_TRACE(bytecode::opcode_name(c.op));
    EXPECT_EQ(run(c.op, c.a, c.b, c.c, c.imm), ErrorCode::UnresolvedValue);
    EXPECT_EQ(reg(9).value.as_number(), 42);
    EXPECT_TRUE(rec_.attaches.empty());
  }
  // STATE_NEW and MEASURE are among the cases, and a failed one does not count as a transition.
  EXPECT_EQ(vm_->state_transitions, 0u);
}

// Each operation attaches exactly one derivation, to the register that received the result. Rows
// with 99 go through derive_binary_result because they combine two operands; the others go through
// attach_derivation.
TEST_F(ProbOpcodes, DerivationRows) {
  // Two elements, so both build rows expect 2 from their fakes.
  Slot elements = array_of({Slot(Value::number(1)), Slot(Value::number(2))});
  struct Case {
    Opcode op;
    uint32_t a, b, c, imm;
    Value r1;
    uint32_t kind;
    const char* operation;
    uint32_t exactness;
    // Mostly a fixed word for the operation. OBSERVE passes on its text constant, a,b, and MIX
    // writes out the weight it read from R3.
    const char* summary;
    // The number the fake service answers with. A negative value means that the result is a state,
    // which is checked by its p instead.
    double result;
  } cases[] = {
      {Opcode::ESTIMATE_MEASURE_PROBABILITY, 1, 9, 0, 4, dist_value(), kDerivationApproximation, "estimate_measure", kApproximate, "explicit_sample_count", 0.75},
      {Opcode::JOINT_SAMPLE, 1, 9, 0, 0, Value::shared<Variant::JointState>(make_rc<JointState>()), kDerivationSample, "joint_sample", kSampled, "seeded_rng", 3},
      {Opcode::INFO_SAMPLE, 1, 9, 0, 0, Value::number(1), kDerivationSample, "sample", kSampled, "seeded_rng", 7},
      {Opcode::RESOLVE, 1, 9, 0, 0, Value::number(1), kDerivationResolution, "resolve", kExact, "singleton", 4},
      {Opcode::POSSIBILITY_BUILD, 1, 9, 0, 0, elements.value, kDerivationOperation, "possibility", kExact, "equipossible_support", 2},
      {Opcode::DISTRIBUTION_BUILD, 1, 9, 0, 0, elements.value, kDerivationOperation, "distribution", kExact, "finite_weighted_support", 2},
      {Opcode::OBSERVE_MAP, 1, 9, 2, 0, Value::number(1), kDerivationObservation, "observe", kExact, "evidence_map", 6},
      {Opcode::OBSERVE, 1, 9, 1, 2, Value::number(1), kDerivationObservation, "observe", kExact, "a,b", 5},
      {Opcode::JOINT_CONDITION_MAP, 1, 9, 2, 0, Value::number(1), kDerivationOperation, "condition", kExact, "evidence_map", 6},
      {Opcode::EXPECT, 9, 1, 0, 0, dist_value(), kDerivationOperation, "expect", kExact, "exact", 0.25},
      {Opcode::MIX, 9, 1, 2, 3, state_value(0.5), 99, "mix", 99, "w=0.25", -1},
      {Opcode::TRACE_DISTANCE, 9, 1, 2, 0, state_value(0.5), 99, "trace_distance", 99, "", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bytecode::opcode_name(c.op));
    rec_.attaches.clear();
    reg(9) = Slot(Value::number(42));
    reg(1) = Slot(c.r1);
    // Serves as the second operand of MIX and TRACE_DISTANCE and as the evidence of the observing
    // rows.
    reg(2) = Slot(state_value(0.25));
    reg(3) = Slot(Value::number(0.25));
    ASSERT_EQ(run(c.op, c.a, c.b, c.c, c.imm), ErrorCode::Ok);
    // Exactly one: a second would mean that the step had derived the same result twice.
    ASSERT_EQ(rec_.attaches.size(), 1u);
    const Recorder::Attach& at = rec_.attaches[0];
    EXPECT_EQ(at.dest, 9u);
    EXPECT_EQ(at.kind, c.kind);
    EXPECT_EQ(at.operation, c.operation);
    EXPECT_EQ(at.exactness, c.exactness);
    EXPECT_EQ(at.summary, c.summary);
    if (c.result >= 0) {
      EXPECT_EQ(reg(9).value.as_number(), c.result);
    } else {
      EXPECT_EQ(reg(9).value.as_state().p, 0.5);
    }
  }
  EXPECT_EQ(vm_->revision, 1u);  // the unbound OBSERVE_MAP counted as an observation
}

// The summary is kept as text, so the weight is written as a plain decimal however small it is:
// 1e-7 becomes 0.0000001, and 1 gets no decimal point. The fake mix ignores the weight, so the
// text is all that differs between the cases.
TEST_F(ProbOpcodes, MixWeightSummaryNeverUsesExponents) {
  struct Case {
    double w;
    const char* summary;
  } cases[] = {{1, "w=1"}, {0.25, "w=0.25"}, {1e-7, "w=0.0000001"}};
  for (const Case& c : cases) {
    rec_.attaches.clear();
    reg(1) = Slot(state_value(0.5));
    reg(2) = Slot(state_value(0.25));
    reg(3) = Slot(Value::number(c.w));
    ASSERT_EQ(run(Opcode::MIX, 9, 1, 2, 3), ErrorCode::Ok);
    ASSERT_EQ(rec_.attaches.size(), 1u);
    EXPECT_EQ(rec_.attaches[0].summary, c.summary);
  }
}

// The derivation belongs to the destination register, so the result is written first and attached
// to second. When the attach is refused, the instruction fails but the new value stays; callers
// must not expect the old one after such an error.
TEST_F(ProbOpcodes, ARefusedAttachFailsAfterTheDestinationWasWritten) {
  rec_.attach_code = ErrorCode::Oom;
  reg(1) = Slot(Value::number(1));
  EXPECT_EQ(run(Opcode::RESOLVE, 1, 9), ErrorCode::Oom);
  EXPECT_EQ(reg(9).value.as_number(), 4);
  // The same order holds for MIX, whose derivation goes through derive_binary_result instead.
  reg(1) = Slot(state_value(0.5));
  reg(2) = Slot(state_value(0.25));
  reg(3) = Slot(Value::number(0.5));
  EXPECT_EQ(run(Opcode::MIX, 9, 1, 2, 3), ErrorCode::Oom);
  EXPECT_EQ(reg(9).value.as_state().p, 0.5);
}

// An opcode that produces a state must write it through the path that counts a transition and
// records a snapshot, not straight into the register. With a history switched on for R9, two such
// opcodes leave two of each.
TEST_F(ProbOpcodes, StateResultsGoThroughTheStateWrite) {
  vm_->frames.back().histories[9].mode = 1;
  vm_->frames.back().histories[9].parameter = 4;
  // Constant 0 gives p = 0.5 and constant 2 gives 0 for the other two parts.
  ASSERT_EQ(run(Opcode::STATE_NEW, 9, 0, 2, 2), ErrorCode::Ok);
  EXPECT_EQ(reg(9).value.as_state().p, 0.5);
  reg(1) = Slot(dist_value());
  // The state written here comes from the collapse fake.
  ASSERT_EQ(run(Opcode::SAMPLE_STATE_DIST, 1, 9), ErrorCode::Ok);
  EXPECT_EQ(vm_->state_transitions, 2u);
  EXPECT_EQ(vm_->frames.back().histories[9].snapshots.size(), 2u);
}

// No fixture here, so the machine keeps the services it was built with. The refusal ends the run
// at the first instruction.
TEST(ProbOpcodesDefault, TheDefaultTableReachesTheBuiltServices) {
  // PATH_SPLIT on a null condition: the split service refuses the kind.
  auto vm = machine(make_chunk({ins(Opcode::PATH_SPLIT, 0, 0, 0, 0), ins(Opcode::HALT)},
                               {Constant::number(0.5)}, {{"f", 0, 1, 0}}));
  EXPECT_EQ(run_vm(*vm), ErrorCode::Type);
}

// ---- path_join --------------------------------------------------------------------------------

class PathJoin : public ::testing::Test {
 protected:
  // These tests call path_join directly and build the split entries by hand, so they do not depend
  // on path_split.
  PathJoin() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }
  Frame& top() { return vm_->frames.back(); }

  // A two-way entry split from the current frames; the second branch starts at 17.
  void split() {
    PathSplit e;
    // The copy is the state the second branch starts from, so split() must be called before the
    // first branch changes anything.
    e.saved_frames.assign(vm_->frames.begin(), vm_->frames.end());
    e.depth = e.saved_frames.size();
    e.else_target = 17;
    e.p_true = 0.25;
    // The two probabilities become the weights of the merged entries, true first.
    e.p_false = 0.75;
    // Must be the count from before the split, because the last join puts it back: live_paths goes
    // from 2 to 1.
    e.saved_live_paths = 1;
    // Becomes the id of each paths value made by the merge.
    e.source_id = 9;
    e.split = true;
    vm_->split_stack.push_back(std::move(e));
    vm_->live_paths = 2;
  }

  std::unique_ptr<Vm> vm_;
};

// A join with nothing to join succeeds and does nothing, and a one-way entry is only popped, with
// no branch to go back to and nothing to merge.
TEST_F(PathJoin, EmptyStackAndOneWayEntries) {
  EXPECT_EQ(path_join(*vm_, 3), ErrorCode::Ok);
  vm_->split_stack.push_back(PathSplit{});
  EXPECT_EQ(path_join(*vm_, 3), ErrorCode::Ok);
  EXPECT_TRUE(vm_->split_stack.empty());
}

TEST_F(PathJoin, DifferingRegistersBecomeWeightedPaths) {
  // R0 is the same at the end of both branches and must come out as a plain number; only R1 is to
  // become a paths value.
  top().registers[0] = Slot(Value::number(1));
  top().registers[1] = Slot(Value::number(5));
  split();
  // First branch: R1 := 10, R2 untouched.
  top().registers[1] = Slot(Value::number(10));
  // Only the first branch's value gets a derivation, so the merged one has a single input.
  top().registers[1].derivation = make_rc<Derivation>();
  ASSERT_EQ(path_join(*vm_, 3), ErrorCode::Ok);
  // The first join keeps the true branch's frames, puts the saved ones back and jumps to the else
  // target.
  EXPECT_EQ(vm_->pc, 17u);
  EXPECT_EQ(top().registers[1].value.as_number(), 5);  // back at the split
  // Second branch: R1 := 20.
  top().registers[1] = Slot(Value::number(20));
  // The second join compares the frames register by register. R1 is 10 in one branch and 20 in the
  // other, so it turns into a paths value with weights 0.25 and 0.75.
  ASSERT_EQ(path_join(*vm_, 3), ErrorCode::Ok);
  EXPECT_TRUE(vm_->split_stack.empty());
  EXPECT_EQ(vm_->live_paths, 1u);
  EXPECT_EQ(top().registers[0].value.as_number(), 1);
  const Slot& merged = top().registers[1];
  ASSERT_TRUE(merged.value.is(Variant::Paths));
  const PathSet& set = *merged.value.get<Variant::Paths>();
  EXPECT_EQ(set.id, 9u);
  ASSERT_EQ(set.entries.size(), 2u);
  EXPECT_EQ(set.entries[0].value.value.as_number(), 10);
  EXPECT_EQ(set.entries[0].weight, 0.25);
  EXPECT_EQ(set.entries[0].branch, std::optional<bool>(true));
  EXPECT_EQ(set.entries[1].value.value.as_number(), 20);
  EXPECT_EQ(set.entries[1].weight, 0.75);
  EXPECT_EQ(set.entries[1].branch, std::optional<bool>(false));
  // A merged register gets a new derivation of its own, with those of the branch values as its
  // inputs.
  ASSERT_TRUE(merged.derivation);
  const Derivation& d = *merged.derivation;
  EXPECT_EQ(d.kind, kDerivationPath);
  EXPECT_EQ(d.operation->view(), "guarded_path");
  EXPECT_EQ(d.summary->view(), "true_false_alternatives");
  EXPECT_EQ(d.outcome, kOutcomeSuccess);
  EXPECT_EQ(d.reason->view(), "none");
  // The line is the second argument of path_join.
  EXPECT_EQ(d.line, 3u);
  EXPECT_EQ(d.inputs.size(), 1u);  // the second branch's value had no derivation
}

// Branches that cannot be merged are found only at the second join. The first one succeeds in both
// cases, as it has nothing yet to compare with.
TEST_F(PathJoin, RefusalsLeaveTheEntry) {
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    // The refused entry of the case before is still on its stack, so each case needs a new
    // machine.
    vm_ = machine(make_chunk({ins(Opcode::HALT)}));
    split();
    top().registers[1] = Slot(Value::number(10));
    // The saved frames were copied before this, so the second branch runs with the history off and
    // the two ends disagree about R1.
    if (which == 0) top().histories[1].mode = 1;  // a history switched on in the first branch
    ASSERT_EQ(path_join(*vm_, 3), ErrorCode::Ok);
    top().registers[1] = Slot(Value::number(20));
    // The first branch ended with one frame, the second now ends with two, so there is no frame to
    // pair the extra one with.
    if (which == 1) vm_->frames.push_recycled(4);  // unequal frame counts
    EXPECT_EQ(path_join(*vm_, 3), ErrorCode::UnsupportedOperation);
    // The entry and the count of 2 stay, because the merge checks that the branches fit together
    // before it gives anything up.
    EXPECT_EQ(vm_->split_stack.size(), 1u);
    EXPECT_EQ(vm_->live_paths, 2u);
  }
}

}  // namespace
}  // namespace tuvo::vm::prob_opcodes_test
