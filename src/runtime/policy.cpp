// Policy evaluation, the decision record, the decision reader and stored decisions.
#include "runtime/policy.hpp"

#include <cmath>
#include <utility>

#include "runtime/canonical_json.hpp"
#include "runtime/record_envelope.hpp"
#include "runtime/record_map.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"

namespace tuvo::runtime {

using vm::AccountedVec;
using vm::MapEntry;
using vm::Slot;
using vm::Value;
using vm::Variant;

namespace {

// Members a decision record is built with room for.
constexpr uint64_t kDecisionRecordCapacity = 26;

// Evaluates the expression once, returns its error from the enclosing function on failure, and
// otherwise moves the value into the target. Targets filled before a failure keep their values, so
// a caller must not use a half-read object after an error. The do/while wrapper makes it one
// statement, which the unbraced `if` in read_request_rest depends on.
#define TUVO_TRY_ASSIGN(target, expr)        \
  do {                                       \
    auto tuvo_got_ = (expr);                 \
    if (!tuvo_got_) return tuvo_got_.error(); \
    target = std::move(*tuvo_got_);          \
  } while (0)

// The order of the reads decides which error a rule with several faults reports: a kind of 7 gives
// Schema even if policy_id is missing. The threshold must be a number for every kind, also for 1
// and 3, which do not compare it, because it goes into the digest.
ErrorCode read_rule(const AccountedVec<MapEntry>& m, PolicyRule& rule) {
  TUVO_TRY_ASSIGN(rule.kind, require_u64_field(m, "rule_kind"));
  if (rule.kind > 3) return ErrorCode::Schema;
  TUVO_TRY_ASSIGN(rule.policy_id, require_string_field(m, "policy_id"));
  TUVO_TRY_ASSIGN(rule.field, require_string_field(m, "rule_field"));
  // Read as a plain double and not through require_u64_field, since a threshold such as 0.75 is
  // valid. Its range is left to check_rule.
  const Slot* threshold = vm::map_lookup(m, "rule_threshold");
  if (threshold == nullptr || !threshold->value.is_number()) return ErrorCode::Type;
  rule.threshold = threshold->value.as_number();
  TUVO_TRY_ASSIGN(rule.expected, optional_string_field(m, "rule_expected"));
  TUVO_TRY_ASSIGN(rule.effect, require_string_field(m, "rule_effect"));
  return ErrorCode::Ok;
}

// The request members of a decision request and of a decision record, from "target" on
// (the caller reads "decision_id" first).
ErrorCode read_request_rest(const AccountedVec<MapEntry>& m, DecisionRequest& r, bool with_effect,
                            std::optional<std::string>* effect) {
  TUVO_TRY_ASSIGN(r.target, require_string_field(m, "target"));
  TUVO_TRY_ASSIGN(r.scope, require_string_field(m, "scope"));
  TUVO_TRY_ASSIGN(r.input_revision, require_u64_field(m, "input_revision"));
  TUVO_TRY_ASSIGN(r.evidence_ids, optional_string_field(m, "evidence_ids"));
  TUVO_TRY_ASSIGN(r.derivation_ids, optional_string_field(m, "derivation_ids"));
  TUVO_TRY_ASSIGN(r.relationship_resolution, optional_string_field(m, "relationship_resolution"));
  // The effect belongs to a record only. read_request passes a null pointer here, so it may be
  // dereferenced only when with_effect is set.
  if (with_effect) TUVO_TRY_ASSIGN(*effect, optional_string_field(m, "effect"));
  TUVO_TRY_ASSIGN(r.evaluation_time, require_u64_field(m, "evaluation_time"));
  TUVO_TRY_ASSIGN(r.reason, require_string_field(m, "reason"));
  TUVO_TRY_ASSIGN(r.requested_evidence, optional_string_field(m, "requested_evidence"));
  return ErrorCode::Ok;
}

ErrorCode read_request(const AccountedVec<MapEntry>& m, DecisionRequest& r) {
  TUVO_TRY_ASSIGN(r.decision_id, require_u64_field(m, "decision_id"));
  return read_request_rest(m, r, false, nullptr);
}

// The checks the rule must pass before it is digested or tested.
ErrorCode check_rule(const PolicyRule& rule) {
  if (rule.policy_id.empty() || rule.field.empty() || rule.effect.empty()) return ErrorCode::Schema;
  // Kinds 0 and 2 compare against a value between 0 and 1, both ends allowed. The finiteness test
  // is needed because NaN makes both range comparisons false and would otherwise pass.
  if (rule.kind == 0 || rule.kind == 2) {
    if (!std::isfinite(rule.threshold) || rule.threshold < 0 || rule.threshold > 1) {
      return ErrorCode::InvalidProbability;
    }
  }
  // Kind 1 compares with the expected text, so it needs one. The digest renders an absent text as
  // an empty one, and this check keeps both out of kind 1.
  if (rule.kind == 1 && (!rule.expected || rule.expected->empty())) return ErrorCode::Schema;
  return ErrorCode::Ok;
}

// Serves both as the record's "id" and as the store key, so 42 gives "decision/42" in either
// place. read_decision_members rebuilds it to check a record.
std::string decision_key(uint64_t decision_id) { return "decision/" + std::to_string(decision_id); }

// The builder keeps its first failure and skips later inserts, so the single check of its code at
// the end covers every member. The builder refers to the map in `made`, which is why the map is
// moved out only after the last insert.
Expected<Slot, ErrorCode> build_decision_record(const vm::Rc<vm::Heap>& heap, const Decision& d) {
  auto made = vm::new_map(heap, kDecisionRecordCapacity);
  if (!made) return unexpected(made.error());
  const DecisionRequest& r = d.request;
  const auto outcome = static_cast<double>(static_cast<uint8_t>(d.outcome));
  const auto id = static_cast<double>(r.decision_id);
  RecordBuilder b(*made, *heap);
  b.number("record_schema", 1);
  // The id is made from the number as the record holds it, so that both agree when read back. A
  // decision_id of 9007199254740993 becomes 9007199254740992 as a double, and both members then
  // carry the second value.
  b.text("id", decision_key(static_cast<uint64_t>(id)));
  b.text("kind", "decision");
  b.text("transport_status", "ok");
  b.text("domain_status", decision_outcome_name(d.outcome));
  b.number("payload", outcome);
  b.null("error");
  // The envelope demands an "evidence" member, so it is written as null when there are no ids. The
  // optional members further down are left out instead, because optional_string_field accepts a
  // missing member but not a null one.
  if (r.evidence_ids) {
    b.text("evidence", *r.evidence_ids);
  } else {
    b.null("evidence");
  }
  b.null("assumptions");
  b.text("exactness", "exact");
  b.null("metadata");
  b.number("decision_id", id);
  b.text("policy_id", d.policy_id);
  b.text("policy_version", platform::digest_to_hex(d.digest));
  b.text("target", r.target);
  b.text("scope", r.scope);
  b.number("input_revision", static_cast<double>(r.input_revision));
  b.optional_text("evidence_ids", r.evidence_ids);
  b.optional_text("derivation_ids", r.derivation_ids);
  b.optional_text("relationship_resolution", r.relationship_resolution);
  b.number("outcome", outcome);
  b.optional_text("effect", d.effect);
  b.number("evaluation_time", static_cast<double>(r.evaluation_time));
  b.text("reason", r.reason);
  b.optional_text("requested_evidence", r.requested_evidence);
  if (b.code() != ErrorCode::Ok) return unexpected(b.code());
  return vm::map_slot_from_object(vm::make_rc<vm::SharedMap>(std::move(*made)));
}

// The decision reader's checks, under the record's lock.
ErrorCode read_decision_members(const AccountedVec<MapEntry>& m, Decision& d) {
  // This must come first: the later lookups of transport_status, id, domain_status and payload are
  // dereferenced without a null test because the envelope check has proved them present. It also
  // proves the two statuses are strings, but id may still be null and payload may be of another
  // kind, so those are tested below.
  if (ErrorCode e = check_record_envelope(m, "decision"); e != ErrorCode::Ok) return e;
  const Slot* transport = vm::map_lookup(m, "transport_status");
  if (transport->value.string_view() != "ok") return ErrorCode::Schema;

  const Slot* outcome = vm::map_lookup(m, "outcome");
  if (outcome == nullptr || !outcome->value.is_number()) return ErrorCode::Type;
  auto whole = revision_from_number(outcome->value.as_number());
  if (!whole) return ErrorCode::InvalidParameters;
  // The range is tested on the full 64-bit value before the cast to the one-byte enum. Cast first,
  // 256 would become 0, which is Authorize.
  if (*whole >= 3) return ErrorCode::Schema;  // also every value from 2^32 up
  d.outcome = static_cast<DecisionOutcome>(*whole);

  TUVO_TRY_ASSIGN(d.request.decision_id, require_u64_field(m, "decision_id"));
  const Slot* id = vm::map_lookup(m, "id");
  // A null id passes the envelope but not this test: a record with decision_id 42 must carry
  // exactly "decision/42".
  if (!id->value.is_string() || id->value.string_view() != decision_key(d.request.decision_id)) {
    return ErrorCode::Schema;
  }
  const Slot* domain = vm::map_lookup(m, "domain_status");
  // The outcome appears three times in a record, as "outcome", as the name in domain_status and as
  // "payload", and all must agree. An outcome of 0 beside the name "Refuse" gives Schema.
  if (domain->value.string_view() != decision_outcome_name(d.outcome)) return ErrorCode::Schema;
  const Slot* payload = vm::map_lookup(m, "payload");
  if (!payload->value.is_number() || payload->value.as_number() != static_cast<double>(*whole)) {
    return ErrorCode::Schema;
  }
  TUVO_TRY_ASSIGN(d.policy_id, require_string_field(m, "policy_id"));
  std::string version;
  TUVO_TRY_ASSIGN(version, require_string_field(m, "policy_version"));
  TUVO_TRY_ASSIGN(d.digest, parse_digest_hex(version));
  return read_request_rest(m, d.request, true, &d.effect);
}

// A text that may go into the stored decision unescaped: no control byte, quote or backslash.
bool storable_text(std::string_view s) {
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass. As signed
  // values they would be negative and fall below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_member(std::string& out, std::string_view name, std::string_view text, bool quoted) {
  // The caller starts the text with "{" alone, so a size of 1 means no member has been written and
  // no comma is due. Neither name nor text is escaped here, so store_decision must have passed the
  // texts through storable_text.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  if (quoted) out += '"';
  out += text;
  if (quoted) out += '"';
}

}  // namespace

std::string_view decision_outcome_name(DecisionOutcome outcome) noexcept {
  switch (outcome) {
    case DecisionOutcome::Authorize: return "Authorize";
    case DecisionOutcome::Refuse: return "Refuse";
    case DecisionOutcome::RequestMoreEvidence: return "RequestMoreEvidence";
  }
  // Reached only for a value outside the three enumerators.
  return "RequestMoreEvidence";
}

// The text is copied out, so the result stays valid after the caller lets go of the map's lock.
Expected<std::string, ErrorCode> require_string_field(const AccountedVec<MapEntry>& members,
                                                      std::string_view name) {
  const Slot* s = vm::map_lookup(members, name);
  if (s == nullptr || !s->value.is_string()) return unexpected(ErrorCode::Type);
  return std::string(s->value.string_view());
}

// A missing member is a success with no value, while a member that is present but null gives Type.
Expected<std::optional<std::string>, ErrorCode> optional_string_field(const AccountedVec<MapEntry>& members,
                                                                      std::string_view name) {
  const Slot* s = vm::map_lookup(members, name);
  if (s == nullptr) return std::optional<std::string>{};
  if (!s->value.is_string()) return unexpected(ErrorCode::Type);
  return std::optional<std::string>(std::string(s->value.string_view()));
}

// The two failures are kept apart: a missing member or a text gives Type, while a number such as
// 1.5 gives InvalidParameters.
Expected<uint64_t, ErrorCode> require_u64_field(const AccountedVec<MapEntry>& members, std::string_view name) {
  const Slot* s = vm::map_lookup(members, name);
  if (s == nullptr || !s->value.is_number()) return unexpected(ErrorCode::Type);
  auto whole = revision_from_number(s->value.as_number());
  if (!whole) return unexpected(ErrorCode::InvalidParameters);
  return *whole;
}

Expected<platform::Sha256Digest, ErrorCode> policy_rule_digest(const PolicyRule& rule) {
  if (ErrorCode e = check_rule(rule); e != ErrorCode::Ok) return unexpected(e);
  const Value numbers[2] = {Value::number(static_cast<double>(rule.kind)), Value::number(rule.threshold)};
  platform::Sha256State state;
  const auto feed = [&state](Expected<std::string, ErrorCode> text) {
    if (!text) return text.error();
    platform::sha256_update(state, *text);
    return ErrorCode::Ok;
  };
  // A braced list is evaluated left to right, so the pieces are hashed in the order written, and
  // changing that order changes the digests. All six feeds run even after one fails; the loop then
  // returns the first error and the state is dropped. Text pieces are quoted JSON, so "ab" then
  // "c" hashes differently from "a" then "bc".
  for (ErrorCode e : {feed(canonical_text_json(rule.policy_id)), feed(canonical_text_json(rule.field)),
                      feed(value_to_canonical_json(numbers[0])), feed(value_to_canonical_json(numbers[1])),
                      feed(canonical_text_json(rule.expected.value_or(""))), feed(canonical_text_json(rule.effect))}) {
    if (e != ErrorCode::Ok) return unexpected(e);
  }
  return platform::sha256_finish(state);
}

// A subject that is not a map, or lacks the field, is a plain non-match and not an error. With a
// threshold of 0.8, kind 0 accepts 0.8 but not 1.2, and kind 2 accepts 0.79 but neither 0.8 nor a
// negative number. NaN fails both. Kind 3 accepts a member of any value, null included.
bool rule_matches(const PolicyRule& rule, const Value& subject) {
  if (!subject.is(Variant::Map)) return false;
  return with_map_members(subject, [&rule](const AccountedVec<MapEntry>& m) {
    const Slot* member = vm::map_lookup(m, rule.field);
    if (member == nullptr) return false;
    const Value& v = member->value;
    switch (rule.kind) {
      case 0: return v.is_number() && v.as_number() >= rule.threshold && v.as_number() <= 1;
      case 1: return v.is_string() && rule.expected && v.string_view() == *rule.expected;
      case 2: return v.is_number() && v.as_number() < rule.threshold && v.as_number() >= 0;
      case 3: return true;
      default: return false;
    }
  });
}

Expected<Decision, ErrorCode> evaluate_policy(const PolicyRule& rule, const Value& subject,
                                              const DecisionRequest& request) {
  // The request is checked before the rule, so an empty target gives Schema even when the
  // threshold is also out of range.
  if (request.target.empty() || request.scope.empty() || request.reason.empty()) {
    return unexpected(ErrorCode::Schema);
  }
  auto digest = policy_rule_digest(rule);
  if (!digest) return unexpected(digest.error());
  Decision d;
  d.digest = *digest;
  d.policy_id = rule.policy_id;
  d.rule_effect = rule.effect;
  d.request = request;
  // A non-match asks for more evidence; Refuse is not produced here. The effect is set only on a
  // match, while rule_effect keeps the rule's text in both cases.
  if (rule_matches(rule, subject)) {
    d.outcome = DecisionOutcome::Authorize;
    d.effect = rule.effect;
  } else {
    d.outcome = DecisionOutcome::RequestMoreEvidence;
  }
  return d;
}

Expected<Decision, ErrorCode> read_decision(const Value& value) {
  if (!value.is(Variant::Map)) return unexpected(ErrorCode::Type);
  Decision d;
  ErrorCode e = with_map_members(value, [&d](const AccountedVec<MapEntry>& m) { return read_decision_members(m, d); });
  if (e != ErrorCode::Ok) return unexpected(e);
  return d;
}

ErrorCode store_decision(RuntimeHost& host, const Decision& d) {
  const DecisionRequest& r = d.request;
  const std::string key = decision_key(r.decision_id);
  // Only NotFound lets the write go on. A decision already there gives Conflict before the new
  // one's texts are looked at, and another store error is passed on unchanged.
  auto existing = store_get(host, key);
  if (existing) return ErrorCode::Conflict;
  if (existing.error() != ErrorCode::NotFound) return existing.error();
  if (d.policy_id.empty() || r.target.empty() || r.scope.empty() || r.reason.empty()) return ErrorCode::Schema;
  for (const std::string* s : {&d.policy_id, &r.target, &r.scope, &r.reason}) {
    if (!storable_text(*s)) return ErrorCode::Schema;
  }
  for (const std::optional<std::string>* s : {&r.evidence_ids, &r.derivation_ids, &r.relationship_resolution,
                                              &d.effect, &r.requested_evidence}) {
    if (*s && !storable_text(**s)) return ErrorCode::Schema;
  }
  // An absent optional text is stored as an empty string, so the stored form does not tell absent
  // from empty.
  const auto opt = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
  std::string text = "{";
  // Whole numbers are written as decimal digits straight from the 64-bit values, without the
  // rounding a double may bring.
  append_member(text, "decision_id", std::to_string(r.decision_id), false);
  append_member(text, "derivation_ids", opt(r.derivation_ids), true);
  append_member(text, "effect", opt(d.effect), true);
  append_member(text, "evaluation_time", std::to_string(r.evaluation_time), false);
  append_member(text, "evidence_ids", opt(r.evidence_ids), true);
  append_member(text, "input_revision", std::to_string(r.input_revision), false);
  append_member(text, "outcome", std::to_string(static_cast<unsigned>(d.outcome)), false);
  append_member(text, "policy_id", d.policy_id, true);
  append_member(text, "policy_version", platform::digest_to_hex(d.digest), true);
  append_member(text, "relationship_resolution", opt(r.relationship_resolution), true);
  append_member(text, "requested_evidence", opt(r.requested_evidence), true);
  append_member(text, "reason", r.reason, true);
  append_member(text, "scope", r.scope, true);
  append_member(text, "target", r.target, true);
  text += '}';
  auto value = vm::new_string(*host.heap, text);
  if (!value) return value.error();
  return store_put(host, key, Value::string(std::move(*value)));
}

Expected<platform::Sha256Digest, ErrorCode> parse_digest_hex(std::string_view text) {
  platform::Sha256Digest out{};
  // This exact length keeps the index 2 * i + 1 in the loop inside the text.
  if (text.size() != 2 * out.size()) return unexpected(ErrorCode::Corruption);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return unexpected(ErrorCode::Corruption);
    // The first digit of a pair is the high half: "a3" gives 10 and 3, so 10 * 16 + 3 = 163.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The arguments are the rule, the subject and the request, in that order. Rule and request are
// copied out, each under its own map's lock, before the subject is locked, so no two of these
// locks are held together. The kind tests must precede with_map_members, which dereferences the
// map directly; a subject of another kind is left to rule_matches.
ErrorCode policy_evaluate_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  if (!args[0].value.is(Variant::Map)) return ErrorCode::Type;
  PolicyRule rule;
  if (ErrorCode e = with_map_members(args[0].value, [&rule](const AccountedVec<MapEntry>& m) { return read_rule(m, rule); });
      e != ErrorCode::Ok) {
    return e;
  }
  if (!args[2].value.is(Variant::Map)) return ErrorCode::Type;
  DecisionRequest request;
  if (ErrorCode e = with_map_members(args[2].value, [&request](const AccountedVec<MapEntry>& m) { return read_request(m, request); });
      e != ErrorCode::Ok) {
    return e;
  }
  auto decision = evaluate_policy(rule, args[1].value, request);
  if (!decision) return decision.error();
  auto record = build_decision_record(host.heap, *decision);
  if (!record) return record.error();
  auto canonical = value_to_canonical_json(record->value);
  if (!canonical) return canonical.error();
  // The digest is taken before the program receives the map, and the slot is copied here before
  // the move below empties `record`. A failure in an earlier step leaves the list of issued
  // decisions unchanged.
  host.issued_decisions.push_back(IssuedDecision{*record, platform::sha256_digest(*canonical)});
  result = std::move(*record);
  return ErrorCode::Ok;
}

ErrorCode policy_store_decision_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot&) {
  // The record is read before the store is looked for, so a malformed one reports its own error
  // even when no store is usable.
  auto decision = read_decision(args[0].value);
  if (!decision) return decision.error();
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;
  return store_decision(host, *decision);
}

#undef TUVO_TRY_ASSIGN

}  // namespace tuvo::runtime
