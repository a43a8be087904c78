// The future-message check: every pending message is evaluated against the event (or none)
// and the clock; the released ones move to ready, one commit each, and every other one is
// listed with the first reason that held it back.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/future_message.hpp"
#include "runtime/future_message_values.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/store.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::runtime {

using vm::Slot;
using vm::Value;
using vm::Variant;

namespace {

// Counted in bytes, not characters, and shared by the context id, the event name and each key
// under "values". An empty text is refused as well.
constexpr uint64_t kEventTextMaxBytes = 128;
constexpr uint64_t kMaxEventValues = 64;

// The parsed form of the event argument. It owns its name and keys as strings, so matching does
// not depend on views into the argument map.
struct CheckEvent {
  Slot id;  // the context id, a string
  std::string name;
  // Each value read once, through its bound cell when it has one.
  std::vector<std::pair<std::string, Slot>> values;
};

ErrorCode text_in_range(const Slot& s) {
  if (!s.value.is_string()) return ErrorCode::Schema;
  const size_t n = s.value.string_view().size();
  return n == 0 || n > kEventTextMaxBytes ? ErrorCode::Limit : ErrorCode::Ok;
}

// Two layers of result: an error for a malformed argument, otherwise an optional that is empty
// when the argument is null. An empty optional means the check runs on the clock alone, so a
// message that names an event is held.
Expected<std::optional<CheckEvent>, ErrorCode> read_check_event(const Slot& arg) {
  if (arg.value.is_null()) return std::optional<CheckEvent>{};
  if (!arg.value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  const std::vector<vm::MapEntry> members = fm::map_members(arg.value);
  const Slot* id = fm::member(members, "id");
  // Exactly three members, together with the lookups of "id", "event" and "values", means that an
  // extra or misspelled key fails with Schema and is not ignored.
  if (members.size() != 3 || id == nullptr) return unexpected(ErrorCode::Schema);
  if (ErrorCode e = text_in_range(*id); e != ErrorCode::Ok) return unexpected(e);
  const Slot* name = fm::member(members, "event");
  if (name == nullptr) return unexpected(ErrorCode::Schema);
  if (ErrorCode e = text_in_range(*name); e != ErrorCode::Ok) return unexpected(e);
  const Slot* values = fm::member(members, "values");
  if (values == nullptr || !values->value.is(Variant::Map)) return unexpected(ErrorCode::Schema);
  const std::vector<vm::MapEntry> entries = fm::map_members(values->value);
  if (entries.size() > kMaxEventValues) return unexpected(ErrorCode::Limit);
  // The id's text only: side data of the program's slot stays out of the receipts.
  CheckEvent event{Slot(id->value), std::string(name->value.string_view()), {}};
  for (const vm::MapEntry& e : entries) {
    const std::string_view key = e.key->view();
    if (key.empty() || key.size() > kEventTextMaxBytes) return unexpected(ErrorCode::Limit);
    // Reading through the cell here gives every pending message in this check the same value to
    // compare with. The length limit below therefore applies to the resolved string, not to the
    // binding.
    Slot value = vm::resolve_slot(e.value);
    if (value.value.is_string() && value.value.string_view().size() > kComparisonTextMaxBytes) {
      return unexpected(ErrorCode::Limit);
    }
    event.values.emplace_back(std::string(key), std::move(value));
  }
  return std::optional<CheckEvent>(std::move(event));
}

// A value whose outcome is not known yet: still bound to a cell, or of a kind that holds
// alternatives.
bool unresolved(const Slot& s) {
  if (s.information) return true;
  switch (s.value.variant()) {
    case Variant::Distribution:
    case Variant::JointState:
    case Variant::StateDist:
    case Variant::Possibility:
    case Variant::Paths:
      return true;
    default:
      return false;
  }
}

bool plain_scalar(const Value& v) { return v.is_null() || v.is_number() || v.is_bool() || v.is_string(); }

// -1, 0 or 1; both values are of one kind among null, number, bool and string.
int compare_scalars(const Value& a, const Value& b) {
  if (a.is_null()) return 0;
  if (a.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_bool()) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  // string_view::compare promises only a sign, while holds() tests for exactly -1 and 1, so the
  // result is reduced to those values.
  const int c = a.string_view().compare(b.string_view());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool holds(ComparisonOp op, int c) {
  switch (op) {
    case ComparisonOp::Eq: return c == 0;
    case ComparisonOp::Ne: return c != 0;
    case ComparisonOp::Lt: return c == -1;
    case ComparisonOp::Le: return c != 1;
    case ComparisonOp::Gt: return c == 1;
    case ComparisonOp::Ge: return c != -1;
  }
  // Reached only when op holds a number outside the listed enumerators; such a comparison never
  // holds, so the message stays pending.
  return false;
}

// The reason the condition holds the message back, nothing when it is released, or 4 for
// an event value that cannot be compared.
Expected<std::optional<std::string>, ErrorCode> evaluate(const FutureMessageCondition& c,
                                                         const std::optional<CheckEvent>& event, double now) {
  std::optional<std::string> reason;
  // A missing or differently named event skips the comparisons entirely, so values meant for
  // another event cannot raise a Type error here.
  if (c.event && (!event || event->name != *c.event)) {
    reason = "event";
  } else {
    for (const ConditionComparison& cmp : c.comparisons) {
      const Slot* found = nullptr;
      for (const auto& [key, value] : event->values) {
        if (key == cmp.field) {
          found = &value;
          break;
        }
      }
      if (found == nullptr) {
        // Only the first failing comparison names the reason, but the loop goes on so that a later
        // value of the wrong kind is still reported as an error.
        if (!reason) reason = "missing:" + cmp.field;
        continue;
      }
      if (unresolved(*found)) {
        if (!reason) reason = "unresolved:" + cmp.field;
        continue;
      }
      const Value& v = found->value;
      if (!plain_scalar(v) || v.variant() != cmp.value.variant() ||
          (v.is_number() && !std::isfinite(v.as_number()))) {
        // This ends the whole check, not just this message. It happens before any commit, so no
        // message changes status.
        return unexpected(ErrorCode::Type);
      }
      if (!holds(cmp.op, compare_scalars(v, cmp.value)) && !reason) reason = "comparison:" + cmp.field;
    }
  }
  // The time reason replaces one found above: a message that lacks its event and is also early is
  // listed as "time". The bound is inclusive, so with a limit of 100 a clock of 99.5 holds the
  // message and 100 releases it.
  if (c.not_before_utc && now < *c.not_before_utc) reason = "time";
  return reason;
}

struct Held {
  std::string id;
  std::string reason;
};

// The id is an owned copy because the key views from the store stop being valid at the first
// commit, while the ids are needed throughout the commit loop.
struct Released {
  std::string id;
  Slot record;  // the pending record, then the ready record
};

ErrorCode pending_entry_map(RuntimeHost& host, const Held& held, Slot& out) {
  fm::MapBuilder m(host, 2);
  m.add_text("id", held.id);
  m.add_text("reason", held.reason);
  auto built = m.build();
  if (!built) return built.error();
  out = std::move(*built);
  return ErrorCode::Ok;
}

}  // namespace

ErrorCode check_future_messages(RuntimeHost& host, const Slot& event_arg, double now, Slot& result) {
  if (ErrorCode e = message_store_ready(host); e != ErrorCode::Ok) return e;
  auto event = read_check_event(event_arg);
  if (!event) return event.error();

  // Asking for one entry more than the maximum tells a full store from an overfull one: 1024
  // entries pass, while a 1025th gives Limit before anything is evaluated.
  const auto entries = committed_status_entries(host, kStatusPending, {}, kMaxPendingMessages + 1);
  if (entries.size() > kMaxPendingMessages) return ErrorCode::Limit;
  const std::string prefix = message_prefix(kStatusPending);
  std::vector<Released> released;
  std::vector<Held> held;
  for (const auto& [key, bytes] : entries) {
    if (key.substr(0, prefix.size()) != prefix) return ErrorCode::Corruption;
    const std::string_view id = key.substr(prefix.size());
    auto record = read_stored_message(bytes);
    if (!record) return record.error();
    auto condition = validate_message_record(record->value, kStatusPending, id);
    if (!condition) return condition.error();
    auto reason = evaluate(*condition, *event, now);
    if (!reason) return reason.error();
    // The outer result was tested above; this tests the inner optional, where a present reason
    // means held and an empty one means released.
    if (*reason) {
      held.push_back(Held{std::string(id), std::move(**reason)});
    } else {
      released.push_back(Released{std::string(id), std::move(*record)});
    }
  }

  // Every ready record is built before the first write, so a failure here changes nothing.
  for (uint64_t i = 0; i < released.size(); ++i) {
    // Each release is its own commit, so the i-th receipt names the next revision plus i. With the
    // store at revision 41, three releases get 42, 43 and 44. The commit loop must therefore keep
    // this order and commit once per message.
    auto revision = predicted_revision(host, i);
    if (!revision) return revision.error();
    const std::vector<vm::MapEntry> members = fm::map_members(released[i].record.value);
    const Slot* condition = fm::member(members, "condition");
    if (condition == nullptr) return ErrorCode::Corruption;
    fm::MapBuilder receipt(host, 4);
    receipt.add("matched_at_utc", Slot(Value::number(now)));
    receipt.add("context_id", *event ? (*event)->id : Slot());
    receipt.add("condition", *condition);
    // Stored as decimal text, which keeps a 64-bit revision exact; a double would round some
    // values above 2^53.
    receipt.add_text("store_revision", std::to_string(*revision));
    auto built = receipt.build();
    if (!built) return built.error();
    auto ready = record_with_status(host, released[i].record.value, kStatusReady, "ready_receipt", std::move(*built));
    if (!ready) return ready.error();
    released[i].record = std::move(*ready);
  }

  std::vector<Slot> released_ids;
  std::vector<Slot> pending;
  // The result is also assembled before the commits, so a failed allocation returns an error while
  // every message is still pending.
  for (const Released& r : released) {
    auto id = vm::new_string(*host.heap, r.id);
    if (!id) return id.error();
    released_ids.emplace_back(Value::string(std::move(*id)));
  }
  for (const Held& h : held) {
    Slot entry;
    if (ErrorCode e = pending_entry_map(host, h, entry); e != ErrorCode::Ok) return e;
    pending.push_back(std::move(entry));
  }
  vm::SlotResult ids = vm::array_value_from_vec(host.heap, std::move(released_ids));
  if (!ids.ok()) return ids.error();
  vm::SlotResult listed = vm::array_value_from_vec(host.heap, std::move(pending));
  if (!listed.ok()) return listed.error();
  fm::MapBuilder outcome(host, 2);
  outcome.add("released_ids", std::move(ids.slot));
  outcome.add("pending", std::move(listed.slot));
  auto built = outcome.build();
  if (!built) return built.error();

  // Commits run in the order used to predict the revisions. A failure stops the loop and leaves
  // the result unset, while messages committed earlier in the loop remain ready.
  for (const Released& r : released) {
    if (ErrorCode e = persist_message(host, kStatusPending, r.id, kStatusReady, r.record.value); e != ErrorCode::Ok) {
      return e;
    }
  }
  result = std::move(*built);
  return ErrorCode::Ok;
}

}  // namespace tuvo::runtime
