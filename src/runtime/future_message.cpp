// Future messages: the host call's dispatch, the clock, the shared helpers and the
// operations create, inspect, receive, acknowledge and cancel (the check is in
// future_message_check.cpp).
#include "runtime/future_message.hpp"

#include <time.h>

#include <atomic>
#include <cmath>
#include <utility>

#include "platform/utf8.hpp"
#include "runtime/canonical_json.hpp"
#include "runtime/future_message_values.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/runtime_json.hpp"
#include "runtime/store.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::runtime {

using vm::Slot;
using vm::Value;
using vm::Variant;

namespace {

// A message lives under this root, then its status, "/" and its id. The status is part of the key,
// so changing it means writing a new key and deleting the old one.
constexpr std::string_view kKeyRoot = "__future_messages/v1/";
constexpr std::string_view kStatuses[] = {kStatusPending, kStatusReady, kStatusAcknowledged,
                                          kStatusCancelled};

// Null selects the system clock; a test may install another source from any thread.
std::atomic<RuntimeTickSource> g_tick_source{nullptr};

// "/" is not among these bytes, so an id cannot add a segment to its key. Whatever follows a
// status prefix is exactly one id.
bool id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_final(std::string_view status) {
  return status == kStatusAcknowledged || status == kStatusCancelled;
}

// Whether the slot, or any element of a map or array under it, carries a side-data link.
// The canonical writer has accepted the value, so it holds no cycle and its size bounds
// the walk.
bool carries_side_data(const Slot& root) {
  // An explicit stack replaces recursion, so deep nesting in the value does not use up the native
  // call stack.
  std::vector<Slot> stack{root};
  while (!stack.empty()) {
    Slot s = std::move(stack.back());
    stack.pop_back();
    // Tested on each slot as it is popped, the root included, before its children are pushed. Of a
    // map only the entry values are walked.
    if (s.has_links()) return true;
    if (s.value.is(Variant::Array)) {
      for (Slot& e : fm::array_elements(s.value)) stack.push_back(std::move(e));
    } else if (s.value.is(Variant::Map)) {
      for (vm::MapEntry& e : fm::map_members(s.value)) stack.push_back(std::move(e.value));
    }
  }
  return false;
}

// The comparison value of a condition: null, bool, finite number or string of at most
// 4,096 bytes, and only a number or a string for the ordering operators.
Expected<ConditionComparison, ErrorCode> parse_comparison(const Value& value) {
  if (!value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  const std::vector<vm::MapEntry> members = fm::map_members(value);
  // Exactly three members, and each of the three names is looked up below, so an unknown key
  // cannot go unnoticed.
  if (members.size() != 3) return unexpected(ErrorCode::Schema);
  ConditionComparison c;
  const Slot* field = fm::member(members, "field");
  if (field == nullptr || !field->value.is_string()) return unexpected(ErrorCode::Schema);
  const std::string_view name = field->value.string_view();
  if (name.empty() || name.size() > kMessageIdMaxBytes) return unexpected(ErrorCode::Limit);
  c.field = std::string(name);
  const Slot* op = fm::member(members, "op");
  if (op == nullptr || !op->value.is_string()) return unexpected(ErrorCode::Schema);
  static constexpr std::pair<std::string_view, ComparisonOp> kOps[] = {
      {"eq", ComparisonOp::Eq}, {"ne", ComparisonOp::Ne}, {"lt", ComparisonOp::Lt},
      {"le", ComparisonOp::Le}, {"gt", ComparisonOp::Gt}, {"ge", ComparisonOp::Ge}};
  bool named = false;
  for (const auto& [text, code] : kOps) {
    if (op->value.string_view() == text) {
      c.op = code;
      named = true;
    }
  }
  if (!named) return unexpected(ErrorCode::Schema);
  const Slot* v = fm::member(members, "value");
  if (v == nullptr) return unexpected(ErrorCode::Schema);
  const Value& x = v->value;
  if (!x.is_null() && !x.is_number() && !x.is_bool() && !x.is_string()) return unexpected(ErrorCode::Schema);
  if (x.is_number() && !std::isfinite(x.as_number())) return unexpected(ErrorCode::Schema);
  if (x.is_string() && x.string_view().size() > kComparisonTextMaxBytes) return unexpected(ErrorCode::Limit);
  // Equality works on each accepted kind, while order is defined for numbers and strings alone:
  // "eq" with true is accepted, "lt" with true or null is Schema.
  if (c.op != ComparisonOp::Eq && c.op != ComparisonOp::Ne && !x.is_number() && !x.is_string()) {
    return unexpected(ErrorCode::Schema);
  }
  c.value = x;
  return c;
}

// The map {"id", "payload", "condition", "provenance_refs"} of a record as canonical JSON:
// what makes two creates the same message (38 when the record lacks one).
Expected<std::string, ErrorCode> identity_text(RuntimeHost& host, const Value& record) {
  const std::vector<vm::MapEntry> members = fm::map_members(record);
  fm::MapBuilder identity(host, 4);
  // Times, status, receipts and the evidence copy are left out on purpose. A repeated create
  // carries a later clock value, and the stored record may have moved on, yet both must still
  // count as the same message.
  for (std::string_view key : {"id", "payload", "condition", "provenance_refs"}) {
    const Slot* found = fm::member(members, key);
    if (found == nullptr) return unexpected(ErrorCode::Corruption);
    identity.add(key, *found);
  }
  auto map = identity.build();
  if (!map) return unexpected(map.error());
  return value_to_canonical_json(map->value);
}

// A receipt {"at_utc", "store_revision"} for the next commit.
Expected<Slot, ErrorCode> timed_receipt(RuntimeHost& host, double now) {
  // The receipt goes inside the record it describes, so the revision has to be known before the
  // commit. It is right only if the very next commit is the one that stores this record.
  auto revision = predicted_revision(host, 0);
  if (!revision) return unexpected(revision.error());
  fm::MapBuilder receipt(host, 2);
  receipt.add("at_utc", Slot(Value::number(now)));
  // Written as text because numbers here are doubles, which hold integers exactly only up to 2^53,
  // while a revision is a 64-bit value.
  receipt.add_text("store_revision", std::to_string(*revision));
  return receipt.build();
}

// Acknowledge and cancel: one status change to a final status, or none when the message
// already has it.
ErrorCode transition_message(RuntimeHost& host, const Slot& id, std::string_view target,
                             std::string_view receipt_key, double now, Slot& result) {
  // The readiness check comes first, since the receipt's predicted revision relies on there being
  // no pending changes.
  if (ErrorCode e = message_store_ready(host); e != ErrorCode::Ok) return e;
  if (ErrorCode e = check_message_id(id); e != ErrorCode::Ok) return e;
  const std::string_view text = id.value.string_view();
  auto found = find_message(host, text);
  if (!found) return found.error();
  if (!*found) return ErrorCode::NotFound;
  const std::string_view current = (*found)->status;
  if (auto valid = validate_message_record((*found)->record.value, current, text); !valid) {
    return valid.error();
  }
  // Repeating a finished acknowledge or cancel succeeds without a write and returns the stored
  // record, so its receipt keeps the time and revision of the first call. This test must precede
  // the one for final statuses, which would refuse the repeat.
  if (current == target) {
    result = std::move((*found)->record);
    return ErrorCode::Ok;
  }
  if (is_final(current)) return ErrorCode::InvalidState;
  // Acknowledging needs a ready message. Cancelling has no such test, so it works from pending as
  // well as from ready.
  if (target == kStatusAcknowledged && current != kStatusReady) return ErrorCode::InvalidState;
  auto receipt = timed_receipt(host, now);
  if (!receipt) return receipt.error();
  auto changed = record_with_status(host, (*found)->record.value, target, receipt_key, std::move(*receipt));
  if (!changed) return changed.error();
  // `current` and `target` differ here because of the early return above, as `persist_message`
  // requires.
  if (ErrorCode e = persist_message(host, current, text, target, changed->value); e != ErrorCode::Ok) return e;
  // The result is set only after the commit succeeded, so a failed call does not hand out a record
  // that was not stored.
  result = std::move(*changed);
  return ErrorCode::Ok;
}

struct Operation {
  std::string_view name;
  // Counts the operation name too, so "inspect" with one id has 2.
  uint64_t argc;
  // Operations that don't need the time skip the clock, so a clock failure cannot make them fail.
  bool reads_clock;
};
constexpr Operation kOperations[] = {
    {"create", 2, true},  {"inspect", 2, false},     {"check", 2, true},
    {"receive", 3, false}, {"acknowledge", 2, true}, {"cancel", 2, true},
};

}  // namespace

// ---- The clock ----

Expected<double, ErrorCode> runtime_seconds_from_ticks(int64_t ticks) {
  // A negative count is how `runtime_clock_ticks` reports failure, so it becomes Io here; a test
  // source can use the same signal.
  if (ticks < 0) return unexpected(ErrorCode::Io);
  constexpr int64_t kTicksPerSecond = 10000000;
  const double whole = static_cast<double>(ticks / kTicksPerSecond);
  // A tick is 100 ns. Whole seconds and remainder are converted apart, so the whole part stays
  // exact in a double: 15,000,001 ticks give 1 and 5,000,001 * 100 / 1e9 = 0.5000001, together
  // 1.5000001.
  const double part = static_cast<double>((ticks % kTicksPerSecond) * 100) / 1e9;
  return whole + part;
}

int64_t runtime_clock_ticks() {
  struct timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  // Ticks since the Unix epoch, with nanoseconds below 100 cut off: 2 s and 350 ns give
  // 20,000,003.
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + static_cast<int64_t>(ts.tv_nsec) / 100;
}

Expected<double, ErrorCode> runtime_clock_seconds() {
  RuntimeTickSource source = g_tick_source.load(std::memory_order_acquire);
  return runtime_seconds_from_ticks(source != nullptr ? source() : runtime_clock_ticks());
}

void set_runtime_clock_for_testing(RuntimeTickSource source) {
  // The release store pairs with the acquire load in `runtime_clock_seconds`, so what the
  // installing thread wrote beforehand is visible to a thread that calls the new source.
  g_tick_source.store(source, std::memory_order_release);
}

// ---- Helpers ----

std::string message_prefix(std::string_view status) {
  std::string key(kKeyRoot);
  key += status;
  // The closing slash belongs to the prefix: it keeps a scan for one status from matching a longer
  // status name that starts with the same letters.
  key += '/';
  return key;
}

std::string message_key(std::string_view status, std::string_view id) {
  std::string key = message_prefix(status);
  key += id;
  return key;
}

ErrorCode check_message_id_text(std::string_view id) {
  // Length is measured in bytes, and an empty id counts as a Limit error, not a Key error. The
  // byte test afterwards refuses non-ASCII text, as none of its bytes fall in the accepted ranges.
  if (id.empty() || id.size() > kMessageIdMaxBytes) return ErrorCode::Limit;
  for (unsigned char c : id) {
    if (!id_byte(c)) return ErrorCode::Key;
  }
  return ErrorCode::Ok;
}

ErrorCode check_message_id(const Slot& slot) {
  if (!slot.value.is_string()) return ErrorCode::Schema;
  return check_message_id_text(slot.value.string_view());
}

Expected<Slot, ErrorCode> normalize_plain_value(const Slot& slot, uint64_t limit) {
  // Writing to canonical JSON and parsing it again yields a fresh value, so the stored record
  // shares no object with the program's own map or array. The limit applies to the canonical text.
  auto text = value_to_canonical_json_within(slot.value, limit);
  if (!text) return unexpected(text.error());
  // JSON text has no place for side-data links, so they would be lost silently in the round trip;
  // the value is refused instead. The walk has no cycle test and must stay behind the writer.
  if (carries_side_data(slot)) return unexpected(ErrorCode::UnsupportedValue);
  return parse_json_value(*text);
}

Expected<FutureMessageCondition, ErrorCode> parse_message_condition(const Value& value) {
  if (!value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  const std::vector<vm::MapEntry> members = fm::map_members(value);
  if (members.empty()) return unexpected(ErrorCode::Schema);
  // Unlike a comparison, a condition has optional members, so unknown keys are refused by name
  // instead of by count.
  for (const vm::MapEntry& e : members) {
    const std::string_view key = e.key->view();
    if (key != "event" && key != "comparisons" && key != "not_before_utc") {
      return unexpected(ErrorCode::Schema);
    }
  }
  FutureMessageCondition condition;
  if (const Slot* t = fm::member(members, "not_before_utc")) {
    if (!t->value.is_number()) return unexpected(ErrorCode::Schema);
    const double x = t->value.as_number();
    // `isfinite` is needed beside the sign test: a NaN compares false with 0 and would otherwise
    // pass.
    if (!std::isfinite(x) || x < 0) return unexpected(ErrorCode::Schema);
    condition.not_before_utc = x;
  }
  if (const Slot* event = fm::member(members, "event")) {
    if (!event->value.is_string()) return unexpected(ErrorCode::Schema);
    const std::string_view name = event->value.string_view();
    if (name.empty() || name.size() > kMessageIdMaxBytes) return unexpected(ErrorCode::Limit);
    condition.event = std::string(name);
  }
  if (const Slot* list = fm::member(members, "comparisons")) {
    if (!list->value.is(Variant::Array)) return unexpected(ErrorCode::Schema);
    const std::vector<Slot> items = fm::array_elements(list->value);
    if (items.size() > kMaxComparisons) return unexpected(ErrorCode::Limit);
    for (const Slot& item : items) {
      auto c = parse_comparison(item.value);
      if (!c) return unexpected(c.error());
      condition.comparisons.push_back(std::move(*c));
    }
  }
  // A condition needs something that can fulfil it: an event, a time, or both. An empty map and
  // one holding only comparisons both end as Schema.
  if (!condition.event && !condition.not_before_utc) return unexpected(ErrorCode::Schema);
  // Comparisons need an event to go with. {"not_before_utc": 5} is accepted, also with an empty
  // "comparisons" array, but one comparison without "event" is refused.
  if (!condition.comparisons.empty() && !condition.event) return unexpected(ErrorCode::Schema);
  return condition;
}

Expected<std::optional<FoundMessage>, ErrorCode> find_message(RuntimeHost& host, std::string_view id) {
  std::optional<FoundMessage> found;
  // The loop goes on after a hit, because an id may exist under one status only. A second hit
  // means the store broke that rule and is reported as Corruption, not settled by picking one.
  for (std::string_view status : kStatuses) {
    auto got = store_get(host, message_key(status, id));
    if (!got) {
      // NotFound under one status is the normal case and moves on to the next; any other error
      // ends the search, so a read failure is not mistaken for an absent message.
      if (got.error() == ErrorCode::NotFound) continue;
      return unexpected(got.error());
    }
    if (found) return unexpected(ErrorCode::Corruption);
    found = FoundMessage{status, std::move(*got)};
  }
  return found;
}

Expected<FutureMessageCondition, ErrorCode> validate_message_record(const Value& record,
                                                                    std::string_view status,
                                                                    std::string_view id) {
  if (!record.is(Variant::Map)) return unexpected(ErrorCode::Corruption);
  const std::vector<vm::MapEntry> members = fm::map_members(record);
  // The id and status inside the record must agree with the key it was found under. A missing or
  // different value is Corruption, a value that is not a string is Schema.
  for (const auto& [key, expected] : {std::pair{"id", id}, std::pair{"status", status}}) {
    const Slot* got = fm::member(members, key);
    if (got == nullptr) return unexpected(ErrorCode::Corruption);
    if (!got->value.is_string()) return unexpected(ErrorCode::Schema);
    if (got->value.string_view() != expected) return unexpected(ErrorCode::Corruption);
  }
  for (std::string_view key : {"schema_version", "record_schema"}) {
    const Slot* got = fm::member(members, key);
    if (got == nullptr) return unexpected(ErrorCode::Corruption);
    // Both version members must be the number 1, the value `create_future_message` writes;
    // anything else is IncompatibleFormat, so a record of another layout is not interpreted
    // further.
    if (!got->value.is_number() || got->value.as_number() != 1) {
      return unexpected(ErrorCode::IncompatibleFormat);
    }
  }
  const Slot* condition = fm::member(members, "condition");
  if (condition == nullptr) return unexpected(ErrorCode::Corruption);
  // The condition is parsed again from the stored record, and its errors pass through as they are.
  // A caller can use the result as a validity check or take the parsed condition from it.
  return parse_message_condition(condition->value);
}

ErrorCode persist_message(RuntimeHost& host, std::optional<std::string_view> old_status,
                          std::string_view id, std::string_view new_status, const Value& record) {
  ErrorCode e = store_put(host, message_key(new_status, id), record);
  // The new key is put before the old one is deleted, and both belong to the single commit below.
  // The two statuses must differ: with equal ones the delete would remove the record just written.
  // A new message passes no old status.
  if (e == ErrorCode::Ok && old_status) e = store_delete(host, message_key(*old_status, id));
  // Called with the error as well when the put or delete failed, so the journal is dealt with on
  // both paths.
  return commit_or_close_journal(host, e);
}

Expected<uint64_t, ErrorCode> predicted_revision(RuntimeHost& host, uint64_t offset) {
  const Store* store = usable_store(host);
  if (store == nullptr) return unexpected(ErrorCode::InvalidState);
  const uint64_t current = store->current_revision;
  // The first test keeps the subtraction from wrapping, the second keeps current + 1 + offset
  // within 64 bits. Revision 7 with offset 0 gives 8, with offset 2 gives 10.
  if (offset >= ~uint64_t{0} || current > ~uint64_t{0} - 1 - offset) return unexpected(ErrorCode::Limit);
  return current + 1 + offset;
}

ErrorCode message_store_ready(RuntimeHost& host) {
  const Store* store = usable_store(host);
  // Pending changes of the program would otherwise be committed along with the message's own
  // writes, so the operations that write refuse to start until there are none.
  return store != nullptr && store->pending.empty() ? ErrorCode::Ok : ErrorCode::InvalidState;
}

Expected<Slot, ErrorCode> record_with_status(RuntimeHost& host, const Value& record, std::string_view status,
                                             std::string_view receipt_key, Slot receipt) {
  const std::vector<vm::MapEntry> members = fm::map_members(record);
  // Room for one member more, the receipt. Records built by create already hold "status" and
  // "domain_status", which are set again after the copy to carry the new status.
  fm::MapBuilder copy(host, members.size() + 1);
  for (const vm::MapEntry& e : members) copy.add(e.key->view(), e.value);
  copy.add_text("status", status);
  copy.add_text("domain_status", status);
  copy.add(receipt_key, std::move(receipt));
  auto built = copy.build();
  if (!built) return built;
  // The limit is checked again because the receipt adds bytes: a record that fitted when it was
  // built can exceed it now.
  if (ErrorCode e = fm::within_limit(built->value, kRecordLimitBytes); e != ErrorCode::Ok) return unexpected(e);
  return built;
}

std::vector<std::pair<std::string_view, std::string_view>> committed_status_entries(
    RuntimeHost& host, std::string_view status, std::string_view after, uint64_t most) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  const Store* store = usable_store(host);
  if (store == nullptr) return out;
  const std::string prefix = message_prefix(status);
  // `upper_bound` skips the cursor's own key, and the cursor need not exist any more: with ids a,
  // b and c, after "b" comes c even if b has left this status.
  auto it = after.empty() ? store->entries.lower_bound(prefix)
                          : store->entries.upper_bound(message_key(status, after));
  for (; it != store->entries.end() && out.size() < most; ++it) {
    const std::string_view key = it->first;
    // Keys are sorted, so those of one status lie together and the first key without the prefix
    // ends the run.
    if (key.substr(0, prefix.size()) != prefix) break;
    // These are views into the store's entries, not copies. A caller has to finish with them
    // before it changes the store.
    out.emplace_back(key, it->second);
  }
  return out;
}

Expected<Slot, ErrorCode> read_stored_message(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return unexpected(ErrorCode::Parse);
  return parse_json_value(bytes);
}

// ---- Operations ----

ErrorCode create_future_message(RuntimeHost& host, const Slot& request, double now, Slot& result) {
  if (ErrorCode e = message_store_ready(host); e != ErrorCode::Ok) return e;
  if (!request.value.is(Variant::Map)) return ErrorCode::Schema;
  const std::vector<vm::MapEntry> members = fm::map_members(request.value);
  // Four members, with four required names looked up below, leave no room for an unknown key.
  if (members.size() != 4) return ErrorCode::Schema;
  const Slot* id = fm::member(members, "id");
  const Slot* payload = fm::member(members, "payload");
  const Slot* condition = fm::member(members, "condition");
  const Slot* refs = fm::member(members, "provenance_refs");
  if (id == nullptr || payload == nullptr || condition == nullptr || refs == nullptr) return ErrorCode::Schema;
  if (ErrorCode e = check_message_id(*id); e != ErrorCode::Ok) return e;
  const std::string_view text = id->value.string_view();

  auto plain_payload = normalize_plain_value(*payload, kPayloadLimitBytes);
  if (!plain_payload) return plain_payload.error();
  auto plain_condition = normalize_plain_value(*condition, kRecordLimitBytes);
  if (!plain_condition) return plain_condition.error();
  // The normalised condition is parsed, not the program's original, so what is checked is what
  // gets stored. The parsed form is dropped; here it only decides whether the request is accepted.
  if (auto parsed = parse_message_condition(plain_condition->value); !parsed) return parsed.error();
  auto plain_refs = normalize_plain_value(*refs, kRecordLimitBytes);
  if (!plain_refs) return plain_refs.error();
  if (!plain_refs->value.is(Variant::Array)) return ErrorCode::Schema;
  std::vector<Slot> ref_items = fm::array_elements(plain_refs->value);
  if (ref_items.size() > kMaxProvenanceRefs) return ErrorCode::Limit;
  for (const Slot& ref : ref_items) {
    if (!ref.value.is_string()) return ErrorCode::Schema;
    const size_t n = ref.value.string_view().size();
    if (n == 0 || n > kMessageIdMaxBytes) return ErrorCode::Limit;
  }
  // The evidence is a copy, so the two arrays of the returned record are not one object.
  vm::SlotResult evidence = vm::array_value_from_vec(host.heap, std::move(ref_items));
  if (!evidence.ok()) return evidence.error();

  // The record is built before the store is searched, since the comparison with a stored message
  // needs it in its final, normalised form.
  fm::MapBuilder record(host, 17);
  record.add_text("id", text);
  record.add("schema_version", Slot(Value::number(1)));
  record.add("record_schema", Slot(Value::number(1)));
  record.add_text("kind", "future_message");
  record.add_text("transport_status", "stored");
  record.add_text("domain_status", kStatusPending);
  record.add("payload", std::move(*plain_payload));
  record.add("error", Slot());
  record.add("evidence", std::move(evidence.slot));
  record.add("assumptions", Slot());
  record.add_text("exactness", "exact");
  record.add("metadata", Slot());
  record.add("condition", std::move(*plain_condition));
  record.add("provenance_refs", std::move(*plain_refs));
  record.add("created_at_utc", Slot(Value::number(now)));
  record.add_text("status", kStatusPending);
  auto built = record.build();
  if (!built) return built.error();
  // Checked before the receipt exists; `record_with_status` repeats the check on the complete
  // record.
  if (ErrorCode e = fm::within_limit(built->value, kRecordLimitBytes); e != ErrorCode::Ok) return e;

  auto found = find_message(host, text);
  if (!found) return found.error();
  if (*found) {
    const FoundMessage& stored = **found;
    if (auto valid = validate_message_record(stored.record.value, stored.status, text); !valid) {
      return valid.error();
    }
    auto stored_identity = identity_text(host, stored.record.value);
    if (!stored_identity) return stored_identity.error();
    auto new_identity = identity_text(host, built->value);
    if (!new_identity) return new_identity.error();
    // Create can be repeated: the same id with the same content returns the stored record in
    // whatever status it now has, even acknowledged, and writes nothing. The same id with another
    // payload, condition or list of references is a Conflict.
    if (*stored_identity != *new_identity) return ErrorCode::Conflict;
    result = std::move((*found)->record);
    return ErrorCode::Ok;
  }
  // Counting stops at the maximum, so a full store costs no longer scan. The test comes after the
  // lookup, so repeating the create of an existing message still succeeds when the pending limit
  // is reached.
  if (committed_status_entries(host, kStatusPending, {}, kMaxPendingMessages).size() >= kMaxPendingMessages) {
    return ErrorCode::Limit;
  }
  auto receipt = timed_receipt(host, now);
  if (!receipt) return receipt.error();
  auto complete = record_with_status(host, built->value, kStatusPending, "creation_receipt", std::move(*receipt));
  if (!complete) return complete.error();
  if (ErrorCode e = persist_message(host, std::nullopt, text, kStatusPending, complete->value); e != ErrorCode::Ok) {
    return e;
  }
  result = std::move(*complete);
  return ErrorCode::Ok;
}

ErrorCode inspect_future_message(RuntimeHost& host, const Slot& id, Slot& result) {
  // No `message_store_ready` here, unlike in the operations that write: inspecting commits nothing
  // and predicts no revision, so pending changes do not stand in its way.
  if (ErrorCode e = check_message_id(id); e != ErrorCode::Ok) return e;
  auto found = find_message(host, id.value.string_view());
  if (!found) return found.error();
  if (!*found) return ErrorCode::NotFound;
  if (auto valid = validate_message_record((*found)->record.value, (*found)->status, id.value.string_view());
      !valid) {
    return valid.error();
  }
  result = std::move((*found)->record);
  return ErrorCode::Ok;
}

ErrorCode receive_future_messages(RuntimeHost& host, const Slot& after, const Slot& limit, Slot& result) {
  if (!after.value.is_string()) return ErrorCode::Schema;
  const std::string_view cursor = after.value.string_view();
  // An empty cursor means from the beginning; any other must follow the id rules, though no
  // message with that id has to exist.
  if (!cursor.empty()) {
    if (ErrorCode e = check_message_id_text(cursor); e != ErrorCode::Ok) return e;
  }
  if (!limit.value.is_number()) return ErrorCode::Schema;
  const double n = limit.value.as_number();
  // The range and whole-number tests make the later cast to an integer exact: 2.5 differs from its
  // floor 2 and is refused, as are 0 and 101.
  if (!std::isfinite(n) || n != std::floor(n) || n < 1 || n > 100) return ErrorCode::Limit;
  if (usable_store(host) == nullptr) return ErrorCode::InvalidState;

  const std::string prefix = message_prefix(kStatusReady);
  std::vector<Slot> records;
  // Receiving changes no status, so a message is returned again until it is acknowledged or
  // cancelled. A program pages by passing the last id it got: with a, b, c ready and limit 2, ""
  // gives a and b, then "b" gives c.
  for (const auto& [key, bytes] : committed_status_entries(host, kStatusReady, cursor, static_cast<uint64_t>(n))) {
    auto record = read_stored_message(bytes);
    if (!record) return record.error();
    if (key.substr(0, prefix.size()) != prefix) return ErrorCode::Corruption;
    if (auto valid = validate_message_record(record->value, kStatusReady, key.substr(prefix.size())); !valid) {
      // One invalid record fails the whole call; the records read before it are not returned.
      return valid.error();
    }
    records.push_back(std::move(*record));
  }
  vm::SlotResult array = vm::array_value_from_vec(host.heap, std::move(records));
  if (!array.ok()) return array.error();
  result = std::move(array.slot);
  return ErrorCode::Ok;
}

ErrorCode acknowledge_future_message(RuntimeHost& host, const Slot& id, double now, Slot& result) {
  return transition_message(host, id, kStatusAcknowledged, "acknowledged_receipt", now, result);
}

// Works on a pending or a ready message; an acknowledged one gives InvalidState.
ErrorCode cancel_future_message(RuntimeHost& host, const Slot& id, double now, Slot& result) {
  return transition_message(host, id, kStatusCancelled, "cancelled_receipt", now, result);
}

ErrorCode future_message_call(RuntimeHost& host, vm::Vm&, const Slot* args, uint64_t argc, Slot& result) {
  // The count is tested first, because `args[0]` may be read only if there is an argument.
  if (argc < 1 || !args[0].value.is_string()) return ErrorCode::Type;
  if (!host.store) return ErrorCode::InvalidState;
  const std::string_view name = args[0].value.string_view();
  const Operation* op = nullptr;
  for (const Operation& o : kOperations) {
    // Name and count must both match, so "receive" without its limit is a Type error, just like an
    // unknown name.
    if (o.name == name && o.argc == argc) op = &o;
  }
  if (op == nullptr) return ErrorCode::Type;
  double now = 0;
  if (op->reads_clock) {
    auto clock = runtime_clock_seconds();
    if (!clock) return clock.error();
    // The clock is read once per call and handed down, so a new record's creation time and its
    // receipt carry the same value.
    now = *clock;
  }
  // Each row of the table asks for at least two arguments, so `args[1]` exists here; `args[2]` is
  // used only for "receive", whose row asks for three.
  const Slot& first = args[1];
  if (name == "create") return create_future_message(host, first, now, result);
  if (name == "inspect") return inspect_future_message(host, first, result);
  if (name == "check") return check_future_messages(host, first, now, result);
  if (name == "receive") return receive_future_messages(host, first, args[2], result);
  if (name == "acknowledge") return acknowledge_future_message(host, first, now, result);
  // The table let only six names through and five are handled above, so this is "cancel". A new
  // operation needs a row there and a branch above this line, or it would end up cancelling a
  // message.
  return cancel_future_message(host, first, now, result);
}

}  // namespace tuvo::runtime
