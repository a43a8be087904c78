// The execution host calls: the capability, authorisations bound to one webhook record, and
// the delivery with its two receipt writes and the read-back.
#include "runtime/execution.hpp"

#include <atomic>
#include <cmath>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/execution_config.hpp"
#include "runtime/policy.hpp"
#include "runtime/record_envelope.hpp"
#include "runtime/record_map.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "runtime/store.hpp"
#include "vm/info/shared_cells.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::runtime {
namespace {

using vm::Slot;
using vm::Value;
using vm::Variant;

constexpr std::string_view kMetadataVariable = "TUVO_EXECUTION_METADATA";
constexpr std::string_view kKeyVariable = "TUVO_EXECUTION_KEY";
// The credential's variable is this prefix followed by the key id from the configuration: an id of
// "A" reads TUVO_EXECUTION_CREDENTIAL_A.
constexpr std::string_view kCredentialPrefix = "TUVO_EXECUTION_CREDENTIAL_";
// What a webhook record may take while it is checked for kinds that cannot leave the program.
constexpr uint64_t kIsolateBudget = 268435456;

// Ids of the cells of execution capabilities and authorisations, process-wide, from 1.
std::atomic<uint64_t> g_execution_cell_counter{1};

// Relaxed order is enough: the addition is still atomic, so ids do not repeat, and no other data
// is published through the counter.
vm::Rc<vm::SharedCapability> new_execution_cell() {
  return vm::new_runtime_cell(g_execution_cell_counter.fetch_add(1, std::memory_order_relaxed));
}

Slot capability_slot(const vm::Rc<vm::SharedCapability>& cap) {
  return Slot(Value::shared<Variant::SharedCapability>(cap));
}

// Gives a borrowed pointer, valid while the slot keeps its value, or null for a value of another
// kind.
const vm::SharedCapability* capability_in(const Slot& s) {
  return s.value.is(Variant::SharedCapability) ? s.value.get<Variant::SharedCapability>() : nullptr;
}

// The execution capability itself, not revoked; else null.
ExecutionState* live_state(RuntimeHost& host, const vm::SharedCapability& presented) {
  ExecutionState* state = host.execution.get();
  if (state == nullptr || !state->execution_capability) return nullptr;
  // Compared by address, not by id, so an authorisation cell presented in place of the capability
  // fails here.
  if (&presented != state->execution_capability.get() || presented.is_revoked()) return nullptr;
  return state;
}

// A text variable that is set and valid UTF-8 (withheld from the environment at start-up).
std::optional<std::string> text_variable(const std::string& name) {
  // An unset variable and one with invalid UTF-8 look the same to the caller.
  auto value = platform::get_withheld_env(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// What one record comes to: the path and body are what is sent, while the digest covers the entire
// record and ties an authorisation to it.
struct WebhookPlan {
  std::string path;
  std::string body;  // the payload's canonical JSON
  std::string plan_digest;
};

// A missing member counts as a mismatch, so lookups can be passed in without a null check.
bool is_text(const Slot* s, std::string_view expected) {
  return s != nullptr && s->value.is_string() && s->value.string_view() == expected;
}

// The webhook record checks, in their order, and the plan digest of the whole record.
Expected<WebhookPlan, ErrorCode> plan_webhook(const Slot& record) {
  // Runs before the shape is looked at, so a value that cannot be isolated reports that error even
  // when the record is malformed too.
  if (ErrorCode e = vm::isolate_value(record, kIsolateBudget, ErrorCode::UnresolvedValue, false); e != ErrorCode::Ok) {
    return unexpected(e);
  }
  if (!record.value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  WebhookPlan plan;
  Slot payload;
  // The callback copies out the path and the payload slot, and the JSON is built after it has
  // returned. The members are used only inside it.
  ErrorCode checked = with_map_members(record.value, [&](const vm::AccountedVec<vm::MapEntry>& members) {
    if (check_record_envelope(members, "webhook") != ErrorCode::Ok) return ErrorCode::Schema;
    const Slot* id = vm::map_lookup(members, "id");
    // The id must be present and null; leaving it out fails as well.
    if (id == nullptr || !id->value.is_null()) return ErrorCode::Schema;
    if (!is_text(vm::map_lookup(members, "transport_status"), "planned")) return ErrorCode::Schema;
    if (!is_text(vm::map_lookup(members, "domain_status"), "ready")) return ErrorCode::Schema;
    const Slot* error = vm::map_lookup(members, "error");
    if (error == nullptr || !error->value.is_null()) return ErrorCode::Schema;
    const Slot* path = vm::map_lookup(members, "path");
    if (path == nullptr || !path->value.is_string()) return ErrorCode::Schema;
    // A path that is text but not acceptable gives Capability, unlike the Schema of a missing or
    // non-text one.
    if (!webhook_path_holds(path->value.string_view())) return ErrorCode::Capability;
    const Slot* found = vm::map_lookup(members, "payload");
    if (found == nullptr) return ErrorCode::Schema;
    plan.path = std::string(path->value.string_view());
    payload = *found;
    return ErrorCode::Ok;
  });
  if (checked != ErrorCode::Ok) return unexpected(checked);
  auto body = value_to_canonical_json(payload.value);
  if (!body) return unexpected(body.error());
  plan.body = std::move(*body);
  // Digesting the whole record, not just path and payload, means that a change to any member that
  // reaches the JSON, such as metadata, no longer matches an earlier authorisation.
  auto whole = value_to_canonical_json(record.value);
  if (!whole) return unexpected(whole.error());
  plan.plan_digest = platform::digest_to_hex(platform::sha256_digest(*whole));
  return plan;
}

struct OutcomeTexts {
  std::string_view transport;
  std::string_view status;  // domain_status and status
  std::string_view exactness;
};

// "received" only says that an answer came, so it goes with Failed as well as Succeeded. Unknown
// is the one outcome whose exactness is not "exact". It leaves the switch to reach the final
// return.
OutcomeTexts outcome_texts(ExecutionOutcome outcome) {
  switch (outcome) {
    case ExecutionOutcome::Pending: return {"pending", "Pending", "exact"};
    case ExecutionOutcome::Succeeded: return {"received", "Succeeded", "exact"};
    case ExecutionOutcome::Failed: return {"received", "Failed", "exact"};
    case ExecutionOutcome::Unknown: break;
  }
  return {"unknown", "Unknown", "unknown"};
}

// The result carries its own quotes, so callers add none around it.
std::string json_text(std::string_view text) {
  auto json = canonical_text_json(text);
  return json ? std::move(*json) : std::string("\"\"");
}

// One receipt write: put and commit. A failure gives up the store's journal (the store stays
// attached, so later store calls give 1 and `store_open` 33) and drops what is pending.
ErrorCode write_receipt(RuntimeHost& host, const std::string& key, const std::string& text) {
  // The put's own result is handed on, so a failed put and a failed commit are dealt with in the
  // same place.
  return commit_or_close_journal(host, store_put(host, key, Value::string(vm::arc_str_from(text))));
}

// Accepts 0 and 7, and refuses 7.5, -1, NaN and a missing member. The finite check is needed
// because infinity equals its own floor.
bool whole_non_negative(const Slot* s) {
  if (s == nullptr || !s->value.is_number()) return false;
  const double x = s->value.as_number();
  return std::isfinite(x) && x >= 0 && std::floor(x) == x;
}

// The stored receipt read back and checked against what was written.
Expected<Slot, ErrorCode> read_receipt(RuntimeHost& host, const std::string& key, std::string_view capability_id,
                                       std::string_view plan_digest) {
  auto stored = store_get(host, key);
  if (!stored) return unexpected(stored.error());
  // A stored value that is not a string is parsed as empty text, which is not valid JSON.
  auto parsed = parse_json_value(stored->value.is_string() ? stored->value.string_view() : std::string_view());
  if (!parsed) return unexpected(parsed.error());
  if (!parsed->value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  ErrorCode checked = with_map_members(parsed->value, [&](const vm::AccountedVec<vm::MapEntry>& members) {
    if (check_record_envelope(members, "execution_receipt") != ErrorCode::Ok) return ErrorCode::Schema;
    // Id, capability and plan must be the ones just written, so another delivery's receipt is not
    // returned by mistake.
    if (!is_text(vm::map_lookup(members, "id"), key) ||
        !is_text(vm::map_lookup(members, "capability_id"), capability_id) ||
        !is_text(vm::map_lookup(members, "plan_digest"), plan_digest)) {
      return ErrorCode::Schema;
    }
    const Slot* status = vm::map_lookup(members, "status");
    // These are the four status texts of outcome_texts; a new outcome has to be added in both
    // places.
    const bool known = status != nullptr && status->value.is_string() &&
                       (status->value.string_view() == "Pending" || status->value.string_view() == "Succeeded" ||
                        status->value.string_view() == "Failed" || status->value.string_view() == "Unknown");
    if (!known || !whole_non_negative(vm::map_lookup(members, "authorization_id"))) return ErrorCode::Schema;
    return ErrorCode::Ok;
  });
  if (checked != ErrorCode::Ok) return unexpected(checked);
  return parsed;
}

}  // namespace

// Overwrites the credential before its memory is released.
ExecutionState::~ExecutionState() { platform::secure_wipe(credential); }

ExecutionOutcome delivery_outcome(std::optional<uint16_t> http_status) {
  // 0 (curl's "000") is no HTTP status: nothing says the receiver answered.
  if (!http_status || *http_status == 0) return ExecutionOutcome::Unknown;
  // Only 200 to 299 succeed. A 302 or a 404 is an answer and counts as Failed, not Unknown.
  return *http_status >= 200 && *http_status <= 299 ? ExecutionOutcome::Succeeded : ExecutionOutcome::Failed;
}

// Writes the receipt as JSON by hand, in a fixed member order. The status text appears as both
// domain_status and status, and the HTTP status both in the payload and at the top level.
// read_receipt checks several of these members, so the two must change together.
std::string execution_receipt_text(std::string_view key, std::string_view capability_id,
                                   std::string_view plan_digest, uint64_t decision_id,
                                   ExecutionOutcome outcome, uint16_t http_status) {
  const OutcomeTexts t = outcome_texts(outcome);
  const std::string status = std::to_string(http_status);
  std::string out = "{\"record_schema\":1,\"id\":";
  out += json_text(key);
  out += ",\"kind\":\"execution_receipt\",\"transport_status\":\"";
  out += t.transport;
  out += "\",\"domain_status\":\"";
  out += t.status;
  out += "\",\"payload\":{\"http_status\":" + status + "},\"error\":null,\"evidence\":[],\"assumptions\":[],";
  out += "\"exactness\":\"";
  out += t.exactness;
  // Written as a bare number, because read_receipt requires authorization_id to be a whole number
  // and not a string.
  out += "\",\"metadata\":{},\"authorization_id\":" + std::to_string(decision_id) + ",\"capability_id\":";
  out += json_text(capability_id);
  out += ",\"http_status\":" + status + ",\"plan_digest\":";
  out += json_text(plan_digest);
  out += ",\"status\":\"";
  out += t.status;
  out += "\"}";
  return out;
}

// The first successful call reads the configuration and builds the state; later calls return the
// same cell without reading the environment again. A failed call leaves host.execution unset, so
// the next one starts afresh.
ErrorCode execution_capability_call(RuntimeHost& host, vm::Vm&, const Slot*, uint64_t, Slot& result) {
  if (host.execution && host.execution->execution_capability) {
    result = capability_slot(host.execution->execution_capability);
    return ErrorCode::Ok;
  }
  auto metadata = text_variable(std::string(kMetadataVariable));
  auto key = text_variable(std::string(kKeyVariable));
  if (!metadata || !key) return ErrorCode::Capability;
  auto config = read_execution_config(*metadata, *key);
  if (!config) return config.error();
  // A name holding "=" names no variable; a lookup would match another one by prefix.
  if (config->credential_key_id.find('=') != std::string::npos) return ErrorCode::Capability;
  auto credential = text_variable(std::string(kCredentialPrefix) + config->credential_key_id);
  if (!credential) return ErrorCode::Capability;
  // An empty credential or one with a line break is refused, and this copy is wiped first because
  // no ExecutionState owns it yet.
  if (credential->empty() || credential->find_first_of("\r\n") != std::string::npos) {
    platform::secure_wipe(*credential);
    return ErrorCode::Capability;
  }
  auto state = std::make_shared<ExecutionState>();
  state->credential = std::move(*credential);
  state->ca_file = std::move(config->ca_file);
  state->capability_id = std::move(config->capability_id);
  state->origin = std::move(config->origin);
  state->execution_capability = new_execution_cell();
  result = capability_slot(state->execution_capability);
  // Stored last, once every field is filled, so other calls never find a state that is half built.
  host.execution = std::move(state);
  return ErrorCode::Ok;
}

// Binds an issued, authorising decision to one webhook record and returns a new cell for the pair.
// Nothing is sent or stored on disk here. The argument count is not looked at, so the caller must
// supply three slots.
ErrorCode execution_authorize_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  const vm::SharedCapability* presented = capability_in(args[0]);
  if (presented == nullptr) return ErrorCode::Type;
  ExecutionState* state = live_state(host, *presented);
  if (state == nullptr) return ErrorCode::Capability;

  const Slot& decision = args[1];
  if (!decision.value.is(Variant::Map)) return ErrorCode::Capability;
  auto canonical = value_to_canonical_json(decision.value);
  if (!canonical) return canonical.error();
  const platform::Sha256Digest digest = platform::sha256_digest(*canonical);
  const vm::SharedMap* map = decision.value.get<Variant::Map>();
  bool issued = false;
  for (const IssuedDecision& d : host.issued_decisions) {
    // Both tests are needed. The address refuses a copy with equal content, and the digest refuses
    // the issued map itself if its content has changed since it was recorded.
    if (d.decision.value.is(Variant::Map) && d.decision.value.get<Variant::Map>() == map && d.digest == digest) {
      issued = true;
      break;
    }
  }
  if (!issued) return ErrorCode::Capability;
  auto read = read_decision(decision.value);
  if (!read) return read.error();
  // Being issued is not enough: a decision with any other outcome is just as genuine but permits
  // nothing.
  if (read->outcome != DecisionOutcome::Authorize) return ErrorCode::Capability;

  // Only the digest is kept from this plan; execution_execute_call plans its record again and
  // compares.
  auto plan = plan_webhook(args[2]);
  if (!plan) return plan.error();
  ExecutionAuthorization entry;
  // Every call makes a new cell and entry, even for a record already authorised. The receipt key,
  // not the entry, is what stops a second delivery.
  entry.authorization = new_execution_cell();
  entry.capability_id = state->capability_id;
  entry.plan_digest = std::move(plan->plan_digest);
  entry.decision_id = read->request.decision_id;
  result = capability_slot(entry.authorization);
  state->authorizations.push_back(std::move(entry));
  return ErrorCode::Ok;
}

// Delivers one authorised record. The order matters: all checks, then a committed Pending receipt,
// then the request, then the final receipt under the same key, and last the read-back that becomes
// the result. Three argument slots are required.
ErrorCode execution_execute_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t, Slot& result) {
  const vm::SharedCapability* presented = capability_in(args[0]);
  const vm::SharedCapability* authorization = capability_in(args[1]);
  if (presented == nullptr || authorization == nullptr) return ErrorCode::Type;
  ExecutionState* state = live_state(host, *presented);
  if (state == nullptr || authorization->is_revoked()) return ErrorCode::Capability;
  const ExecutionAuthorization* entry = nullptr;
  for (const ExecutionAuthorization& a : state->authorizations) {
    // Found by the cell's address. `entry` points into the vector, which stays valid because
    // nothing is added to it during this call.
    if (a.authorization.get() == authorization) entry = &a;
  }
  if (entry == nullptr) return ErrorCode::Capability;

  const Slot& record = args[2];
  if (!record.value.is(Variant::Map)) return ErrorCode::Type;
  // Looked at before the store, so a record without a text path gives Schema even when no store is
  // usable.
  const bool path_is_text = with_map_members(record.value, [](const vm::AccountedVec<vm::MapEntry>& members) {
    const Slot* path = vm::map_lookup(members, "path");
    return path != nullptr && path->value.is_string();
  });
  if (!path_is_text) return ErrorCode::Schema;

  const Store* store = usable_store(host);
  // The receipt writes commit the store, which would also commit writes the program still had
  // pending, so there must be none.
  if (store == nullptr || !store->pending.empty()) return ErrorCode::InvalidState;
  auto plan = plan_webhook(record);
  if (!plan) return plan.error();
  // The digest is taken from the record as it is now, so one altered after it was authorised is
  // refused.
  if (entry->capability_id != state->capability_id || entry->plan_digest != plan->plan_digest) {
    return ErrorCode::Capability;
  }

  // The key depends only on the capability id and the plan digest. Two authorisations for the same
  // record therefore lead to the same receipt.
  const std::string key = "execution-receipt/" + state->capability_id + "/" + plan->plan_digest;
  auto existing = store_get(host, key);
  // Any earlier receipt blocks the delivery, whatever its status: a Failed or Pending one is not
  // retried.
  if (existing) return ErrorCode::Conflict;
  // Only a definite NotFound goes on; after any other read error it is not known whether a receipt
  // exists.
  if (existing.error() != ErrorCode::NotFound) return existing.error();

  const uint64_t decision_id = entry->decision_id;
  // Committed before anything is sent. If the process stops during the request, this receipt
  // remains and a later call gets Conflict instead of sending the record twice.
  if (ErrorCode e = write_receipt(host, key, execution_receipt_text(key, state->capability_id, plan->plan_digest,
                                                                   decision_id, ExecutionOutcome::Pending, 0));
      e != ErrorCode::Ok) {
    return e;
  }
  const std::optional<uint16_t> status =
      webhook_execute(state->origin, plan->path, plan->body, state->credential, state->ca_file);
  const ExecutionOutcome outcome = delivery_outcome(status);
  // Reading *status is valid here because a missing status always gives Unknown. A status of 404
  // is recorded as 404, and Unknown as 0.
  const uint16_t http_status = outcome == ExecutionOutcome::Unknown ? 0 : *status;
  // Replaces the Pending receipt. If this write fails, the caller gets an error although the
  // request has already been made.
  if (ErrorCode e = write_receipt(host, key, execution_receipt_text(key, state->capability_id, plan->plan_digest,
                                                                   decision_id, outcome, http_status));
      e != ErrorCode::Ok) {
    return e;
  }
  // The result is taken from the store, not from the text in memory, so the caller sees what was
  // really kept.
  auto receipt = read_receipt(host, key, state->capability_id, plan->plan_digest);
  if (!receipt) return receipt.error();
  result = std::move(*receipt);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
