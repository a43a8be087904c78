// Policy decisions: one rule tested against a subject gives one decision for a request.
// `policy_evaluate` returns the decision as a record in the record envelope and remembers
// that very map object, with the digest of its canonical JSON, in the host's
// `issued_decisions`, so execution authorisation can accept only decisions this run issued
// and nobody changed since. `policy_store_decision` checks any decision record and stages
// it under "decision/{decision_id}" for the program's next commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_code.hpp"
#include "platform/expected.hpp"
#include "platform/sha256.hpp"
#include "vm/values/accounted_vec.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/values/value.hpp"
#include "vm/exec/vm.hpp"

namespace tuvo::runtime {

struct RuntimeHost;

struct PolicyRule {
  uint64_t kind = 0;  // 0 minimum, 1 equal text, 2 strict maximum, 3 present
  std::string policy_id;
  std::string field;
  double threshold = 0;
  std::optional<std::string> expected;
  std::string effect;
};

struct DecisionRequest {
  uint64_t decision_id = 0;
  std::string target;
  std::string scope;
  uint64_t input_revision = 0;
  std::optional<std::string> evidence_ids;
  std::optional<std::string> derivation_ids;
  std::optional<std::string> relationship_resolution;
  uint64_t evaluation_time = 0;
  std::string reason;
  std::optional<std::string> requested_evidence;
};

enum class DecisionOutcome : uint8_t { Authorize = 0, Refuse = 1, RequestMoreEvidence = 2 };
// "Authorize", "Refuse", "RequestMoreEvidence".
std::string_view decision_outcome_name(DecisionOutcome outcome) noexcept;

struct Decision {
  platform::Sha256Digest digest{};
  std::string policy_id;
  std::string rule_effect;  // empty when rebuilt from a record
  DecisionRequest request;
  std::optional<std::string> effect;  // the matched effect
  DecisionOutcome outcome = DecisionOutcome::RequestMoreEvidence;
};

// Member readers over a map's members (the caller holds its lock); each takes the first
// member with the name. Missing or another kind gives 4; a number that is not a whole u64 39.
Expected<std::string, ErrorCode> require_string_field(const vm::AccountedVec<vm::MapEntry>& members,
                                                      std::string_view name);
Expected<std::optional<std::string>, ErrorCode> optional_string_field(
    const vm::AccountedVec<vm::MapEntry>& members, std::string_view name);
Expected<uint64_t, ErrorCode> require_u64_field(const vm::AccountedVec<vm::MapEntry>& members,
                                                std::string_view name);

// The rule digest: SHA-256 over the canonical JSON of policy_id, rule_field, rule_kind,
// rule_threshold, rule_expected (empty when absent) and rule_effect, after the rule checks
// (36, 2).
Expected<platform::Sha256Digest, ErrorCode> policy_rule_digest(const PolicyRule& rule);
// Whether the subject's member named by the rule satisfies the rule's kind.
bool rule_matches(const PolicyRule& rule, const vm::Value& subject);
Expected<Decision, ErrorCode> evaluate_policy(const PolicyRule& rule, const vm::Value& subject,
                                              const DecisionRequest& request);

// The decision reader: a decision record (a map in the envelope of kind "decision") back to
// its `Decision`; 4, 36, 38 or 39 for the first check that fails.
Expected<Decision, ErrorCode> read_decision(const vm::Value& value);
// Stages the stored decision text under "decision/{decision_id}"; 33 when one is committed.
ErrorCode store_decision(RuntimeHost& host, const Decision& decision);

// 64 hexadecimal digits (either case) to the 32 bytes they spell; anything else gives 38.
Expected<platform::Sha256Digest, ErrorCode> parse_digest_hex(std::string_view text);

// Host-call bodies (the dispatcher has checked the argument count).
ErrorCode policy_evaluate_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);
ErrorCode policy_store_decision_call(RuntimeHost&, vm::Vm&, const vm::Slot*, uint64_t, vm::Slot&);

}  // namespace tuvo::runtime
