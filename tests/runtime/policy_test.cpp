// The record envelope, policy evaluation with its decision record, the decision reader and
// stored decisions, through the runtime dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_call_support.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/policy.hpp"
#include "runtime/record_envelope.hpp"

namespace tuvo::runtime::policy_test {
namespace {

using namespace store_testing;
using bytecode::HostCall;
using vm::Slot;
using vm::Value;

// Runs policy_evaluate on a rule, a subject and a request, and follows the decision record it
// makes. A successful evaluation leaves the record in `out` and adds it to host->issued_decisions;
// read_decision checks such a record, and policy_store_decision writes it to the store, where it
// is pending until a commit. Most tests start from valid input and change one member to see which
// check refuses it. The envelope check and the digest parser are also called directly, without a
// host call.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Slot kAbsent(Value::boolean(false));  // marks a subject without the member

struct Policy : HostCalls {
  // Gives a member list and not a map, so that map_with() can still change it. "rule_expected" is
  // left out; rows of kind 1 must add it, as that kind fails without it.
  Members rule(double kind, double threshold) {
    return {{"rule_kind", number(kind)},     {"policy_id", text("p")},      {"rule_field", text("score")},
            {"rule_threshold", number(threshold)}, {"rule_effect", text("allow")}};
  }
  // Holds the required members only. The texts for evidence, derivation, relationship and
  // requested evidence are optional, and DecisionRecord adds them itself.
  Members request() {
    return {{"decision_id", number(7)}, {"target", text("t")},          {"scope", text("s")},
            {"input_revision", number(0)}, {"evaluation_time", number(100)}, {"reason", text("ok")}};
  }
  Slot subject(Slot score) { return map({{"score", std::move(score)}}); }
  ErrorCode evaluate(Slot r, Slot s, Slot q) { return call(HostCall::policy_evaluate, {std::move(r), std::move(s), std::move(q)}); }
  // A decision record made by policy_evaluate of a held rule (score 0.9 against 0.5).
  Slot decision() {
    // Each call evaluates anew and gives a fresh map, so a test may edit one record without
    // touching another. They all have decision id 7 and so share one store key.
    EXPECT_EQ(evaluate(map(rule(0, 0.5)), subject(number(0.9)), map(request())), ErrorCode::Ok);
    return out;
  }
  // Changes the map in place under its lock. The host's issued entry refers to the same map, so it
  // shows the change too, while the digest taken at issue stays as it was.
  void edit(const Slot& record, std::string_view key, Slot value) {
    vm::SharedMap& m = *record.value.get<vm::Variant::Map>();
    auto guard = m.lock.lock();
    ASSERT_EQ(vm::map_insert(m.object, key, std::move(value), false), ErrorCode::Ok);
  }
  ErrorCode store(const Slot& record) { return call(HostCall::policy_store_decision, {record}); }
};

TEST_F(Policy, EnvelopeChecks) {
  // The smallest envelope that passes. "error", "evidence", "assumptions" and "metadata" may be
  // null, but the rows for absent members show that the key itself must be there.
  const Members good = {{"record_schema", number(1)}, {"kind", text("decision")},  {"id", text("decision/1")},
                        {"transport_status", text("ok")}, {"domain_status", text("Authorize")},
                        {"exactness", text("exact")},     {"payload", number(0)}, {"error", Slot()},
                        {"evidence", Slot()},             {"assumptions", Slot()}, {"metadata", Slot()}};
  // `kind` is what the caller asks for; it must equal the record's own "kind". Failures here are
  // Schema even for a member of the wrong type, and extra members are ignored.
  struct Case {
    const char* what;
    Members changes;
    std::vector<std::string> drop;
    std::string_view kind;
    ErrorCode code;
  };
  const Case cases[] = {
      {"well formed", {}, {}, "decision", ErrorCode::Ok},
      {"schema text", {{"record_schema", text("1")}}, {}, "decision", ErrorCode::Schema},
      {"schema 2", {{"record_schema", number(2)}}, {}, "decision", ErrorCode::Schema},
      {"no schema", {}, {"record_schema"}, "decision", ErrorCode::Schema},
      {"other kind", {}, {}, "webhook", ErrorCode::Schema},
      {"id null", {{"id", Slot()}}, {}, "decision", ErrorCode::Ok},
      {"id number", {{"id", number(7)}}, {}, "decision", ErrorCode::Schema},
      {"no id", {}, {"id"}, "decision", ErrorCode::Schema},
      {"empty exactness", {{"exactness", text("")}}, {}, "decision", ErrorCode::Schema},
      {"transport not text", {{"transport_status", number(1)}}, {}, "decision", ErrorCode::Schema},
      {"no domain status", {}, {"domain_status"}, "decision", ErrorCode::Schema},
      {"no metadata", {}, {"metadata"}, "decision", ErrorCode::Schema},
      {"no payload", {}, {"payload"}, "decision", ErrorCode::Schema},
      {"extra members", {{"available", number(1)}, {"decision_id", text("x")}}, {}, "decision", ErrorCode::Ok},
  };
  for (const Case& c : cases) {
    Slot m = map_with(good, c.changes, c.drop);
    vm::SharedMap& shared = *m.value.get<vm::Variant::Map>();
    // check_record_envelope gets only the entries and so cannot lock the map itself; the caller
    // holds the lock during the check.
    auto guard = shared.lock.lock();
    EXPECT_EQ(check_record_envelope(shared.object.entries, c.kind), c.code) << c.what;
  }
  Slot empty = map({});
  EXPECT_EQ(check_record_envelope(empty.value.get<vm::Variant::Map>()->object.entries, "decision"), ErrorCode::Schema);
}

TEST_F(Policy, RuleKinds) {
  // Kind 0 holds from the threshold up to 1, so 0.5 passes and 1.01 does not. Kind 2 holds from 0
  // to just below the threshold, so 0 passes, while 0.5 and -0.1 do not. Kind 1 wants the exact
  // text, case included. Kind 3 only wants the member to be present, even as null.
  struct Case {
    double kind;
    double threshold;
    Slot score;  // kAbsent: no member
    const char* status;
  };
  const Case cases[] = {
      {0, 0.5, number(0.5), "Authorize"},   {0, 0.5, number(0.49), "RequestMoreEvidence"},
      {0, 0.5, number(1.01), "RequestMoreEvidence"}, {0, 0.5, number(kNaN), "RequestMoreEvidence"},
      {2, 0.5, number(0.49), "Authorize"},  {2, 0.5, number(0), "Authorize"},
      {2, 0.5, number(0.5), "RequestMoreEvidence"}, {2, 0.5, number(-0.1), "RequestMoreEvidence"},
      {1, 0.5, text("gold"), "Authorize"},  {1, 0.5, text("Gold"), "RequestMoreEvidence"},
      {1, 0.5, number(7), "RequestMoreEvidence"}, {3, 0.5, Slot(), "Authorize"},
      {3, 0.5, kAbsent, "RequestMoreEvidence"},
  };
  for (const Case& c : cases) {
    // "rule_expected" is added for each kind; the ones that do not compare texts accept it and
    // ignore it.
    Slot r = map_with(rule(c.kind, c.threshold), {{"rule_expected", text("gold")}});
    // No row uses a boolean as a real score, so a boolean can only be kAbsent. The map then gets
    // another member, which keeps it from being empty.
    Slot s = c.score.value.is_bool() ? map({{"other", number(1)}}) : subject(c.score);
    // A rule that does not hold is no failure of the call: the code is Ok, and the status tells
    // the result.
    ASSERT_EQ(evaluate(r, s, map(request())), ErrorCode::Ok) << c.kind << " " << c.status;
    EXPECT_EQ(string_of(member(out, "domain_status")), c.status) << c.kind;
    EXPECT_EQ(has(out, "effect"), std::string_view(c.status) == "Authorize") << c.kind;
  }
  // A subject that is not a map holds no member, even for kind 3.
  ASSERT_EQ(evaluate(map(rule(3, 0.5)), number(5), map(request())), ErrorCode::Ok);
  EXPECT_EQ(string_of(member(out, "domain_status")), "RequestMoreEvidence");
  // One map in every position: each is read under its own lock, one at a time.
  Slot all = map_with(rule(3, 0.5), request());
  // Holding the locks of two arguments at once would take this one map's lock twice.
  ASSERT_EQ(evaluate(all, all, all), ErrorCode::Ok);
  EXPECT_EQ(string_of(member(out, "domain_status")), "RequestMoreEvidence");  // no "score"
}

TEST_F(Policy, EvaluationCodes) {
  // Rows start from a rule of kind 0 with threshold 1.5, which fails by itself. Rows about other
  // members switch to kind 3, which accepts 1.5, so that the failure they look for can show. NaN
  // is refused for all four kinds, with InvalidProbability for 0 and 2 and UnsupportedValue for 1
  // and 3.
  struct Case {
    const char* what;
    Members rule_changes;
    std::vector<std::string> rule_drop;
    Members request_changes;
    std::vector<std::string> request_drop;
    ErrorCode code;
  };
  const double two64 = 18446744073709551616.0;
  const Case cases[] = {
      {"kind 0 threshold 1.5", {}, {}, {}, {}, ErrorCode::InvalidProbability},
      {"kind 0 threshold NaN", {{"rule_threshold", number(kNaN)}}, {}, {}, {}, ErrorCode::InvalidProbability},
      {"kind 2 threshold -0.5", {{"rule_kind", number(2)}, {"rule_threshold", number(-0.5)}}, {}, {}, {},
       ErrorCode::InvalidProbability},
      {"kind 0 threshold -0", {{"rule_threshold", number(-0.0)}}, {}, {}, {}, ErrorCode::Ok},
      {"kind 1 threshold 1.5", {{"rule_kind", number(1)}, {"rule_expected", text("gold")}}, {}, {}, {}, ErrorCode::Ok},
      {"kind 3 threshold 1.5", {{"rule_kind", number(3)}}, {}, {}, {}, ErrorCode::Ok},
      {"kind 1 threshold NaN", {{"rule_kind", number(1)}, {"rule_expected", text("gold")}, {"rule_threshold", number(kNaN)}},
       {}, {}, {}, ErrorCode::UnsupportedValue},
      {"kind 3 threshold NaN", {{"rule_kind", number(3)}, {"rule_threshold", number(kNaN)}}, {}, {}, {},
       ErrorCode::UnsupportedValue},
      {"kind 1 without expected", {{"rule_kind", number(1)}}, {}, {}, {}, ErrorCode::Schema},
      {"kind 1 empty expected", {{"rule_kind", number(1)}, {"rule_expected", text("")}}, {}, {}, {}, ErrorCode::Schema},
      {"expected not text", {{"rule_kind", number(3)}, {"rule_expected", number(7)}}, {}, {}, {}, ErrorCode::Type},
      {"kind 4", {{"rule_kind", number(4)}}, {}, {}, {}, ErrorCode::Schema},
      {"kind 1.5", {{"rule_kind", number(1.5)}}, {}, {}, {}, ErrorCode::InvalidParameters},
      {"kind -1", {{"rule_kind", number(-1)}}, {}, {}, {}, ErrorCode::InvalidParameters},
      {"kind text", {{"rule_kind", text("0")}}, {}, {}, {}, ErrorCode::Type},
      {"no policy id", {{"rule_kind", number(3)}}, {"policy_id"}, {}, {}, ErrorCode::Type},
      {"empty policy id", {{"rule_kind", number(3)}, {"policy_id", text("")}}, {}, {}, {}, ErrorCode::Schema},
      {"threshold text", {{"rule_kind", number(3)}, {"rule_threshold", text("0.5")}}, {}, {}, {}, ErrorCode::Type},
      {"no threshold", {{"rule_kind", number(3)}}, {"rule_threshold"}, {}, {}, ErrorCode::Type},
      {"decision id 2^64", {{"rule_kind", number(3)}}, {}, {{"decision_id", number(two64)}}, {}, ErrorCode::InvalidParameters},
      {"no reason", {{"rule_kind", number(3)}}, {}, {}, {"reason"}, ErrorCode::Type},
      {"empty reason", {{"rule_kind", number(3)}}, {}, {{"reason", text("")}}, {}, ErrorCode::Schema},
      {"empty target", {{"rule_kind", number(3)}}, {}, {{"target", text("")}}, {}, ErrorCode::Schema},
      {"evidence not text", {{"rule_kind", number(3)}}, {}, {{"evidence_ids", number(1)}}, {}, ErrorCode::Type},
      {"time 1.5", {{"rule_kind", number(3)}}, {}, {{"evaluation_time", number(1.5)}}, {}, ErrorCode::InvalidParameters},
      // An empty request text is found before a bad threshold.
      {"empty scope and bad threshold", {}, {}, {{"scope", text("")}}, {}, ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    Members r = rule(0, 1.5);
    const size_t before = host->issued_decisions.size();
    const ErrorCode code =
        evaluate(map_with(r, c.rule_changes, c.rule_drop), subject(number(1)), map_with(request(), c.request_changes, c.request_drop));
    EXPECT_EQ(code, c.code) << c.what;
    // Exactly one decision is recorded for a success and none for a failure, whichever check
    // refused it.
    EXPECT_EQ(host->issued_decisions.size(), before + (code == ErrorCode::Ok ? 1 : 0)) << c.what;
    if (code != ErrorCode::Ok) {
      EXPECT_TRUE(out.value.is_null()) << c.what;
    }
  }
  // The rule and the request must be maps. The subject need not be: RuleKinds passes a number
  // there and gets an ordinary decision.
  EXPECT_EQ(evaluate(number(1), subject(number(1)), map(request())), ErrorCode::Type);
  EXPECT_EQ(evaluate(map(rule(3, 0)), subject(number(1)), text("request")), ErrorCode::Type);
}

TEST_F(Policy, DecisionRecord) {
  Members full = request();
  full.insert(full.end(), {{"evidence_ids", text("e1,e2")}, {"derivation_ids", text("d")},
                           {"relationship_resolution", text("r")}, {"requested_evidence", text("more")}});
  ASSERT_EQ(evaluate(map(rule(0, 0.5)), subject(number(0.9)), map(full)), ErrorCode::Ok);
  // Kept in a copy because the next evaluation replaces `out`.
  const Slot held = out;
  // Eleven envelope members, then fourteen of the decision. This is the full set: "effect" and the
  // optional texts are absent when they do not apply or were not given.
  EXPECT_EQ(keys(held), (std::vector<std::string>{
                            "record_schema", "id", "kind", "transport_status", "domain_status", "payload", "error",
                            "evidence", "assumptions", "exactness", "metadata", "decision_id", "policy_id",
                            "policy_version", "target", "scope", "input_revision", "evidence_ids", "derivation_ids",
                            "relationship_resolution", "outcome", "effect", "evaluation_time", "reason",
                            "requested_evidence"}));
  EXPECT_EQ(string_of(member(held, "id")), "decision/7");
  // The envelope's "evidence" repeats "evidence_ids".
  EXPECT_EQ(string_of(member(held, "evidence")), "e1,e2");
  EXPECT_EQ(string_of(member(held, "effect")), "allow");
  // "payload" repeats "outcome", 0 for Authorize here and 2 for RequestMoreEvidence below. The
  // reader refuses a record in which the two differ.
  EXPECT_EQ(member(held, "payload").value.as_number(), 0);
  EXPECT_EQ(member(held, "outcome").value.as_number(), 0);
  const std::string version = string_of(member(held, "policy_version"));
  // 32 digest bytes written as two lowercase hexadecimal digits each.
  ASSERT_EQ(version.size(), 64u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The program holds the very map the host recorded, with the digest of its canonical JSON.
  ASSERT_FALSE(host->issued_decisions.empty());
  const IssuedDecision& issued = host->issued_decisions.back();
  EXPECT_EQ(issued.decision.value.identity(), held.value.identity());
  // Recomputed while the record is still unedited; any change to the shared map would make the two
  // digests differ.
  EXPECT_EQ(issued.digest, platform::sha256_digest(*value_to_canonical_json(held.value)));

  // Not held: no effect, and "evidence" is null without "evidence_ids".
  ASSERT_EQ(evaluate(map(rule(0, 0.5)), subject(number(0.1)), map(request())), ErrorCode::Ok);
  EXPECT_FALSE(has(out, "effect"));
  EXPECT_FALSE(has(out, "evidence_ids"));
  EXPECT_TRUE(member(out, "evidence").value.is_null());
  EXPECT_EQ(member(out, "payload").value.as_number(), 2);
  // The version names the rule only.
  EXPECT_EQ(string_of(member(out, "policy_version")), version);
  ASSERT_EQ(evaluate(map(rule(0, 0.6)), subject(number(0.9)), map(request())), ErrorCode::Ok);
  // Only the threshold changed, from 0.5 to 0.6, so the version follows the rule's content and not
  // just its "policy_id".
  EXPECT_NE(string_of(member(out, "policy_version")), version);
  // SHA-256 of "p" "score" 0 0.5 "" "allow" in canonical JSON, concatenated.
  EXPECT_EQ(version, platform::sha256_hex(R"("p""score"00.5"""allow")"));
}

TEST_F(Policy, ARecordTheHeapCannotHoldIsNotIssued) {
  // The arguments are built before the heap is replaced, so only the record has to fit into the
  // small one.
  Slot r = map(rule(0, 0.5));
  Slot s = subject(number(0.9));
  Slot q = map(request());
  machine->heap = vm::new_heap(1024);  // less than a map with room for 26 members
  EXPECT_EQ(evaluate(r, s, q), ErrorCode::Oom);
  EXPECT_TRUE(out.value.is_null());
  // The decision must not be listed when its record could not be made, or the host would hold an
  // entry that no program received.
  EXPECT_TRUE(host->issued_decisions.empty());
}

TEST_F(Policy, ReadDecisionChecks) {
  // Each row spoils one member of a good record. 2^32 is among the outcomes because cut down to 32
  // bits it would become 0 and pass as Authorize. "decision/8" fails because the decision id is 7,
  // and a payload of 2 because the outcome is 0.
  struct Case {
    const char* what;
    const char* key;
    Slot value;
    ErrorCode code;
  };
  const Case cases[] = {
      {"transport", "transport_status", text("failed"), ErrorCode::Schema},
      {"outcome 3", "outcome", number(3), ErrorCode::Schema},
      {"outcome 2^32", "outcome", number(4294967296.0), ErrorCode::Schema},
      {"outcome 1.5", "outcome", number(1.5), ErrorCode::InvalidParameters},
      {"outcome text", "outcome", text("0"), ErrorCode::Type},
      {"domain status", "domain_status", text("Refuse"), ErrorCode::Schema},
      {"payload", "payload", number(2), ErrorCode::Schema},
      {"id", "id", text("decision/8"), ErrorCode::Schema},
      {"id null", "id", Slot(), ErrorCode::Schema},
      {"decision id 1.5", "decision_id", number(1.5), ErrorCode::InvalidParameters},
      {"version g", "policy_version", text(std::string(63, 'a') + "g"), ErrorCode::Corruption},
      {"version short", "policy_version", text(std::string(62, 'a')), ErrorCode::Corruption},
      {"version number", "policy_version", number(1), ErrorCode::Type},
      {"effect number", "effect", number(1), ErrorCode::Type},
      {"kind", "kind", text("webhook"), ErrorCode::Schema},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, since edit() changes the map itself and an earlier row's damage
    // would otherwise remain.
    Slot record = decision();
    edit(record, c.key, c.value);
    EXPECT_EQ(read_decision(record.value).error(), c.code) << c.what;
  }
  EXPECT_EQ(read_decision(Value::number(1)).error(), ErrorCode::Type);
  // A record the program built, with the outcome "Refuse" and upper-case digest digits.
  Slot refused = decision();
  // Outcome, payload and domain status must agree, so all three are changed together: 1, 1 and
  // "Refuse".
  edit(refused, "outcome", number(1));
  edit(refused, "payload", number(1));
  edit(refused, "domain_status", text("Refuse"));
  edit(refused, "policy_version", text(std::string(64, 'A')));
  auto read = read_decision(refused.value);
  ASSERT_TRUE(read) << static_cast<int>(read.error());
  EXPECT_EQ(read->outcome, DecisionOutcome::Refuse);
  // Two digits make one byte, so "AA" is read as 0xAA.
  EXPECT_EQ(read->digest[0], 0xAA);
  // The effect is still there from the held rule. The reader does not tie its presence to the
  // outcome.
  EXPECT_EQ(read->effect, "allow");
}

TEST_F(Policy, StoredDecisions) {
  Slot record = decision();
  // The record is checked before the store.
  Slot bad = decision();
  edit(bad, "id", text("decision/8"));
  // With no store open a bad record gives Schema and a good one InvalidState, which shows the
  // order of the two checks.
  EXPECT_EQ(store(bad), ErrorCode::Schema);
  EXPECT_EQ(store(record), ErrorCode::InvalidState);
  open();
  EXPECT_EQ(store(bad), ErrorCode::Schema);

  Slot quoted = decision();
  edit(quoted, "reason", text("say \"yes\""));
  EXPECT_EQ(store(quoted), ErrorCode::Schema);
  // Together with the quotes above these are characters that JSON text must escape: a backslash, a
  // tab and 0x1f, the last control code before the space. Storing refuses them and does not escape
  // them.
  for (const char* text_with : {"a\\b", "tab\there", "\x1f"}) {
    Slot forbidden = decision();
    edit(forbidden, "requested_evidence", text(text_with));
    EXPECT_EQ(store(forbidden), ErrorCode::Schema) << text_with;
  }
  Slot empty_policy = decision();
  edit(empty_policy, "policy_id", text(""));
  EXPECT_EQ(store(empty_policy), ErrorCode::Schema);
  Slot g = decision();
  // The length is right but 'g' is no hexadecimal digit, so this is Corruption and not Schema.
  edit(g, "policy_version", text(std::string(64, 'g')));
  EXPECT_EQ(store(g), ErrorCode::Corruption);
  // None of the refused records has left an entry behind for the next commit.
  EXPECT_TRUE(host->store->pending.empty());

  // Committed state only: two stores before a commit both pass, a third after it gives 33.
  const std::string version = string_of(member(record, "policy_version"));
  Slot upper = decision();
  std::string upper_version = version;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper_version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  edit(upper, "policy_version", text(upper_version));
  edit(upper, "evidence_ids", text("caf\xc3\xa9"));
  ASSERT_EQ(store(record), ErrorCode::Ok);
  // Goes to the same key as the record before it. The text read back below has the evidence of
  // this one, so the later pending put wins.
  ASSERT_EQ(store(upper), ErrorCode::Ok);
  EXPECT_TRUE(out.value.is_null());
  ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  // "decision/7" is now in committed state, so even the identical record is refused; a decision
  // cannot be stored again once committed.
  EXPECT_EQ(store(record), ErrorCode::Conflict);
  ASSERT_EQ(call(HostCall::store_get, {text("decision/7")}), ErrorCode::Ok);
  // The members stand in a fixed order that is not fully sorted: "requested_evidence" comes before
  // "reason". Envelope members are not stored, optional texts that were not given become empty,
  // and the upper-case version is written in lowercase.
  EXPECT_EQ(string_of(out),
            R"({"decision_id":7,"derivation_ids":"","effect":"allow","evaluation_time":100,"evidence_ids":"café",)"
            R"("input_revision":0,"outcome":0,"policy_id":"p","policy_version":")" +
                version + R"(","relationship_resolution":"","requested_evidence":"","reason":"ok","scope":"s","target":"t"})");
}

TEST_F(Policy, StoredDecisionText) {
  open();
  ASSERT_EQ(store(decision()), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_commit), ErrorCode::Ok);
  ASSERT_EQ(call(HostCall::store_get, {text("decision/7")}), ErrorCode::Ok);
  // The same form for an unedited record. The version must be the digest that DecisionRecord works
  // out for the same rule, so evaluation and storage agree on it.
  EXPECT_EQ(string_of(out), R"({"decision_id":7,"derivation_ids":"","effect":"allow","evaluation_time":100,)"
                            R"("evidence_ids":"","input_revision":0,"outcome":0,"policy_id":"p","policy_version":")" +
                                platform::sha256_hex(R"("p""score"00.5"""allow")") +
                                R"(","relationship_resolution":"","requested_evidence":"","reason":"ok","scope":"s","target":"t"})");
}

TEST(DigestHex, ParseAcceptsEitherCaseOnly) {
  // Eight digits and 56 zeros make the required 64. The leading 00 would get lost if the text were
  // treated as a number.
  const std::string lower = "00ff10ab" + std::string(56, '0');
  auto d = parse_digest_hex(lower);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[1], 0xff);
  // Writing gives lowercase whatever case was read, so an upper-case text does not come back
  // unchanged.
  EXPECT_EQ(platform::digest_to_hex(*d), lower);
  EXPECT_EQ(*parse_digest_hex("00FF10AB" + std::string(56, '0')), *d);
  // One digit short, one too many, nothing at all, and two texts of the right length that end in a
  // space or an 'x'. The last two show that checking the length alone is not enough.
  for (const std::string& bad : {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + " ",
                                 std::string(63, '0') + "x", std::string()}) {
    EXPECT_EQ(parse_digest_hex(bad).error(), ErrorCode::Corruption) << bad;
  }
}

}  // namespace
}  // namespace tuvo::runtime::policy_test
