// The host calls over information, claim and planned-effect links, run through the switch.
#include <thread>

#include "vm/info/claim_record.hpp"
#include "vm/info/information_record.hpp"
#include "vm/info/planned_effect.hpp"
#include "vm/prob/possibility.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/exec/vm_accessors.hpp"
#include "../builtins/text_call_fixture.hpp"

namespace tuvo::vm::testing::info_calls_test {
namespace {

// Calls host functions by name and checks the links they hang on a slot: an information record, a
// claim and a planned effect. The calls stack, so a slot returned by one is passed to the next and
// keeps the links it already had. Information ids and dependency ids come from counters on the
// machine, so their exact values depend on the order of calls within a test. The last test leaves
// the named-call helper and dispatches from two threads on two machines that share one effect.
class InfoCallsTest : public TextCallTest {
 protected:
  Slot ok(std::string_view name, std::vector<Slot> args) {
    Slot out;
    // A failed expectation does not stop the test, so a failing call still returns whatever is in
    // out; tests assert on the link before they follow it.
    EXPECT_EQ(call(name, std::move(args), &out), ErrorCode::Ok) << name;
    return out;
  }
  Slot possibility(std::vector<Slot> alternatives) {
    Possibility p;
    p.alternatives = std::move(alternatives);
    // Takes the id from the same counter that information_new uses for plain values, so the two
    // can't collide.
    p.id = vm().next_dependency_id++;
    SlotResult r = possibility_slot(vm(), std::move(p));
    EXPECT_TRUE(r.ok());
    return r.slot;
  }
  std::string json(const Slot& s) { return text("json_stringify", {s}); }
  // The entries of a map value as (key, value) in map order.
  static std::vector<std::pair<std::string, Slot>> entries(const Slot& s) {
    std::vector<std::pair<std::string, Slot>> out;
    EXPECT_TRUE(s.value.is(Variant::Map));
    if (!s.value.is(Variant::Map)) return out;
    SharedMap& m = *s.value.get<Variant::Map>();
    // The lock is held while the entries are copied out, so callers can read the result after it
    // is released.
    auto g = m.lock.lock();
    for (const MapEntry& e : m.object.entries) {
      out.emplace_back(std::string(e.key->view()), e.value);
    }
    return out;
  }
};

TEST_F(InfoCallsTest, InformationNewMakesACellOverACopy) {
  Slot arr = array({num(1), num(2)});
  Slot info = ok("information_new", {arr});
  ASSERT_TRUE(info.information);
  EXPECT_FALSE(arr.information);  // the argument is never changed
  const InformationState& st = info.information->state;
  EXPECT_EQ(st.information_id, 1u);
  EXPECT_EQ(st.revision, vm().revision);
  EXPECT_EQ(st.kind, 0u);
  EXPECT_TRUE(st.history.empty());
  EXPECT_FALSE(st.first_dependency);
  // The current value is a copy, not the argument's array.
  ASSERT_TRUE(st.current.value.is(Variant::Array));
  EXPECT_NE(st.current.value.get<Variant::Array>(), arr.value.get<Variant::Array>());
  EXPECT_EQ(json(st.current), "[1,2]");

  // A value that already carries a record is a Format error, while a missing argument is a Type
  // error.
  EXPECT_EQ(call("information_new", {info}), ErrorCode::Format);
  EXPECT_EQ(call("information_new", {}), ErrorCode::Type);
}

TEST_F(InfoCallsTest, InformationIdsAdvanceEvenWhenTheCallFails) {
  Slot first = ok("information_new", {num(5)});
  EXPECT_EQ(call("information_new", {first}), ErrorCode::Format);  // fails before the counter
  // A capture that fails for want of memory still takes its id.
  Slot arr = array({num(1)});
  ASSERT_EQ(set_memory_limit(vm(), heap_used(*vm().heap)), ErrorCode::Ok);
  // The limit equals the heap already in use, so the copy of arr has no room. The array has to
  // exist before the limit is set.
  EXPECT_EQ(call("information_new", {arr}), ErrorCode::Oom);
  ASSERT_EQ(set_memory_limit(vm(), kDefaultMemoryLimit), ErrorCode::Ok);
  Slot third = ok("information_new", {num(6)});
  EXPECT_EQ(first.information->state.information_id, 1u);
  // The first call took id 1, the refused one took none and the one that ran out of memory took 2,
  // which leaves 3 here.
  EXPECT_EQ(third.information->state.information_id, 3u);
}

TEST_F(InfoCallsTest, SourceIdentities) {
  Slot p = possibility({num(1), num(2)});
  const uint64_t pid = p.value.get<Variant::Possibility>()->id;
  Slot a = ok("information_new", {p});
  Slot b = ok("information_new", {p});
  // A possibility lends its own id as the source id. Two cells over it therefore share a source
  // while their information ids differ.
  EXPECT_EQ(a.information->state.source_id, pid);
  EXPECT_EQ(b.information->state.source_id, pid);
  EXPECT_NE(a.information->state.information_id, b.information->state.information_id);
  // A plain value draws from the one dependency-identity counter, never sharing one.
  const uint64_t next = vm().next_dependency_id;
  Slot n = ok("information_new", {num(3)});
  EXPECT_EQ(n.information->state.source_id, next);
  EXPECT_EQ(vm().next_dependency_id, next + 1);
}

TEST_F(InfoCallsTest, InformationKeepsClaimAndEffect) {
  Slot claimed = ok("claim_new", {num(7), str("seven")});
  Slot effected = ok("planned_effect_new", {str("send"), claimed});
  Slot info = ok("information_new", {effected});
  EXPECT_TRUE(info.information);
  // Pointers are compared because the links are shared with the new slot, not copied. The claim
  // reached effected the same way, through the payload given to planned_effect_new.
  EXPECT_EQ(info.claim.get(), effected.claim.get());
  EXPECT_EQ(info.planned_effect.get(), effected.planned_effect.get());
}

TEST_F(InfoCallsTest, Claims) {
  Slot c = ok("claim_new", {array({num(1)}), str("one element")});
  ASSERT_TRUE(c.claim);
  EXPECT_EQ(c.claim->proposition->view(), "one element");
  Slot prop = ok("claim_proposition", {c});
  EXPECT_EQ(prop.value.string_view(), "one element");
  Slot v = ok("claim_value", {c});
  EXPECT_EQ(json(v), "[1]");
  // The result is a separate array from the one the claim holds, so changing it leaves the claimed
  // value alone.
  EXPECT_NE(v.value.get<Variant::Array>(), c.claim->claimed.value.get<Variant::Array>());

  auto status = entries(ok("claim_status", {c}));
  ASSERT_EQ(status.size(), 3u);
  // Entries are checked by position, so the key order of the status map is part of what is fixed
  // here.
  EXPECT_EQ(status[0].first, "exactness");
  EXPECT_EQ(status[0].second.value.string_view(), "exact");
  EXPECT_EQ(status[1].first, "tolerance");
  EXPECT_EQ(status[1].second.value.as_number(), 0.0);
  EXPECT_EQ(status[2].first, "source_valid");
  EXPECT_TRUE(status[2].second.value.as_bool());

  // The proposition must be a string, but it may be empty, unlike the kind of a planned effect,
  // where an empty string is a Format error.
  EXPECT_EQ(call("claim_new", {num(1), num(2)}), ErrorCode::Type);
  Slot empty = ok("claim_new", {num(1), str("")});
  EXPECT_EQ(empty.claim->proposition->view(), "");
  // A second claim replaces the first.
  Slot again = ok("claim_new", {c, str("other")});
  EXPECT_EQ(again.claim->proposition->view(), "other");
  for (const char* name : {"claim_value", "claim_proposition", "claim_status"}) {
    EXPECT_EQ(call(name, {num(1)}), ErrorCode::Type) << name;
  }
}

TEST_F(InfoCallsTest, PlannedEffectsRecordOncePerRevision) {
  EXPECT_EQ(call("planned_effect_new", {str(""), num(1)}), ErrorCode::Format);
  EXPECT_EQ(call("planned_effect_new", {num(1), num(1)}), ErrorCode::Type);
  Slot e = ok("planned_effect_new", {str("mail"), array({str("hi")})});
  ASSERT_TRUE(e.planned_effect);
  EXPECT_EQ(e.planned_effect->id, 1u);

  Slot first = ok("planned_effect_execute", {e});
  // The revision has not moved since the first execution, so this call returns another copy of the
  // payload and adds no record. That is why execution_count is still 1 below.
  Slot second = ok("planned_effect_execute", {e});
  EXPECT_EQ(json(first), "[\"hi\"]");
  EXPECT_EQ(json(second), "[\"hi\"]");
  EXPECT_NE(first.value.get<Variant::Array>(), second.value.get<Variant::Array>());
  auto status = entries(ok("planned_effect_status", {e}));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].first, "identity");
  EXPECT_EQ(status[0].second.value.as_number(), 1.0);
  EXPECT_EQ(status[1].first, "execution_count");
  EXPECT_EQ(status[1].second.value.as_number(), 1.0);
  EXPECT_EQ(status[2].first, "kind");
  EXPECT_EQ(status[2].second.value.string_view(), "mail");

  ++vm().revision;  // an accepted observation
  ok("planned_effect_execute", {e});
  // Executions are recorded per revision, so after the step from one revision to the next the same
  // effect counts again, from 1 to 2.
  EXPECT_EQ(entries(ok("planned_effect_status", {e}))[1].second.value.as_number(), 2.0);
  EXPECT_EQ(e.planned_effect->state.executions.size(), 2u);

  // The two calls report a value without an effect differently: Format from execute, Type from
  // status.
  EXPECT_EQ(call("planned_effect_execute", {num(1)}), ErrorCode::Format);
  EXPECT_EQ(call("planned_effect_status", {num(1)}), ErrorCode::Type);
}

TEST_F(InfoCallsTest, PlannedEffectPayloadChecks) {
  Slot p = ok("planned_effect_new", {str("k"), possibility({num(1), num(2)})});
  // An unresolved possibility may be stored as a payload; the refusal comes at execution.
  EXPECT_EQ(call("planned_effect_execute", {p}), ErrorCode::UnresolvedValue);

  auto cell = make_rc<SharedCell>();
  auto cap = make_rc<SharedCapability>(cell, 1, 1);
  cap->revoked.store(1);
  Slot revoked(Value::shared<Variant::SharedCapability>(cap));
  // Built directly: a capture would refuse the revoked capability before the check.
  Slot e = ok("planned_effect_new", {str("k"), num(0)});
  // The capability sits inside an array, so the check has to look into containers and not just at
  // the payload itself.
  e.planned_effect->state.payload = array({revoked});
  EXPECT_EQ(call("planned_effect_execute", {e}), ErrorCode::ClaimRevoked);
  // The payload is checked before anything is recorded, so a refused execution leaves the count at
  // 0.
  EXPECT_EQ(e.planned_effect->state.execution_count, 0u);
}

TEST_F(InfoCallsTest, ConcurrentExecutionsRecordOneEntry) {
  // A string payload: copying a container whose lock the other thread holds would fail
  // with 22 rather than wait, which is not what this test is about.
  Slot e = ok("planned_effect_new", {str("k"), str("payload")});
  for (int round = 0; round < 20; ++round) {
    auto a = machine(make_chunk({ins(Opcode::HALT)}));
    auto b = machine(make_chunk({ins(Opcode::HALT)}));
    // Both machines stand at the same revision, so the two threads compete to record the same
    // execution. The revision rises each round to make a new entry due.
    a->revision = b->revision = static_cast<uint64_t>(round) + 1;
    const auto index = *bytecode::host_call_index("planned_effect_execute");
    // Starts from a code other than Ok, so a result that was never written would fail the checks
    // below.
    ErrorCode ca = ErrorCode::Type, cb = ErrorCode::Type;
    std::thread ta([&] {
      Slot out;
      ca = dispatch_host_call(*a, index, &e, 1, out);
    });
    std::thread tb([&] {
      Slot out;
      cb = dispatch_host_call(*b, index, &e, 1, out);
    });
    // Both threads must finish before their codes and the effect's count are read, since these
    // reads take no lock.
    ta.join();
    tb.join();
    EXPECT_EQ(ca, ErrorCode::Ok);
    EXPECT_EQ(cb, ErrorCode::Ok);
    // Two calls add one entry per round: the count is 1 after round 0 and 20 after round 19.
    EXPECT_EQ(e.planned_effect->state.execution_count, static_cast<uint64_t>(round) + 1);
  }
}

}  // namespace
}  // namespace tuvo::vm::testing::info_calls_test
