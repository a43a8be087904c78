// Conditioning of joint states, possibilities and definite values, and the unbound routes of
// observation with their counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/host/host_dispatch_vm_calls.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/builtins/maps.hpp"
#include "vm/prob/builders.hpp"
#include "vm/prob/conditioning.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/prob/joint_state.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/prob/state_dist.hpp"
#include "vm/prob/path_set.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "vm/exec/vm_step.hpp"
#include "vm/exec/vm_test_support.hpp"

namespace tuvo::vm::conditioning_test {
namespace {

using namespace tuvo::vm::testing;

// Narrows joints, possibilities and plain values by evidence and checks both the result and the
// refusals. The direct calls joint_condition and joint_condition_map come first, then the observe
// functions, which also advance the machine's revision and observations, and last the opcodes run
// by run_vm, which attach a derivation to the result as well. Most tests start from the same
// two-row table joint, where a is 1 in both rows and b alone tells them apart. Refusals are
// compared through this helper, which reads the error only when the result has failed.
ErrorCode code_of(const SlotResult& r) { return r.ok() ? ErrorCode::Ok : r.error(); }

// The helpers allocate on whatever machine vm_ holds when they are called. A test that needs its
// own chunk must therefore replace vm_ first and build its slots afterwards.
class Conditioning : public ::testing::Test {
 protected:
  Conditioning() { vm_ = machine(make_chunk({ins(Opcode::HALT)})); }

  Slot num(double d) { return Slot(Value::number(d)); }
  Slot str(const char* s) { return Slot(Value::string(arc_str_from(s))); }
  Slot arr(std::vector<Slot> items) {
    SlotResult r = new_array_value(*vm_, std::move(items));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  // The table joint over a, b with rows (1, 1) 0.5 and (1, 2) 0.5.
  Slot table_ab() {
    SlotResult r = build_finite_joint(
        *vm_, arr({arr({num(1), num(1), num(0.5)}), arr({num(1), num(2), num(0.5)})}), "a,b");
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  // A component joint with x = the given component.
  Slot component_joint(Slot x, uint8_t flags) {
    // The joint is put together by hand because a component joint has no rows, whereas
    // build_finite_joint makes a table. Names, kinds and components run in parallel, one entry per
    // variable.
    JointState j;
    j.names.push_back(arc_str_from("x"));
    // The kind has to be read before x is moved into the components on the next line.
    j.kinds.push_back(static_cast<uint8_t>(value_kind(x.value)));
    j.components.push_back(std::move(x));
    j.dependency = 0;
    j.flags = flags;
    SlotResult r = joint_state_slot(*vm_, std::move(j));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot possibility(std::vector<Slot> xs) {
    SlotResult r = build_possibility(*vm_, xs);
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  Slot distribution_123() {
    std::vector<Slot> pairs = {arr({num(1), num(0.2)}), arr({num(2), num(0.3)}),
                               arr({num(3), num(0.5)})};
    SlotResult r = build_distribution(*vm_, pairs);
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  // kv is a flat list of key, value, key, value, and the size passed on counts slots, not pairs.
  Slot map(std::vector<Slot> kv) {
    Slot out;
    EXPECT_EQ(map_new(*vm_, kv.data(), kv.size(), out), ErrorCode::Ok);
    return out;
  }
  const JointState& joint(const Slot& s) { return *s.value.get<Variant::JointState>(); }

  std::unique_ptr<Vm> vm_;
};

TEST_F(Conditioning, JointCondition) {
  Slot t = table_ab();
  // Only the second row has b = 2. It keeps both columns, including the observed one, and its
  // weight is rescaled from 0.5 to 0.5 / 0.5 = 1.
  SlotResult b2 = joint_condition(*vm_, t, "b", num(2));
  ASSERT_TRUE(b2.ok());
  const JointState& j = joint(b2.slot);
  ASSERT_EQ(j.rows.size(), 1u);
  EXPECT_EQ(j.rows[0].values[0].value.as_number(), 1);
  EXPECT_EQ(j.rows[0].values[1].value.as_number(), 2);
  EXPECT_EQ(j.rows[0].weight, 1.0);
  // A table joint is built with dependency 1; conditioning turns that into 2 and leaves the flags
  // at 15.
  EXPECT_EQ(j.dependency, 2u);
  EXPECT_EQ(j.flags, 15);
  EXPECT_EQ(joint(t).rows.size(), 2u);  // the source is untouched

  Slot poss = possibility({num(1), num(2)});
  // Same alternatives as poss but built separately, so it has another id. As evidence for a
  // component holding poss, neither this look-alike nor a single alternative such as 1 is
  // accepted; poss itself is.
  Slot other = possibility({num(1), num(2)});
  struct Case {
    const char* name;
    Slot joint;
    const char* var;
    Slot observed;
    // The codes separate the causes: Key for a name the joint lacks, InvalidConditioning for
    // evidence that rules everything out, UnsupportedOperation for a joint or component that
    // cannot be conditioned, and Type for a target that is no joint.
    ErrorCode code;
  } cases[] = {
      {"no row matches", t, "b", num(3), ErrorCode::InvalidConditioning},
      {"unknown variable", t, "c", num(1), ErrorCode::Key},
      {"names are not trimmed", t, "b ", num(2), ErrorCode::Key},
      {"conditional component joint", component_joint(num(3), 0), "x", num(3),
       ErrorCode::UnsupportedOperation},
      {"component equal", component_joint(num(3), 15), "x", num(3), ErrorCode::Ok},
      {"component unequal", component_joint(num(3), 15), "x", num(4), ErrorCode::InvalidConditioning},
      {"possibility component, itself", component_joint(poss, 15), "x", poss, ErrorCode::Ok},
      {"possibility component, an equal-looking other", component_joint(poss, 15), "x", other,
       ErrorCode::InvalidConditioning},
      {"possibility component, an alternative", component_joint(poss, 15), "x", num(1),
       ErrorCode::InvalidConditioning},
      {"excluded component kind",
       component_joint(Slot(Value::shared<Variant::StateDist>(make_rc<StateDist>())), 15), "x",
       num(1), ErrorCode::UnsupportedOperation},
      {"not a joint", num(1), "x", num(1), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotResult r = joint_condition(*vm_, c.joint, c.var, c.observed);
    ASSERT_EQ(code_of(r), c.code);
    // Table joints have no components, so this picks out the component joints. They start with
    // dependency 0, which makes the 2 below a result of the conditioning.
    if (r.ok() && !joint(c.joint).components.empty()) {
      EXPECT_EQ(joint(r.slot).dependency, 2u);
      EXPECT_EQ(joint(r.slot).flags, 15);
    }
  }
}

TEST_F(Conditioning, JointConditionMapOnJoints) {
  Slot t = table_ab();
  // An empty evidence map is an error, not a step that leaves the joint as it was.
  EXPECT_EQ(code_of(joint_condition_map(*vm_, t, map({}))), ErrorCode::InvalidConditioning);
  EXPECT_EQ(code_of(joint_condition_map(*vm_, t, num(1))), ErrorCode::Type);
  // The entry a = 1 keeps both rows at 0.5, and b = 2 then leaves the second row with weight 1.
  // Conditioning in two separate steps below must give the same rows and weight.
  SlotResult both = joint_condition_map(*vm_, t, map({str("a"), num(1), str("b"), num(2)}));
  ASSERT_TRUE(both.ok());
  SlotResult step = joint_condition(*vm_, t, "a", num(1));
  ASSERT_TRUE(step.ok());
  SlotResult stepped = joint_condition(*vm_, step.slot, "b", num(2));
  ASSERT_TRUE(stepped.ok());
  const JointState& x = joint(both.slot);
  const JointState& y = joint(stepped.slot);
  ASSERT_EQ(x.rows.size(), y.rows.size());
  EXPECT_EQ(x.rows[0].weight, y.rows[0].weight);
  EXPECT_EQ(x.rows[0].values[1].value.as_number(), 2);
  EXPECT_EQ(x.dependency, 2u);
  // The first failing entry decides.
  EXPECT_EQ(code_of(joint_condition_map(*vm_, t, map({str("c"), num(1), str("b"), num(3)}))),
            ErrorCode::Key);
}

TEST_F(Conditioning, JointConditionMapFiltersOtherTargets) {
  Slot d = distribution_123();
  // A possibility used as evidence acts as a set of accepted values: 1 is dropped from the
  // distribution, 2 and 3 stay in their order.
  SlotResult r = joint_condition_map(*vm_, d, possibility({num(2), num(3)}));
  ASSERT_TRUE(r.ok());
  const Possibility& p = *r.slot.value.get<Variant::Possibility>();
  ASSERT_EQ(p.alternatives.size(), 2u);
  EXPECT_EQ(p.alternatives[0].value.as_number(), 2);
  EXPECT_EQ(p.alternatives[1].value.as_number(), 3);
  ASSERT_TRUE(p.weights.has_value());
  // The kept weights 0.3 and 0.5 are divided by their sum 0.8, giving 0.375 and 0.625.
  EXPECT_NEAR((*p.weights)[0], 0.375, 1e-15);
  EXPECT_NEAR((*p.weights)[1], 0.625, 1e-15);
  // Filtering keeps the identity of the source, where a new build would take a fresh id.
  EXPECT_EQ(p.id, d.value.get<Variant::Possibility>()->id);

  // Without weights there is nothing to rescale, and the result stays without weights even when
  // one alternative is left.
  SlotResult q = joint_condition_map(*vm_, possibility({num(1), num(2), num(3)}), num(3));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q.slot.value.get<Variant::Possibility>()->weights.has_value());
  ASSERT_EQ(q.slot.value.get<Variant::Possibility>()->alternatives.size(), 1u);

  // A plain value is conditioned by equality: equal evidence returns the value, unequal evidence
  // is InvalidConditioning, as in the table below.
  SlotResult five = joint_condition_map(*vm_, num(5), num(5));
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five.slot.value.as_number(), 5);

  PathSet ps;
  Slot paths(Value::shared<Variant::Paths>(make_rc<PathSet>(std::move(ps))));
  struct Case {
    const char* name;
    Slot target;
    Slot evidence;
    // The same excluded kind gives different codes by position: a state_dist as target is
    // UnsupportedOperation, as evidence it is Type. Evidence that is weighted or that nests a
    // possibility is Type as well.
    ErrorCode code;
  } cases[] = {
      {"no alternative kept", d, num(4), ErrorCode::InvalidConditioning},
      {"distribution as evidence", num(2), distribution_123(), ErrorCode::Type},
      {"possibility of a possibility", num(2), possibility({possibility({num(2)})}),
       ErrorCode::Type},
      {"number unequal", num(5), num(6), ErrorCode::InvalidConditioning},
      {"paths target", paths, num(1), ErrorCode::UnsupportedOperation},
      {"state_dist target", Slot(Value::shared<Variant::StateDist>(make_rc<StateDist>())), num(1),
       ErrorCode::UnsupportedOperation},
      {"excluded evidence kind", num(1),
       Slot(Value::shared<Variant::StateDist>(make_rc<StateDist>())), ErrorCode::Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(joint_condition_map(*vm_, c.target, c.evidence)), c.code);
  }
}

TEST_F(Conditioning, UnboundObservationCountsOnSuccessOnly) {
  Slot t = table_ab();
  // With false and a name, the target must be a joint, and a plain number is refused with Type
  // further down. With true and an empty name, a number can be observed against itself.
  SlotResult ok = observe_value(*vm_, t, num(2), "b", false, 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(vm_->revision, 1u);
  EXPECT_EQ(vm_->observations, 1u);
  Slot args[3] = {num(0), str("src"), str("op")};
  Slot record;
  // The sample record carries the machine's revision at the time of the call, so it must show the
  // 1 left by the observation above.
  ASSERT_EQ(vm_sample_record(*vm_, args, 3, record), ErrorCode::Ok);
  ASSERT_TRUE(record.value.is(Variant::Array));  // [value, record]
  const Slot rec = record.value.get<Variant::Array>()->object.slots()[1];
  ASSERT_TRUE(rec.value.is(Variant::Map));
  const Slot* rev = map_lookup(rec.value.get<Variant::Map>()->object.entries, "revision");
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->value.as_number(), 1);

  // Both calls fail, one on the evidence and one on the kind of target, and neither may move the
  // counters.
  EXPECT_EQ(code_of(observe_value(*vm_, t, num(3), "b", false, 0)), ErrorCode::InvalidConditioning);
  EXPECT_EQ(code_of(observe_value(*vm_, num(1), num(1), "b", false, 0)), ErrorCode::Type);
  EXPECT_EQ(vm_->revision, 1u);
  EXPECT_EQ(vm_->observations, 1u);

  ASSERT_TRUE(observe_value(*vm_, num(5), num(5), "", true, 0).ok());
  EXPECT_EQ(vm_->revision, 2u);
  EXPECT_EQ(vm_->observations, 2u);

  // More than one live path blocks these observations, including the 5 against 5 that succeeded
  // just before, and the revision stays at 2.
  vm_->live_paths = 2;
  EXPECT_EQ(code_of(observe_joint(*vm_, t, "b", num(2))), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(code_of(observe_value(*vm_, num(5), num(5), "", true, 0)),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(vm_->revision, 2u);
}

TEST_F(Conditioning, JointConditionOpcodeThroughTheDefaultServices) {
  // Operands in order: joint in register 1, destination register 2, constant 0 for the variable
  // name, and register 3 for the observed value.
  auto vm = machine(make_chunk({ins(Opcode::JOINT_CONDITION, 1, 2, 0, 3), ins(Opcode::HALT)},
                               {Constant::string("b")}));
  vm_ = std::move(vm);
  // The joint is built after vm_ was replaced, so that it lives on the machine that runs the
  // instruction.
  vm_->frames.back().registers[1] = table_ab();
  vm_->frames.back().registers[3] = num(2);
  ASSERT_EQ(run_vm(*vm_), ErrorCode::Ok);
  const Slot& out = vm_->frames.back().registers[2];
  ASSERT_TRUE(out.value.is(Variant::JointState));
  EXPECT_EQ(joint(out).rows.size(), 1u);
  ASSERT_TRUE(out.derivation);
}

TEST_F(Conditioning, ObserveOpcodesOnUnboundTargets) {
  struct Case {
    const char* name;
    Opcode op;
    bool joint_target;
    uint64_t live_paths;
    ErrorCode code;
  } cases[] = {
      {"OBSERVE a joint", Opcode::OBSERVE, true, 1, ErrorCode::Ok},
      {"OBSERVE a number", Opcode::OBSERVE, false, 1, ErrorCode::Type},
      {"OBSERVE while paths are split", Opcode::OBSERVE, true, 2, ErrorCode::UnsupportedOperation},
      {"OBSERVE_MAP a joint", Opcode::OBSERVE_MAP, true, 1, ErrorCode::Ok},
      {"OBSERVE_MAP while paths are split", Opcode::OBSERVE_MAP, true, 2,
       ErrorCode::UnsupportedOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // OBSERVE: a target, b destination, c the name constant, imm the observed register;
    // OBSERVE_MAP: c the register of the evidence map.
    const bool map_form = c.op == Opcode::OBSERVE_MAP;
    // The two opcodes read different fields: OBSERVE takes constant 0 as the name and register 3
    // as the value, OBSERVE_MAP takes the map in register 4. A new machine per case also starts
    // both counters at 0.
    vm_ = machine(make_chunk({ins(c.op, 1, 2, map_form ? 4 : 0, map_form ? 0 : 3), ins(Opcode::HALT)},
                             {Constant::string("b")}, {}, 5));
    vm_->live_paths = c.live_paths;
    auto& regs = vm_->frames.back().registers;
    regs[1] = c.joint_target ? table_ab() : num(1);
    // A marker in the destination: if it is still -1 after a refusal, the failed instruction wrote
    // nothing there.
    regs[2] = num(-1);
    regs[3] = num(2);
    regs[4] = map({str("b"), num(2)});
    ASSERT_EQ(run_vm(*vm_), c.code);
    const Slot& out = vm_->frames.back().registers[2];
    if (c.code != ErrorCode::Ok) {
      EXPECT_EQ(out.value.as_number(), -1);
      EXPECT_EQ(vm_->revision, 0u);
      EXPECT_EQ(vm_->observations, 0u);
      continue;
    }
    ASSERT_TRUE(out.value.is(Variant::JointState));
    EXPECT_EQ(joint(out).rows.size(), 1u);
    EXPECT_EQ(vm_->revision, 1u);
    EXPECT_EQ(vm_->observations, 1u);
    ASSERT_TRUE(out.derivation);
    EXPECT_EQ(out.derivation->kind, kDerivationObservation);
    EXPECT_EQ(out.derivation->operation->view(), "observe");
    // The summary names what was observed: the variable for OBSERVE, a fixed text for OBSERVE_MAP.
    EXPECT_EQ(out.derivation->summary->view(), map_form ? "evidence_map" : "b");
    // The derivation holds the revision after the increment, 1 and not 0.
    EXPECT_EQ(out.derivation->revision, 1u);
  }
}

}  // namespace
}  // namespace tuvo::vm::conditioning_test
